// The process table, pid files and the retried read, write and line read,
// with real processes of the sandbox's own PID namespace.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/tlibc.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

// A shell blocked in its read built-in, with `arg0` as the last item of its
// command line: "sh", "-c", kScript, arg0.
constexpr char kScript[] = "read line";

class Sleeper {
public:
    explicit Sleeper(const std::string &arg0)
    {
        int input[2], execed[2];
        if (pipe(input) != 0 || pipe2(execed, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], STDIN_FILENO);
            close(input[0]);
            close(input[1]);
            execl("/bin/sh", "sh", "-c", kScript, arg0.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(input[0]);
        close(execed[1]);
        input_ = input[1];
        // The pipe closes when the exec has replaced the forked copy of
        // this test, whose command line is not the shell's.
        char byte;
        (void)!read(execed[0], &byte, 1);
        close(execed[0]);
    }
    Sleeper(const Sleeper &) = delete;
    Sleeper &operator=(const Sleeper &) = delete;
    ~Sleeper()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        close(input_);
    }

    pid_t pid() const { return pid_; }
    // The wait status once the process has ended.
    int Wait()
    {
        int status = -1;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// The number of a process that existed and no longer does.
pid_t EndedPid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

std::vector<pid_t> Found(const char *name)
{
    pid_t pids[16];
    int count = TLIBCProcPs(name, pids, 16);
    if (count < 0)
        return {-1};
    std::vector<pid_t> found(pids, pids + count);
    std::sort(found.begin(), found.end());
    return found;
}

TEST(ProcPs, FindsProcessesByCommandLine)
{
    Sleeper first("tova-ps-marker");
    Sleeper second("tova-ps-marker");
    Sleeper other("something-else");
    std::vector<pid_t> both{first.pid(), second.pid()};
    std::sort(both.begin(), both.end());

    EXPECT_EQ(Found("tova-ps-marker"), both);
    // A part of an argument matches, as does text across two arguments.
    EXPECT_EQ(Found("ps-mark"), both);
    EXPECT_EQ(Found("line something-"), std::vector<pid_t>{other.pid()});
    EXPECT_EQ(TLIBCProcPs("tova-ps-marker", nullptr, 0), 1);
    EXPECT_EQ(TLIBCProcIsProcAlive("tova-ps-marker"), 1);

    pid_t one[1] = {0};
    EXPECT_EQ(TLIBCProcPs("tova-ps-marker", one, 1), 1);
    EXPECT_TRUE(one[0] == first.pid() || one[0] == second.pid());
}

TEST(ProcPs, EndedProcessesAreGone)
{
    {
        Sleeper gone("tova-gone-marker");
        ASSERT_EQ(TLIBCProcIsProcAlive("tova-gone-marker"), 1);
    }
    EXPECT_EQ(TLIBCProcPs("tova-gone-marker", nullptr, 0), 0);
    EXPECT_EQ(Found("tova-gone-marker"), std::vector<pid_t>{});
    EXPECT_EQ(TLIBCProcIsProcAlive("tova-gone-marker"), 0);
}

TEST(ProcPs, OnlyFirst255BytesOfCommandLineCount)
{
    // "sh", "-c" and the script with their NUL bytes come first.
    const size_t before = strlen("sh") + 1 + strlen("-c") + 1 + strlen(kScript) + 1;
    struct Case {
        size_t end;  // where the marker ends in the command line
        bool found;
    } cases[] = {
        {254, true},
        {255, true},
        {256, false},
        {300, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.end);
        const std::string marker = "QZX" + std::to_string(c.end);
        Sleeper sleeper(std::string(c.end - before - marker.size(), 'a') + marker);
        EXPECT_EQ(TLIBCProcIsProcAlive(marker.c_str()), c.found ? 1 : 0);
    }
}

TEST(ProcPs, FallsBackToStatusLine)
{
    // An ended but unreaped child has an empty command line; its name is
    // still in its status line.
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, "zq-comm-77");
        _exit(0);
    }
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(sandbox::ReadFile("/proc/" + std::to_string(pid) + "/cmdline"), "");
    EXPECT_EQ(Found("zq-comm-77"), std::vector<pid_t>{pid});
    waitpid(pid, nullptr, 0);
}

TEST(ProcPs, CallingProcessFindsItself)
{
    std::string cmdline = sandbox::ReadFile("/proc/self/cmdline");
    std::string program = cmdline.substr(0, cmdline.find('\0'));
    program = program.substr(program.rfind('/') + 1);
    ASSERT_FALSE(program.empty());
    std::vector<pid_t> found = Found(program.c_str());
    EXPECT_NE(std::find(found.begin(), found.end(), getpid()), found.end());
}

