// Disables or enables the power button of a 3826 unit: output bit 15.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

namespace {

constexpr uint32_t kDisabled = 1u << 15;

}  // namespace

// Returns 1 when the button already stands as asked or the write succeeds, and 0 on failure. Any
// nonzero disable counts as a request to disable.
int TOVAEBox3826PowerBtnDisableSet(TOVAEBoxHandle *handle, int disable)
{
    if (handle == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (int answer = 0; !TOVAIEBoxReady(handle, {0, 1}, &answer))
        return answer;
    if (handle->IsPowerBtnDisabled == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_NOT_SUPPORTED);
        return 0;
    }
    // The state comes from the handle's own callback, so a state that already matches skips the
    // locked write. A negative read fails the call.
    const int disabled = handle->IsPowerBtnDisabled(handle);
    if (disabled < 0)
        return 0;
    if (disabled == (disable != 0 ? 1 : 0))
        return 1;
    const uint32_t set = disable != 0 ? kDisabled : 0;
    // Only bit 15 is in the mask, so the rest of the output word read back by
    // TOVAEBox3xxxAllInputInfoGet is written as it stood.
    return TOVAIEBox3xxxOutputChange(handle, {kDisabled, &set, 1, 0}, true, __FILE__, __LINE__);
}
