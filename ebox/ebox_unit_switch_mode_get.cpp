// The position of a unit's mode switch, as its head reads it.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

int TOVAEBoxUnitSwitchModeGet(TOVAEBoxHandle *unit)
{
    if (unit == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return TOVAIEBoxUnitForward(unit, &TOVAEBoxHandle::SwitchModeGet, -1);
}
