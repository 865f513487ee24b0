// Which of a 9705 unit's two supplies report: input bits 6 and 7.
#include <bit>

#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

namespace {

// The answer given while the driver handles an error on the chip; 255 lies outside the 0 to 2
// range of supply counts, so a caller can tell it apart from a count or from -1.
constexpr int kInErrorHandling = 255;

}  // namespace

int TOVAEBox9705RedundantPowerStatGet(TOVAEBoxHandle *handle, uint32_t *flags)
{
    if (handle == nullptr || flags == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    *flags = 0;
    if (int answer = 0; !TOVAIEBoxReady(handle, {-1, kInErrorHandling, TLIBC_ERR_EXEC_FAILED}, &answer))
        return answer;
    if (handle->IsPowerOn == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_NOT_SUPPORTED);
        return -1;
    }
    // A unit reported off returns 0 with flags left at 0, and a negative answer from IsPowerOn is
    // passed on unchanged.
    if (const int on = handle->IsPowerOn(handle, nullptr); on <= 0)
        return on;
    uint32_t value = 0;
    if (TOVAIEBox9705PinRead(handle, TOVA_IEBOX_9705_PIN_INPUTS, &value) == 0)
        return -1;
    *flags = (value >> 6) & 0x3;
    // Input bits 6 and 7 become flags bits 0 and 1: an input of 0xC0 gives flags 3 and returns 2,
    // and 0x40 gives flags 1 and returns 1.
    return std::popcount(*flags);
}
