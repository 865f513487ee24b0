// Mutes the buzzer of a unit's supplies through its head.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

int TOVAEBoxUnitPsuBuzzerMute(TOVAEBoxHandle *unit)
{
    if (unit == nullptr) {
        HW_LOG(LOG_ERR, "Wrong parameter");
        return -1;
    }
    return TOVAIEBoxUnitForward(unit, &TOVAEBoxHandle::PsuBuzzerMute, -1);
}
