// A unit takes no semaphore: each chip operation takes its own chip's.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"

int TOVAEBoxUnitWait(TOVAEBoxHandle *)
{
    HW_LOG(LOG_ERR, "This function should not be called!!!");
    return 1;
}
