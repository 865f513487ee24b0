// A pipe to or from a program started without a shell, and the process-wide
// list of the pipe streams that are open.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "lib/proc_child.h"
#include "lib/tlibc.h"
#include "lib/tlibc_log.h"
#include "lib/unique.h"

namespace {

// The exit status of a pipe child whose program could not be started.
constexpr int kStartFailed = 127;

// ---- The list of open pipe streams ----

struct PipeNode {
    FILE *stream;
    pid_t pid;
    // Kept apart from the stream: a stream closed by other means stays
    // listed, and only its number is then safe to use.
    int fd;
    PipeNode *next;
};

PipeNode *gPipeList = nullptr;
std::atomic<uint32_t> gPipeListLock{0};

constexpr uint32_t kSpinsBeforeYield = 65536;

void PipeListLockTake()
{
    uint32_t spins = 0;
    while (gPipeListLock.exchange(1, std::memory_order_acquire) != 0) {
        if (++spins % kSpinsBeforeYield == 0)
            sched_yield();
    }
}

void PipeListLockRelease()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    gPipeListLock.store(0, std::memory_order_release);
}

class PipeListGuard {
public:
    PipeListGuard() { PipeListLockTake(); }
    ~PipeListGuard() { PipeListLockRelease(); }
    PipeListGuard(const PipeListGuard &) = delete;
    PipeListGuard &operator=(const PipeListGuard &) = delete;
};

// A fork while another thread holds the list lock would leave the child's
// copy taken for ever; TLIBCPopenArgv itself holds it across its fork.
[[gnu::constructor]] void RegisterPipeListForkHandler()
{
    pthread_atfork(nullptr, nullptr, PipeListLockRelease);
}

// Takes the node of `stream` out of the list; nullptr when it is not there.
std::unique_ptr<PipeNode> PipeListUnlink(FILE *stream)
{
    for (PipeNode **link = &gPipeList; *link != nullptr; link = &(*link)->next) {
        if ((*link)->stream == stream) {
            PipeNode *node = *link;
            *link = node->next;
            return std::unique_ptr<PipeNode>(node);
        }
    }
    return nullptr;
}

// ---- Mode letters ----

enum class ErrorOutput { Discarded, AlsoInPipe, OnlyInPipe };

struct PipeMode {
    bool read = false;
    bool write = false;
    ErrorOutput error = ErrorOutput::Discarded;
    bool keepCloseOnExec = false;
    bool asOwner = false;
};

std::optional<PipeMode> ParseMode(const char *letters)
{
    PipeMode mode;
    for (const char *c = letters; *c != '\0'; ++c) {
        switch (*c) {
        case 'r': mode.read = true; break;
        case 'w': mode.write = true; break;
        case 'B': mode.error = ErrorOutput::AlsoInPipe; break;
        case 'E': mode.error = ErrorOutput::OnlyInPipe; break;
        case 'e': mode.keepCloseOnExec = true; break;
        case 'p': mode.asOwner = true; break;
        default: return std::nullopt;
        }
    }
    if (mode.read == mode.write)
        return std::nullopt;
    return mode;
}

// The standard descriptors (bit 1 << fd) that the child's end of the pipe takes.
unsigned PipeStdio(const PipeMode &mode)
{
    if (mode.write)
        return 1U << STDIN_FILENO;
    unsigned fds = 0;
    if (mode.error != ErrorOutput::OnlyInPipe)
        fds |= 1U << STDOUT_FILENO;
    if (mode.error != ErrorOutput::Discarded)
        fds |= 1U << STDERR_FILENO;
    return fds;
}

bool ClearCloseOnExec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) {
        TLIBC_LOG(LOG_ERR, "fcntl failed, %m");
        return false;
    }
    return true;
}

// ---- The two sides of the fork ----

