// The supplies of a unit, as its head reads them.
#include <syslog.h>

#include "ebox/ebox.h"

int TOVAEBoxUnitRedundantPowerStatGet(TOVAEBoxHandle *unit, uint32_t *flags)
{
    if (unit == nullptr || flags == nullptr) {
        syslog(LOG_ERR, "%s:%d Wrong parameter", __FILE__, __LINE__);
        return -1;
    }
    TOVAEBoxHandle *chip = unit->next;
    if (chip == nullptr)
        return -1;
    return chip->RedundantPowerStatGet != nullptr ? chip->RedundantPowerStatGet(chip, flags) : 0;
}
