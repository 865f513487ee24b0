// What the process functions share about their children: putting standard
// streams on "/dev/null" and waiting for a child whatever the caller did to
// SIGCHLD.
#pragma once

#include <signal.h>
#include <stdarg.h>
#include <sys/types.h>

#include <vector>

// Puts "/dev/null" on each standard descriptor whose bit (1 << fd) is in
// `fds`; nothing is redirected when "/dev/null" cannot be opened.
void TLIBIProcNullStdio(unsigned fds);
constexpr unsigned kAllStdio = 0x7;

// Fills argv with {path, the arguments from arg up to the first NULL, NULL};
// false when memory ran out.
bool TLIBIProcArgv(const char *path, const char *arg, va_list rest, std::vector<char *> &argv);

// waitpid for one child, retried while interrupted; errno tells why it failed.
pid_t TLIBIProcWait(pid_t pid, int *status);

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

private:
    struct sigaction saved_ {};
    bool changed_ = false;
};
