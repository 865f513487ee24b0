// Whether a fan of a 3xxx unit failed, for the models that do not tell the
// fans apart: the status input shows the failure state in one of three looks.
#include <unistd.h>

#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

namespace {

constexpr int kLooks = 3;
constexpr unsigned kLookPauseUs = 100000;
// Bit 0 set with bit 1 clear.
constexpr uint32_t kFailureMask = 0x3;
constexpr uint32_t kFailure = 0x1;

}  // namespace

int TOVAEBox3xxxWhichFanErrDefault(TOVAEBoxHandle *handle, const uint32_t *input)
{
    if (handle == nullptr)
        return -1;
    if (int answer = 0; !TOVAIEBoxReady(handle, {-1, 0}, &answer))
        return answer;
    for (int look = 0; look < kLooks; ++look) {
        if (look > 0)
            usleep(kLookPauseUs);
        uint32_t value = 0;
        if (input != nullptr)
            value = *input;
        else if (TOVAEBoxGpioInfoGet(TOVA_IEBOX_3XXX_PIN_STATUS, handle, &value, 1) == 0)
            return look == 0 ? -1 : 0;
        if ((value & kFailureMask) == kFailure)
            return 1;
    }
    return 0;
}
