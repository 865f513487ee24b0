// Whether the machine takes expansion units at all, and whether a host
// shows disks behind its chip.
#include <sys/ioctl.h>

#include <cstdint>
#include <cstdio>

#include "ebox/ebox.h"
#include "external/external.h"
#include "lib/unique.h"

namespace {

// The device answers these when the board has no port for units.
constexpr int32_t kNoUnits = 0;
constexpr int32_t kNoUnitsEither = 3;

// Only a positive answer is kept: a device that was not ready yet is asked
// again next time.
int gSupported = 0;

}  // namespace

int TOVAEBoxIsSupported()
{
    if (gSupported == 1)
        return 1;
    UniqueFd bios(TOVABiosOpen());
    if (!bios)
        return gSupported;
    int32_t answer = 0;
    if (ioctl(bios.get(), TOVA_BIOS_EBOX_SUPPORT, &answer) != -1 && answer != kNoUnits && answer != kNoUnitsEither)
        gSupported = 1;
    return gSupported;
}

int TOVAEBoxHostHasDevices(const char *hostPath)
{
    if (hostPath == nullptr || TOVAEBoxIsSupported() == 0)
        return 0;
    char info[TOVA_EBOX_PATH_SIZE];
    const int length = snprintf(info, sizeof info, "%s%s", hostPath, TOVA_EBOX_INFO_FILE);
    if (length < 0 || length >= TOVA_EBOX_PATH_SIZE)
        return 0;
    char list[TOVA_EBOX_DEVICE_LIST_SIZE] = {};
    return TOVAEBoxHostInfoGet(TOVA_EBOX_KEY_DEVICE_LIST, info, list, sizeof list) == 1 && list[0] != '\0' ? 1 : 0;
}
