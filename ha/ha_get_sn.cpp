// The pair's serial numbers: the ones "ha.conf" records, else the machine's
// own from the kernel.
#include <fcntl.h>
#include <syslog.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "ha/ha.h"
#include "ha/ha_log.h"
#include "ha/priority_boost.h"
#include "lib/unique.h"

namespace {

constexpr int kKernelSerialSize = 36;

}  // namespace

int HAGetSN(int custom, char *buf, unsigned size)
{
    // The boost is held for the whole call, so every read below runs under it, and the old
    // priority comes back on each return.
    const HAPriorityBoost boost;
    if (buf == nullptr || size == 0) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    const HAConfType type = custom != 0 ? HA_CONF_HA_SN_CUSTOM : HA_CONF_HA_SN;
    // HAConfGet takes an int size, so a buffer larger than INT_MAX is offered as INT_MAX bytes.
    const int confSize = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (HAConfGet(type, 0, buf, confSize) == 0)
        return 0;
    HA_ERR("Failed to get HA serial number from conf.");
    const char *path = custom != 0 ? "/proc/sys/kernel/tova_custom_serial" : "/proc/sys/kernel/tova_serial";
    const UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    char serial[kKernelSerialSize] = {};
    if (!fd || TLIBCProcRead(fd.get(), serial, sizeof serial) < 0) {
        HA_ERR("Failed to get serial number");
        return -1;
    }
    // The read may fill all 36 bytes, so the last one is forced to the terminator and a kernel
    // serial keeps at most 35 characters.
    serial[kKernelSerialSize - 1] = '\0';
    size_t length = strlen(serial);
    if (length > 0 && serial[length - 1] == '\n')
        serial[--length] = '\0';
    // The serial and its terminator must both fit: a 6-character serial needs size 7 or more. A
    // smaller buffer is zeroed and the call fails.
    if (length < size) {
        snprintf(buf, size, "%s", serial);
        return 0;
    }
    memset(buf, 0, size);
    TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
    return -1;
}
