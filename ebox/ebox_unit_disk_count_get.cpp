// The number of disks of a unit: those behind each of its chips.
#include <syslog.h>

#include "ebox/ebox.h"

int TOVAEBoxUnitDiskCountGet(TOVAEBoxHandle *unit)
{
    if (unit == nullptr)
        return -1;
    int total = 0;
    for (TOVAEBoxHandle *chip = unit->next; chip != nullptr; chip = chip->next) {
        if (chip->MaxDiskGet == nullptr)
            continue;
        const int count = chip->MaxDiskGet(chip);
        if (count < 0) {
            syslog(LOG_ERR, "%s:%d failed to get disk number of host %u", __FILE__, __LINE__,
                   static_cast<unsigned>(chip->host));
            return -1;
        }
        total += count;
    }
    return total;
}
