// The locate light of a 9705 chip: pin 17 bit 6, lit when clear.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

namespace {

constexpr uint32_t kDark = 1u << 6;

}  // namespace

int TOVAEBox9705LedDiskLight(TOVAEBoxHandle *handle, int on)
{
    const uint32_t set = on != 0 ? 0 : kDark;
    return TOVAIEBox9705Change(handle, TOVA_IEBOX_9705_PIN_LEDS, true, {kDark, &set, 1, 0},
                               {0, 0, TLIBC_ERR_EXEC_FAILED});
}
