// The machine's kernel where an emulator stands in front of it: preloaded
// (LD_PRELOAD) by a cross build's tests into the programs they run, it gives
// them what the emulator cannot.
// - The flash driver's call 405 answers ENOSYS, as the host's kernel answers
//   the programs the suite runs natively: the emulator would take it for a
//   standard ARM kernel's clock_adjtime64.
// - The requests of the flash (ioctl type 'M') and of the hardware-control
//   device (type 'K') reach the device: the emulator forwards only the
//   ioctls it knows. A native helper, SANDBOX_IOCTL_RELAY,
//   makes each one on the caller's descriptor and hands back its answer.
// The host's build of it (SANDBOX_EMULATED not defined) only answers 405,
// as the host's kernel would: a native program reaches the flash itself.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tests/sandbox/relay_io.h"

#if defined(SANDBOX_EMULATED) && !defined(SANDBOX_IOCTL_RELAY)
#error "the build gives the path of the ioctl relay"
#endif

// As in vclock.cpp: with 64-bit time on a 32-bit C library the headers name
// ioctl after the library's 64-bit-time entry point, this definition too.
#ifdef __USE_TIME_BITS64
#define IOCTL_NAME "__ioctl_time64"
#else
#define IOCTL_NAME "ioctl"
#endif

namespace {

constexpr long kDriverCall = 405;

#ifdef SANDBOX_EMULATED
constexpr unsigned kFlashType = 'M';
constexpr unsigned kBoardType = 'K';
// The descriptor the relay makes the request on.
constexpr int kRelayFd = 3;

using sandbox::relay::ReadAll;
using sandbox::relay::WriteAll;

// Runs the relay on fd: the record goes to it, its answer (errno, result,
// record) comes back. -1 with errno EIO when the relay itself fails.
int Relay(int fd, unsigned long request, void *arg)
{
    const size_t size = arg == nullptr ? 0 : _IOC_SIZE(request);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    char number[32];
    snprintf(number, sizeof number, "%#lx", request);
    pid_t pid = fork();
    if (pid == 0) {
        // dup2 onto itself would keep the descriptor's close-on-exec.
        bool placed = fd == kRelayFd ? fcntl(fd, F_SETFD, 0) == 0 : dup2(fd, kRelayFd) == kRelayFd;
        if (placed && dup2(in[0], 0) == 0 && dup2(out[1], 1) == 1) {
            // Without LD_PRELOAD: the relay makes the request itself.
            char *const argv[] = {const_cast<char *>(SANDBOX_IOCTL_RELAY), number, nullptr};
            char *const envp[] = {nullptr};
            execve(SANDBOX_IOCTL_RELAY, argv, envp);
        }
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    int32_t answer[2] = {EIO, -1};
    bool ok = pid > 0 && WriteAll(in[1], arg, size);
    close(in[1]);
    ok = ok && ReadAll(out[0], answer, sizeof answer) && ReadAll(out[0], arg, size);
    close(out[0]);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = EIO;
        return -1;
    }
    errno = answer[0];
    return answer[1];
}
#endif

}  // namespace

extern "C" {

long syscall(long number, ...)
{
    static auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
    if (number == kDriverCall) {
        errno = ENOSYS;
        return -1;
    }
    // A system call takes at most six arguments, each one word.
    va_list list;
    va_start(list, number);
    long args[6];
    for (long &arg : args)
        arg = va_arg(list, long);
    va_end(list);
    return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

#ifdef SANDBOX_EMULATED
int ioctl(int fd, unsigned long request, ...)
{
    static auto real = reinterpret_cast<int (*)(int, unsigned long, ...)>(dlsym(RTLD_NEXT, IOCTL_NAME));
    va_list list;
    va_start(list, request);
    void *arg = va_arg(list, void *);
    va_end(list);
    if (_IOC_TYPE(request) == kFlashType || _IOC_TYPE(request) == kBoardType)
        return Relay(fd, request, arg);
    return real(fd, request, arg);
}
#endif

}  // extern "C"
