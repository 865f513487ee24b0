// Which of a 3xxx unit's two supplies report: status input bits 5 and 6.
#include <syslog.h>

#include <bit>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

namespace {

constexpr int kInErrorHandling = 255;

}  // namespace

// Returns how many of the two supplies report (0 to 2) and puts their bits in *flags, or returns
// -1 on failure.
int TOVAEBox3xxxRedundantPowerStatGet(TOVAEBoxHandle *handle, uint32_t *flags)
{
    if (handle == nullptr || flags == nullptr)
        return -1;
    *flags = 0;
    // *flags is already 0 here, so the not-ready answer of 255 comes with no flags set.
    if (int answer = 0; !TOVAIEBoxReady(handle, {-1, kInErrorHandling}, &answer))
        return answer;
    uint32_t value = 0;
    if (TOVAEBoxGpioInfoGet(TOVA_IEBOX_3XXX_PIN_STATUS, handle, &value, 1) == 0)
        return -1;
    if (handle->IsPowerOn == nullptr) {
        HW_LOG(LOG_ERR, "IsPowerOn is not implemented");
        return -1;
    }
    if (handle->IsPowerOn(handle, &value) < 0)
        return -1;
    *flags = (value >> 5) & 0x3;
    // For example, status 0x60 gives flags 0x3 and a count of 2, while 0x20 gives flags 0x1 and a
    // count of 1.
    return std::popcount(*flags);
}
