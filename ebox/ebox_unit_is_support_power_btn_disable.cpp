// Whether a unit's power button can be disabled: its head has the operation.
#include "ebox/ebox.h"
#include "lib/tlibc.h"

int TOVAEBoxUnitIsSupportPowerBtnDisable(TOVAEBoxHandle *unit)
{
    if (unit == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (unit->next == nullptr)
        return -1;
    return unit->next->IsPowerBtnDisabled != nullptr ? 1 : 0;
}
