// The supplies of a unit, as its head reads them.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"

int TOVAEBoxUnitRedundantPowerStatGet(TOVAEBoxHandle *unit, uint32_t *flags)
{
    if (unit == nullptr || flags == nullptr) {
        HW_LOG(LOG_ERR, "Wrong parameter");
        return -1;
    }
    TOVAEBoxHandle *chip = unit->next;
    if (chip == nullptr)
        return -1;
    return chip->RedundantPowerStatGet != nullptr ? chip->RedundantPowerStatGet(chip, flags) : 0;
}
