// Starting a program from a child that shares the caller's memory.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include "lib/proc_child.h"

namespace {

// The child's own stack: enough for its system calls and for the wrappers a
// sanitizer build puts around them.
constexpr size_t kChildStack = 64 * 1024;

struct Start {
    const char *path;
    char *const *argv;
    char *const *envp;
    int failStatus;
    void (*prepare)(const void *);
    const void *context;
    sigset_t mask;  // the caller's, given back to the program
};

// A handler of the caller's would run in the caller's memory; the default
// action is what the program gets for it anyway.
[[gnu::no_sanitize_address]] void DefaultHandlers()
{
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL)
            continue;
        action.sa_handler = SIG_DFL;
        action.sa_flags = 0;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

// Returning ends the child with the status, past every exit handler, which
// would run on the caller's memory.
[[gnu::no_sanitize_address]] int RunChild(void *argument)
{
    const Start &start = *static_cast<const Start *>(argument);
    start.prepare(start.context);
    DefaultHandlers();
    sigprocmask(SIG_SETMASK, &start.mask, nullptr);
    execve(start.path, start.argv, start.envp != nullptr ? start.envp : environ);
    return start.failStatus;
}

}  // namespace

// Not instrumented: a sanitizer would move the child's stack off this frame,
// or mark parts of it that the child's frames then leave marked.
[[gnu::no_sanitize_address]] pid_t TLIBIProcSpawn(const char *path, char *const argv[], char *const envp[],
                                                  int failStatus, void (*prepare)(const void *), const void *context)
{
    Start start{path, argv, envp, failStatus, prepare, context, {}};
    sigset_t all;
    sigfillset(&all);
    if (const int refused = pthread_sigmask(SIG_SETMASK, &all, &start.mask); refused != 0) {
        errno = refused;
        return -1;
    }
    alignas(16) char stack[kChildStack];
    const pid_t pid = clone(RunChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
    errno = error;
    return pid;
}
