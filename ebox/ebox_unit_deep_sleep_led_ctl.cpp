// The deep-sleep LED of a unit, on its head; a unit without one has nothing to do.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

int TOVAEBoxUnitDeepSleepLedCtl(TOVAEBoxHandle *unit, int on)
{
    if (unit == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    return TOVAIEBoxUnitForward(unit, &TOVAEBoxHandle::DeepSleepLedCtl, 1, on);
}
