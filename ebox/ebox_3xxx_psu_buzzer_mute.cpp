// Mutes the buzzer of a 3xxx unit's supplies with a pulse on output bit 13.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

namespace {

constexpr uint32_t kMute = 1u << 13;
constexpr uint32_t kPulse[] = {0, kMute, 0};

}  // namespace

int TOVAEBox3xxxPsuBuzzerMute(TOVAEBoxHandle *handle)
{
    if (handle == nullptr)
        return 0;
    if (int answer = 0; !TOVAIEBoxReady(handle, {0, 1}, &answer))
        return answer;
    return TOVAIEBox3xxxOutputChange(handle, {kMute, kPulse, 3, TOVA_IEBOX_BUZZER_PULSE_US}, false, __FILE__,
                                     __LINE__);
}
