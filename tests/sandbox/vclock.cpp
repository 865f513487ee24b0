// The virtual clock: preloaded (LD_PRELOAD) into the programs a test runs in
// the machine sandbox, it lets them wait without the test waiting. A timed
// wait (sleep, usleep, nanosleep, clock_nanosleep, and the time-out of poll,
// ppoll and semtimedop) lasts a thousandth of its length, and the clocks (time,
// gettimeofday, clock_gettime) run ahead by the whole of it: a program that
// sleeps five seconds still sees five seconds pass. A test may pin the time
// of day, which then moves only by the waits.
//
// How far ahead the clocks are is one counter in vclock.h's file, shared by
// every process of the machine that has the library, so a child that waits
// moves its parent's clock too. A process may hold the clocks at a moment
// (vclock.h tells how), and no wait moves them past it until it lets go; a
// semaphore wait that stands there goes on waiting for its semaphore, which
// the holder may give at that moment.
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
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "tests/sandbox/vclock.h"

namespace {

// The real part of a wait: long enough that a loop waiting for another
// process does not take the processor from it.
constexpr int64_t kRealFraction = 1000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// A wait stands at a hold no longer than this (real time), so that a holder
// that never lets go cannot stop a test for good.
constexpr int64_t kHoldLimit = 120 * kNanosPerSecond;
constexpr int64_t kHoldPoll = 1'000'000;  // how often a wait at a hold looks again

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

bool HolderGone(const VirtualClockShared *shared)
{
    const int64_t holder = Load(&shared->holder);
    return holder > 0 && kill(static_cast<pid_t>(holder), 0) != 0 && errno == ESRCH;
}

// Waits real nanoseconds; always answers true (the wait goes on).
bool Pause(int64_t nanos)
{
    static auto real = Real<int (*)(const timespec *, timespec *)>(TIME_CALL("nanosleep", "__nanosleep64"));
    const timespec pause = Timespec(nanos);
    real(&pause, nullptr);
    return true;
}

// Moves the clocks ahead by nanos, as far as a hold lets them at a time.
// Standing at a hold, it waits there for real through stand(real
// nanoseconds), which answers false once the wait it stands for has ended
// (its semaphore given): the clocks then stay at the hold. Answers how far
// they moved.
template <typename Stand>
int64_t MoveAhead(int64_t *ahead, int64_t nanos, Stand stand)
{
    VirtualClockShared *shared = Shared();
    const int saved = errno;
    const int64_t started = RealMonotonic();
    int64_t moved = 0;
    while (nanos > 0) {
        const int64_t hold = Load(&shared->hold);
        int64_t now = Load(ahead);
        if (hold == 0 || now + nanos <= hold || RealMonotonic() - started > kHoldLimit || HolderGone(shared)) {
            __atomic_fetch_add(ahead, nanos, __ATOMIC_SEQ_CST);
            moved += nanos;
            break;
        }
        if (now < hold) {
            if (__atomic_compare_exchange_n(ahead, &now, hold, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
                nanos -= hold - now;
                moved += hold - now;
            }
            continue;
        }
        __atomic_store_n(&shared->waiting, 1, __ATOMIC_SEQ_CST);
        if (!stand(kHoldPoll))
            break;
    }
    errno = saved;
    return moved;
}

// Waits a thousandth of nanos through wait(real nanoseconds), which answers
// whether it waited all of them (not woken by a signal, a ready descriptor or
// a semaphore); the clocks then move ahead by the rest of nanos, or by a
// thousand times the real part a shortened wait took. A whole wait that
// stands at a hold goes on there through stand (as MoveAhead's). Answers
// what is left.
template <typename Wait, typename Stand>
int64_t Skip(int64_t *ahead, int64_t nanos, Wait wait, Stand stand)
{
    int64_t start = RealMonotonic();
    bool whole = wait(nanos / kRealFraction);
    if (whole)
        return nanos - MoveAhead(ahead, nanos, stand);
    // A wait that ended early covered less than its length, however slowly
    // a loaded or emulated machine came back from it.
    const int64_t covered = std::min((RealMonotonic() - start) * kRealFraction, nanos - 1);
    return nanos - MoveAhead(ahead, covered, Pause);
}

template <typename Wait>
int64_t Skip(int64_t *ahead, int64_t nanos, Wait wait)
{
    return Skip(ahead, nanos, wait, Pause);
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
    if (ahead == nullptr || request == nullptr || request->tv_nsec < 0 || request->tv_nsec >= kNanosPerSecond)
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
    if (ahead == nullptr || !RunsAhead(clock) || request == nullptr || request->tv_nsec < 0 ||
        request->tv_nsec >= kNanosPerSecond)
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
    if (ahead == nullptr || timeout == nullptr || Nanos(*timeout) <= 0)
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
    if (ahead == nullptr || timeout == nullptr || !waits || timeout->tv_nsec < 0 ||
        timeout->tv_nsec >= kNanosPerSecond || Nanos(*timeout) <= 0)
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
    Skip(ahead, Nanos(*timeout), wait, wait);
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
