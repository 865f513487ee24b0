// Whether a 3xxx unit is powered on: its status input's bit 1 is low then.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

namespace {

constexpr uint32_t kPoweredOff = 1u << 1;

}  // namespace

int TOVAEBox3xxxIsPowerOn(TOVAEBoxHandle *handle, const uint32_t *input)
{
    if (handle == nullptr)
        return -1;
    if (int answer = 0; !TOVAIEBoxReady(handle, {-1, 1}, &answer))
        return answer;
    uint32_t value = 0;
    if (input != nullptr)
        value = *input;
    else if (TOVAEBoxGpioInfoGet(TOVA_IEBOX_3XXX_PIN_STATUS, handle, &value, 1) == 0)
        return -1;
    return (value & kPoweredOff) == 0 ? 1 : 0;
}
