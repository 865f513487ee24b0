// Powers a 9705 unit on or off by pressing its power line (pin 20 bit 4):
// a short press switches it on, a long one off.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

namespace {

constexpr uint32_t kPressed = 1u << 4;

}  // namespace

int TOVAEBox9705PowerControl(TOVAEBoxHandle *handle, int on)
{
    if (handle == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (int answer = 0; !TOVAIEBoxReady(handle, {0, 1, TLIBC_ERR_EXEC_FAILED}, &answer))
        return answer;
    if (handle->IsPowerOn == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_NOT_SUPPORTED);
        return 0;
    }
    const int state = handle->IsPowerOn(handle, nullptr);
    if (state < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_EXEC_FAILED);
        return 0;
    }
    uint32_t address = 0;
    if (state == (on != 0 ? 1 : 0) || !TOVAIEBox9705Address(handle, TOVA_IEBOX_9705_PIN_CONTROL, &address))
        return 0;
    // The press writes the whole pin: its other lines are not kept.
    const uint32_t press[] = {kPressed, 0};
    auto current = [address](uint32_t *word) {
        *word = address;
        return true;
    };
    const unsigned pause = on != 0 ? TOVA_IEBOX_PRESS_ON_US : TOVA_IEBOX_PRESS_OFF_US;
    return TOVAIEBoxLockedWrites(handle, current, {0, press, 2, pause}, true, __FILE__, __LINE__);
}
