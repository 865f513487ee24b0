// Whether the power button of a unit is disabled, as its head says.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

int TOVAEBoxUnitIsPowerBtnDisabled(TOVAEBoxHandle *unit)
{
    if (unit == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    return TOVAIEBoxUnitForward(unit, &TOVAEBoxHandle::IsPowerBtnDisabled, 0);
}
