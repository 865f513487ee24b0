// The 3xxx chip's read command of a pin.
#include "ebox/ebox.h"

namespace {

constexpr int kPinShift = 7;

}  // namespace

uint32_t TOVAEBox3xxxGpioAddrEncode(TOVAEBoxHandle *, int pin)
{
    return static_cast<uint32_t>(pin) << kPinShift;
}
