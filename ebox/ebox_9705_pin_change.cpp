// What the 9705 operations share: the address of a pin, a change of a pin's
// data read first, and a status read, each under the host's semaphore.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

namespace {

// Only the power press drives this line of pin 20.
constexpr uint32_t kPowerPress = 1u << 4;

}  // namespace

bool TOVAIEBox9705Address(TOVAEBoxHandle *handle, int pin, uint32_t *address)
{
    if (handle->GpioAddrEncode == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_NOT_SUPPORTED);
        return false;
    }
    *address = handle->GpioAddrEncode(handle, pin);
    if (*address == TOVA_IEBOX_9705_NO_ADDRESS) {
        TLIBC_ERR_SET(TLIBC_ERR_EXEC_FAILED);
        return false;
    }
    return true;
}

int TOVAIEBox9705PinRead(TOVAEBoxHandle *handle, int pin, uint32_t *value)
{
    if (TOVAEBoxGpioInfoGet(pin, handle, value, 1) == 0) {
        TLIBC_ERR_SET(TLIBC_ERR_EXEC_FAILED);
        return 0;
    }
    return 1;
}

int TOVAIEBox9705PinChange(TOVAEBoxHandle *handle, int pin, bool argumentGood, const TOVAIEBoxChange &change)
{
    uint32_t address = 0;
    if (!TOVAIEBox9705Address(handle, pin, &address))
        return 0;
    if (!argumentGood) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // The pin's data as it stands, addressed to the pin again.
    auto current = [&](uint32_t *value) {
        if (TOVAEBoxGpioInfoGet(pin, handle, value, 0) == 0)
            return false;
        *value |= address;
        return true;
    };
    TOVAIEBoxChange own = change;
    if (pin == TOVA_IEBOX_9705_PIN_CONTROL)
        own.clear |= kPowerPress;
    return TOVAIEBoxLockedWrites(handle, current, own, true, __FILE__, __LINE__);
}

int TOVAIEBox9705Change(TOVAEBoxHandle *handle, int pin, bool argumentGood, const TOVAIEBoxChange &change,
                        TOVAIEBoxAnswers answers)
{
    if (handle == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (int answer = 0; !TOVAIEBoxReady(handle, answers, &answer))
        return answer;
    return TOVAIEBox9705PinChange(handle, pin, argumentGood, change);
}
