// The locate light of a unit: every chip that has one, in chain order.
#include "ebox/ebox.h"
#include "lib/tlibc.h"

int TOVAEBoxUnitLedDiskLight(TOVAEBoxHandle *unit, int on)
{
    if (unit == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    for (TOVAEBoxHandle *chip = unit->next; chip != nullptr; chip = chip->next) {
        if (chip->LedDiskLight != nullptr && chip->LedDiskLight(chip, on) == 0)
            return 0;
    }
    return 1;
}
