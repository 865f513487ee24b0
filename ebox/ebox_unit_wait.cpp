// A unit takes no semaphore: each chip operation takes its own chip's.
#include <syslog.h>

#include "ebox/ebox.h"

int TOVAEBoxUnitWait(TOVAEBoxHandle *)
{
    syslog(LOG_ERR, "%s:%d This function should not be called!!!", __FILE__, __LINE__);
    return 1;
}
