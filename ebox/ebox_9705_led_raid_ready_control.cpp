// The RAID-ready LED of a 9705 unit: pin 20 bits 2 and 3.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

namespace {

constexpr uint32_t kBits[] = {0, 1u << 2, 1u << 3, 0, 0, (1u << 2) | (1u << 3)};  // by mode
constexpr uint32_t kMask = kBits[5];

bool ModeGood(int mode)
{
    return mode == 0 || mode == 1 || mode == 2 || mode == 5;
}

}  // namespace

int TOVAEBox9705LedRaidReadyControl(TOVAEBoxHandle *handle, int mode)
{
    const bool good = ModeGood(mode);
    return TOVAIEBox9705Change(handle, TOVA_IEBOX_9705_PIN_CONTROL, good, {kMask, &kBits[good ? mode : 0], 1, 0},
                               {0, 1, TLIBC_ERR_EXEC_FAILED});
}
