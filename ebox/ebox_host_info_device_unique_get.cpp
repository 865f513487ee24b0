// The unit's model word as the chip's info file holds it.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"

int TOVAEBoxHostInfoDeviceUniqueGet(TOVAEBoxHandle *handle, char *buf, int size)
{
    if (handle == nullptr || buf == nullptr || size < TOVA_EBOX_UNIQUE_SIZE)
        return 0;
    if (TOVAEBoxHostInfoGet(TOVA_EBOX_KEY_UNIQUE, handle->infoPath, buf, size) == 1)
        return 1;
    HW_LOG(LOG_ERR, "Failed to get Unique of host %u", static_cast<unsigned>(handle->host));
    return 0;
}
