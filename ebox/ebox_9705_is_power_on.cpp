// Whether a 9705 unit is powered on: input bit 5, read three times so that
// the line has settled.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

namespace {

constexpr int kReads = 3;
constexpr int kPoweredOnBit = 5;

}  // namespace

int TOVAEBox9705IsPowerOn(TOVAEBoxHandle *handle, const uint32_t *)
{
    if (handle == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (int answer = 0; !TOVAIEBoxReady(handle, {-1, 1, TLIBC_ERR_EXEC_FAILED}, &answer))
        return answer;
    uint32_t value = 0;
    int read = 0;
    for (int i = 0; i < kReads; ++i)
        read = TOVAEBoxGpioInfoGet(TOVA_IEBOX_9705_PIN_INPUTS, handle, &value, 1);
    if (read == 0) {
        TLIBC_ERR_SET(TLIBC_ERR_EXEC_FAILED);
        return -1;
    }
    return static_cast<int>((value >> kPoweredOnBit) & 1);
}