TEST(ProcPs, InsideContainerCountsOnlyContainerProcesses)
{
    sandbox::WriteFile("/tmp/cgroup-container", "0::/docker/4f2a9c\n");
    Sleeper inside("tova-cg-marker");
    Sleeper outside("tova-cg-marker");
    ASSERT_EQ(Found("tova-cg-marker").size(), 2u);

    const std::string insideCgroup = "/proc/" + std::to_string(inside.pid()) + "/cgroup";
    ASSERT_EQ(mount("/tmp/cgroup-container", insideCgroup.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    // Only the first line of process 1 decides whether the rule applies.
    EXPECT_EQ(Found("tova-cg-marker").size(), 2u);

    ASSERT_EQ(mount("/tmp/cgroup-container", "/proc/1/cgroup", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    EXPECT_EQ(Found("tova-cg-marker"), std::vector<pid_t>{inside.pid()});
    umount("/proc/1/cgroup");
    umount(insideCgroup.c_str());
}

TEST(ProcPs, BadParameters)
{
    pid_t pids[2];
    struct Case {
        const char *name;
        pid_t *pids;
        int max;
    } cases[] = {
        {nullptr, nullptr, 0},
        {nullptr, pids, 2},
        {"sh", pids, 0},
        {"sh", pids, -1},
    };
    for (const Case &c : cases) {
        MarkRecord();
        EXPECT_EQ(TLIBCProcPs(c.name, c.pids, c.max), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(lib/proc\.cpp:\d+ Bad parameters)")) << sandbox::SyslogText();

    MarkRecord();
    EXPECT_EQ(TLIBCProcIsProcAlive(nullptr), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

TEST(ProcIsAlive, AnswersWithoutStoringCodes)
{
    Sleeper sleeper("tova-alive-marker");
    struct Case {
        pid_t pid;
        int expected;
    } cases[] = {
        {getpid(), 1},
        {sleeper.pid(), 1},
        {1, 1},
        {EndedPid(), 0},
        // 0 and negative numbers address process groups, never one process.
        {0, 0},
        {-1, 0},
        {INT_MIN, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pid);
        MarkRecord();
        EXPECT_EQ(TLIBCProcIsAlive(c.pid), c.expected);
        EXPECT_EQ(TLIBCErrGet(), kUntouched);
    }
}

TEST(ProcIsAlive, ProcessOfAnotherUserIsAlive)
{
    const pid_t parent = getpid();
    const pid_t ended = EndedPid();
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        // Not allowed to signal root's processes, but they exist.
        bool right = kill(parent, 0) != 0 && errno == EPERM && TLIBCProcIsAlive(parent) == 1 &&
                     TLIBCProcIsAlive(ended) == 0;
        _exit(right ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileReadUInt, ReadsFirstNumberAsOn32Bits)
{
    struct Case {
        const char *content;
        int expected;
    } cases[] = {
        {"1234\n", 1234},
        {"7", 7},
        {"  42 and more", 42},
        {"\n\n 99\n", 99},
        {"+9\n", 9},
        {"12abc", 12},
        {"abc 12\n", 0},
        {"", 0},
        {"\n", 0},
        {"-", 0},
        {"4294967295", -1},
        // Beyond 32 bits the value saturates rather than wrapping round to 1.
        {"4294967297", -1},
        {"99999999999999999999999", -1},
        {"-4294967296", -1},
        {"-5", -5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        sandbox::WriteFile("/tmp/number", c.content);
        MarkRecord();
        EXPECT_EQ(TLIBCFileReadUInt("/tmp/number"), c.expected);
        EXPECT_EQ(TLIBCErrGet(), kUntouched);
    }
    EXPECT_EQ(TLIBCFileReadUInt("/tmp/absent"), -1);
    EXPECT_EQ(TLIBCFileReadUInt(nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), kUntouched);
}

// Only a regular file at the name is read: a FIFO there, with no writer,
// would hold the read for good (SIGALRM ends the test then).
TEST(FileReadUInt, ReadsNothingButARegularFileAtTheName)
{
    constexpr const char *kAt = "/run/number.pid";
    sandbox::WriteFile("/run/elsewhere", "1234\n");
    struct Case {
        const char *what;
        int (*plant)();
    } cases[] = {
        {"fifo", [] { return mkfifo(kAt, 0644); }},
        {"directory", [] { return mkdir(kAt, 0755); }},
        {"link to a number", [] { return symlink("/run/elsewhere", kAt); }},
    };
    alarm(120);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.plant(), 0);
        MarkRecord();
        EXPECT_EQ(TLIBCFileReadUInt(kAt), -1);
        EXPECT_EQ(TLIBCErrGet(), kUntouched);
        ASSERT_EQ(remove(kAt), 0);
    }
    alarm(0);
}

TEST(PidFile, SignalsNamedProcess)
{
    Sleeper sleeper("tova-pidfile-marker");
    sandbox::WriteFile("/run/sleeper.pid", std::to_string(sleeper.pid()) + "\n");
    EXPECT_EQ(TLIBCProcIsAliveByPidFile("/run/sleeper.pid"), 1);
    EXPECT_EQ(TLIBCProcSignalByPidFile("/run/sleeper.pid", 0), 0);
    ASSERT_EQ(TLIBCProcSignalByPidFile("/run/sleeper.pid", SIGTERM), 0);
    int status = sleeper.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(TLIBCProcIsAliveByPidFile("/run/sleeper.pid"), 0);
}

TEST(PidFile, Failures)
{
    const std::string ended = std::to_string(EndedPid());
    struct Case {
        const char *content;  // nullptr: no file
        const char *path;
        int signal;
        int code;
    } cases[] = {
        {nullptr, "/run/absent.pid", 0, TLIBC_ERR_OPEN_FAILED},
        {"", "/run/test.pid", 0, TLIBC_ERR_OPEN_FAILED},
        {"pid 12\n", "/run/test.pid", 0, TLIBC_ERR_OPEN_FAILED},
        {"0\n", "/run/test.pid", 0, TLIBC_ERR_OPEN_FAILED},
        // Neither may address every process or become process 1.
        {"-1\n", "/run/test.pid", 0, TLIBC_ERR_OPEN_FAILED},
        {"4294967297\n", "/run/test.pid", 0, TLIBC_ERR_OPEN_FAILED},
        {ended.c_str(), "/run/test.pid", 0, TLIBC_ERR_SYSCALL_FAILED},
        {"1\n", "/run/test.pid", -1, TLIBC_ERR_BAD_PARAMETER},
        {"1\n", nullptr, 0, TLIBC_ERR_BAD_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.content ? c.content : "(no file)") << " signal " << c.signal);
        if (c.content != nullptr)
            sandbox::WriteFile("/run/test.pid", c.content);
        MarkRecord();
        EXPECT_EQ(TLIBCProcSignalByPidFile(c.path, c.signal), -1);
        EXPECT_EQ(TLIBCErrGet(), c.code);
        if (c.signal == 0) {
            EXPECT_EQ(TLIBCProcIsAliveByPidFile(c.path), 0);
        }
    }
    EXPECT_EQ(TLIBCProcIsAlive(1), 1);
}

// Interrupts the calling thread with SIGALRM (the handler installed without
// SA_RESTART) each time it sleeps in a call, until the handler has run at the
// given signal, where it unblocks the call: it feeds a line into the pipe or
// drains it. A signal goes only to a thread that sleeps, and the next only
// once the handler has run, so each one ends one attempt of the call however
// slowly the machine runs.
volatile sig_atomic_t gSignals = 0;
volatile sig_atomic_t gUnblockAt = 0;
int gFeedFd = -1;
int gDrainFd = -1;

void OnAlarm(int)
{
    int savedErrno = errno;
    gSignals = gSignals + 1;
    if (gSignals == gUnblockAt) {
        if (gFeedFd >= 0)
            (void)!write(gFeedFd, "line\n", 5);
        if (gDrainFd >= 0) {
            static char sink[1 << 17];
            (void)!read(gDrainFd, sink, sizeof sink);
        }
    }
    errno = savedErrno;
}

// The state letter of thread tid of this process ('S' while it sleeps).
char StateOf(pid_t tid)
{
    const std::string stat = sandbox::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() ? stat[name + 2] : '\0';
}

class Interrupter {
public:
    Interrupter(int unblockAt, int feedFd, int drainFd)
    {
        gSignals = 0;
        gUnblockAt = unblockAt;
        gFeedFd = feedFd;
        gDrainFd = drainFd;
        struct sigaction action {};
        action.sa_handler = OnAlarm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGALRM, &action, &old_);
        const pthread_t caller = pthread_self();
        const pid_t tid = gettid();
        signaller_ = std::thread([this, caller, tid, unblockAt] {
            for (int sent = 1; sent <= unblockAt; ++sent) {
                // A call that never sleeps again leaves the rest unsent.
                if (!sandbox::AwaitReady([&] { return done_ || StateOf(tid) == 'S'; }) || done_)
                    return;
                pthread_kill(caller, SIGALRM);
                if (!sandbox::AwaitReady([&] { return done_ || gSignals >= sent; }) || done_)
                    return;
            }
        });
    }
    Interrupter(const Interrupter &) = delete;
    Interrupter &operator=(const Interrupter &) = delete;
    ~Interrupter()
    {
        done_ = true;
        signaller_.join();
        sigaction(SIGALRM, &old_, nullptr);
        gFeedFd = gDrainFd = -1;
    }

private:
    struct sigaction old_ {};
    std::atomic<bool> done_{false};
    std::thread signaller_;
};

struct Pipe {
    Pipe() { (void)!pipe(fds); }
    ~Pipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

void FillPipe(int fd)
{
    fcntl(fd, F_SETFL, O_NONBLOCK);
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    fcntl(fd, F_SETFL, 0);
}

// Each call is interrupted by every signal until the handler unblocks it at
// the given signal: at the second the third attempt succeeds; at the third
// all three attempts were interrupted and the call gives up. The caller's
// errno survives either way.
TEST(RetriedIo, InterruptedCalls)
{
    for (int unblockAt : {2, 3}) {
        const bool succeeds = unblockAt < 3;
        SCOPED_TRACE(unblockAt);
        {
            Pipe pipe;
            Interrupter interrupter(unblockAt, pipe.fds[1], -1);
            char buf[16];
            errno = EDOM;
            EXPECT_EQ(TLIBCProcRead(pipe.fds[0], buf, sizeof buf), succeeds ? 5 : -1);
            EXPECT_EQ(errno, EDOM);
        }
        {
            Pipe pipe;
            FillPipe(pipe.fds[1]);
            Interrupter interrupter(unblockAt, -1, pipe.fds[0]);
            errno = EDOM;
            EXPECT_EQ(TLIBCProcWrite(pipe.fds[1], "x", 1), succeeds ? 1 : -1);
            EXPECT_EQ(errno, EDOM);
        }
        {
            Pipe pipe;
            FILE *stream = fdopen(dup(pipe.fds[0]), "r");
            ASSERT_NE(stream, nullptr);
            Interrupter interrupter(unblockAt, pipe.fds[1], -1);
            char buf[16] = {};
            errno = EDOM;
            char *line = TLIBCProcFgets(buf, sizeof buf, stream);
            EXPECT_EQ(errno, EDOM);
            if (succeeds) {
                EXPECT_EQ(line, buf);
                EXPECT_STREQ(buf, "line\n");
            } else {
                EXPECT_EQ(line, nullptr);
            }
            fclose(stream);
        }
    }
}

TEST(RetriedIo, UninterruptedCallsPassResultsThrough)
{
    Pipe pipe;
    EXPECT_EQ(TLIBCProcWrite(pipe.fds[1], "one\ntwo", 7), 7);
    char buf[4] = {};
    EXPECT_EQ(TLIBCProcRead(pipe.fds[0], buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "on");
    FILE *stream = fdopen(dup(pipe.fds[0]), "r");
    ASSERT_NE(stream, nullptr);
    close(pipe.fds[1]);
    pipe.fds[1] = -1;
    char line[16];
    EXPECT_STREQ(TLIBCProcFgets(line, sizeof line, stream), "e\n");
    EXPECT_STREQ(TLIBCProcFgets(line, sizeof line, stream), "two");
    EXPECT_EQ(TLIBCProcFgets(line, sizeof line, stream), nullptr);
    fclose(stream);
    // Other failures are not retried and keep the caller's errno.
    int closed = open("/dev/null", O_RDONLY);
    ASSERT_GE(closed, 0);
    close(closed);
    errno = EDOM;
    EXPECT_EQ(TLIBCProcRead(closed, buf, 1), -1);
    EXPECT_EQ(errno, EDOM);
}

TEST(RetriedIo, BadArguments)
{
    Pipe pipe;
    FILE *stream = fdopen(dup(pipe.fds[0]), "r");
    ASSERT_NE(stream, nullptr);
    char buf[8];
    MarkRecord();
    EXPECT_EQ(TLIBCProcFgets(nullptr, 8, stream), nullptr);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    MarkRecord();
    EXPECT_EQ(TLIBCProcFgets(buf, 0, stream), nullptr);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    MarkRecord();
    EXPECT_EQ(TLIBCProcFgets(buf, 8, nullptr), nullptr);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    fclose(stream);

    struct Case {
        int fd;
        char *buf;
        size_t length;
    } cases[] = {
        {-1, buf, 1},
        {pipe.fds[0], nullptr, 1},
        {pipe.fds[0], buf, 0},
    };
    for (const Case &c : cases) {
        MarkRecord();
        EXPECT_EQ(TLIBCProcRead(c.fd, c.buf, c.length), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
        MarkRecord();
        EXPECT_EQ(TLIBCProcWrite(c.fd, c.buf, c.length), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
}

}  // namespace
