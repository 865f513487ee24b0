// The ATA port and PCIe slot of an M.2 adapter device: the port from the
// controller's sysfs entries, the slot from the PCI addresses the machine's
// extension-ports file numbers.
#include <glob.h>
#include <limits.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "external/external.h"
#include "lib/sz_owner.h"
#include "lib/tlibc.h"

namespace {

// Size of the heap buffer that receives the path without its partition number.
constexpr int kPathSize = 4096;
constexpr int kScratchSize = 1024;
constexpr const char *kExtensionPorts = "/etc.defaults/extensionPorts";
constexpr const char *kPciSection = "pci";

// Frees the glob result on every return path once glob has been called.
struct GlobOwner {
    glob_t result{};
    ~GlobOwner() { globfree(&result); }
};

bool AtaPortGet(const char *name, int *index)
{
    OwnedSzList lines(kScratchSize);
    if (lines.list == nullptr) {
        HW_LOG(LOG_ERR, "fail to allocate pslAtaPortNo");
        return false;
    }
    // From the block device's sysfs entry the pattern climbs five directories to the controller,
    // then takes the port_no file of each of its ata_port entries.
    const std::string pattern = "/sys/block/" + std::string(name) + "/../../../../../ata_port/ata*/port_no";
    GlobOwner found;
    // GLOB_NOMATCH and any other code fall to default and fail without a log line; a successful
    // glob is checked for an empty result below.
    switch (glob(pattern.c_str(), 0, nullptr, &found.result)) {
    case 0:
        break;
    case GLOB_ABORTED:
        HW_LOG(LOG_ERR, "read error :%s", pattern.c_str());
        return false;
    case GLOB_NOSPACE:
        HW_LOG(LOG_ERR, "out of memory to alloc glob function when looking for:%s", pattern.c_str());
        return false;
    default:
        return false;
    }
    if (found.result.gl_pathc == 0) {
        HW_LOG(LOG_ERR, "glob found nothing: %s", pattern.c_str());
        return false;
    }
    // With no GLOB_NOSORT flag the matches are sorted by name, and only the first one is used.
    const char *portNo = found.result.gl_pathv[0];
    if (TLIBCFileReadLines(portNo, &lines.list) != 0 || lines.list->count < 1) {
        HW_LOG(LOG_ERR, "Fail to read ata port_no of %s", portNo);
        return false;
    }
    // The first line of port_no is read as a decimal number.
    sscanf(TLIBCSzListGet(lines.list, 0), "%d", index);
    return true;
}

// The first key of the section whose PCI address begins with a component of
// the device's real path, from the root down.
bool PciSlotGet(const char *name, int *slot)
{
    // ids maps each key of the extensionPorts "pci" section to a PCI address; keys lists those
    // keys so they can be walked in order.
    OwnedSzHash ids(kScratchSize);
    if (ids.hash == nullptr) {
        HW_LOG(LOG_ERR, "fail to allocate pshPCIDeviceIds");
        return false;
    }
    OwnedSzList keys(kScratchSize);
    if (keys.list == nullptr) {
        HW_LOG(LOG_ERR, "fail to allocate pslPCIKeys");
        return false;
    }
    // A result of 0 or less covers both a missing section and an empty one.
    if (TLIBCFileGetSection(kExtensionPorts, kPciSection, &ids.hash) <= 0) {
        HW_LOG(LOG_ERR, "fail to get all pci device Ids from %s", kExtensionPorts);
        return false;
    }
    if (TLIBCSzHashEnumKey(ids.hash, &keys.list) < 0) {
        HW_LOG(LOG_ERR, "fail to enum all pci device ports");
        return false;
    }
    const std::string block = "/sys/block/" + std::string(name);
    char real[PATH_MAX];
    // realpath resolves the sysfs link to the device's full path under /sys, whose components
    // include the PCI addresses on the way to the device.
    if (realpath(block.c_str(), real) == nullptr) {
        HW_LOG(LOG_ERR, "Fail to get real path of %s", block.c_str());
        return false;
    }
    char *cursor = real;
    // Components are taken from the root outward, so the outermost component that matches an
    // address decides, and for each component the keys are tried in list order.
    while (const char *component = TLIBIStrSepNonEmpty(&cursor, "/")) {
        for (int i = 0; i < keys.list->count; ++i) {
            const char *key = TLIBCSzListGet(keys.list, i);
            if (key == nullptr) {
                HW_LOG(LOG_ERR, "fail to get pci device sequence");
                continue;
            }
            const char *value = TLIBCSzHashGetValue(ids.hash, key);
            if (value == nullptr || value[0] == '\0') {
                HW_LOG(LOG_ERR, "find no pci device id");
                continue;
            }
            // A match needs value to begin with the whole component; a value shorter than the
            // component never matches.
            if (strncmp(value, component, strlen(component)) != 0)
                continue;
            // A key of the form "pci1" yields slot 1; a matching key of any other form ends the
            // search with failure instead of trying further keys.
            if (sscanf(key, "pci%d", slot) == 1)
                return true;
            HW_LOG(LOG_ERR, "Fail to paring pci slot from %s", key);
            return false;
        }
    }
    // Reached when no component of the real path matches any configured address.
    return false;
}

}  // namespace

int TOVADiskIndexAndSlotGet(const char *path, int *index, int *slot)
{
    if (path == nullptr || index == nullptr || slot == nullptr) {
        HW_LOG(LOG_ERR, "Bad Parameters");
        return -1;
    }
    // Owned by unique_ptr, so the buffer is freed on every return.
    auto disk = std::make_unique<char[]>(kPathSize);
    // The partition number is removed so that the sysfs lookups below use the whole disk's entry.
    if (TOVADiskPartitionNumRemove(path, disk.get(), kPathSize) != 0) {
        HW_LOG(LOG_ERR, "Fail to remove the partition number of %s", path);
        return -1;
    }
    const char *name = TOVADevPathStripDev(disk.get());
    if (!AtaPortGet(name, index)) {
        HW_LOG(LOG_ERR, "Fail to get disk host port: %s", path);
        return -1;
    }
    // The card model comes from the path as given, partition included.
    const int model = TOVAM2CardModelIdGet(path);
    if (model == TOVA_M2_CARD_UNKNOWN) {
        HW_LOG(LOG_ERR, "Unknown M2 card model: %s", path);
        return -1;
    }
    // An on-board card has no slot to look up, so it counts as a failure.
    if (model == TOVA_M2_CARD_ON_BOARD) {
        HW_LOG(LOG_ERR, "disk index and slot remap failed");
        return -1;
    }
    // By this point *index may already hold the port number even though the call still returns -1.
    if (!PciSlotGet(name, slot)) {
        HW_LOG(LOG_ERR, "Fail to get disk PCI slot: %s", path);
        return -1;
    }
    return 0;
}
