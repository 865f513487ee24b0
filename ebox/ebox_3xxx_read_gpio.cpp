// A 3xxx pin read: the pin's read command, then the driver's reply.
#include "ebox/ebox.h"
#include "lib/tlibc.h"

int TOVAEBox3xxxReadGpio(TOVAEBoxHandle *handle, int pin, uint32_t *value)
{
    // Pin 0 is refused here, since TOVAEBox3xxxWriteGpio addresses the output word as pin 0.
    if (handle == nullptr || pin == 0 || value == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // Without an encoder the raw pin number is sent. With the 3xxx encoder it is shifted left by
    // 7, so pin 5 becomes 0x280.
    const uint32_t command =
        handle->GpioAddrEncode != nullptr ? handle->GpioAddrEncode(handle, pin) : static_cast<uint32_t>(pin);
    uint32_t reply = 0;
    // If either the command write or the reply read fails, *value is left untouched.
    if (TOVAEBoxGpioCmdWrite(handle->gpioPath, command) == 0 || TOVAEBoxGpioReplyGet(handle->gpioPath, &reply) == 0) {
        TLIBC_ERR_SET(TLIBC_ERR_EXEC_FAILED);
        return 0;
    }
    *value = reply;
    return 1;
}
