// Creating children and preparing them by the fork flags.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "lib/proc_child.h"
#include "lib/tlibc.h"
#include "lib/tlibc_log.h"

namespace {

void ResetPriority()
{
    setpriority(PRIO_PROCESS, 0, 0);
}

void KeepOnlyPath()
{
    const char *path = getenv("PATH");
    std::unique_ptr<char, decltype(&free)> kept(path != nullptr ? strdup(path) : nullptr, &free);
    clearenv();
    if (kept)
        setenv("PATH", kept.get(), 1);
}

void CloseLockFiles()
{
    (void)TLIBCFileLockTableClose();  // the child has no one to tell
}

void NullStdio()
{
    TLIBIProcNullStdio(kAllStdio);
}

// Closes what /proc lists as open, so the cost follows the open descriptors
// and not the size of the table. False when /proc cannot be read.
bool CloseListedDescriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return false;
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        if (*end == '\0' && end != entry->d_name && fd > 2 && fd != own)
            close(static_cast<int>(fd));
    }
    closedir(dir);
    return true;
}

// The descriptor table may hold a million entries; closing them one call at a
// time takes seconds, so the kernel is asked to close the whole range at once.
void CloseDescriptors()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    if (CloseListedDescriptors())
        return;
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < limit; ++fd)
        close(static_cast<int>(fd));
}

void Detach()
{
    const pid_t pid = fork();
    if (pid < 0) {
        TLIBC_LOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", errno);
        _exit(255);
    }
    if (pid > 0)
        _exit(0);
    usleep(1);
}

void NewSession()
{
    setsid();
}

void ChangeToRoot()
{
    // A child has no one to report to: the program then runs where it was.
    [[maybe_unused]] const int ignored = chdir("/");
}

struct ChildStep {
    int flags;  // the step runs when any of these is set
    void (*run)();
};

// In this order: the detach comes after everything the intermediate process
// would otherwise hold open, the session and directory after it so that they
// belong to the process that goes on.
constexpr ChildStep kChildSteps[] = {
    {TLIBC_FORK_RESET_PRIORITY, ResetPriority},
    {TLIBC_FORK_CLEAR_ENV, KeepOnlyPath},
    {TLIBC_FORK_CLOSE_LOCKS | TLIBC_FORK_CLOSE_FDS, CloseLockFiles},
    {TLIBC_FORK_NULL_STDIO, NullStdio},
    {TLIBC_FORK_CLOSE_FDS, CloseDescriptors},
    {TLIBC_FORK_DETACH, Detach},
    {TLIBC_FORK_SETSID, NewSession},
    {TLIBC_FORK_CHDIR_ROOT, ChangeToRoot},
};

void CloseLockDescriptors()
{
    TLIBIFileLockCloseDescriptors();
}

// kChildSteps for a child that shares the caller's memory: system calls only.
constexpr ChildStep kSpawnSteps[] = {
    {TLIBC_FORK_RESET_PRIORITY, ResetPriority},
    {TLIBC_FORK_CLOSE_LOCKS, CloseLockDescriptors},
    {TLIBC_FORK_NULL_STDIO, NullStdio},
    {TLIBC_FORK_SETSID, NewSession},
    {TLIBC_FORK_CHDIR_ROOT, ChangeToRoot},
};

// The intermediate process of a detached start exits 0 once the program's
// process exists; anything else means the start failed.
pid_t AwaitDetachedStart(pid_t intermediate)
{
    int status = 0;
    if (TLIBIProcWait(intermediate, &status) < 0)
        return errno == ECHILD ? 1 : -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

}  // namespace

void TLIBIProcNullStdio(unsigned fds)
{
    const int null = open("/dev/null", O_RDWR);
    if (null < 0)
        return;
    for (int fd = 0; fd <= 2; ++fd) {
        if ((fds & (1U << fd)) != 0 && fd != null)
            dup2(null, fd);
    }
    if (null > 2)
        close(null);
}

void TLIBIProcSpawnSteps(int flags)
{
    for (const ChildStep &step : kSpawnSteps) {
        if ((flags & step.flags) != 0)
            step.run();
    }
}

ProgramEnvironment::ProgramEnvironment(int flags)
{
    if ((flags & TLIBC_FORK_CLEAR_ENV) == 0)
        return;
    own_ = true;
    const char *path = getenv("PATH");
    if (path == nullptr)
        return;
    try {
        path_ = std::string("PATH=") + path;
        entries_[0] = path_.data();
    } catch (const std::bad_alloc &) {
        ready_ = false;
    }
}

bool TLIBIProcArgv(const char *path, const char *arg, va_list rest, std::vector<char *> &argv)
{
    try {
        argv.push_back(const_cast<char *>(path));
        for (const char *next = arg; next != nullptr; next = va_arg(rest, const char *))
            argv.push_back(const_cast<char *>(next));
        argv.push_back(nullptr);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

pid_t TLIBIProcWait(pid_t pid, int *status)
{
    pid_t result;
    do
        result = waitpid(pid, status, 0);
    while (result < 0 && errno == EINTR);
    return result;
}

ChildWaitScope::ChildWaitScope()
{
    if (sigaction(SIGCHLD, nullptr, &saved_) != 0)
        return;
    const bool ignored = (saved_.sa_flags & SA_SIGINFO) == 0 && saved_.sa_handler == SIG_IGN;
    if (!ignored && (saved_.sa_flags & SA_NOCLDWAIT) == 0)
        return;
    struct sigaction waitable = saved_;
    if (ignored)
        waitable.sa_handler = SIG_DFL;
    waitable.sa_flags &= ~SA_NOCLDWAIT;
    changed_ = sigaction(SIGCHLD, &waitable, nullptr) == 0;
}

void ChildWaitScope::Restore()
{
    RestoreInChild();
    changed_ = false;
}

void ChildWaitScope::RestoreInChild() const
{
    if (changed_)
        sigaction(SIGCHLD, &saved_, nullptr);
}

pid_t TLIBCProcForkEx(int flags)
{
    // Buffered output would otherwise be written by both processes.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_FORK_FAILED);
        return -1;
    }
    if (pid > 0)
        return (flags & TLIBC_FORK_DETACH) != 0 ? AwaitDetachedStart(pid) : pid;
    for (const ChildStep &step : kChildSteps) {
        if ((flags & step.flags) != 0)
            step.run();
    }
    return 0;
}

pid_t TLIBCProcFork()
{
    const pid_t pid = fork();
    if (pid < 0) {
        TLIBC_LOG(LOG_ERR, "fork error, errno=%m");
        return -1;
    }
    if (pid == 0)
        TLIBIProcNullStdio(kAllStdio);
    return pid;
}
