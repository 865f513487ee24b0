// Whether any chip of a unit is in error handling.
#include "ebox/ebox.h"

// Answers 1 with *inErrorHandling set to 1 at the first chip whose flag is nonzero, or set to 0
// when none is. It answers 0 on null arguments, or when any chip's query fails, leaving the flag
// unset.
int TOVAEBoxUnitErrorProcessGet(TOVAEBoxHandle *unit, int *inErrorHandling)
{
    if (unit == nullptr || inErrorHandling == nullptr)
        return 0;
    for (TOVAEBoxHandle *chip = unit->next; chip != nullptr; chip = chip->next) {
        // A chip without the query is passed over and counts as not in error handling.
        if (chip->ErrorProcessGet == nullptr)
            continue;
        int chipFlag = 0;
        if (chip->ErrorProcessGet(chip, &chipFlag) == 0)
            return 0;
        if (chipFlag != 0) {
            *inErrorHandling = 1;
            return 1;
        }
    }
    *inErrorHandling = 0;
    return 1;
}
