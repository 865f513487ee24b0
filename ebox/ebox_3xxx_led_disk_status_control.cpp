// The status LED of one disk of a 3xxx chip: output bit n for disk n.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

namespace {

constexpr int kModeSet = 4;
constexpr int kModeClear = 3;

}  // namespace

// Mode 4 sets the disk's output bit and mode 3 clears it. The disk index must lie from 0 up to one
// below the handle's MaxDiskGet count.
int TOVAEBox3xxxLedDiskStatusControl(TOVAEBoxHandle *handle, int mode, int disk)
{
    if (handle == nullptr)
        return 0;
    if (int answer = 0; !TOVAIEBoxReady(handle, {0, 1}, &answer))
        return answer;
    if (handle->MaxDiskGet == nullptr) {
        HW_LOG(LOG_ERR, "MaxDiskGet is not implemented");
        return 0;
    }
    // This range check runs before the shift 1u << disk. A negative or too-large index returns 0
    // without logging, unlike a bad mode.
    if (disk < 0 || disk >= handle->MaxDiskGet(handle))
        return 0;
    if (mode != kModeSet && mode != kModeClear) {
        HW_LOG(LOG_ERR, "Unsupport disk status led control");
        return 0;
    }
    const uint32_t bit = 1u << disk;
    const uint32_t set = mode == kModeSet ? bit : 0;
    // Only this disk's bit is in the mask, so the other disks' LEDs are written as read back. For
    // example, disk 2 in mode 4 masks and sets 0x4.
    return TOVAIEBox3xxxOutputChange(handle, {bit, &set, 1, 0}, false, __FILE__, __LINE__);
}
