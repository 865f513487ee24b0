// The virtual clock: preloaded (LD_PRELOAD) into the programs a test runs in
// the machine sandbox, it lets them wait without the test waiting. A timed
// wait (sleep, usleep, nanosleep, clock_nanosleep, and the time-out of poll,
// ppoll and semtimedop) waits for real a thousandth of its length, and the
// clocks (time, gettimeofday, clock_gettime) run ahead by the whole of it: a
// program that sleeps five seconds still sees five seconds pass. A test may
// pin the time of day, which then moves only by the waits.
//
// How far ahead the clocks are is one counter in vclock.h's file, shared by
// every process of the machine that has the library, so a child that waits
// moves its parent's clock too. A wait's deadline is the counter at its start
// plus its length, and it times out by taking the counter there; it may do so
// only once its real part has passed, no other wait has an earlier deadline,
// and no other task of the machine runs (bar waiters looking whether they may
// end). Until then it goes on waiting in short real slices of its own call,
// so what it waits for still ends it. So no program gives up while another
// still works towards what it awaits, however slow the machine, and waits end
// in the order of their deadlines. A wait ended early (by a signal, a ready
// descriptor or a given semaphore) moves nothing.
//
// A process may hold the clocks at a moment (vclock.h tells how), and no
// wait moves them past it until it lets go; a wait that stands there goes on
// waiting, so a semaphore the holder gives at that moment is taken there.
// Without that file (a program that changed its root) every call is the C
// library's own.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tests/sandbox/vclock.h"

namespace {

// The real part of a wait: long enough that a loop waiting for another
// process does not take the processor from it.
constexpr int64_t kRealFraction = 1000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// A wait stands at a hold no longer than this (real time), so that a holder
// that never lets go cannot stop a test for good; nor does a wait whose real
// part has passed wait longer for the others to end or to stop running.
constexpr int64_t kHoldLimit = 120 * kNanosPerSecond;
constexpr int64_t kBusyLimit = 120 * kNanosPerSecond;
// How often a wait that may not end yet looks again (real time).
constexpr int64_t kSlice = 1'000'000;
// The real part is waited in pieces no longer than this, so that a wait whose
// deadline others have passed ends soon.
constexpr int64_t kRealSlice = 10'000'000;

using sandbox::VirtualClockShared;

VirtualClockShared *gShared = nullptr;  // in the shared file; null: none
pthread_once_t gOnce = PTHREAD_ONCE_INIT;

void MapCounter()
{
    int fd = open(sandbox::kVirtualClockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    struct stat st;
    constexpr off_t size = sizeof(VirtualClockShared);
    // Growing it to its size keeps the counter another process has set.
    if (fstat(fd, &st) == 0 && (st.st_size >= size || ftruncate(fd, size) == 0)) {
        void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED)
            gShared = static_cast<VirtualClockShared *>(map);
    }
    close(fd);
}

VirtualClockShared *Shared()
{
    pthread_once(&gOnce, MapCounter);
    return gShared;
}

int64_t *Ahead()
{
    VirtualClockShared *shared = Shared();
    return shared != nullptr ? &shared->ahead : nullptr;
}

// With 64-bit time on a 32-bit C library (armhf), the headers give the time
// calls the names of the library's 64-bit-time entry points, the definitions
// below included, and the real calls are looked up under those names; the
// library's calls of the old names take a 32-bit time_t, which the build
// never uses.
#ifdef __USE_TIME_BITS64
#define TIME_CALL(plain, time64) time64
#else
#define TIME_CALL(plain, time64) plain
#endif

template <typename Function>
Function Real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int64_t Nanos(const timespec &t)
{
    return t.tv_sec * kNanosPerSecond + t.tv_nsec;
}

// A length the clocks can count: not negative (the kernel refuses that), and
// short enough that a deadline from now cannot pass the counter's end, where
// "wait forever" would wrap round to a deadline already gone. Any other is
// the C library's own to answer.
bool Countable(const timespec &t)
{
    constexpr time_t kLongest = INT64_MAX / kNanosPerSecond / 2;
    return t.tv_sec >= 0 && t.tv_sec <= kLongest && t.tv_nsec >= 0 && t.tv_nsec < kNanosPerSecond;
}

timespec Timespec(int64_t nanos)
{
    return {static_cast<time_t>(nanos / kNanosPerSecond), static_cast<long>(nanos % kNanosPerSecond)};
}

int RealClock(clockid_t clock, timespec *now)
{
    static auto real = Real<int (*)(clockid_t, timespec *)>(TIME_CALL("clock_gettime", "__clock_gettime64"));
    return real(clock, now);
}

int64_t RealMonotonic()
{
    timespec now{};
    RealClock(CLOCK_MONOTONIC, &now);
    return Nanos(now);
}

// The clocks that tell the time of day or time since boot run ahead; the
// processor-time clocks count only work done.
bool RunsAhead(clockid_t clock)
{
    switch (clock) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_BOOTTIME:
        return true;
    default:
        return false;
    }
}