// Only system calls, so that a child sharing the caller's memory may make it
// too, bar the flag cleared (and logged on failure) where the child's end
// already has a standard number.
void PreparePipeChild(const PipeMode &mode, int childEnd)
{
    const unsigned pipeFds = PipeStdio(mode);
    for (int fd = 0; fd <= 2; ++fd) {
        if ((pipeFds & (1U << fd)) == 0)
            continue;
        if (childEnd == fd)
            ClearCloseOnExec(fd);
        else
            dup2(childEnd, fd);
    }
    TLIBIProcNullStdio(kAllStdio & ~pipeFds);
    // Pipes of earlier calls lose their close-on-exec flag; the program must
    // not hold them, or their readers never see the end of the data.
    for (const PipeNode *node = gPipeList; node != nullptr; node = node->next) {
        if (node->fd > 2)
            close(node->fd);
    }
}

[[noreturn]] void RunPipeChild(const PipeMode &mode, int childEnd, const char *path, char *const argv[])
{
    PreparePipeChild(mode, childEnd);
    if (!mode.asOwner || SetCredentialsByExecutable(path, true) == 1)
        execv(path, argv);
    _exit(kStartFailed);
}

FILE *OpenParentEnd(const PipeMode &mode, UniqueFd &ownEnd)
{
    if (!mode.keepCloseOnExec)
        ClearCloseOnExec(ownEnd.get());
    FILE *stream = fdopen(ownEnd.get(), mode.read ? "r" : "w");
    if (stream == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return nullptr;
    }
    ownEnd.release();
    return stream;
}

}  // namespace

FILE *TLIBCPopenArgv(const char *path, const char *modeLetters, char *const argv[])
{
    const std::optional<PipeMode> mode =
        path != nullptr && modeLetters != nullptr && argv != nullptr ? ParseMode(modeLetters) : std::nullopt;
    if (!mode) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        TLIBC_ERR_SET(TLIBC_ERR_SYSCALL_FAILED);
        return nullptr;
    }
    UniqueFd ownEnd(mode->read ? ends[0] : ends[1]);
    UniqueFd childEnd(mode->read ? ends[1] : ends[0]);
    std::unique_ptr<PipeNode> node(new (std::nothrow) PipeNode{});
    if (!node) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // A child that shares the caller's memory cannot switch its owner, nor log.
    const bool forked = mode->asOwner || childEnd.get() <= STDERR_FILENO;
    {
        // Held until the child has the list's descriptors, so that it sees a
        // whole list.
        PipeListGuard guard;
        if (forked) {
            node->pid = fork();
        } else {
            const int end = childEnd.get();
            node->pid = TLIBIProcSpawn(path, argv, nullptr, kStartFailed, [&] { PreparePipeChild(*mode, end); });
        }
    }
    if (node->pid == 0)
        RunPipeChild(*mode, childEnd.get(), path, argv);
    childEnd.reset();
    if (node->pid < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_FORK_FAILED);
        return nullptr;
    }
    node->fd = ownEnd.get();
    node->stream = OpenParentEnd(*mode, ownEnd);
    if (node->stream == nullptr)
        return nullptr;
    PipeListGuard guard;
    node->next = gPipeList;
    gPipeList = node.release();
    return gPipeList->stream;
}

FILE *TLIBCPopen(const char *path, const char *mode, const char *arg, ...)
{
    if (path == nullptr || mode == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    std::vector<char *> argv;
    va_list rest;
    va_start(rest, arg);
    const bool built = TLIBIProcArgv(path, arg, rest, argv);
    va_end(rest);
    if (!built) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return TLIBCPopenArgv(path, mode, argv.data());
}

int TLIBCPclose(FILE *stream)
{
    if (stream == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Before the stream closes: a program that waits for the end of its input
    // ends right after, and must still be there to be waited for.
    ChildWaitScope waitable;
    pid_t pid;
    {
        PipeListGuard guard;
        const std::unique_ptr<PipeNode> node = PipeListUnlink(stream);
        if (!node) {
            TLIBC_ERR_SET(TLIBC_ERR_WAIT_FAILED);
            return -1;
        }
        fclose(stream);
        pid = node->pid;
    }
    // "No such child" means the status is lost (the caller ignored SIGCHLD
    // while the program ended): no success can be claimed.
    int status = 0;
    if (TLIBIProcWait(pid, &status) < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_WAIT_FAILED);
        return -1;
    }
    return status;
}
