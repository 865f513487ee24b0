// Whether a drive is solid-state: the kernel's rotational flag.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr int kNameSize = 64;
constexpr int kPathSize = 128;

}  // namespace

int TOVADiskIsSsd(const char *path)
{
    if (path == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char name[kNameSize] = {};
    // Only "/dev/..." paths parse, and %63s keeps the name inside its 64 bytes: "/dev/sdb" gives
    // "sdb".
    if (sscanf(path, "/dev/%63s", name) != 1) {
        HW_LOG(LOG_ERR, "Can't parse Node name from %s", path);
        return -1;
    }
    char rotational[kPathSize];
    snprintf(rotational, sizeof rotational, "/sys/block/%s/queue/rotational", name);
    const UniqueFd fd(open(rotational, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        HW_LOG(LOG_ERR, "Can't open file %s", rotational);
        return -1;
    }
    // An empty file says nothing of a spinning disk.
    char flag = '0';
    if (TLIBCProcRead(fd.get(), &flag, 1) < 0) {
        HW_LOG(LOG_ERR, "Can't read file %s", rotational);
        return -1;
    }
    // A rotational flag of '0' means solid state and returns 1; any other first byte returns 0.
    return flag == '0' ? 1 : 0;
}
