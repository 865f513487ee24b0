// The position of a 9705 unit's mode switch: pin 19 bit 0.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

int TOVAEBox9705SwitchModeGet(TOVAEBoxHandle *handle)
{
    if (handle == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // While the driver handles an error the answer is -2, so it differs from the -1 of a failed
    // error query or a failed read.
    if (int answer = 0; !TOVAIEBoxReady(handle, {-1, -2, TLIBC_ERR_EXEC_FAILED}, &answer))
        return answer;
    uint32_t value = 0;
    if (TOVAIEBox9705PinRead(handle, TOVA_IEBOX_9705_PIN_SWITCH, &value) == 0)
        return -1;
    // Only bit 0 of pin 19 counts, so a successful read gives 0 or 1.
    return static_cast<int>(value & 1);
}
