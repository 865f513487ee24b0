// One write to a chip's outputs through its slot, under the host's semaphore
// when the caller does not hold it already.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"

int TOVAEBoxGpioInfoSet(int, TOVAEBoxHandle *handle, uint32_t value, int lock)
{
    if (handle == nullptr)
        return 0;
    if (lock != 0 && handle->Wait != nullptr && handle->Wait(handle) == 0) {
        HW_LOG(LOG_ERR, "Wait fail");
        return 0;
    }
    const int written = handle->WriteGpio != nullptr ? handle->WriteGpio(handle, value) : 1;
    if (written == 0)
        HW_LOG(LOG_ERR, "Write GPIO fail");
    if (lock != 0 && handle->Signal != nullptr && handle->Signal(handle) == 0)
        HW_LOG(LOG_ERR, "Signal fail");
    return written;
}
