#include "lib/root_sem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

// Root's own set beside a shared one: only root may touch it, and every
// root taker holds it while it holds the shared set. 0 is free, 1 held: a
// set the kernel has just made is free, before anyone sets it.
constexpr int kOwnMode = 0600;
constexpr int kOwnFree = 0;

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

// Who the process that last changed a set is now.
struct Holder {
    enum Kind { kGone, kUser, kRoot } kind;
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
        return {Holder::kGone, 0};
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return {errno == ENOENT || errno == ESRCH ? Holder::kGone : Holder::kRoot, 0};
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
            return {Holder::kGone, 0};
    }
    unsigned real = 0, effective = 0, saved = 0;
    const char *uid = StatusField(status, "Uid:");
    // What cannot be read is taken for root's: it is waited for, never overruled.
    if (uid == nullptr || sscanf(uid, "%u %u %u", &real, &effective, &saved) != 3)
        return {Holder::kRoot, 0};
    if (real == 0 || effective == 0 || saved == 0)
        return {Holder::kRoot, 0};
    return {Holder::kUser, static_cast<uid_t>(effective)};
}

// What a taker does next about the shared set.
enum class Step { kWait, kPutBack, kRecover, kTakeOver, kGiveUp, kFailed };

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
    Look look{Step::kWait, semctl(semid, 0, GETVAL), 0, {Holder::kGone, 0}};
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
    if (look.holder.kind == Holder::kGone && (look.pid > 0 || looked))
        look.step = Step::kRecover;
    else if (late && looked)
        look.step = look.holder.kind == Holder::kUser ? Step::kTakeOver : Step::kGiveUp;
    return look;
}

void LogGiveUp(key_t key, pid_t pid)
{
    TLIBC_LOG(LOG_ERR, "semaphore 0x%08x: still held by root process %d after the time limit", KeyText(key),
              static_cast<int>(pid));
}

void GiveOwn(int own)
{
    sembuf give{0, -1, SEM_UNDO | IPC_NOWAIT};
    (void)semop(own, &give, 1);
}

// Takes root's own set beside the shared set under key, waiting until the
// deadline; a root process that holds it all that time is logged.
bool TakeOwn(key_t key, int64_t deadline, int *own)
{
    if (TLIBIRootSemGet(key ^ kRootSemOwnBit, kOwnMode, kOwnFree, own) == 0)
        return false;
    if (*own < 0)
        return false;
    // Free (0) and taken (1) at once, the 1 undone should the taker end.
    sembuf take[2] = {{0, 0, 0}, {0, +1, SEM_UNDO}};
    for (;;) {
        const timespec left = Timespec(deadline - MonotonicNanos());
        if (semtimedop(*own, take, 2, &left) == 0)
            return true;
        if (errno != EINTR)
            break;
    }
    if (errno == EAGAIN) {
        LogGiveUp(key, semctl(*own, 0, GETPID));
        errno = EAGAIN;
    }
    return false;
}

// Makes the shared set held once by this process, whatever it held: the
// value 0 (which forgets every process's undo), then this process's undo of
// one take, by a give and a take at once that leave the value as it is. A
// taker that ends between the two leaves the set held by a process that has
// ended, which the next taker recovers in the same way.
bool Settle(int semid)
{
    SemArg held{.val = 0};
    if (semctl(semid, 0, SETVAL, held) != 0)
        return false;
    sembuf undoOfATake[2] = {{0, +1, IPC_NOWAIT}, {0, -1, SEM_UNDO | IPC_NOWAIT}};
    return semop(semid, undoOfATake, 2) == 0;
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

int TLIBIRootSemTake(key_t key, int semid, const timespec &limit)
{
    const int64_t deadline = MonotonicNanos() + limit.tv_sec * kNanosPerSecond + limit.tv_nsec;
    bool looked = false;
    for (;;) {
        const Look look = LookAtSet(semid, looked, MonotonicNanos() >= deadline);
        switch (look.step) {
        case Step::kFailed:
            return 0;
        case Step::kGiveUp:
            LogGiveUp(key, look.pid);
            errno = EAGAIN;
            return 0;
        case Step::kPutBack:
        case Step::kRecover:
        case Step::kTakeOver: {
            // One root taker at a time changes the set, and only while no
            // other holds it; the set may have changed while this one waited.
            int own = -1;
            if (!TakeOwn(key, deadline, &own))
                return 0;
            const Look again = LookAtSet(semid, looked, MonotonicNanos() >= deadline);
            if (again.step == Step::kPutBack || again.step == Step::kRecover || again.step == Step::kTakeOver) {
                LogSettle(key, again);
                if (Settle(semid))
                    return 1;
                const int error = errno;
                GiveOwn(own);
                errno = error;
                return 0;
            }
            GiveOwn(own);
            continue;
        }
        case Step::kWait:
            break;
        }
        sembuf take{0, -1, SEM_UNDO};
        const timespec slice = Timespec(std::min(kLookNanos, deadline - MonotonicNanos()));
        if (semtimedop(semid, &take, 1, &slice) == 0) {
            int own = -1;
            if (!TakeOwn(key, deadline, &own)) {
                const int error = errno;
                sembuf give{0, +1, SEM_UNDO};
                (void)semop(semid, &give, 1);
                errno = error;
                return 0;
            }
            // A value a user raised let this taker in beside a holder; the
            // set is made held once, by this process.
            const int value = semctl(semid, 0, GETVAL);
            if (value != 0) {
                LogSettle(key, {Step::kPutBack, value + 1, 0, {Holder::kGone, 0}});
                if (!Settle(semid)) {
                    const int error = errno;
                    GiveOwn(own);
                    errno = error;
                    return 0;
                }
            }
            return 1;
        }
        if (errno == EAGAIN)
            looked = true;
        else if (errno != EINTR)
            return 0;
    }
}

int TLIBIRootSemGive(key_t key, int semid)
{
    sembuf give{0, +1, SEM_UNDO};
    const bool given = semop(semid, &give, 1) == 0;
    const int error = errno;
    const int own = semget(key ^ kRootSemOwnBit, 1, 0);
    if (own >= 0 && MadeByRoot(own) && semctl(own, 0, GETVAL) == 1 && semctl(own, 0, GETPID) == getpid())
        GiveOwn(own);
    errno = error;
    return given ? 1 : 0;
}
