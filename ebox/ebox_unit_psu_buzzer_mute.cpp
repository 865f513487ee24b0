// Mutes the buzzer of a unit's supplies through its head.
#include <syslog.h>

#include "ebox/ebox.h"

int TOVAEBoxUnitPsuBuzzerMute(TOVAEBoxHandle *unit)
{
    if (unit == nullptr) {
        syslog(LOG_ERR, "%s:%d Wrong parameter", __FILE__, __LINE__);
        return -1;
    }
    TOVAEBoxHandle *chip = unit->next;
    return chip != nullptr && chip->PsuBuzzerMute != nullptr ? chip->PsuBuzzerMute(chip) : -1;
}
