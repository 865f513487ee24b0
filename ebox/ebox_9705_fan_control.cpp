// The fan speed of a 9705 unit: pin 20 bits 0 and 1 by the speed mode.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

namespace {

constexpr uint32_t kMask = 0x3;
// Modes 1 to 9.
constexpr uint32_t kBits[] = {3, 2, 2, 2, 1, 0, 0, 0, 0};

}  // namespace

int TOVAEBox9705FanControl(TOVAEBoxHandle *handle, int speedMode)
{
    const bool good = speedMode >= 1 && speedMode <= static_cast<int>(std::size(kBits));
    const uint32_t *bits = &kBits[good ? speedMode - 1 : 0];
    return TOVAIEBox9705Change(handle, TOVA_IEBOX_9705_PIN_CONTROL, good, {kMask, bits, 1, 0},
                               {0, 1, TLIBC_ERR_EXEC_FAILED});
}
