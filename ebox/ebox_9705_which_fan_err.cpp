// Which fans of a 9705 unit failed: one input bit per fan.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

// The second argument is unnamed and never read.
int TOVAEBox9705WhichFanErr(TOVAEBoxHandle *handle, const uint32_t *)
{
    if (handle == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (int answer = 0; !TOVAIEBoxReady(handle, {-1, 0, TLIBC_ERR_EXEC_FAILED}, &answer))
        return answer;
    if (handle->IsPowerOn == nullptr || handle->FanNumGet == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_NOT_SUPPORTED);
        return -1;
    }
    const int fans = handle->FanNumGet(handle);
    // A fan count of zero or less is returned as it is, before the unit's power is asked.
    if (fans <= 0)
        return fans;
    // A unit that is off, or whose power state cannot be read, reports no failed fans.
    if (handle->IsPowerOn(handle, nullptr) <= 0)
        return 0;
    uint32_t value = 0;
    if (TOVAIEBox9705PinRead(handle, TOVA_IEBOX_9705_PIN_INPUTS, &value) == 0)
        return -1;
    // One bit per fan from bit 0, at most eight: 3 fans give the mask 0x7, and 8 or more give
    // 0xFF, which also keeps the shift under 32.
    const uint32_t fanBits = fans >= 8 ? 0xFFu : (1u << fans) - 1;
    return static_cast<int>(value & fanBits);
}
