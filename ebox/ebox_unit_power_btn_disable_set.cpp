// Disables or enables the power button of a unit through its head.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

int TOVAEBoxUnitPowerBtnDisableSet(TOVAEBoxHandle *unit, int disable)
{
    if (unit == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    return TOVAIEBoxUnitForward(unit, &TOVAEBoxHandle::PowerBtnDisableSet, 0, disable);
}
