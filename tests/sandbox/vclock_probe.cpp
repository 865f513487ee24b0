// vclock_probe WAIT MILLISECONDS [SEMID]: makes one timed wait of the given
// kind and length, then prints how long each clock says it took, in
// milliseconds, one "clock elapsed" line each. Started by the virtual clock's
// tests with the library preloaded.
//
// WAIT: sleep, usleep, nanosleep, clock_nanosleep, clock_nanosleep_abs, poll,
// ppoll, poll_ready (a poll whose descriptor is ready at once), semtimedop (a
// wait to take a semaphore: of a set of its own at 0, which runs out, or of
// the set SEMID, which someone must give it) or semtimedop_ready (a
// semaphore there to take at once). MILLISECONDS may be negative, or
// "forever": the longest time_t of seconds.

#include <poll.h>
#include <sys/sem.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

struct Clocks {
    int64_t realtime, monotonic, boottime, timeofday, seconds;
};

int64_t Millis(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

Clocks Now()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return {Millis(CLOCK_REALTIME), Millis(CLOCK_MONOTONIC), Millis(CLOCK_BOOTTIME),
            tv.tv_sec * 1000 + tv.tv_usec / 1000, time(nullptr) * 1000};
}

timespec After(int64_t millis)
{
    return {static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1'000'000};
}

// Takes the semaphore of set semid (one of its own at value when -1) within
// span; true when it was taken as it should be: at once from the set given,
// never from its own set at 0.
bool TakeSemaphore(int semid, int value, const timespec &span)
{
    const bool own = semid < 0;
    if (own) {
        semid = semget(IPC_PRIVATE, 1, 0600);
        if (semid < 0 || semctl(semid, 0, SETVAL, value) != 0)
            return false;
    }
    sembuf take{0, -1, 0};
    const int result = semtimedop(semid, &take, 1, &span);
    const int error = errno;
    if (own)
        semctl(semid, 0, IPC_RMID);
    errno = error;
    if (own && value == 0)
        return result == -1 && error == EAGAIN;
    return result == 0;
}

bool Wait(const std::string &kind, int64_t millis, bool forever, int semid)
{
    timespec span = forever ? timespec{std::numeric_limits<time_t>::max(), 0} : After(millis);
    if (kind == "semtimedop")
        return TakeSemaphore(semid, 0, span);
    if (kind == "semtimedop_ready")
        return TakeSemaphore(-1, 1, span);
    if (kind == "sleep")
        return sleep(static_cast<unsigned>(millis / 1000)) == 0;
    if (kind == "usleep")
        return usleep(static_cast<useconds_t>(millis * 1000)) == 0;
    if (kind == "nanosleep")
        return nanosleep(&span, nullptr) == 0;
    if (kind == "clock_nanosleep") {
        // It answers its error rather than setting errno.
        errno = clock_nanosleep(CLOCK_MONOTONIC, 0, &span, nullptr);
        return errno == 0;
    }
    if (kind == "clock_nanosleep_abs") {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += span.tv_sec;
        deadline.tv_nsec += span.tv_nsec;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_nsec -= 1'000'000'000;
            deadline.tv_sec += 1;
        }
        return clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &deadline, nullptr) == 0;
    }
    int ends[2];
    if (pipe(ends) != 0)
        return false;
    pollfd fd{ends[0], POLLIN, 0};
    if (kind == "poll")
        return poll(&fd, 1, static_cast<int>(millis)) == 0;
    if (kind == "ppoll")
        return ppoll(&fd, 1, &span, nullptr) == 0;
    if (kind == "poll_ready")
        return write(ends[1], "x", 1) == 1 && poll(&fd, 1, static_cast<int>(millis)) == 1;
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: vclock_probe WAIT MILLISECONDS [SEMID]\n");
        return 2;
    }
    Clocks before = Now();
    const bool forever = strcmp(argv[2], "forever") == 0;
    errno = 0;
    if (!Wait(argv[1], forever ? 0 : atoll(argv[2]), forever, argc == 4 ? atoi(argv[3]) : -1)) {
        fprintf(stderr, "vclock_probe: the %s did not end as it should (errno %d)\n", argv[1], errno);
        return 1;
    }
    Clocks after = Now();
    printf("realtime %lld\nmonotonic %lld\nboottime %lld\ngettimeofday %lld\ntime %lld\n",
           static_cast<long long>(after.realtime - before.realtime),
           static_cast<long long>(after.monotonic - before.monotonic),
           static_cast<long long>(after.boottime - before.boottime),
           static_cast<long long>(after.timeofday - before.timeofday),
           static_cast<long long>(after.seconds - before.seconds));
    return 0;
}
