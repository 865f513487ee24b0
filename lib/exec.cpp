// Running a program by path and waiting for it.
#include <stdarg.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "lib/proc_child.h"
#include "lib/tlibc.h"

namespace {


// The exit status of a child whose program could not be started.
constexpr int kStartFailed = 255;

// Starts the program in a child prepared by `flags`, or -1 (code set).
pid_t StartProgram(const char *path, int flags, char *const argv[], const ChildWaitScope &waitable)
{
    const ProgramEnvironment environment(flags);
    if ((flags & ~kSpawnFlags) != 0 || !environment.Ready()) {
        const pid_t pid = TLIBCProcForkEx(flags);
        if (pid == 0) {
            waitable.RestoreInChild();
            if ((flags & TLIBC_EXEC_AS_OWNER) == 0 || SetCredentialsByExecutable(path, true) == 1)
                execv(path, argv);
            _exit(kStartFailed);
        }
        return pid;
    }
    // As before a fork: the program's output must follow what is buffered.
    fflush(nullptr);
    const pid_t pid = TLIBIProcSpawn(path, argv, environment.Get(), kStartFailed, [&] {
        waitable.RestoreInChild();
        TLIBIProcSpawnSteps(flags);
    });
    if (pid < 0)
        TLIBC_ERR_SET(TLIBC_ERR_FORK_FAILED);
    return pid;
}

// Runs the program in a child prepared by `flags` and waits for it: the exit
// status, 0 once a detached start succeeded, -1 otherwise.
int RunProgram(const char *path, int flags, char *const argv[])
{
    ChildWaitScope waitable;
    const pid_t pid = StartProgram(path, flags, argv, waitable);
    if (pid < 0)
        return -1;
    if ((flags & TLIBC_FORK_DETACH) != 0)
        return 0;
    // "No such child" is a failure too: the caller's own handler may have
    // reaped it, and its status is lost.
    int status = 0;
    if (TLIBIProcWait(pid, &status) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int TLIBCExecl(const char *path, int flags, const char *arg, ...)
{
    std::vector<char *> argv;
    va_list rest;
    va_start(rest, arg);
    const bool built = TLIBIProcArgv(path, arg, rest, argv);
    va_end(rest);
    const int result = built ? RunProgram(path, flags, argv.data()) : -1;
    if (result == -1)
        TLIBC_ERR_SET(TLIBC_ERR_EXEC_FAILED);
    return result;
}

int TLIBCExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4)
{
    return TLIBCExecl(path, TLIBC_EXEC_DEFAULT_FLAGS, a1, a2, a3, a4, nullptr);
}

int TLIBCExecv(const char *path, char *const argv[], int wait)
{
    const int flags = TLIBC_FORK_NULL_STDIO | (wait != 0 ? 0 : TLIBC_FORK_DETACH);
    return RunProgram(path, flags, argv);
}
