// syscall_fail makes one system call fail for a program and its children.
#include <gtest/gtest.h>
#include <seccomp.h>
#include <sys/syscall.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox_test.h"

namespace {

// A call this architecture does not have. The flash driver's 405 is not
// one everywhere: on 32-bit ARM and x86 it is clock_adjtime64.
std::string UnusedCall()
{
    // Scans upward from 400 and answers the first number that the native architecture's seccomp
    // table cannot name; the loop has no upper bound, so it counts on such a gap existing.
    for (int number = 400;; ++number) {
        char *name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number);
        if (name == nullptr)
            return std::to_string(number);
        // A resolved name comes back heap-allocated, so it is freed before trying the next number.
        free(name);
    }
}

// Computed once, during static initialisation, so every test below filters and probes the same
// number.
const std::string kCall = UnusedCall();
// A call every architecture has, used to show that the filter leaves other calls alone.
const std::string kGetpid = std::to_string(SYS_getpid);

// Prepends argv[0], so that args sit in syscall_fail's own NUMBER ERRNO [STRAY] -- PROGRAM
// positions.
sandbox::RunResult UnderFilter(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"syscall_fail"};
    argv.insert(argv.end(), args.begin(), args.end());
    return sandbox::Run(SYSCALL_FAIL_BIN, argv);
}

TEST(SyscallFailTest, TheCallAnswersTheChosenErrno)
{
    sandbox::RunResult plain = sandbox::Run(SYSCALL_PROBE_BIN, {"syscall_probe", kCall, "1"});
    EXPECT_EQ(plain.out, "-1 38\n");  // ENOSYS without the filter

    struct Case {
        const char *error;
        const char *printed;  // result and errno
    };
    // With ERRNO 0 the call answers 0, and the probe prints errno 0 because it prints errno only
    // for a result of -1.
    const Case cases[] = {{"5", "-1 5\n"}, {"12", "-1 12\n"}, {"0", "0 0\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // Without STRAY, every argument pattern gets the chosen errno; the probe passes only a
        // first argument of 1.
        sandbox::RunResult run = UnderFilter({kCall, c.error, "--", SYSCALL_PROBE_BIN, kCall, "1"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.printed);
    }
}

// With a stray errno the call answers it whenever an argument after the
// first is not zero, whatever the first one is.
TEST(SyscallFailTest, ArgumentsAfterTheFirstAnswerTheStrayErrnoUnlessZero)
{
    struct Case {
        std::vector<std::string> args;  // the probe's arguments to the call
        const char *printed;
    };
    // The first three cases leave arguments two to six zero (the probe fills missing ones with 0),
    // so ERRNO 5 answers. The rest set one later argument, so STRAY 9 answers; -1 checks that the
    // not-equal-zero rule also catches a negative value.
    const Case cases[] = {
        {{}, "-1 5\n"},
        {{"1"}, "-1 5\n"},
        {{"1", "0", "0", "0", "0", "0"}, "-1 5\n"},
        {{"0", "7"}, "-1 9\n"},
        {{"1", "0", "7"}, "-1 9\n"},
        {{"1", "0", "0", "7"}, "-1 9\n"},
        {{"1", "0", "0", "0", "7"}, "-1 9\n"},
        {{"1", "0", "0", "0", "0", "-1"}, "-1 9\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {kCall, "5", "9", "--", SYSCALL_PROBE_BIN, kCall};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(c.args));
        sandbox::RunResult run = UnderFilter(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.printed);
    }
}

TEST(SyscallFailTest, ChildrenInheritTheFilterAndOtherCallsStillWork)
{
    // The probe's path is the shell's $0.
    const std::string script = "\"$0\" " + kCall + " 0; \"$0\" " + kGetpid + "; exit 7";
    // sh -c takes the script, then SYSCALL_PROBE_BIN as its $0. Status 7 can only come from the
    // shell, so execvp replaced syscall_fail and the status passed through unchanged.
    sandbox::RunResult run = UnderFilter({kCall, "5", "--", "/bin/sh", "-c", script, SYSCALL_PROBE_BIN});
    EXPECT_EQ(run.status, 7);
    std::istringstream lines(run.out);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first, "-1 5");
    // getpid succeeds: its line ends in errno 0 and its result is not -1.
    EXPECT_NE(second.rfind(" 0"), std::string::npos) << second;
    EXPECT_NE(second.substr(0, 2), "-1") << second;
}

TEST(SyscallFailTest, RefusesWhatItCannotDo)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    // In order: nothing after "--", no "--", a NUMBER that is not a number, ERRNO below 0 or above
    // 4095, a STRAY that is not a number or is too large, and "--" in the wrong place. Only the
    // last case passes parsing and then fails in execvp.
    const Case cases[] = {
        {{kCall, "5", "--"}, 125, "usage"},
        {{kCall, "5", "/bin/true"}, 125, "usage"},
        {{"read", "5", "--", "/bin/true"}, 125, "usage"},
        {{kCall, "-1", "--", "/bin/true"}, 125, "usage"},
        {{kCall, "4096", "--", "/bin/true"}, 125, "usage"},
        {{kCall, "5", "stray", "--", "/bin/true"}, 125, "usage"},
        {{kCall, "5", "4096", "--", "/bin/true"}, 125, "usage"},
        {{kCall, "5", "9", "/bin/true", "--"}, 125, "usage"},
        {{kCall, "5", "--", "/nonexistent/program"}, 127, "cannot start /nonexistent/program"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        sandbox::RunResult run = UnderFilter(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

}  // namespace
