// syscall_fail NUMBER ERRNO [STRAY] -- PROGRAM ARGS...
//
// Runs PROGRAM with system call NUMBER answering -1 with ERRNO, for it and
// every process it starts, so that tests can reach the failure paths of a
// kernel call that this machine does not have. ERRNO 0 makes the call answer
// 0 instead: the kernel stores the negated errno as the call's result.
// With STRAY, a call whose second to sixth arguments are not all zero
// answers STRAY instead: a caller that leaves registers to chance shows.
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
    fprintf(stderr, "usage: syscall_fail NUMBER ERRNO [STRAY] -- PROGRAM [ARGS...]\n");
    return kExitOwnFailure;
}

// stray < 0: every call answers error.
int AddRules(scmp_filter_ctx ctx, int number, int error, int stray)
{
    if (stray < 0)
        return seccomp_rule_add(ctx, SCMP_ACT_ERRNO(error), number, 0);
    scmp_arg_cmp zero[5];
    for (unsigned arg = 1; arg < 6; ++arg)
        zero[arg - 1] = {arg, SCMP_CMP_EQ, 0, 0};
    int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(error), number, 5, zero);
    for (unsigned arg = 1; rc == 0 && arg < 6; ++arg) {
        const scmp_arg_cmp nonzero = {arg, SCMP_CMP_NE, 0, 0};
        rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(stray), number, 1, &nonzero);
    }
    return rc;
}

bool InstallFilter(int number, int error, int stray)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        fprintf(stderr, "syscall_fail: seccomp_init failed\n");
        return false;
    }
    int rc = AddRules(ctx, number, error, stray);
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
    long stray = -1;
    // The program's place: after "--", which follows ERRNO or STRAY.
    const int program = argc > 3 && strcmp(argv[3], "--") == 0 ? 4 : 5;
    if (argc <= program || strcmp(argv[program - 1], "--") != 0 || !ParseNumber(argv[1], INT_MAX, &number) ||
        !ParseNumber(argv[2], kMaxErrno, &error) || (program == 5 && !ParseNumber(argv[3], kMaxErrno, &stray)))
        return Usage();
    if (!InstallFilter(static_cast<int>(number), static_cast<int>(error), static_cast<int>(stray)))
        return kExitOwnFailure;
    execvp(argv[program], argv + program);
    fprintf(stderr, "syscall_fail: cannot start %s: %s\n", argv[program], strerror(errno));
    return kExitNotStarted;
}
