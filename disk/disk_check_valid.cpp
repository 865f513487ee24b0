// Whether the adapter card a device sits on supports it on this machine.
#include <syslog.h>

#include <cstring>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "external/external.h"

// Answers 1 for a path without "nvc" and for an on-board slot, and 0 for an unknown card.
// Otherwise it answers the card's "sup_sata" setting as TOVAAdapterCardConfGet gives it, which is
// -1 (logged) when the setting cannot be read. A null path gives -1.
int TOVADiskCheckValid(const char *path)
{
    if (path == nullptr) {
        HW_LOG(LOG_ERR, "device path should not be NULL");
        return -1;
    }
    if (strstr(path, "nvc") == nullptr)
        return 1;
    const int model = TOVAM2CardModelIdGet(path);
    if (model == TOVA_M2_CARD_UNKNOWN) {
        HW_LOG(LOG_ERR, "%s is on unknown adapter card", path);
        return 0;
    }
    if (model == TOVA_M2_CARD_ON_BOARD)
        return 1;
    const char *card = TOVAM2CardNameGet(model);
    const int supported = TOVAAdapterCardConfGet(card, "sup_sata");
    if (supported == -1)
        HW_LOG(LOG_ERR, "failed to get %s adapter card conf", card);
    return supported;
}
