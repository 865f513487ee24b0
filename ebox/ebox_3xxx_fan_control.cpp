// The fan speed of a 3xxx unit: output bits 5 and 10 by the speed mode.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

namespace {

constexpr uint32_t kBit5 = 1u << 5;
constexpr uint32_t kBit10 = 1u << 10;
// Modes 1 to 9.
constexpr uint32_t kBits[] = {kBit5 | kBit10, kBit10, kBit10, kBit10, kBit5, 0, 0, 0, 0};

}  // namespace

int TOVAEBox3xxxFanControl(TOVAEBoxHandle *handle, int speedMode)
{
    if (handle == nullptr)
        return 0;
    if (int answer = 0; !TOVAIEBoxReady(handle, {0, 1}, &answer))
        return answer;
    if (speedMode < 1 || speedMode > static_cast<int>(std::size(kBits))) {
        HW_LOG(LOG_ERR, "Unsupport fan control");
        return 0;
    }
    return TOVAIEBox3xxxOutputChange(handle, {kBit5 | kBit10, &kBits[speedMode - 1], 1, 0}, false, __FILE__,
                                     __LINE__);
}
