// Whether the driver is handling an error on the chip; the chip's
// operations then leave it alone.
#include <syslog.h>

#include <cstring>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"

int TOVAEBoxHostInfoErrorProcessGet(TOVAEBoxHandle *handle, int *inErrorHandling)
{
    if (handle == nullptr || inErrorHandling == nullptr)
        return 0;
    *inErrorHandling = 0;
    char value[TOVA_EBOX_ERROR_HANDLE_SIZE] = {};
    if (TOVAEBoxHostInfoGet(TOVA_EBOX_KEY_ERROR_HANDLE, handle->infoPath, value, sizeof value) != 1)
        return 0;
    if (strncmp(value, "no", 2) == 0)
        return 1;
    if (strncmp(value, "yes", 3) == 0) {
        *inErrorHandling = 1;
        return 1;
    }
    HW_LOG(LOG_ERR, "value of [%s] is [%s]. Not right", TOVA_EBOX_KEY_ERROR_HANDLE, value);
    return 0;
}
