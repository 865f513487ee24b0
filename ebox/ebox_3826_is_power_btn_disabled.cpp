// Whether the power button of a 3826 unit is disabled: panel input bit 4.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

int TOVAEBox3826IsPowerBtnDisabled(TOVAEBoxHandle *handle)
{
    if (handle == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (int answer = 0; !TOVAIEBoxReady(handle, {-1, 0}, &answer))
        return answer;
    uint32_t value = 0;
    if (TOVAEBoxGpioInfoGet(TOVA_IEBOX_3XXX_PIN_PANEL, handle, &value, 1) == 0)
        return -1;
    return (value >> 4) & 1;
}