int64_t Load(const int64_t *value)
{
    return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}

void Store(int64_t *value, int64_t to)
{
    __atomic_store_n(value, to, __ATOMIC_SEQ_CST);
}

int64_t Tid()
{
    return syscall(SYS_gettid);
}

// ---- What the machine's tasks are doing, from /proc ----
//
// Read with plain system calls into buffers of its own: a wait may be made in
// a signal handler, where the C library's memory must not be touched.

// Writes text (or a number) at `at`, ended by a null; answers the end.
char *Append(char *at, const char *text)
{
    while (*text != '\0')
        *at++ = *text++;
    *at = '\0';
    return at;
}

char *Append(char *at, int64_t number)
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    while (count > 0)
        *at++ = digits[--count];
    *at = '\0';
    return at;
}

// The state letter of a task ('R' running, 'S' sleeping, 'D', 'Z', ...); 0
// when it cannot be read.
char TaskState(int64_t pid, int64_t tid)
{
    char path[80];
    Append(Append(Append(Append(Append(path, "/proc/"), pid), "/task/"), tid), "/stat");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // "tid (name) S ...": the name may hold any byte, ')' too, but no more
    // than 16 of them, so the state follows the last ')' of the first line's
    // first hundred bytes.
    char line[128];
    const ssize_t size = read(fd, line, sizeof line);
    close(fd);
    for (ssize_t at = size - 1; at >= 0; --at) {
        if (line[at] == ')')
            return at + 2 < size ? line[at + 2] : 0;
    }
    return 0;
}

// Calls each(number) for every entry of the directory whose name is a number,
// until it answers false; answers false then, else true (an unreadable
// directory too).
template <typename Each>
bool EachNumbered(const char *path, Each each)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;
    alignas(8) char entries[2048];
    bool going = true;
    while (going) {
        const long size = syscall(SYS_getdents64, fd, entries, sizeof entries);
        if (size <= 0)
            break;
        // Each entry: inode (8 bytes), offset (8), length (2), type (1), name.
        for (long at = 0; at < size && going;) {
            uint16_t length = 0;
            memcpy(&length, entries + at + 16, sizeof length);
            const char *name = entries + at + 19;
            at += length;
            int64_t number = 0;
            for (; *name >= '0' && *name <= '9'; ++name)
                number = number * 10 + (*name - '0');
            if (*name == '\0' && number > 0)
                going = each(number);
        }
    }
    close(fd);
    return going;
}

bool Gone(int64_t tid)
{
    const char state = TaskState(tid, tid);
    if (state == 'Z' || state == 'X')
        return true;
    return state == 0 && kill(static_cast<pid_t>(tid), 0) != 0 && errno == ESRCH;
}

// ---- The waits in progress (vclock.h's table) ----

