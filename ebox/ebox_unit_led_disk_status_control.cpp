// The status LED of one disk of a unit, counted over the whole unit: the
// chip that holds the disk, with the disk's number on that chip.
#include "ebox/ebox.h"

int TOVAEBoxUnitLedDiskStatusControl(TOVAEBoxHandle *unit, int mode, int disk)
{
    if (unit == nullptr)
        return 0;
    for (TOVAEBoxHandle *chip = unit->next; chip != nullptr; chip = chip->next) {
        // A chip of an unknown model may hold any disk; its own operation decides.
        const int count = TOVAEBoxMaxDiskGet(chip);
        if ((count > disk || count < 0) && chip->LedDiskStatusControl != nullptr)
            return chip->LedDiskStatusControl(chip, mode, disk);
        if (count > 0)
            disk -= count;
    }
    return 0;
}
