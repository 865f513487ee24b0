// A unit gives no semaphore back: each chip operation gives its own chip's.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"

int TOVAEBoxUnitSignal(TOVAEBoxHandle *)
{
    HW_LOG(LOG_ERR, "This function should not be called!!!.");
    return 1;
}
