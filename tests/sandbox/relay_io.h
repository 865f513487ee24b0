// The pipes between an emulated program and the ioctl relay
// (emulated_kernel.cpp, ioctl_relay.cpp). Header-only: the emulated kernel
// is preloaded into every program and links nothing of the suite.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace sandbox::relay {

// Carries on after short transfers and interruptions; false when the pipe
// fails or its other end has gone.
inline bool WriteAll(int fd, const void *data, size_t size)
{
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool ReadAll(int fd, void *data, size_t size)
{
    char *at = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace sandbox::relay
