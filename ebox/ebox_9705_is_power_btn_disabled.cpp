// Whether the power button of a 9705 unit is disabled: pin 20 bit 5.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

int TOVAEBox9705IsPowerBtnDisabled(TOVAEBoxHandle *handle)
{
    if (handle == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (int answer = 0; !TOVAIEBoxReady(handle, {-1, 0, TLIBC_ERR_EXEC_FAILED}, &answer))
        return answer;
    uint32_t value = 0;
    if (TOVAIEBox9705PinRead(handle, TOVA_IEBOX_9705_PIN_CONTROL, &value) == 0)
        return -1;
    return static_cast<int>((value >> 5) & 1);
}
