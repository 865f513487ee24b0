// Mutes the buzzer of a 9705 unit's supplies with a pulse on pin 17 bit 5.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

namespace {

constexpr uint32_t kMute = 1u << 5;
constexpr uint32_t kPulse[] = {0, kMute, 0};

}  // namespace

int TOVAEBox9705PsuBuzzerMute(TOVAEBoxHandle *handle)
{
    return TOVAIEBox9705Change(handle, TOVA_IEBOX_9705_PIN_LEDS, true, {kMute, kPulse, 3, TOVA_IEBOX_BUZZER_PULSE_US},
                               {0, 1, TLIBC_ERR_EXEC_FAILED});
}
