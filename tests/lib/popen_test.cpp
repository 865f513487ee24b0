/*
 * Tests the library's pipe to a child program. TLIBCPopen and TLIBCPopenArgv start a program
 * without a shell and return a stream on one end of a pipe, and TLIBCPclose closes that stream and
 * returns the child's raw wait status. The mode letters are checked through a shell script that
 * reports where its descriptors 0 to 2 lead, with WithoutInodes making those names comparable.
 * Other cases cover argument checks, close-on-exec, running as the executable's owner, reaping
 * under any SIGCHLD setting, and forks made by other threads while pipes are being opened.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/tlibc.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/process_fixture.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

std::string ReadAll(FILE *stream)
{
    std::string text;
    char block[4096];
    // fread returns 0 at end of file or on error, so text holds everything the child wrote until
    // it closed its end.
    for (size_t n; (n = fread(block, 1, sizeof block, stream)) > 0;)
        text.append(block, n);
    return text;
}

// "pipe:[1234]" becomes "pipe", so that lines about descriptors compare.
std::string WithoutInodes(const std::string &text)
{
    return std::regex_replace(text, std::regex(R"(pipe:\[[0-9]+\])"), "pipe");
}

// Prints where its standard descriptors lead, once on output and once on error.
constexpr const char *kReportStdio =
    "set -- $(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$*\"; echo \"$*\" >&2";

TEST(Popen, RefusesBadArguments)
{
    char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
    struct Case {
        const char *name;
        const char *path;
        const char *mode;
        char *const *argv;
    } cases[] = {
        {"no path", nullptr, "r", argv},
        {"no mode", "/bin/true", nullptr, argv},
        {"no vector", "/bin/true", "r", nullptr},
        {"empty mode", "/bin/true", "", argv},
        {"read and write", "/bin/true", "rw", argv},
        {"neither read nor write", "/bin/true", "Bep", argv},
        {"unknown letter", "/bin/true", "rx", argv},
        {"blank", "/bin/true", "r ", argv},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each refusal is checked right after its own call, so the code seen is the one this call
        // left.
        MarkRecord();
        EXPECT_EQ(TLIBCPopenArgv(c.path, c.mode, c.argv), nullptr);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
    MarkRecord();
    // The variadic form refuses a missing path or mode just as the argv form does.
    EXPECT_EQ(TLIBCPopen(nullptr, "r", nullptr), nullptr);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    MarkRecord();
    EXPECT_EQ(TLIBCPopen("/bin/true", nullptr, nullptr), nullptr);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

TEST(Popen, ReadModesRouteOutputAndErrorOutput)
{
    // "r" pipes only output and "rE" only error output, while "rB" pipes both, so the script's two
    // echoes both arrive. From rBE and rEB, the later of B and E decides. Each unpiped descriptor
    // leads to /dev/null.
    struct Case {
        const char *mode;
        const char *read;  // through the pipe
    } cases[] = {
        {"r", "/dev/null pipe /dev/null\n"},
        {"rB", "/dev/null pipe pipe\n/dev/null pipe pipe\n"},
        {"rE", "/dev/null /dev/null pipe\n"},
        {"rBE", "/dev/null /dev/null pipe\n"},
        {"rEB", "/dev/null pipe pipe\n/dev/null pipe pipe\n"},
        {"Br", "/dev/null pipe pipe\n/dev/null pipe pipe\n"},
        {"re", "/dev/null pipe /dev/null\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        // The arguments after the mode follow the program name up to the nullptr, so the shell
        // gets "-c" and the script.
        FILE *stream = TLIBCPopen("/bin/sh", c.mode, "-c", kReportStdio, nullptr);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(WithoutInodes(ReadAll(stream)), c.read);
        EXPECT_EQ(TLIBCPclose(stream), 0);
    }
}

TEST(Popen, WriteModeFeedsTheProgramsInput)
{
    const char *script = "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2);"
                         "cat > /tmp/input; echo \"$fds\" > /tmp/fds";
    FILE *stream = TLIBCPopen("/bin/sh", "w", "-c", script, nullptr);
    ASSERT_NE(stream, nullptr);
    // No trailing newline is sent, so the file below shows that the bytes pass through unchanged.
    fputs("first line\nsecond", stream);
    // Closing the stream ends cat's input, and TLIBCPclose then waits for the script to finish
    // writing both files.
    EXPECT_EQ(TLIBCPclose(stream), 0);
    EXPECT_EQ(sandbox::ReadFile("/tmp/input"), "first line\nsecond");
    // In write mode only input is the pipe, and output and error output go to /dev/null.
    EXPECT_EQ(WithoutInodes(sandbox::ReadFile("/tmp/fds")), "pipe\n/dev/null\n/dev/null\n");
}

TEST(Popen, StartsTheProgramWithoutAShell)
{
    // Shell characters reach echo as plain text, because no shell parses the arguments.
    FILE *stream = TLIBCPopen("/bin/echo", "r", "a b;", "$(c)", "*", nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadAll(stream), "a b; $(c) *\n");
    EXPECT_EQ(TLIBCPclose(stream), 0);
}

TEST(Pclose, ReturnsTheRawWaitStatus)
{
    // The status is not decoded: exit 1 gives 1 << 8 = 256, a SIGKILL death gives 9 in the low
    // bits, and a program that cannot be started still yields a stream and ends with 127 << 8.
    struct Case {
        const char *name;
        const char *path;
        const char *script;
        int status;
    } cases[] = {
        {"success", "/bin/sh", "exit 0", 0},
        {"exit status 1", "/bin/sh", "exit 1", 1 << 8},
        {"killed by a signal", "/bin/sh", "kill -KILL $$", SIGKILL},
        {"program missing", "/no/such/program", "", 127 << 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FILE *stream = TLIBCPopen(c.path, "r", "-c", c.script, nullptr);
        ASSERT_NE(stream, nullptr);
        ReadAll(stream);
        EXPECT_EQ(TLIBCPclose(stream), c.status);
    }
}

TEST(Pclose, RefusesStreamsItDidNotOpen)
{
    MarkRecord();
    EXPECT_EQ(TLIBCPclose(nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);

    FILE *stream = fopen("/dev/null", "r");
    ASSERT_NE(stream, nullptr);
    // A stream not opened by TLIBCPopen is refused without being closed, which is why the test
    // still closes it itself.
    EXPECT_EQ(TLIBCPclose(stream), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_WAIT_FAILED);
    EXPECT_NE(fcntl(fileno(stream), F_GETFD), -1) << "the stream was closed";
    EXPECT_EQ(fclose(stream), 0);
}

TEST(Popen, KeepsTheStreamOpenInLaterProgramsOnlyWhereAsked)
{
    struct Case {
        const char *mode;
        bool closeOnExec;
    } cases[] = {{"r", false}, {"w", false}, {"re", true}, {"we", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        FILE *stream = TLIBCPopen("/bin/cat", c.mode, nullptr);
        ASSERT_NE(stream, nullptr);
        // Only the 'e' letter sets close-on-exec on the caller's end of the pipe.
        EXPECT_EQ((fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC) != 0, c.closeOnExec);
        EXPECT_EQ(TLIBCPclose(stream), 0);
    }
}

TEST(Popen, LaterProgramsDoNotHoldEarlierPipes)
{
    // Without close-on-exec, only the list of open pipes keeps the first
    // pipe out of the second program; cat would never see its input end.
    FILE *first = TLIBCPopen("/bin/cat", "w", nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(fcntl(fileno(first), F_GETFD) & FD_CLOEXEC, 0);
    struct stat pipe {};
    // The pipe's inode is the number that appears as "pipe:[N]" in the second program's descriptor
    // listing.
    ASSERT_EQ(fstat(fileno(first), &pipe), 0);

    FILE *second = TLIBCPopen("/bin/sh", "r", "-c", "ls -l /proc/$$/fd", nullptr);
    ASSERT_NE(second, nullptr);
    const std::string held = ReadAll(second);
    // Finding /dev/null shows that the listing worked, so a missing pipe entry means something.
    EXPECT_NE(held.find("/dev/null"), std::string::npos) << held;
    EXPECT_EQ(held.find("pipe:[" + std::to_string(pipe.st_ino) + "]"), std::string::npos) << held;
    EXPECT_EQ(TLIBCPclose(second), 0);
    EXPECT_EQ(TLIBCPclose(first), 0);
}

TEST(Popen, RunsAsTheOwnerOfTheExecutableWithP)
{
    procfix::AddTestUsers();
    struct Case {
        const char *name;
        uid_t owner;
        gid_t group;
        int status;
        std::string ids;  // of the program; empty: it did not run
    } cases[] = {
        {"for good", procfix::kTester, procfix::kTester, 0, "uid 4100/4100/4100 gid 4100/4100/4100 groups 4100,4200"},
        {"group 1: effective ids only", procfix::kTester, 1, 0, "uid 0/4100/4100 gid 0/4100/4100 groups 4100,4200"},
        {"owner unknown", procfix::kUnknownUser, procfix::kTester, 127 << 8, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        procfix::InstallOwnedCopy("/bin/cat", "/tmp/owned-cat", c.owner, c.group);
        // The 'p' letter makes the copied cat run under the ids of its file's owner and group, and
        // it prints its own status so they can be read.
        FILE *stream = TLIBCPopen("/tmp/owned-cat", "rp", "/proc/self/status", nullptr);
        ASSERT_NE(stream, nullptr);
        const std::string status = ReadAll(stream);
        // An unknown owner means the program never runs and prints nothing, so ids is compared
        // with the empty text and the status is 127 << 8.
        EXPECT_EQ(status.empty() ? "" : procfix::IdsFromStatus(status), c.ids);
        EXPECT_EQ(TLIBCPclose(stream), c.status);
    }
}

// A do-nothing handler makes SIGCHLD caught rather than ignored, which is a different case from
// SIG_IGN.
void IgnoreSignal(int) {}

// Ignoring SIGCHLD or setting SA_NOCLDWAIT lets the kernel reap children on its own. TLIBCPclose
// must still get the exit status in each case, and leave the caller's setting as it found it.
TEST(Pclose, WaitsForTheProgramWhateverTheCallerDidToSigchld)
{
    struct Case {
        const char *name;
        void (*handler)(int);
        int flags;
    } cases[] = {
        {"ignored", SIG_IGN, 0},
        {"ignored, no child wait", SIG_IGN, SA_NOCLDWAIT},
        {"default, no child wait", SIG_DFL, SA_NOCLDWAIT},
        {"handler, no child wait", IgnoreSignal, SA_NOCLDWAIT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct sigaction set {};
        set.sa_handler = c.handler;
        set.sa_flags = c.flags;
        ASSERT_EQ(sigaction(SIGCHLD, &set, nullptr), 0);

        // The program ends only when its input does, inside TLIBCPclose.
        FILE *stream = TLIBCPopen("/bin/sh", "w", "-c", "read line; exit 7", nullptr);
        ASSERT_NE(stream, nullptr);
        // exit 7 gives 7 << 8 = 1792.
        EXPECT_EQ(TLIBCPclose(stream), 7 << 8);

        struct sigaction now {};
        ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, c.handler);
        EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, c.flags);
    }
}

TEST(Pclose, ReportsAStatusLostWhileSigchldWasIgnored)
{
    // SIGCHLD is ignored before the program starts and never restored, so nothing can keep the
    // child's status once it has ended.
    signal(SIGCHLD, SIG_IGN);
    FILE *stream = TLIBCPopen("/bin/sh", "r", "-c", "echo $$", nullptr);
    ASSERT_NE(stream, nullptr);
    const std::string pid = ReadAll(stream);
    ASSERT_FALSE(pid.empty());
    // Ignored SIGCHLD: the kernel reaps the program as soon as it ends.
    const std::string proc = "/proc/" + std::to_string(std::stoi(pid));
    ASSERT_TRUE(sandbox::AwaitReady([&] { return !sandbox::Exists(proc); }));

    MarkRecord();
    // With the child already reaped, there is no status left to return, so TLIBCPclose reports a
    // failed wait.
    EXPECT_EQ(TLIBCPclose(stream), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_WAIT_FAILED);
}

TEST(Popen, ForksOfOtherThreadsCanStillOpenPipes)
{
    // The list lock is held across the fork of TLIBCPopen; a child forked by
    // another thread meanwhile must find it released.
    std::atomic<bool> stop{false};
    // This thread keeps opening and closing pipes so that the forks below keep landing while
    // TLIBCPopen holds its list lock.
    std::thread piping([&stop] {
        while (!stop) {
            if (FILE *stream = TLIBCPopen("/bin/true", "r", nullptr))
                (void)TLIBCPclose(stream);  // only the pipes racing the fork matter
        }
    });
    std::vector<int> statuses;
    for (int i = 0; i < 50; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // However slowly it runs, a child needs no more to start its program.
            alarm(static_cast<unsigned>(sandbox::kReadyLimit.count()));
            FILE *stream = TLIBCPopen("/bin/true", "r", nullptr);
            // The child reports 0 only if it both opened a pipe and got a clean status back.
            _exit(stream != nullptr && TLIBCPclose(stream) == 0 ? 0 : 1);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        statuses.push_back(status);
        // One stuck child tells it; waiting out more would only hold the test.
        if (status != 0)
            break;
    }
    stop = true;
    piping.join();
    // A child killed by SIGALRM was stuck on the lock.
    EXPECT_EQ(statuses, std::vector<int>(50, 0));
}

}  // namespace
