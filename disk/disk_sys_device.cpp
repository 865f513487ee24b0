// The device of the system partition: known from the machine's
// configuration alone, no disk is probed.
#include <syslog.h>

#include <cstdio>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "lib/tlibc.h"

namespace {

// Machines with RAID support keep the system partition on an array.
constexpr const char *kRaidDevice = "/dev/md0";
constexpr const char *kDevDir = "/dev";
constexpr const char *kDiskPrefix = "sd";
constexpr const char *kPlainDevice = "/dev/sda1";

}  // namespace

int TOVADiskSysDevicePathGet(char *buf, int size)
{
    // A negative size would reach the formatting as a huge one.
    if (buf == nullptr || size <= 0) {
        HW_LOG(LOG_ERR, "out put szDevPath can not be NULL and path length can't be zero");
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t capacity = static_cast<size_t>(size);
    if (TLIBCConfSupportRaid())
        snprintf(buf, capacity, "%s", kRaidDevice);
    else if (TLIBCConfIsVeskHlx())
        snprintf(buf, capacity, "%s/%sa5", kDevDir, kDiskPrefix);
    else
        snprintf(buf, capacity, "%s", kPlainDevice);
    return 0;
}
