// The status LEDs of all disks of a unit: every chip that drives its own.
#include "ebox/ebox.h"

int TOVAEBoxUnitLedDiskStatusAllControl(TOVAEBoxHandle *unit, int mode)
{
    int answer = 0;
    for (TOVAEBoxHandle *chip = unit != nullptr ? unit->next : nullptr; chip != nullptr; chip = chip->next) {
        if (chip->LedDiskStatusAllControl != nullptr)
            answer = chip->LedDiskStatusAllControl(chip, mode);
    }
    return answer;
}