// Lets go of the slot if it is still tid's. Its deadline is the earliest
// there can be until it is free, so that no one goes by a stale one.
void Free(sandbox::VirtualClockWaiter *slot, int64_t tid)
{
    constexpr int64_t kFreeing = -1;
    if (slot == nullptr)
        return;
    if (!__atomic_compare_exchange_n(&slot->tid, &tid, kFreeing, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return;
    Store(&slot->deadline, INT64_MIN);
    Store(&slot->checking, 0);
    Store(&slot->tid, 0);
}

// A free slot taken for tid; null when every slot is taken.
sandbox::VirtualClockWaiter *Enter(VirtualClockShared *shared, int64_t tid, int64_t deadline)
{
    for (int round = 0; round < 2; ++round) {
        for (sandbox::VirtualClockWaiter &slot : shared->waiters) {
            int64_t free = 0;
            if (__atomic_compare_exchange_n(&slot.tid, &free, tid, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
                Store(&slot.checking, 0);
                Store(&slot.deadline, deadline);
                return &slot;
            }
        }
        // Full: the slots of waiters that are gone become free.
        for (sandbox::VirtualClockWaiter &slot : shared->waiters) {
            const int64_t other = Load(&slot.tid);
            if (other > 0 && Gone(other))
                Free(&slot, other);
        }
    }
    return nullptr;
}

void SetChecking(sandbox::VirtualClockWaiter *slot, bool checking)
{
    if (slot != nullptr)
        Store(&slot->checking, checking ? 1 : 0);
}

// True while tid is a waiter looking whether it may end.
bool Checking(VirtualClockShared *shared, int64_t tid)
{
    for (sandbox::VirtualClockWaiter &slot : shared->waiters) {
        if (Load(&slot.tid) == tid)
            return Load(&slot.checking) != 0;
    }
    return false;
}

// True when no other wait has a deadline before this one. The slot of a
// waiter that is gone (killed in its wait) is freed here.
bool Earliest(VirtualClockShared *shared, int64_t tid, int64_t deadline)
{
    for (sandbox::VirtualClockWaiter &slot : shared->waiters) {
        const int64_t other = Load(&slot.tid);
        if (other <= 0 || other == tid || Load(&slot.deadline) >= deadline)
            continue;
        if (Gone(other)) {
            Free(&slot, other);
            continue;
        }
        return false;
    }
    return true;
}

// True when no task of the machine but tid runs or waits for a processor,
// bar the waiters looking whether they may end. A task in an uninterruptible
// wait ('D') does not count: a program reading a file system in user space
// waits so for its server, which may itself wait on the clock.
bool Quiet(VirtualClockShared *shared, int64_t tid)
{
    return EachNumbered("/proc", [&](int64_t pid) {
        char path[48];
        Append(Append(Append(path, "/proc/"), pid), "/task");
        return EachNumbered(path, [&](int64_t task) {
            return task == tid || TaskState(pid, task) != 'R' || Checking(shared, task);
        });
    });
}

bool HolderGone(const VirtualClockShared *shared)
{
    const int64_t holder = Load(&shared->holder);
    return holder > 0 && kill(static_cast<pid_t>(holder), 0) != 0 && errno == ESRCH;
}

// Takes the clocks to `to`, unless they are there or past it already.
void MoveTo(int64_t *ahead, int64_t to)
{
    int64_t now = Load(ahead);
    while (now < to && !__atomic_compare_exchange_n(ahead, &now, to, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

// Waits nanos on the virtual clocks through wait(real nanoseconds), called
// again and again, which answers whether it waited all of them (no signal,
// ready descriptor or semaphore ended it). It times out as the file's comment
// tells; standing at a hold, it sets `waiting` to it and goes on waiting there.
// Answers how much of nanos is left: 0 once it timed out. errno is as the
// last wait left it.
template <typename Wait>
int64_t Skip(int64_t *ahead, int64_t nanos, Wait wait)
{
    VirtualClockShared *shared = Shared();
    const int saved = errno;
    const int64_t tid = Tid();
    const int64_t deadline = Load(ahead) + nanos;
    sandbox::VirtualClockWaiter *slot = Enter(shared, tid, deadline);
    const int64_t realEnd = RealMonotonic() + nanos / kRealFraction;
    int64_t standing = 0;  // since when it stands at a hold (real time)
    bool looked = false;   // whether it looked at the others and found it may not end yet
    for (;;) {
        const int64_t real = realEnd - RealMonotonic();
        SetChecking(slot, false);
        const bool whole = wait(real > 0 ? std::min(real, kRealSlice) : looked ? kSlice : 0);
        const int error = errno;
        if (!whole) {
            Free(slot, tid);
            errno = error;
            return std::clamp(deadline - Load(ahead), int64_t{0}, nanos);
        }
        SetChecking(slot, true);
        if (Load(ahead) >= deadline)
            break;
        const int64_t now = RealMonotonic();
        if (now < realEnd)
            continue;
        const int64_t hold = Load(&shared->hold);
        const bool held = hold != 0 && hold < deadline && !HolderGone(shared) &&
                          (standing == 0 || now - standing <= kHoldLimit);
        // Standing at the hold it only looks whether the hold is still there,
        // so that it is back in its own call at once.
        if (held && Load(ahead) >= hold) {
            // Looked and found it may not end: it waits in its call, in
            // slices, rather than spinning on waits of no length.
            looked = true;
            standing = standing != 0 ? standing : now;
            Store(&shared->waiting, hold);
            continue;
        }
        looked = true;
        // A process that never stops running cannot stop a test for good.
        if (now - realEnd <= kBusyLimit && !(Earliest(shared, tid, deadline) && Quiet(shared, tid)))
            continue;
        MoveTo(ahead, held ? hold : deadline);
        if (!held)
            break;
        if (Load(ahead) >= hold)
            Store(&shared->waiting, hold);
    }
    Free(slot, tid);
    errno = saved;
    return 0;
}

// nanosleep for the real part; on EINTR, *left holds what remains of nanos.
int SleepNanos(int64_t *ahead, int64_t nanos, int64_t *left)
{
    static auto real = Real<int (*)(const timespec *, timespec *)>(TIME_CALL("nanosleep", "__nanosleep64"));
    int result = 0;
    *left = Skip(ahead, nanos, [&](int64_t part) {
        timespec pause = Timespec(part), rest{};
        result = real(&pause, &rest);
        return result == 0;
    });
    return result;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec *now)
{
    int result = RealClock(clock, now);
    int64_t *ahead = Ahead();
    if (result != 0 || ahead == nullptr || !RunsAhead(clock))
        return result;
    const int64_t pinned = __atomic_load_n(&Shared()->pinned, __ATOMIC_SEQ_CST);
    const bool timeOfDay = clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
    *now = Timespec((timeOfDay && pinned != 0 ? pinned : Nanos(*now)) + __atomic_load_n(ahead, __ATOMIC_SEQ_CST));
    return result;
}

int gettimeofday(struct timeval *tv, void *tz)
{
    static auto real = Real<int (*)(struct timeval *, void *)>(TIME_CALL("gettimeofday", "__gettimeofday64"));
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (tz != nullptr)
        real(nullptr, tz);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}

time_t time(time_t *out)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (out != nullptr)
        *out = now.tv_sec;
    return now.tv_sec;
}

int nanosleep(const timespec *request, timespec *remain)
{
    static auto real = Real<int (*)(const timespec *, timespec *)>(TIME_CALL("nanosleep", "__nanosleep64"));
    int64_t *ahead = Ahead();
    if (ahead == nullptr || request == nullptr || !Countable(*request))
        return real(request, remain);
    int64_t left = 0;
    int result = SleepNanos(ahead, Nanos(*request), &left);
    if (result != 0 && remain != nullptr)
        *remain = Timespec(left);
    return result;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec *request, timespec *remain)
{
    static auto real = Real<int (*)(clockid_t, int, const timespec *, timespec *)>(TIME_CALL("clock_nanosleep", "__clock_nanosleep_time64"));
    int64_t *ahead = Ahead();
    if (ahead == nullptr || !RunsAhead(clock) || request == nullptr || !Countable(*request))
        return real(clock, flags, request, remain);
    int64_t nanos = Nanos(*request);
    if (flags & TIMER_ABSTIME) {
        timespec now{};
        clock_gettime(clock, &now);
        nanos -= Nanos(now);
        if (nanos <= 0)
            return 0;
    }
    int64_t left = 0;
    int result = SleepNanos(ahead, nanos, &left);
    if (result != 0) {
        if (remain != nullptr && !(flags & TIMER_ABSTIME))
            *remain = Timespec(left);
        result = errno;  // clock_nanosleep answers the error rather than setting errno
    }
    return result;
}

unsigned int sleep(unsigned int seconds)
{
    timespec request{static_cast<time_t>(seconds), 0}, remain{};
    if (nanosleep(&request, &remain) == 0)
        return 0;
    return static_cast<unsigned int>(remain.tv_sec + (remain.tv_nsec > 0 ? 1 : 0));
}

int usleep(useconds_t micros)
{
    timespec request = Timespec(int64_t{micros} * 1000);
    return nanosleep(&request, nullptr);
}

int ppoll(pollfd *fds, nfds_t count, const timespec *timeout, const sigset_t *mask)
{
    static auto real = Real<int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *)>(TIME_CALL("ppoll", "__ppoll64"));
    int64_t *ahead = Ahead();
    if (ahead == nullptr || timeout == nullptr || !Countable(*timeout) || Nanos(*timeout) == 0)
        return real(fds, count, timeout, mask);
    int result = 0;
    Skip(ahead, Nanos(*timeout), [&](int64_t part) {
        timespec pause = Timespec(part);
        result = real(fds, count, &pause, mask);
        return result == 0;
    });
    return result;
}

int semtimedop(int semid, sembuf *ops, size_t count, const timespec *timeout)
{
    static auto real = Real<int (*)(int, sembuf *, size_t, const timespec *)>(TIME_CALL("semtimedop", "__semtimedop64"));
    int64_t *ahead = Ahead();
    // Operations that never wait answer at once, time-out or not.
    const bool waits = std::none_of(ops, ops + count, [](const sembuf &op) { return (op.sem_flg & IPC_NOWAIT) != 0; });
    if (ahead == nullptr || timeout == nullptr || !waits || !Countable(*timeout) || Nanos(*timeout) == 0)
        return real(semid, ops, count, timeout);
    // Operations that can be done at once take no time.
    const timespec now{0, 0};
    int result = real(semid, ops, count, &now);
    if (result == 0 || errno != EAGAIN)
        return result;
    int error = 0;
    // True when the time ran out: the operations were not done.
    auto wait = [&](int64_t part) {
        const timespec pause = Timespec(part);
        result = real(semid, ops, count, &pause);
        error = errno;
        return result != 0 && error == EAGAIN;
    };
    Skip(ahead, Nanos(*timeout), wait);
    if (result != 0)
        errno = error;
    return result;
}

int poll(pollfd *fds, nfds_t count, int timeout_ms)
{
    static auto real = Real<int (*)(pollfd *, nfds_t, int)>("poll");
    if (timeout_ms <= 0 || Ahead() == nullptr)
        return real(fds, count, timeout_ms);
    timespec timeout = Timespec(int64_t{timeout_ms} * 1'000'000);
    return ppoll(fds, count, &timeout, nullptr);
}

}  // extern "C"
