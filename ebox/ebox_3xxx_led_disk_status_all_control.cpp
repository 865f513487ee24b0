// The status LEDs of all five disks of a 3xxx chip: output bits 0 to 4.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

namespace {

constexpr int kModeSet = 4;
constexpr int kModeClear = 3;
constexpr uint32_t kAll = 0x1F;

}  // namespace

int TOVAEBox3xxxLedDiskStatusAllControl(TOVAEBoxHandle *handle, int mode)
{
    if (handle == nullptr)
        return 0;
    if (int answer = 0; !TOVAIEBoxReady(handle, {0, 1}, &answer))
        return answer;
    if (mode != kModeSet && mode != kModeClear) {
        HW_LOG(LOG_ERR, "Unsupport disk status led control");
        return 0;
    }
    const uint32_t set = mode == kModeSet ? kAll : 0;
    return TOVAIEBox3xxxOutputChange(handle, {kAll, &set, 1, 0}, false, __FILE__, __LINE__);
}
