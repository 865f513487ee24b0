// The number of disks of a unit: those behind each of its chips.
#include <syslog.h>

#include "disk/hardware_log.h"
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
            HW_LOG(LOG_ERR, "failed to get disk number of host %u", static_cast<unsigned>(chip->host));
            return -1;
        }
        total += count;
    }
    return total;
}
