#include "lib/root_sem.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "lib/tlibc_log.h"
#include "lib/unique.h"

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Another user's set is back after each removal only while that user keeps
// making it anew; the get keeps removing it for this long, and at least this
// many times, before it gives up.
constexpr int64_t kMakeRetryNanos = 2 * kNanosPerSecond;
constexpr int kMakeAttempts = 5;

// How long a taker waits for a held set before it looks again at who holds
// it: a holder that ends without giving it back is found this soon.
constexpr int64_t kLookNanos = 2 * kNanosPerSecond;

// How long a taker waits for root's own lock before it tries again: a
// holder lets go by a close, which a watch of the file tells at once, so
// with a watch the wait is cut only to bound a close not seen; without one
// (no inotify to be had) it is tried again each second.
constexpr int64_t kOwnWatchedLookNanos = 30 * kNanosPerSecond;
constexpr int64_t kOwnLookNanos = kNanosPerSecond;
// A holder that ends without letting go closes the file before the kernel
// drops its flock: a taker woken by the close may find it still held. After
// a close it tries again this often, this many times, before it waits for
// the next close again.
constexpr int64_t kAfterCloseLookNanos = kNanosPerSecond / 10;
constexpr int kAfterCloseLooks = 10;

// How often a settle that a user's write undid is done again; beyond that the
// take holds by root's own lock alone.
constexpr int kSettleAttempts = 8;

union SemArg {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

int64_t MonotonicNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * kNanosPerSecond + now.tv_nsec;
}

timespec Timespec(int64_t nanos)
{
    nanos = std::max<int64_t>(nanos, 0);
    return {static_cast<time_t>(nanos / kNanosPerSecond), static_cast<long>(nanos % kNanosPerSecond)};
}

bool MadeByRoot(int semid)
{
    semid_ds info{};
    SemArg arg{.buf = &info};
    return semctl(semid, 0, IPC_STAT, arg) == 0 && info.sem_perm.cuid == 0;
}

unsigned KeyText(key_t key)
{
    return static_cast<unsigned>(key);
}

void LogGiveUp(key_t key, pid_t pid)
{
    TLIBC_LOG(LOG_ERR, "semaphore 0x%08x: still held by root process %d after the time limit", KeyText(key),
              static_cast<int>(pid));
}

// Root's own locks this process holds, by key. A forked child closes its
// copies, which leaves its parent's locks as they are: only the process that
// took a lock holds it.
class OwnLocks {
public:
    static OwnLocks &Get()
    {
        static OwnLocks locks;
        return locks;
    }

    // taken: the set the take took with the lock, -1 when it held by the
    // lock alone.
    void Add(key_t key, UniqueFd fd, int taken)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        held_[key] = {std::move(fd), taken};
    }

    // Whether this process holds the lock of key, and the set its take took
    // (-1 when none).
    bool Holds(key_t key, int *taken)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = held_.find(key);
        if (found == held_.end())
            return false;
        *taken = found->second.taken;
        return true;
    }

    // Lets go of the lock of key when this process holds it.
    void Give(key_t key)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = held_.find(key);
        if (found == held_.end())
            return;
        flock(found->second.lock.get(), LOCK_UN);
        held_.erase(found);
    }

private:
    OwnLocks() { pthread_atfork(&Prepare, &Parent, &Child); }

    static void Prepare() { Get().mutex_.lock(); }
    static void Parent() { Get().mutex_.unlock(); }
    static void Child()
    {
        Get().held_.clear();
        Get().mutex_.unlock();
    }

    struct Held {
        UniqueFd lock;
        int taken;
    };

    std::mutex mutex_;
    std::map<key_t, Held> held_;
};

// Opens name in the directory at, made with mode where missing, and answers
// it when it is a directory of root's that no other may write (else EPERM).
UniqueFd OpenRootDir(int at, const char *name, mode_t mode)
{
    if (mkdirat(at, name, mode) != 0 && errno != EEXIST)
        return UniqueFd();
    UniqueFd dir(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!dir || fstat(dir.get(), &info) != 0)
        return UniqueFd();
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return UniqueFd();
    }
    return dir;
}

