/*
 * Tests how the library starts processes and runs programs: TLIBCProcForkEx with each flag,
 * TLIBCProcFork, TLIBCExec, TLIBCExecl, TLIBCExecv and TLIBCPopen. Observer functions run in the
 * forked child and describe what it sees as text. ObserveChild has the child write that text to a
 * file, then the parent reads it, so each flag is checked by comparing that text against what an
 * unflagged fork reports. Preparer functions first change the caller itself (stdin, descriptors,
 * environment, directory, priority), so each flag has something visible to undo. Other tests deny
 * one syscall inside a procfix child process, or run shell scripts that copy their own /proc
 * entries into files under /tmp.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/tlibc.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/process_fixture.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

// Environment() walks this list to describe the child's environment.
extern char **environ;

namespace {

// ---- What a child sees ----

constexpr const char *kObserved = "/tmp/observed";

// Holds the pid of the process that forked. ObserveChild sets it before each fork. Parent()
// compares the child's parent against it, so a child whose parent is some other process reports
// "detached".
pid_t gCaller = 0;

// Gives the link targets of descriptors 0 to 2, separated by spaces, for example "/dev/null
// /dev/null /dev/null". A descriptor whose link cannot be read shows as "closed".
std::string StdioTargets()
{
    std::string text;
    for (const char *fd : {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"}) {
        // The buffer is zeroed and readlink gets one byte less than its size, so the target stays
        // NUL-terminated even though readlink adds no terminator.
        char target[256] = {};
        if (readlink(fd, target, sizeof target - 1) < 0)
            snprintf(target, sizeof target, "closed");
        text += (text.empty() ? "" : " ") + std::string(target);
    }
    return text;
}

// Lists the open descriptor numbers above 2 in ascending order. An empty string means none is
// open.
std::string DescriptorsAbove2()
{
    std::vector<int> open;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return "no /proc";
    while (const dirent *entry = readdir(dir)) {
        const int fd = atoi(entry->d_name);
        // "." and ".." are skipped by their first character. The descriptor that opendir itself
        // holds for this listing is left out.
        if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(dir))
            open.push_back(fd);
    }
    closedir(dir);
    std::sort(open.begin(), open.end());
    std::string text;
    for (int fd : open)
        text += (text.empty() ? "" : " ") + std::to_string(fd);
    return text;
}

std::string Environment()
{
    std::string text;
    // A null environ is handled as well as an empty one. Entries are joined by line feeds, so an
    // environment holding only PATH prints as a single line.
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        text += (text.empty() ? "" : "\n") + std::string(*entry);
    return text;
}

std::string WorkingDirectory()
{
    char path[4096] = {};
    return getcwd(path, sizeof path) != nullptr ? path : "unknown";
}

std::string Session()
{
    // A process is its session's leader when the session id equals its own pid, as it does after
    // setsid.
    return getsid(0) == getpid() ? "session leader" : "in the caller's session";
}

std::string Priority()
{
    return std::to_string(getpriority(PRIO_PROCESS, 0));
}

std::string Parent()
{
    return getppid() == gCaller ? "child of the caller" : "detached";
}

// Writes to a ".partial" file and then renames it, so a reader polling for the final path never
// sees half the text. Any failed step ends the child with status 3, which ObserveChild reports as
// a failure.
void WriteWhole(const std::string &path, const std::string &text)
{
    const std::string partial = path + ".partial";
    const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || close(fd) != 0)
        _exit(3);
    rename(partial.c_str(), path.c_str());
}

using Observer = std::string (*)();
using Forker = pid_t (*)(int flags);

// Forks through `forker`; the child (the grandchild when detached) writes what
// `observe` sees and exits. What the parent got from the fork goes to *forked.
std::string ObserveChild(Forker forker, int flags, Observer observe, pid_t *forked = nullptr)
{
    // The previous case's file is removed so that AwaitFile cannot return stale text.
    unlink(kObserved);
    gCaller = getpid();
    const pid_t pid = forker(flags);
    // A zero return means this is the process the fork created; for a detached fork it is the
    // grandchild.
    if (pid == 0) {
        WriteWhole(kObserved, observe());
        _exit(0);
    }
    if (forked != nullptr)
        *forked = pid;
    int status = 0;
    // Only a pid above 1 is waited for. That covers a real child that must have exited with status
    // 0. A detached fork returns 1, and its output is awaited only through the file.
    if (pid > 1 && (waitpid(pid, &status, 0) != pid || status != 0))
        return "the child failed";
    return procfix::AwaitFile(kObserved);
}

// ---- What the tests prepare in the caller ----

void StdinFromFile()
{
    // Puts a regular file on fd 0, so an unflagged child's stdin differs from /dev/null.
    sandbox::WriteFile("/tmp/stdin", "input\n");
    const int fd = open("/tmp/stdin", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
    close(fd);
}

// Descriptors the child must not keep: one right below the limit of a table
// as large as the system allows.
void OpenHighDescriptors()
{
    // The soft limit is raised to the hard limit, and /dev/null is duplicated onto the highest
    // descriptor that limit allows. Closing therefore has to reach the top of the table. The
    // descriptor open returned also stays open.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    const int top = static_cast<int>(limit.rlim_cur - 1);
    ASSERT_EQ(dup2(fd, top), top);
}

void SetProbeEnvironment()
{
    // With the environment cleared, only PATH is expected to remain. The probe variable shows
    // whether anything else survived.
    setenv("PATH", "/probe/bin:/bin", 1);
    setenv("TOVA_PROBE", "kept?", 1);
}

void SetProbeEnvironmentWithoutPath()
{
    SetProbeEnvironment();
    // With PATH removed as well, a cleared environment is expected to be empty.
    unsetenv("PATH");
}

void ChangeToTmp()
{
    ASSERT_EQ(chdir("/tmp"), 0);
}

void LowerPriority()
{
    // Sets the caller's nice value to 7, so a child that has had its priority reset is visible by
    // reporting 0.
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 7), 0);
}

// ---- Fork flags ----

TEST(ProcForkEx, EachFlagIsSeenByTheChild)
{
    struct Case {
        const char *name;
        int flag;
        void (*prepare)();
        Observer observe;
        const char *expected;
    } cases[] = {
        {"standard streams", TLIBC_FORK_NULL_STDIO, StdinFromFile, StdioTargets, "/dev/null /dev/null /dev/null"},
        {"descriptors from 3", TLIBC_FORK_CLOSE_FDS, OpenHighDescriptors, DescriptorsAbove2, ""},
        {"environment", TLIBC_FORK_CLEAR_ENV, SetProbeEnvironment, Environment, "PATH=/probe/bin:/bin"},
        {"environment without PATH", TLIBC_FORK_CLEAR_ENV, SetProbeEnvironmentWithoutPath, Environment, ""},
        {"working directory", TLIBC_FORK_CHDIR_ROOT, ChangeToTmp, WorkingDirectory, "/"},
        {"session", TLIBC_FORK_SETSID, nullptr, Session, "session leader"},
        {"detach", TLIBC_FORK_DETACH, nullptr, Parent, "detached"},
        {"priority", TLIBC_FORK_RESET_PRIORITY, LowerPriority, Priority, "0"},
    };
    // Each case first forks without the flag and expects a different answer, which proves the
    // preparation took effect. It then forks with the flag and expects the exact text.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.prepare != nullptr)
            c.prepare();
        // The preparers use ASSERT, which only returns from the helper. This check stops the test
        // when one of them failed.
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        EXPECT_NE(ObserveChild(TLIBCProcForkEx, 0, c.observe), c.expected) << "the child sees it without the flag";
        pid_t forked = 0;
        EXPECT_EQ(ObserveChild(TLIBCProcForkEx, c.flag, c.observe, &forked), c.expected);
        if (c.flag == TLIBC_FORK_DETACH) {
            // A detached fork gives the caller 1 instead of a pid.
            EXPECT_EQ(forked, 1);
        }
    }
}

TEST(ProcForkEx, ClosesDescriptorsWhereTheKernelCannotCloseARange)
{
    OpenHighDescriptors();
    ASSERT_FALSE(HasFatalFailure());
    // The denial runs in a separate process so the test process keeps close_range. Calling
    // close_range over an empty range proves the denial is in force. After that,
    // TLIBC_FORK_CLOSE_FDS must still close the high descriptor by other means.
    const std::string seen = procfix::InChild([] {
        // As on a kernel that lacks close_range.
        if (!procfix::DenySyscall(__NR_close_range, ENOSYS) || syscall(__NR_close_range, ~0U, ~0U, 0U) == 0)
            return std::string("close_range could not be denied");
        return ObserveChild(TLIBCProcForkEx, TLIBC_FORK_CLOSE_FDS, DescriptorsAbove2);
    });
    EXPECT_EQ(seen, "");
}

TEST(ProcFork, ChildHasStandardStreamsOnDevNull)
{
    StdinFromFile();
    ASSERT_FALSE(HasFatalFailure());
    pid_t forked = 0;
    EXPECT_EQ(ObserveChild([](int) { return TLIBCProcFork(); }, 0, StdioTargets, &forked),
              "/dev/null /dev/null /dev/null");
    // Unlike a detached fork, TLIBCProcFork returns the real pid of its child.
    EXPECT_GT(forked, 1);
}

TEST(ProcForkEx, ChildHoldsNoNamedLockFile)
{
    // Creates the lock directory, then takes the host lock so that the caller holds a lock file
    // open.
    ASSERT_EQ(mkdir("/run/tovasdk", 0755), 0);
    ASSERT_EQ(mkdir("/run/tovasdk/lock", 0755), 0);
    ASSERT_EQ(TLIBCFileLock(TLIBC_LOCK_HOST | 0x5, 0), 0);
    // Collects the targets of open descriptors that lie under the lock directory. An empty string
    // means no lock file is open.
    const auto lockFilesOpen = [] {
        std::string text;
        DIR *dir = opendir("/proc/self/fd");
        while (const dirent *entry = dir != nullptr ? readdir(dir) : nullptr) {
            char target[256] = {};
            const std::string fd = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(fd.c_str(), target, sizeof target - 1) > 0 && strstr(target, "/run/tovasdk/lock/") != nullptr)
                text += target;
        }
        if (dir != nullptr)
            closedir(dir);
        return text;
    };
    ASSERT_EQ(lockFilesOpen(), "/run/tovasdk/lock/lock_host") << "the caller holds it";
    for (int flag : {TLIBC_FORK_CLOSE_LOCKS, TLIBC_FORK_CLOSE_FDS}) {
        SCOPED_TRACE(flag);
        EXPECT_EQ(ObserveChild(TLIBCProcForkEx, flag, lockFilesOpen), "");
    }
    EXPECT_EQ(lockFilesOpen(), "/run/tovasdk/lock/lock_host") << "the caller still holds it";
    EXPECT_EQ(TLIBCFileUnlock(TLIBC_LOCK_HOST), 0);
}

// Formats the stored code as "0x" followed by four upper-case hex digits. For example, kUntouched
// prints as "0x7700", in the same form as the expected strings.
std::string Code()
{
    char text[16];
    snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(TLIBCErrGet()));
    return text;
}

// Each case runs in its own process with one syscall denied with EAGAIN. The record is marked
// first, and the case reports "result code". A code of 0x7700 means the call stored none. The
// plain fork stores nothing, and execv keeps the code left by the failed fork.
TEST(ProcessFunctions, ReportWhatTheKernelRefused)
{
    char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
    struct Case {
        const char *name;
        long syscall;
        std::function<std::string()> call;
        const char *expected;  // result and error record; 0x7700 (kUntouched): nothing stored
    } cases[] = {
        {"fork", __NR_clone, [] { return std::to_string(TLIBCProcForkEx(0)); }, "-1 0x9700"},
        {"detached fork", __NR_clone, [] { return std::to_string(TLIBCProcForkEx(TLIBC_FORK_DETACH)); }, "-1 0x9700"},
        {"plain fork", __NR_clone, [] { return std::to_string(TLIBCProcFork()); }, "-1 0x7700"},
        {"execl", __NR_clone, [] { return std::to_string(TLIBCExecl("/bin/true", 0, nullptr)); }, "-1 0x2A00"},
        // No code of its own: the fork's stays.
        {"execv", __NR_clone, [&] { return std::to_string(TLIBCExecv("/bin/true", argv, 1)); }, "-1 0x9700"},
        {"pipe fork", __NR_clone, [] { return std::string(TLIBCPopen("/bin/true", "r", nullptr) ? "stream" : "NULL"); },
         "NULL 0x9700"},
        {"pipe", __NR_pipe2, [] { return std::string(TLIBCPopen("/bin/true", "r", nullptr) ? "stream" : "NULL"); },
         "NULL 0x8100"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Running each case in a child keeps the syscall denial from reaching the test process or
        // the next case.
        const std::string seen = procfix::InChild([&c] {
            if (!procfix::DenySyscall(c.syscall, EAGAIN))
                return std::string("the call could not be denied");
            MarkRecord();
            const std::string result = c.call();
            return result + " " + Code();
        });
        EXPECT_EQ(seen, c.expected);
    }
    // The fork failure must also be logged with its source path relative to the repository and the
    // error text for EAGAIN.
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(lib/proc_fork\.cpp:[0-9]+ fork error, errno=Resource temporarily unavailable)"))
        << sandbox::SyslogText();
}

// ---- Running a program ----

// A program that exits with the number of its arguments.
constexpr const char *kCountArgs = "/tmp/count-args";

TEST(Exec, ReturnsExitStatusOrFailure)
{
    // The script exits with $#, so the result tells how many arguments reached the program.
    sandbox::WriteFile(kCountArgs, "#!/bin/sh\nexit $#\n", 0755);
    struct Case {
        const char *name;
        const char *path;
        const char *a1, *a2, *a3, *a4;
        int result;
        int code;  // kUntouched: nothing stored
    } cases[] = {
        {"exit status", "/bin/sh", "-c", "exit 3", nullptr, nullptr, 3, kUntouched},
        {"success", "/bin/true", nullptr, nullptr, nullptr, nullptr, 0, kUntouched},
        {"killed by a signal", "/bin/sh", "-c", "kill -KILL $$", nullptr, nullptr, -1, TLIBC_ERR_EXEC_FAILED},
        {"program missing", "/no/such/program", nullptr, nullptr, nullptr, nullptr, 255, kUntouched},
        {"not executable", "/etc/passwd", nullptr, nullptr, nullptr, nullptr, 255, kUntouched},
        {"no argument", kCountArgs, nullptr, nullptr, nullptr, nullptr, 0, kUntouched},
        {"only the first argument", kCountArgs, "one", nullptr, nullptr, nullptr, 1, kUntouched},
        {"arguments are not split", kCountArgs, "a b;c", "$(d)", "e\nf", nullptr, 3, kUntouched},
        {"four arguments", kCountArgs, "1", "2", "3", "4", 4, kUntouched},
        {"the first null ends the list", kCountArgs, "one", nullptr, "three", "four", 1, kUntouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MarkRecord();
        EXPECT_EQ(TLIBCExec(c.path, c.a1, c.a2, c.a3, c.a4), c.result);
        EXPECT_EQ(TLIBCErrGet(), c.code);
    }
}

// Changes the caller's stdin, directory, priority and environment, so that the default flags have
// something to undo in the program.
TEST(Exec, DefaultFlagsPrepareTheProgram)
{
    StdinFromFile();
    ChangeToTmp();
    LowerPriority();
    SetProbeEnvironment();
    ASSERT_FALSE(HasFatalFailure());
    // Substitutions run in subshells, so /proc/$$ shows the program itself
    // before any redirection of its own.
    const char *report =
        "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); cwd=$(readlink /proc/$$/cwd);"
        "env=$(tr '\\0' '\\n' < /proc/$$/environ); nice=$(cut -d' ' -f19 /proc/$$/stat);"
        "sid=$(cut -d' ' -f6 /proc/$$/stat); [ \"$sid\" = $$ ] && sid=leader;"
        "printf '%s\\n' \"$fds\" \"$cwd\" \"$env\" \"$nice\" \"$sid\" > /tmp/report";
    // In proc(5), field 19 of /proc/pid/stat is the nice value and field 6 is the session id. A
    // session id equal to $$ is printed as "leader".
    EXPECT_EQ(TLIBCExec("/bin/sh", "-c", report, nullptr, nullptr), 0);
    EXPECT_EQ(sandbox::ReadFile("/tmp/report"),
              "/dev/null\n/dev/null\n/dev/null\n/\nPATH=/probe/bin:/bin\n0\nleader\n");
}

// A handler that does nothing, used as a caught disposition that differs from SIG_IGN.
void IgnoreSignal(int) {}

// SigIgn of /proc/self/status with the bit of SIGCHLD (17) set.
constexpr const char *kChildSignalIgnored = "^SigIgn:\\s*[0-9a-f]*[13579bdf][0-9a-f]{4}$";

TEST(Execl, WaitsForTheChildWhateverTheCallerDidToSigchld)
{
    // The cases cover SIGCHLD set to ignore, with or without SA_NOCLDWAIT, and SA_NOCLDWAIT with a
    // default or caught disposition. Under these settings the kernel can reap a child before the
    // caller waits for it.
    struct Case {
        const char *name;
        void (*handler)(int);
        int flags;
        int programSeesIgnored;  // grep's exit status: 0 ignored, 1 not
    } cases[] = {
        {"ignored", SIG_IGN, 0, 0},
        {"ignored, no child wait", SIG_IGN, SA_NOCLDWAIT, 0},
        {"default, no child wait", SIG_DFL, SA_NOCLDWAIT, 1},
        {"handler, no child wait", IgnoreSignal, SA_NOCLDWAIT, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct sigaction set {};
        set.sa_handler = c.handler;
        set.sa_flags = c.flags;
        ASSERT_EQ(sigaction(SIGCHLD, &set, nullptr), 0);

        MarkRecord();
        // The exit status 7 must come back under every disposition, and no code may be stored.
        EXPECT_EQ(TLIBCExecl("/bin/sh", 0, "-c", "exit 7", nullptr), 7);
        EXPECT_EQ(TLIBCExec("/bin/sh", "-c", "exit 0", nullptr, nullptr), 0);
        EXPECT_EQ(TLIBCErrGet(), kUntouched);
        // The program inherits the caller's own disposition.
        EXPECT_EQ(TLIBCExecl("/bin/grep", 0, "-Eq", kChildSignalIgnored, "/proc/self/status", nullptr),
                  c.programSeesIgnored);
        // A detached start has no child left to wait for: 0.
        unlink("/tmp/started");
        // The write goes through mv, so the file appears only once its content is complete.
        const char *start = "echo yes > /tmp/s && mv /tmp/s /tmp/started";
        EXPECT_EQ(TLIBCExecl("/bin/sh", TLIBC_FORK_DETACH, "-c", start, nullptr), 0);
        EXPECT_EQ(procfix::AwaitFile("/tmp/started"), "yes\n");

        // Afterwards, the caller's handler and its SA_NOCLDWAIT flag must be exactly as the case
        // set them.
        struct sigaction now {};
        ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, c.handler);
        EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, c.flags);
    }
}

// The lines of a /proc status text that tell a process's signals: blocked,
// ignored and caught (SigBlk, SigIgn, SigCgt).
std::string SignalLines(const std::string &status)
{
    // Each name is looked for right after a line feed, so a name appearing inside a line is not
    // matched. The line is taken together with its line feed. A missing name becomes "name none".
    std::string lines;
    for (const char *name : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
        const size_t at = status.find(std::string("\n") + name);
        lines += at == std::string::npos ? std::string(name) + " none\n"
                                         : status.substr(at + 1, status.find('\n', at + 1) - at);
    }
    return lines;
}

void CatchSignal(int) {}

// Each way of starting a program, whether its child copies the caller or
// shares its memory until the program runs: the program has the caller's
// mask and ignored signals, and none of the caller's handlers.
TEST(ProcessFunctions, ProgramsGetTheCallersSignalsButNotItsHandlers)
{
    // Blocks SIGUSR1, ignores SIGUSR2 and catches SIGTERM. The status is read from
    // /proc/thread-self because the signal mask belongs to each thread.
    sigset_t blocked, saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, &saved), 0);
    ASSERT_NE(signal(SIGUSR2, SIG_IGN), SIG_ERR);
    struct sigaction caught {};
    caught.sa_handler = CatchSignal;
    ASSERT_EQ(sigaction(SIGTERM, &caught, nullptr), 0);
    const std::string callers = SignalLines(sandbox::ReadFile("/proc/thread-self/status"));
    ASSERT_NE(callers.find("SigBlk:\t0000000000000200\n"), std::string::npos) << callers;
    ASSERT_EQ(callers.find("SigCgt:\t0000000000000000"), std::string::npos) << callers;
    // The expected lines are the caller's SigBlk and SigIgn, with SigCgt all zero, because exec
    // resets caught signals to their default.
    const std::string expected = callers.substr(0, callers.find("SigCgt:")) + "SigCgt:\t0000000000000000\n";

    char *const argv[] = {const_cast<char *>("/bin/cp"), const_cast<char *>("/proc/self/status"),
                          const_cast<char *>("/tmp/status"), nullptr};
    struct Case {
        const char *name;
        std::function<int()> start;  // 0 once the program copied its status to /tmp/status
    } cases[] = {
        {"default flags", [] { return TLIBCExec("/bin/cp", "/proc/self/status", "/tmp/status", nullptr, nullptr); }},
        {"no flags", [] { return TLIBCExecl("/bin/cp", 0, "/proc/self/status", "/tmp/status", nullptr); }},
        {"ready vector", [&] { return TLIBCExecv("/bin/cp", argv, 1); }},
        {"closing every descriptor",
         [] { return TLIBCExecl("/bin/cp", TLIBC_FORK_CLOSE_FDS, "/proc/self/status", "/tmp/status", nullptr); }},
        {"pipe",
         [] {
             FILE *pipe = TLIBCPopen("/bin/cp", "r", "/proc/self/status", "/tmp/status", nullptr);
             return pipe != nullptr ? TLIBCPclose(pipe) : -1;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink("/tmp/status");
        // Each way of starting the program must return 0 once cp has copied its status.
        ASSERT_EQ(c.start(), 0);
        EXPECT_EQ(SignalLines(sandbox::ReadFile("/tmp/status")), expected);
    }
    EXPECT_EQ(SignalLines(sandbox::ReadFile("/proc/thread-self/status")), callers) << "the caller's own are kept";
    // Restores the mask the test started with.
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

TEST(Execl, RunsAsTheOwnerOfTheExecutable)
{
    procfix::AddTestUsers();
    // The output directory is made writable by everyone, because the program runs under the
    // owner's ids rather than the test's.
    sandbox::WriteFile("/tmp/out/.keep", "");
    ASSERT_EQ(chmod("/tmp/out", 0777), 0);
    struct Case {
        const char *name;
        uid_t owner;
        gid_t group;
        int result;
        std::string ids;  // of the program; empty: it did not run
    } cases[] = {
        {"for good", procfix::kTester, procfix::kTester, 0, "uid 4100/4100/4100 gid 4100/4100/4100 groups 4100,4200"},
        {"group 1: effective ids only", procfix::kTester, 1, 0, "uid 0/4100/4100 gid 0/4100/4100 groups 4100,4200"},
        {"owner unknown", procfix::kUnknownUser, procfix::kTester, 255, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        procfix::InstallOwnedCopy("/bin/cp", "/tmp/owned-cp", c.owner, c.group);
        unlink("/tmp/out/status");
        EXPECT_EQ(TLIBCExecl("/tmp/owned-cp", TLIBC_EXEC_AS_OWNER, "/proc/self/status", "/tmp/out/status", nullptr),
                  c.result);
        const bool ran = sandbox::Exists("/tmp/out/status");
        EXPECT_EQ(ran ? procfix::IdsFromStatus(sandbox::ReadFile("/tmp/out/status")) : "", c.ids);
    }
    EXPECT_TRUE(sandbox::SyslogHas("ERROR: getpwuid(4242) [UID not found]")) << sandbox::SyslogText();
}

// ---- A ready argument vector ----

TEST(Execv, WaitsAndStoresNoCode)
{
    struct Case {
        const char *name;
        std::vector<const char *> argv;
        int result;
    } cases[] = {
        {"exit status", {"/bin/sh", "-c", "exit 4"}, 4},
        {"killed by a signal", {"/bin/sh", "-c", "kill -KILL $$"}, -1},
        {"program missing", {"/no/such/program"}, 255},
    };
    // The loop variable is not const because each vector gets its terminating null pushed here. A
    // final argument of 1 makes the call wait for the program.
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.argv.push_back(nullptr);
        MarkRecord();
        EXPECT_EQ(TLIBCExecv(c.argv[0], const_cast<char *const *>(c.argv.data()), 1), c.result);
        // Even the kill by a signal, which TLIBCExec reports with a code, stores nothing here.
        EXPECT_EQ(TLIBCErrGet(), kUntouched);
    }
}

TEST(Execv, RunsWithStandardStreamsOnDevNull)
{
    StdinFromFile();
    ASSERT_FALSE(HasFatalFailure());
    const char *script = "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$fds\" > /tmp/fds";
    const char *argv[] = {"sh", "-c", script, nullptr};
    // The program's standard streams are on /dev/null even though the caller's stdin is a file.
    EXPECT_EQ(TLIBCExecv("/bin/sh", const_cast<char *const *>(argv), 1), 0);
    EXPECT_EQ(sandbox::ReadFile("/tmp/fds"), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(Execv, WithoutWaitingLeavesTheProgramRunningDetached)
{
    // The program goes on only once the test has seen the call return (or
    // after two minutes, should the call wait for it).
    const char *argv[] = {"sh", "-c",
                          "i=0; while [ ! -e /tmp/go ] && [ $i -lt 12000 ]; do sleep 0.01; i=$((i+1)); done;"
                          "echo $PPID > /tmp/p && mv /tmp/p /tmp/parent",
                          nullptr};
    // A final argument of 0 does not wait. The call must return 0 while the program is still
    // polling.
    EXPECT_EQ(TLIBCExecv("/bin/sh", const_cast<char *const *>(argv), 0), 0);
    EXPECT_FALSE(sandbox::Exists("/tmp/parent")) << "returned only after the program ended";
    sandbox::WriteFile("/tmp/go", "");
    const std::string parent = procfix::AwaitFile("/tmp/parent");
    ASSERT_FALSE(parent.empty());
    // The program's parent is not the test process, so it was left running detached.
    EXPECT_NE(std::stoi(parent), getpid());
}

}  // namespace
