// What the process functions share about their children: putting standard
// streams on "/dev/null" and waiting for a child whatever the caller did to
// SIGCHLD.
#pragma once

#include <signal.h>
#include <stdarg.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/tlibc.h"

// Puts "/dev/null" on each standard descriptor whose bit (1 << fd) is in
// `fds`; nothing is redirected when "/dev/null" cannot be opened.
void TLIBIProcNullStdio(unsigned fds);
constexpr unsigned kAllStdio = 0x7;

// Fills argv with {path, the arguments from arg up to the first NULL, NULL};
// false when memory ran out.
bool TLIBIProcArgv(const char *path, const char *arg, va_list rest, std::vector<char *> &argv);

// waitpid for one child, retried while interrupted; errno tells why it failed.
pid_t TLIBIProcWait(pid_t pid, int *status);

// Starts path with argv in a child that shares the caller's memory until the
// program replaces it, the caller's thread stopped meanwhile; prepare(context)
// runs in the child first, with every signal blocked. A fork would copy the
// page tables of the whole caller, and each page either side writes before
// the program starts; on a busy machine that costs more than the program. So
// prepare may only make system calls on what the caller made ready: nothing
// it writes may be read by the caller, and it must not log or allocate. The
// program gets envp (null: the caller's environment) and the caller's signal
// mask; one that cannot be started ends the child with failStatus. The
// child's number, or -1 (errno) when no child could be made.
pid_t TLIBIProcSpawn(const char *path, char *const argv[], char *const envp[], int failStatus,
                     void (*prepare)(const void *), const void *context);

template <typename Prepare>
pid_t TLIBIProcSpawn(const char *path, char *const argv[], char *const envp[], int failStatus, const Prepare &prepare)
{
    return TLIBIProcSpawn(
        path, argv, envp, failStatus, [](const void *context) { (*static_cast<const Prepare *>(context))(); },
        &prepare);
}

// The fork flags that such a child can follow (the environment is prepared
// beforehand, by ProgramEnvironment): all but detaching, which needs a
// process of its own, and closing every descriptor, whose last resort lists
// them with the C library's directory functions, which allocate.
constexpr int kSpawnFlags = TLIBC_FORK_RESET_PRIORITY | TLIBC_FORK_CLEAR_ENV | TLIBC_FORK_CLOSE_LOCKS |
                            TLIBC_FORK_NULL_STDIO | TLIBC_FORK_SETSID | TLIBC_FORK_CHDIR_ROOT;

// The steps of `flags` (within kSpawnFlags) for such a child, in the order a
// forked child takes them.
void TLIBIProcSpawnSteps(int flags);

// The environment a program started with `flags` gets: only PATH with
// TLIBC_FORK_CLEAR_ENV, else the caller's (Get() null). Ready() is false
// when memory ran out.
class ProgramEnvironment {
public:
    explicit ProgramEnvironment(int flags);
    ProgramEnvironment(const ProgramEnvironment &) = delete;
    ProgramEnvironment &operator=(const ProgramEnvironment &) = delete;

    [[nodiscard]] bool Ready() const { return ready_; }
    [[nodiscard]] char *const *Get() const { return own_ ? entries_ : nullptr; }

private:
    std::string path_;
    char *entries_[2] = {};
    bool own_ = false;
    bool ready_ = true;
};

// Closes the descriptors of the calling thread's named-lock files and
// touches nothing else: for a child that shares the caller's memory.
void TLIBIFileLockCloseDescriptors();

// While it lives, children that end are kept for waiting even when the caller
// ignores SIGCHLD or set SA_NOCLDWAIT: otherwise the kernel reaps them at once
// and a wait can only answer "no such child". The caller's disposition comes
// back when the scope ends, and Restore() gives it back early in a child, so
// that the program it runs inherits what the caller had set.
class ChildWaitScope {
public:
    ChildWaitScope();
    ~ChildWaitScope() { Restore(); }
    ChildWaitScope(const ChildWaitScope &) = delete;
    ChildWaitScope &operator=(const ChildWaitScope &) = delete;

    void Restore();
    // The same for a child that shares the caller's memory: the scope itself
    // is left as it is.
    void RestoreInChild() const;

private:
    struct sigaction saved_ {};
    bool changed_ = false;
};
