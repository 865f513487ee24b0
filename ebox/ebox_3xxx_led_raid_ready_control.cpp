// The RAID-ready LED of a 3xxx unit: output bits 11 and 12.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

namespace {

// The table is indexed directly by mode. Mode 0 clears both bits, mode 1 sets only bit 11 and mode
// 2 sets only bit 12.
constexpr uint32_t kBits[] = {0, 1u << 11, 1u << 12};  // by mode
constexpr uint32_t kMask = kBits[1] | kBits[2];

}  // namespace

int TOVAEBox3xxxLedRaidReadyControl(TOVAEBoxHandle *handle, int mode)
{
    if (handle == nullptr)
        return 0;
    if (int answer = 0; !TOVAIEBoxReady(handle, {0, 1}, &answer))
        return answer;
    // Modes outside 0 to 2 are rejected before kBits is indexed.
    if (mode < 0 || mode >= static_cast<int>(std::size(kBits))) {
        HW_LOG(LOG_ERR, "Unsupport raid ready led control");
        return 0;
    }
    // The mask covers both bits, so going from mode 1 to mode 2 clears bit 11 while it sets bit
    // 12.
    return TOVAIEBox3xxxOutputChange(handle, {kMask, &kBits[mode], 1, 0}, false, __FILE__, __LINE__);
}
