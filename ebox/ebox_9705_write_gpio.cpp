// A 9705 write: the value with both strobes high, the write strobe pulled
// low so that the chip latches it, and both high again.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "ebox/ebox_model.h"
#include "lib/tlibc.h"

int TOVAEBox9705WriteGpio(TOVAEBoxHandle *handle, uint32_t value)
{
    if (handle == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // The encoded address of pin 20, used below as a bit test on value to tell whether this write
    // goes to that pin.
    const uint32_t control = handle->GpioAddrEncode != nullptr
                                 ? handle->GpioAddrEncode(handle, TOVA_IEBOX_9705_PIN_CONTROL)
                                 : static_cast<uint32_t>(TOVA_IEBOX_9705_PIN_CONTROL);
    const char *name = TOVAEBox9705UniqueGet(handle);
    // For models listed with pin20WriteSwap, bits 2 and 3 trade places: 0x4 becomes 0x8, 0x8
    // becomes 0x4, and 0xC or 0x0 stay as they are.
    if ((value & control) != 0 && TOVAIEBoxModelColumnHas(&TOVAEBoxModel::pin20WriteSwap, name, false))
        value = (value & ~0xCu) | ((value & 0x4u) << 1) | ((value & 0x8u) >> 1);
    // The value is sent three times: idle, with the write strobe cleared so that the chip latches
    // it, and idle again.
    const uint32_t commands[] = {value | TOVA_IEBOX_9705_IDLE,
                                 (value | TOVA_IEBOX_9705_IDLE) & ~TOVA_IEBOX_9705_WRITE_STROBE,
                                 value | TOVA_IEBOX_9705_IDLE};
    for (uint32_t command : commands) {
        // A failed command ends the sequence at once, and the commands after it are not sent.
        if (TOVAEBoxGpioCmdWrite(handle->gpioPath, command) == 0) {
            TLIBC_ERR_SET(TLIBC_ERR_EXEC_FAILED);
            return 0;
        }
    }
    return 1;
}
