// One read of a chip's pin through its slot, under the host's semaphore when
// the caller does not hold it already.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"

int TOVAEBoxGpioInfoGet(int pin, TOVAEBoxHandle *handle, uint32_t *value, int lock)
{
    if (pin == 0 || handle == nullptr || value == nullptr)
        return 0;
    if (lock != 0 && handle->Wait != nullptr && handle->Wait(handle) == 0) {
        HW_LOG(LOG_ERR, "Wait fail");
        return 0;
    }
    const int read = handle->ReadGpio != nullptr ? handle->ReadGpio(handle, pin, value) : 1;
    if (lock != 0 && handle->Signal != nullptr && handle->Signal(handle) == 0)
        HW_LOG(LOG_ERR, "Signal fail");
    return read;
}
