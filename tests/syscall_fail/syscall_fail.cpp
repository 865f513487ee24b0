// syscall_fail NUMBER ERRNO -- PROGRAM ARGS...
//
// Runs PROGRAM with system call NUMBER answering -1 with ERRNO, for it and
// every process it starts, so that tests can reach the failure paths of a
// kernel call that this machine does not have. ERRNO 0 makes the call answer
// 0 instead: the kernel stores the negated errno as the call's result.
//
// Exit status: PROGRAM's own, 125 for a usage error or a filter that could
// not be installed, 127 when PROGRAM cannot be started.
#include <seccomp.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int kExitOwnFailure = 125;
constexpr int kExitNotStarted = 127;
// The kernel caps a filter's errno at this value.
constexpr long kMaxErrno = 4095;

bool ParseNumber(const char *text, long max, long *value)
{
    if (*text == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    long parsed = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < 0 || parsed > max)
        return false;
    *value = parsed;
    return true;
}

int Usage()
{
    fprintf(stderr, "usage: syscall_fail NUMBER ERRNO -- PROGRAM [ARGS...]\n");
    return kExitOwnFailure;
}

bool InstallFilter(int number, int error)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        fprintf(stderr, "syscall_fail: seccomp_init failed\n");
        return false;
    }
    int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(error), number, 0);
    if (rc == 0)
        rc = seccomp_load(ctx);
    seccomp_release(ctx);
    if (rc != 0) {
        fprintf(stderr, "syscall_fail: cannot filter system call %d: %s\n", number, strerror(-rc));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    long number = 0;
    long error = 0;
    if (argc < 5 || strcmp(argv[3], "--") != 0 || !ParseNumber(argv[1], INT_MAX, &number) ||
        !ParseNumber(argv[2], kMaxErrno, &error))
        return Usage();
    if (!InstallFilter(static_cast<int>(number), static_cast<int>(error)))
        return kExitOwnFailure;
    execvp(argv[4], argv + 4);
    fprintf(stderr, "syscall_fail: cannot start %s: %s\n", argv[4], strerror(errno));
    return kExitNotStarted;
}
