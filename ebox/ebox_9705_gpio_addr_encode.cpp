// The 9705 chip's address of a pin; pins without one encode as 0xFF.
#include "ebox/ebox.h"

namespace {

constexpr int kFirstPin = 16;
constexpr int kLastPin = 30;
constexpr int kPinShift = 10;
constexpr uint32_t kNoAddress = 0xFF;

}  // namespace

uint32_t TOVAEBox9705GpioAddrEncode(TOVAEBoxHandle *, int pin)
{
    if (pin < kFirstPin || pin > kLastPin)
        return kNoAddress;
    return static_cast<uint32_t>(pin - kFirstPin) << kPinShift;
}
