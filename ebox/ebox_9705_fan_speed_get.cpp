// The speed code of a 9705 unit's fans, from the speed bits of pin 20.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

namespace {

constexpr int kSpeedFull = 1;
constexpr int kSpeedLow = 6;
// By the two speed bits.
constexpr int kCodes[] = {kSpeedLow, 5, 4, kSpeedFull};

}  // namespace

int TOVAEBox9705FanSpeedGet(TOVAEBoxHandle *handle)
{
    if (handle == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return kSpeedFull;
    }
    if (int answer = 0; !TOVAIEBoxReady(handle, {kSpeedFull, kSpeedLow}, &answer))
        return answer;
    if (handle->IsPowerOn == nullptr || handle->WhichFanErr == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_NOT_SUPPORTED);
        return kSpeedFull;
    }
    // Failing fans make the others run at full speed.
    if (handle->IsPowerOn(handle, nullptr) != 1 || handle->WhichFanErr(handle, nullptr) != 0)
        return kSpeedFull;
    uint32_t value = 0;
    if (TOVAIEBox9705PinRead(handle, TOVA_IEBOX_9705_PIN_CONTROL, &value) == 0)
        return kSpeedFull;
    return kCodes[value & 0x3];
}
