// A disk's record from its device path: number, container, unit, partition
// and slot.
#include <syslog.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "external/external.h"
#include "lib/tlibc.h"

namespace {

constexpr int kNameSize = 32;

// The number of a disk of an expansion unit and the unit it is in: a unit's
// own disk (one letter) is numbered by its letter, the others by their
// place in the unit's disk list, from 1 (0 when no unit holds them).
void UnitDiskIndex(const char *path, const char *name, int *unit, int *index)
{
    const char *letters = strncmp(name, "sd", 2) == 0 ? name + 2 : name;
    *unit = letters[0] - 'a' + 1;
    if (letters[1] == '\0') {
        *index = *unit;
        return;
    }
    char disk[kNameSize] = {};
    snprintf(disk, sizeof disk, "%s%s", strncmp(path, "/dev", 4) == 0 ? "" : "/dev/", path);
    char unitName[kNameSize] = {};
    const int position = TOVAEBoxNameOfDisk(disk, unitName, sizeof unitName);
    *index = position < 0 ? 0 : position + 1;
}

}  // namespace

int TOVADiskPathParse(const char *path, TOVADiskInfo *record)
{
    if (path == nullptr || record == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const int portType = TOVADiskPortTypeGet(path);
    if (portType == TOVA_DISK_PORT_NONE) {
        HW_LOG(LOG_ERR, "bad paramters: unknown device, disk path: %s", path);
        return -1;
    }
    char name[kNameSize] = {};
    const int partition = TOVADiskPartitionNumGet(TOVADevPathStripDev(path), name, sizeof name);
    int container = TOVA_DISK_CONTAINER_INTERNAL;
    if (TOVADiskPortToContainer(portType, &container) != 0)
        HW_LOG(LOG_ERR, "Unknown diskType");
    int unit = 0;
    int slot = -1;
    int index = 0;
    if (portType == TOVA_DISK_PORT_EBOX) {
        UnitDiskIndex(path, name, &unit, &index);
    } else if (strstr(path, "nvc") != nullptr) {
        if (TOVADiskIndexAndSlotGet(path, &index, &slot) != 0) {
            HW_LOG(LOG_ERR, "get disk index and slot fail");
            return -1;
        }
    } else if (strstr(path, "sysd") != nullptr) {
        if (sscanf(name, "sysd%d", &index) != 1) {
            HW_LOG(LOG_ERR, "failed to parse %s index from %s", "sysd", path);
            return -1;
        }
    } else {
        const int letters = TOVADiskIndexGet(path);
        index = letters == INT_MAX ? INT_MAX : letters + 1;
    }
    record->index = index;
    record->container = container;
    record->unit = unit;
    record->partition = partition;
    record->slot = slot;
    return 0;
}
