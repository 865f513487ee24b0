// Records of all disks of a port type, and of every port type of a set of
// containers.
#include <syslog.h>

#include <cstring>

#include "disk/disk.h"
#include "disk/disk_list.h"
#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "lib/sz_owner.h"
#include "lib/tlibc.h"

namespace {

// The capacity OwnedSzList is given for the device names of one port type.
constexpr int kListSize = 1024;

// Pairs a container bit of a filter mask with the port type enumerated for it.
struct ContainerPort {
    int container;
    int portType;
};

// The order in which the containers of a mask are enumerated.
constexpr ContainerPort kEnumOrder[] = {
    {TOVA_DISK_CONTAINER_INTERNAL, TOVA_DISK_PORT_INTERNAL}, {TOVA_DISK_CONTAINER_EBOX, TOVA_DISK_PORT_EBOX},
    {TOVA_DISK_CONTAINER_M2, TOVA_DISK_PORT_CACHE},          {TOVA_DISK_CONTAINER_USB, TOVA_DISK_PORT_USB},
    {TOVA_DISK_CONTAINER_ESATA, TOVA_DISK_PORT_ESATA},       {TOVA_DISK_CONTAINER_SYSD, TOVA_DISK_PORT_SYSD},
};

// Exact string match of path against each node of the list.
bool InFilterList(const TOVADiskHibernationNode *node, const char *path)
{
    for (; node != nullptr; node = node->next) {
        if (strcmp(node->path, path) == 0)
            return true;
    }
    return false;
}

// Disks that sleep, or whose temperature says nothing, are not asked for it.
int TemperatureOf(const TOVADiskInfo *record, int portType, const TOVADiskHibernationFilter *filter)
{
    // On a virtual platform no temperature is read at all.
    if (TLIBCConfIsVirtualPlatform() == 1)
        return 0;
    if (filter != nullptr) {
        // A filter whose mode is 1 skips the temperature of every disk.
        if (filter->mode == 1)
            return 0;
        if (InFilterList(filter->eboxDisks, record->path) || InFilterList(filter->usbDisks, record->path))
            return 0;
    }
    // USB and other ports always report 0.
    if (portType == TOVA_DISK_PORT_USB || portType == TOVA_DISK_PORT_OTHER)
        return 0;
    return TOVADiskTemperatureGet(record->path);
}

// A machine whose internal bays may stand empty.
bool BaysMayBeEmpty()
{
    // An internal enumeration that finds no disk counts as a failure unless one of these settings
    // is on.
    return TLIBCConfIsRootOnIsolatedDisk() == 1 || TLIBCConfKeyIsYes("portdock") == 1 ||
           TLIBCConfSupportDualHead() == 1;
}

}  // namespace

// Appends the records of one port type to *list and returns how many were appended. Returns 0 for
// an unsupported expansion port and -1 when the names cannot be enumerated. A disk whose record
// fails is logged and skipped, not counted. With a null list, every record is freed and 0 is
// returned.
int TOVADiskInfoEnumType(TOVADiskInfoList **list, int portType, TOVADiskHibernationFilter *filter)
{
    // The expansion port is skipped when neither expansion units nor SAS are supported.
    if (portType == TOVA_DISK_PORT_EBOX && TOVAEBoxIsSupported() != 1 && TLIBCConfSupportSas() != 1)
        return 0;
    TOVAIDiskUnitsHold units;
    OwnedSzList names(kListSize);
    if (names.list == nullptr || TOVADiskEnumByPortType(portType, &names.list) != 0) {
        HW_LOG(LOG_ERR, "unable to enum internal sata devices, errno=0x%X", static_cast<unsigned>(TLIBCErrGet()));
        return -1;
    }
    if (portType == TOVA_DISK_PORT_INTERNAL && names.list->count == 0)
        return BaysMayBeEmpty() ? 0 : -1;
    int count = 0;
    for (int i = 0; i < names.list->count; ++i) {
        const char *name = TLIBCSzListGet(names.list, i);
        TOVADiskInfo *record = nullptr;
        if (TOVADiskInfoGet(name, &record) != 1) {
            HW_LOG(LOG_ERR, "Failed to get disk information %s", name);
            continue;
        }
        record->temperature = TemperatureOf(record, portType, filter);
        // A record that cannot be listed is freed, and the loop goes on.
        if (list == nullptr || !TOVAIDiskListAppend(list, record)) {
            TOVADiskInfoFree(record);
            continue;
        }
        ++count;
    }
    return count;
}

// Walks kEnumOrder and enumerates each container the mask names. A mask with the internal and USB
// bits gives internal disks first, then USB ones. On any failure the whole list is freed, *out is
// left untouched and -1 is returned.
int DiskInfoEnum(TOVADiskEnumFilter *filter, TOVADiskInfoList **out)
{
    if (out == nullptr) {
        HW_LOG(LOG_ERR, "bad parameters");
        return -1;
    }
    TOVAIDiskUnitsHold units;
    const bool all = filter == nullptr || filter->containers == nullptr;
    TOVADiskInfoList *list = nullptr;
    int total = 0;
    for (const ContainerPort &row : kEnumOrder) {
        if (!all && (*filter->containers & row.container) == 0)
            continue;
        // No hibernation filter here, so TemperatureOf reads every disk its port type allows.
        const int count = TOVADiskInfoEnumType(&list, row.portType, nullptr);
        if (count < 0) {
            TOVADiskInfoListFree(list);
            return -1;
        }
        total += count;
    }
    *out = list;
    return total;
}
