// Powers a 3xxx unit on or off by pressing its power line: a short press
// switches it on, a long one off.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

namespace {

constexpr uint32_t kPressed = 1u << 6;

}  // namespace

int TOVAEBox3xxxPowerControl(TOVAEBoxHandle *handle, int on)
{
    if (handle == nullptr)
        return 0;
    if (int answer = 0; !TOVAIEBoxReady(handle, {0, 1}, &answer))
        return answer;
    if (handle->IsPowerOn == nullptr) {
        HW_LOG(LOG_ERR, "IsPowerOn is not implemented");
        return 0;
    }
    const int state = handle->IsPowerOn(handle, nullptr);
    if (state < 0 || state == (on != 0 ? 1 : 0))
        return 0;
    // The press writes whole words: the other outputs are not kept.
    const uint32_t press[] = {kPressed, 0};
    auto current = [](uint32_t *word) {
        *word = 0;
        return true;
    };
    const unsigned pause = on != 0 ? TOVA_IEBOX_PRESS_ON_US : TOVA_IEBOX_PRESS_OFF_US;
    return TOVAIEBoxLockedWrites(handle, current, {0, press, 2, pause}, false, __FILE__, __LINE__);
}
