// Which fans of a 3xxx unit failed, for the models that wire one input per
// fan: a fan failed when any of three samples shows its bit.
#include <syslog.h>
#include <unistd.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "ebox/ebox_model.h"

namespace {

constexpr int kSamples = 3;
constexpr unsigned kSamplePauseUs = 100000;
constexpr int kPinFans = 1;
constexpr int kPinSix = 6;
constexpr int kFirstFanBit = 2;
constexpr int kMaxFans = 30;

// Swaps bits 0 and 2 and leaves the others as they are. For example, 0x1 becomes 0x4 and 0x6
// becomes 0x3.
uint32_t ExchangeBits0And2(uint32_t mask)
{
    return (mask & ~0x5u) | ((mask & 0x1u) << 2) | ((mask & 0x4u) >> 2);
}

}  // namespace

// Returns a mask of failed fans with fan n at bit n, or 0 when the unit is off. When the fan count
// is 0 or negative, it returns that count itself; other failures return -1.
int TOVAEBox3xxxWhichFanErr(TOVAEBoxHandle *handle, const uint32_t *)
{
    if (handle == nullptr)
        return -1;
    if (int answer = 0; !TOVAIEBoxReady(handle, {-1, 0}, &answer))
        return answer;
    if (handle->FanNumGet == nullptr)
        return -1;
    const int fans = handle->FanNumGet(handle);
    if (fans <= 0)
        return fans;
    if (handle->UniqueGet == nullptr)
        return -1;
    const char *name = handle->UniqueGet(handle);
    // Models whose pin6Inputs column is set report their fans on pin 6; the others report on pin
    // 1.
    const bool pin6 = TOVAIEBoxModelColumnHas(&TOVAEBoxModel::pin6Inputs, name, false);
    const int pin = pin6 ? kPinSix : kPinFans;
    uint32_t failed = 0;
    // Bits are OR-ed over the three samples, taken 100 ms apart, so a fan that shows failure in
    // any one sample stays marked.
    for (int sample = 0; sample < kSamples; ++sample) {
        uint32_t value = 0;
        if (TOVAEBoxGpioInfoGet(pin, handle, &value, 1) == 0)
            return -1;
        if (handle->IsPowerOn == nullptr) {
            HW_LOG(LOG_ERR, "IsPowerOn is not implemented");
            return -1;
        }
        // A unit found off in any sample answers 0, which drops the bits gathered in earlier
        // samples.
        if (handle->IsPowerOn(handle, &value) != 1)
            return 0;
        // Fan bits start at input bit 2 and are shifted down to bit 0, with at most 30 fans. For
        // example, with two fans an input of 0x14 shifts to 0x5, of which only 0x1 is kept.
        for (int fan = 0; fan < fans && fan < kMaxFans; ++fan)
            failed |= ((value >> kFirstFanBit) & (1u << fan));
        usleep(kSamplePauseUs);
    }
    // For models whose fanBitsExchanged column is set, fans 0 and 2 trade places in the mask.
    const bool exchanged = TOVAIEBoxModelColumnHas(&TOVAEBoxModel::fanBitsExchanged, name, true);
    return static_cast<int>(exchanged ? ExchangeBits0And2(failed) : failed);
}