// The file of root's own lock of key, opened through descriptors of the
// directories checked on the way.
UniqueFd OpenOwnLock(key_t key)
{
    UniqueFd dir(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const char *part : {"run", "tovasdk", "rootsem"}) {
        if (!dir)
            return dir;
        // Only the last is root's alone; /run/tovasdk holds what others read.
        dir = OpenRootDir(dir.get(), part, strcmp(part, "rootsem") == 0 ? 0700 : 0755);
    }
    if (!dir)
        return dir;
    char name[32];
    snprintf(name, sizeof name, "sem_0x%08x", KeyText(key));
    return UniqueFd(openat(dir.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// The pid the holder of root's own lock wrote into its file; 0 when none.
pid_t OwnLockHolder(int fd)
{
    char text[24] = {};
    if (pread(fd, text, sizeof text - 1, 0) <= 0)
        return 0;
    return static_cast<pid_t>(strtol(text, nullptr, 10));
}

// Waits up to look, and no later than the deadline, for a close of the file
// (a holder lets go by closing it, or by ending); true when one was seen.
bool AwaitClose(int watch, int64_t look, int64_t deadline)
{
    const timespec slice = Timespec(std::min(look, deadline - MonotonicNanos()));
    pollfd events{watch, POLLIN, 0};
    if (ppoll(watch >= 0 ? &events : nullptr, watch >= 0 ? 1 : 0, &slice, nullptr) <= 0)
        return false;
    char buffer[4096];
    (void)!read(watch, buffer, sizeof buffer);
    return true;
}

// Takes root's own lock of key, waiting until the deadline, and writes this
// process's pid into its file. A root taker that holds it all that time is
// logged.
UniqueFd TakeOwn(key_t key, int64_t deadline)
{
    UniqueFd lock = OpenOwnLock(key);
    if (!lock) {
        const int error = errno;
        TLIBC_LOG(LOG_ERR, "semaphore 0x%08x: root's own lock cannot be had (errno %d)", KeyText(key), error);
        errno = error;
        return lock;
    }
    // Watched before each try, so that a close between a try and the wait
    // is not missed. Without a watch the wait is a plain pause.
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", lock.get());
    UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch && inotify_add_watch(watch.get(), path, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
        watch.reset();
    int soon = 0;  // tries left soon after a close
    for (;;) {
        if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return UniqueFd();
        if (MonotonicNanos() >= deadline) {
            LogGiveUp(key, OwnLockHolder(lock.get()));
            errno = EAGAIN;
            return UniqueFd();
        }
        const int64_t look = !watch ? kOwnLookNanos : soon > 0 ? kAfterCloseLookNanos : kOwnWatchedLookNanos;
        soon = std::max(soon - 1, 0);
        if (AwaitClose(watch.get(), look, deadline))
            soon = kAfterCloseLooks;
    }
    char pid[24];
    const int length = snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(lock.get(), 0) != 0 || pwrite(lock.get(), pid, static_cast<size_t>(length), 0) != length)
        TLIBC_LOG(LOG_ERR, "semaphore 0x%08x: pid not written to root's own lock (errno %d)", KeyText(key), errno);
    return lock;
}

// Who the process that last changed a set is now: ended, or alive with that
// effective uid (for the log only).
struct Holder {
    bool gone;
    uid_t uid;
};

// The value of the "name:" line of a /proc status text, or nullptr.
const char *StatusField(const char *status, const char *name)
{
    const size_t length = strlen(name);
    for (const char *line = status; line != nullptr && *line != '\0';) {
        if (strncmp(line, name, length) == 0)
            return line + length;
        line = strchr(line, '\n');
        if (line != nullptr)
            ++line;
    }
    return nullptr;
}

Holder LookAt(pid_t pid)
{
    // 0: the set was never changed since it was made, or by a process this
    // one cannot see.
    if (pid <= 0)
        return {true, 0};
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return {errno == ENOENT || errno == ESRCH, static_cast<uid_t>(-1)};
    char status[4096];
    size_t got = 0;
    for (ssize_t part; got < sizeof status - 1 && (part = read(fd.get(), status + got, sizeof status - 1 - got)) > 0;)
        got += static_cast<size_t>(part);
    status[got] = '\0';
    // A process that has ended (a zombie) has had its undo done already.
    const char *state = StatusField(status, "State:");
    if (state != nullptr) {
        state += strspn(state, " \t");
        if (*state == 'Z' || *state == 'X')
            return {true, 0};
    }
    unsigned real = 0, effective = static_cast<unsigned>(-1);
    const char *uid = StatusField(status, "Uid:");
    if (uid != nullptr)
        (void)sscanf(uid, "%u %u", &real, &effective);
    return {false, static_cast<uid_t>(effective)};
}

// What a taker that holds root's own lock does next about the shared set.
enum class Step { kWait, kPutBack, kRecover, kTakeOver, kFailed };

struct Look {
    Step step;
    int value;
    pid_t pid;
    Holder holder;
};

// Judges the set as it stands: looked tells that a wait of a look's length
// found it held already, late that the limit has passed.
Look LookAtSet(int semid, bool looked, bool late)
{
    Look look{Step::kWait, semctl(semid, 0, GETVAL), 0, {true, 0}};
    if (look.value < 0) {
        look.step = Step::kFailed;
        return look;
    }
    if (look.value > 1) {
        look.step = Step::kPutBack;
        return look;
    }
    if (look.value == 1)
        return look;
    look.pid = semctl(semid, 0, GETPID);
    look.holder = LookAt(look.pid);
    // A set nobody has changed yet is waited for a look: its maker may be
    // about to set it free.
    if (look.holder.gone && (look.pid > 0 || looked))
        look.step = Step::kRecover;
    else if (late && looked)
        look.step = Step::kTakeOver;
    return look;
}

// Makes the shared set held once by this process, whatever it held: the
// value 0 (which forgets every process's undo), then this process's undo of
// one take, by a give and a take at once that leave the value as it is. A
// user's value written in between makes the give overflow; a take and a
// give at once then record the undo at that value. A taker that ends between
// the two leaves the set held by a process that has ended, which the next
// taker recovers in the same way. 0, or the error that stopped it.
int Settle(int semid)
{
    int error = 0;
    for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
        SemArg held{.val = 0};
        if (semctl(semid, 0, SETVAL, held) != 0)
            return errno;
        sembuf undoOfATake[2] = {{0, +1, IPC_NOWAIT}, {0, -1, SEM_UNDO | IPC_NOWAIT}};
        if (semop(semid, undoOfATake, 2) == 0)
            return 0;
        error = errno;
        if (error == ERANGE) {
            sembuf undoAtTheTop[2] = {{0, -1, SEM_UNDO | IPC_NOWAIT}, {0, +1, IPC_NOWAIT}};
            if (semop(semid, undoAtTheTop, 2) == 0)
                return 0;
            error = errno;
        }
        // A value a user wrote in between: done again.
        if (error != ERANGE && error != EAGAIN)
            return error;
    }
    return error;
}

void LogSettle(key_t key, const Look &look)
{
    switch (look.step) {
    case Step::kPutBack:
        TLIBC_LOG(LOG_ERR, "semaphore 0x%08x: value %d above 1 put back", KeyText(key), look.value);
        break;
    case Step::kRecover:
        TLIBC_LOG(LOG_ERR, "semaphore 0x%08x: hold of ended process %d recovered", KeyText(key),
                  static_cast<int>(look.pid));
        break;
    case Step::kTakeOver:
        TLIBC_LOG(LOG_ERR, "semaphore 0x%08x: hold of process %d (uid %u) taken over after the time limit",
                  KeyText(key), static_cast<int>(look.pid), static_cast<unsigned>(look.holder.uid));
        break;
    default:
        break;
    }
}

// Takes the shared set, with root's own lock held: no other root taker
// changes it meanwhile. 0, or the error of the set that stopped it.
int TakeShared(key_t key, int semid, int64_t deadline)
{
    bool looked = false;
    for (;;) {
        const Look look = LookAtSet(semid, looked, MonotonicNanos() >= deadline);
        switch (look.step) {
        case Step::kFailed:
            return errno;
        case Step::kPutBack:
        case Step::kRecover:
        case Step::kTakeOver:
            LogSettle(key, look);
            return Settle(semid);
        case Step::kWait:
            break;
        }
        sembuf take{0, -1, SEM_UNDO};
        const timespec slice = Timespec(std::min(kLookNanos, deadline - MonotonicNanos()));
        if (semtimedop(semid, &take, 1, &slice) == 0) {
            // A value a user raised let this taker in beside a holder; the
            // set is made held once, by this process.
            const int value = semctl(semid, 0, GETVAL);
            if (value == 0)
                return 0;
            LogSettle(key, {Step::kPutBack, value + 1, 0, {true, 0}});
            return Settle(semid);
        }
        if (errno == EAGAIN)
            looked = true;
        else if (errno != EINTR)
            return errno;
    }
}

}  // namespace

int TLIBIRootSemGet(key_t key, int mode, int freeValue, int *semid)
{
    if (semid == nullptr)
        return 0;
    const int64_t giveUp = MonotonicNanos() + kMakeRetryNanos;
    for (int attempt = 0; attempt < kMakeAttempts || MonotonicNanos() < giveUp; ++attempt) {
        const int created = semget(key, 1, IPC_CREAT | IPC_EXCL | mode);
        if (created >= 0) {
            // The kernel makes a set at 0: a free value of 0 needs no
            // setting, which would forget a take that came in meanwhile.
            SemArg value{.val = freeValue};
            if (freeValue != 0 && semctl(created, 0, SETVAL, value) != 0)
                return 0;
            *semid = created;
            return 1;
        }
        if (errno != EEXIST)
            return 0;
        const int found = semget(key, 1, mode);
        // Another user's set that a second root process removed between the
        // two looks: made afresh like any other that is gone.
        if (found < 0 && errno == ENOENT)
            continue;
        if (found < 0 || MadeByRoot(found)) {
            *semid = found;
            return 1;
        }
        // Not root's (or gone under the look): made afresh.
        semctl(found, 0, IPC_RMID);
    }
    errno = EEXIST;
    return 0;
}

int TLIBIRootSemTake(key_t key, int semid, const timespec &limit, int *setError)
{
    const int64_t deadline = MonotonicNanos() + limit.tv_sec * kNanosPerSecond + limit.tv_nsec;
    UniqueFd own = TakeOwn(key, deadline);
    if (!own)
        return 0;
    const int error = semid < 0 ? EINVAL : TakeShared(key, semid, deadline);
    if (error != 0 && semid >= 0)
        TLIBC_LOG(LOG_ERR, "semaphore 0x%08x: held by root's own lock alone, semid %d errno %d", KeyText(key),
                  semid, error);
    if (setError != nullptr)
        *setError = error;
    OwnLocks::Get().Add(key, std::move(own), error == 0 ? semid : -1);
    return 1;
}

int TLIBIRootSemGive(key_t key, int semid)
{
    // A take that held by root's own lock alone lowered no set: a +1 now,
    // into a set made since or one the take could not operate on, would
    // leave it at 2, and a peer that uses the set alone would then hold it
    // beside root's next taker.
    int taken = -1;
    if (OwnLocks::Get().Holds(key, &taken) && taken != semid) {
        if (semid >= 0)
            TLIBC_LOG(LOG_ERR, "semaphore 0x%08x: held by root's own lock alone, semid %d not given", KeyText(key),
                      semid);
        OwnLocks::Get().Give(key);
        errno = EINVAL;
        return 0;
    }
    sembuf give{0, +1, SEM_UNDO};
    bool given = semop(semid, &give, 1) == 0;
    int error = errno;
    if (!given && error == ERANGE) {
        // A user's value at the top: the lock is free all the same.
        const int value = semctl(semid, 0, GETVAL);
        SemArg free{.val = 1};
        given = semctl(semid, 0, SETVAL, free) == 0;
        error = errno;
        if (given)
            TLIBC_LOG(LOG_ERR, "semaphore 0x%08x: value %d above 1 put back", KeyText(key), value);
    }
    OwnLocks::Get().Give(key);
    errno = error;
    return given ? 1 : 0;
}
