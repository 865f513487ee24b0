// The status LEDs of all five disks of a 9705 chip: pin 17 bits 0 to 4.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

namespace {

constexpr int kModeSet = 4;
constexpr int kModeClear = 3;
constexpr uint32_t kAll = 0x1F;

}  // namespace

int TOVAEBox9705LedDiskStatusAllControl(TOVAEBoxHandle *handle, int mode)
{
    const uint32_t set = mode == kModeSet ? kAll : 0;
    return TOVAIEBox9705Change(handle, TOVA_IEBOX_9705_PIN_LEDS, mode == kModeSet || mode == kModeClear,
                               {kAll, &set, 1, 0}, {0, 1});
}
