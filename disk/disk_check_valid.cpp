// Whether the adapter card a device sits on supports it on this machine.
#include <syslog.h>

#include <cstring>

#include "disk/disk.h"
#include "external/external.h"

int TOVADiskCheckValid(const char *path)
{
    if (path == nullptr) {
        syslog(LOG_ERR, "%s:%d device path should not be NULL", __FILE__, __LINE__);
        return -1;
    }
    if (strstr(path, "nvc") == nullptr)
        return 1;
    const int model = TOVAM2CardModelIdGet(path);
    if (model == TOVA_M2_CARD_UNKNOWN) {
        syslog(LOG_ERR, "%s:%d %s is on unknown adapter card", __FILE__, __LINE__, path);
        return 0;
    }
    if (model == TOVA_M2_CARD_ON_BOARD)
        return 1;
    const char *card = TOVAM2CardNameGet(model);
    const int supported = TOVAAdapterCardConfGet(card, "sup_sata");
    if (supported == -1)
        syslog(LOG_ERR, "%s:%d failed to get %s adapter card conf", __FILE__, __LINE__, card);
    return supported;
}
