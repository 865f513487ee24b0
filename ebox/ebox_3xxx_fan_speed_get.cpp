// The speed code of a 3xxx unit's fans, from its status input.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

namespace {

constexpr int kSpeedFull = 1;
constexpr int kSpeedMiddle = 4;
constexpr int kSpeedLow = 6;
constexpr uint32_t kFullBit = 1u << 0;
constexpr uint32_t kMiddleBit = 1u << 3;

}  // namespace

// A null handle, a missing IsPowerOn callback and a failed read all answer full speed (1) rather
// than an error.
int TOVAEBox3xxxFanSpeedGet(TOVAEBoxHandle *handle)
{
    if (handle == nullptr)
        return kSpeedFull;
    if (int answer = 0; !TOVAIEBoxReady(handle, {kSpeedFull, kSpeedLow}, &answer))
        return answer;
    if (handle->IsPowerOn == nullptr) {
        HW_LOG(LOG_ERR, "IsPowerOn is not implemented");
        return kSpeedFull;
    }
    uint32_t value = 0;
    // The status word is handed to IsPowerOn, so power is judged from the same sample. A
    // powered-off unit or a set bit 0 reads as full speed.
    if (TOVAEBoxGpioInfoGet(TOVA_IEBOX_3XXX_PIN_STATUS, handle, &value, 1) == 0 ||
        handle->IsPowerOn(handle, &value) != 1 || (value & kFullBit) != 0)
        return kSpeedFull;
    // With bit 0 clear, bit 3 picks middle (4) and otherwise low (6). For example, status 0x08
    // gives 4 and status 0x00 gives 6.
    return (value & kMiddleBit) != 0 ? kSpeedMiddle : kSpeedLow;
}
