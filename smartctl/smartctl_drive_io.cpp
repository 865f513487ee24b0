// The one road of drive requests to the kernel.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "smartctl/smartctl.h"

namespace {

int SystemOpen(const char *path, int flags)
{
    return open(path, flags);
}

int SystemIoctl(int fd, unsigned long request, void *arg)
{
    return ioctl(fd, request, arg);
}

int SystemClose(int fd)
{
    return close(fd);
}

}  // namespace

// Replacing these pointers redirects every open, ioctl and close made through the table, including
// those made by TOVADriveFd.
TOVADriveCommandOps gTOVADriveCommandOps = {SystemOpen, SystemIoctl, SystemClose};

// O_CLOEXEC keeps the descriptor out of programs started with exec. A failed open leaves fd_
// negative, which operator bool reports as false.
TOVADriveFd::TOVADriveFd(const char *path)
    : fd_(gTOVADriveCommandOps.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC))
{
}

TOVADriveFd::~TOVADriveFd()
{
    // Only a descriptor that opened is closed, and the result of close is ignored.
    if (fd_ >= 0)
        gTOVADriveCommandOps.close(fd_);
}
