// A unit gives no semaphore back: each chip operation gives its own chip's.
#include <syslog.h>

#include "ebox/ebox.h"

int TOVAEBoxUnitSignal(TOVAEBoxHandle *)
{
    syslog(LOG_ERR, "%s:%d This function should not be called!!!.", __FILE__, __LINE__);
    return 1;
}
