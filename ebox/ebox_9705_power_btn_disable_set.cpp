// Disables or enables the power button of a 9705 unit: pin 20 bit 5.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

namespace {

constexpr uint32_t kDisabled = 1u << 5;

}  // namespace

// Follows the 3826 flow, but a failed state read also records an exec failure, and the write goes
// through the 9705 pin change.
int TOVAEBox9705PowerBtnDisableSet(TOVAEBoxHandle *handle, int disable)
{
    if (handle == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (int answer = 0; !TOVAIEBoxReady(handle, {0, 1, TLIBC_ERR_EXEC_FAILED}, &answer))
        return answer;
    if (handle->IsPowerBtnDisabled == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_NOT_SUPPORTED);
        return 0;
    }
    // A state that already matches returns 1 before any pin is touched.
    const int disabled = handle->IsPowerBtnDisabled(handle);
    if (disabled < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_EXEC_FAILED);
        return 0;
    }
    if (disabled == (disable != 0 ? 1 : 0))
        return 1;
    const uint32_t set = disable != 0 ? kDisabled : 0;
    // TOVAIEBox9705PinChange also adds the power-press bit 4 of pin 20 to the clear, and
    // re-addresses the data it reads back to the pin, so only bits 4 and 5 can change.
    return TOVAIEBox9705PinChange(handle, TOVA_IEBOX_9705_PIN_CONTROL, true, {kDisabled, &set, 1, 0});
}
