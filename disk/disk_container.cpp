// The container bit of a port type: where the enumeration counts the disk.
#include <syslog.h>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "external/external.h"
#include "lib/tlibc.h"

namespace {

// Pairs a port type with the container bit that counts its disks; the two are distinct value sets,
// so several ports can share one bit.
struct PortContainer {
    int portType;
    int container;
};

// OTHER and SDCARD both count as USB, and CACHE as M2; NONE, BOOT, ISD and BLOCKED have no row, so
// they yield -1.
constexpr PortContainer kContainers[] = {
    {TOVA_DISK_PORT_INTERNAL, TOVA_DISK_CONTAINER_INTERNAL},
    {TOVA_DISK_PORT_ESATA, TOVA_DISK_CONTAINER_ESATA},
    {TOVA_DISK_PORT_EBOX, TOVA_DISK_CONTAINER_EBOX},
    {TOVA_DISK_PORT_USB, TOVA_DISK_CONTAINER_USB},
    {TOVA_DISK_PORT_CACHE, TOVA_DISK_CONTAINER_M2},
    {TOVA_DISK_PORT_OTHER, TOVA_DISK_CONTAINER_USB},
    {TOVA_DISK_PORT_SDCARD, TOVA_DISK_CONTAINER_USB},
    {TOVA_DISK_PORT_SYSD, TOVA_DISK_CONTAINER_SYSD},
};

}  // namespace

int TOVADiskPortToContainer(int portType, int *container)
{
    if (container == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Each port type appears in at most one row, so the first match is the only one.
    for (const PortContainer &row : kContainers) {
        if (row.portType == portType) {
            *container = row.container;
            return 0;
        }
    }
    // Unlike the null case, no TLIBC error code is set here and *container keeps its old value.
    HW_LOG(LOG_DEBUG, "Unknown diskType");
    return -1;
}

int TOVADiskContainerGet(const char *path, int *container)
{
    if (path == nullptr || container == nullptr) {
        HW_LOG(LOG_ERR, "bad paramters");
        return -1;
    }
    // A path that is not recognised gets port type NONE, which has no row and so returns -1.
    return TOVADiskPortToContainer(TOVADiskPortTypeGet(path), container);
}
