// A 9705 pin read: the address with both strobes high, the read strobe
// pulled low while the driver's reply is taken, and both high again.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "ebox/ebox_model.h"
#include "lib/tlibc.h"

int TOVAEBox9705ReadGpio(TOVAEBoxHandle *handle, int pin, uint32_t *value)
{
    if (handle == nullptr || value == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    const uint32_t base =
        handle->GpioAddrEncode != nullptr ? handle->GpioAddrEncode(handle, pin) : static_cast<uint32_t>(pin);
    const char *name = TOVAEBox9705UniqueGet(handle);
    uint32_t reply = 0;
    if (TOVAEBoxGpioCmdWrite(handle->gpioPath, base | TOVA_IEBOX_9705_IDLE) == 0 ||
        TOVAEBoxGpioCmdWrite(handle->gpioPath, (base & ~TOVA_IEBOX_9705_READ_STROBE) | TOVA_IEBOX_9705_WRITE_STROBE) ==
            0 ||
        TOVAEBoxGpioReplyGet(handle->gpioPath, &reply) == 0 ||
        TOVAEBoxGpioCmdWrite(handle->gpioPath, base | TOVA_IEBOX_9705_IDLE) == 0) {
        TLIBC_ERR_SET(TLIBC_ERR_EXEC_FAILED);
        return 0;
    }
    if (pin == TOVA_IEBOX_9705_PIN_CONTROL && TOVAIEBoxModelColumnHas(&TOVAEBoxModel::pin20ReadSwap, name, false))
        reply = (reply & ~0x3u) | ((reply & 0x1u) << 1) | ((reply & 0x2u) >> 1);
    *value = reply;
    return 1;
}
