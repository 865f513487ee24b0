// The chip's place in its unit as the chip's info file holds it.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"

int TOVAEBoxHostInfoDeviceEmidGet(TOVAEBoxHandle *handle, char *buf, int size)
{
    if (handle == nullptr || buf == nullptr || size < TOVA_EBOX_EMID_SIZE)
        return 0;
    if (TOVAEBoxHostInfoGet(TOVA_EBOX_KEY_EMID, handle->infoPath, buf, size) == 1)
        return 1;
    HW_LOG(LOG_ERR, "Failed to get EMID of host %u", static_cast<unsigned>(handle->host));
    return 0;
}
