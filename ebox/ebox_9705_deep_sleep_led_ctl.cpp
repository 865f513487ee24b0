// The deep-sleep LED of a 9705 unit: pin 17 bit 7, lit when set.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

namespace {

constexpr uint32_t kLit = 1u << 7;

}  // namespace

int TOVAEBox9705DeepSleepLedCtl(TOVAEBoxHandle *handle, int on)
{
    const uint32_t set = on != 0 ? kLit : 0;
    return TOVAIEBox9705Change(handle, TOVA_IEBOX_9705_PIN_LEDS, true, {kLit, &set, 1, 0},
                               {0, 0, TLIBC_ERR_EXEC_FAILED});
}
