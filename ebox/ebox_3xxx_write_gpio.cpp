// A 3xxx write: the whole output word, addressed as pin 0.
#include "ebox/ebox.h"
#include "lib/tlibc.h"

int TOVAEBox3xxxWriteGpio(TOVAEBoxHandle *handle, uint32_t value)
{
    if (handle == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // The data encoder runs first and the address of pin 0 is OR-ed in after it. With the 3xxx
    // encoder, pin 0 encodes as 0, so the word goes out as encoded.
    if (handle->GpioDataEncode != nullptr)
        value = handle->GpioDataEncode(handle, value);
    const uint32_t address = handle->GpioAddrEncode != nullptr ? handle->GpioAddrEncode(handle, 0) : 0;
    if (TOVAEBoxGpioCmdWrite(handle->gpioPath, address | value) == 0) {
        TLIBC_ERR_SET(TLIBC_ERR_EXEC_FAILED);
        return 0;
    }
    // A write sends only the command; no reply is read.
    return 1;
}
