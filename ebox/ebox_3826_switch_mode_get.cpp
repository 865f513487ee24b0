// The position of a 3826 unit's mode switch: panel input bit 5.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

int TOVAEBox3826SwitchModeGet(TOVAEBoxHandle *handle)
{
    if (handle == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int answer = 0;
    // TOVAIEBoxReady picks the early answer from the pair -1 and -2. Only an answer of -2 also
    // records an exec failure before it is returned.
    if (!TOVAIEBoxReady(handle, {-1, -2}, &answer)) {
        if (answer == -2)
            TLIBC_ERR_SET(TLIBC_ERR_EXEC_FAILED);
        return answer;
    }
    uint32_t value = 0;
    if (TOVAEBoxGpioInfoGet(TOVA_IEBOX_3XXX_PIN_PANEL, handle, &value, 1) == 0)
        return -1;
    // Bit 5 of the panel word gives 0 or 1. For example, a word of 0x20 yields 1.
    return (value >> 5) & 1;
}
