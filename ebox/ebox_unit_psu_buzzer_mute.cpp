// Mutes the buzzer of a unit's supplies through its head.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"

int TOVAEBoxUnitPsuBuzzerMute(TOVAEBoxHandle *unit)
{
    if (unit == nullptr) {
        HW_LOG(LOG_ERR, "Wrong parameter");
        return -1;
    }
    TOVAEBoxHandle *chip = unit->next;
    return chip != nullptr && chip->PsuBuzzerMute != nullptr ? chip->PsuBuzzerMute(chip) : -1;
}
