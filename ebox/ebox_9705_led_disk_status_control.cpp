// The status LED of one disk of a 9705 chip: pin 17 bit n for disk n.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

namespace {

constexpr int kModeSet = 4;
constexpr int kModeClear = 3;
constexpr int kLastDisk = 4;

}  // namespace

int TOVAEBox9705LedDiskStatusControl(TOVAEBoxHandle *handle, int mode, int disk)
{
    // A negative disk would shift into another line of the pin, as one above
    // the last would.
    const bool good = disk >= 0 && disk <= kLastDisk && (mode == kModeSet || mode == kModeClear);
    const uint32_t bit = good ? 1u << disk : 0;
    const uint32_t set = mode == kModeSet ? bit : 0;
    return TOVAIEBox9705Change(handle, TOVA_IEBOX_9705_PIN_LEDS, good, {bit, &set, 1, 0},
                               {0, 1, TLIBC_ERR_NOT_SUPPORTED});
}
