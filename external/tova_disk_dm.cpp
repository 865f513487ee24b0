// Device-mapper devices and the member disks under them.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "disk/disk_argument.h"
#include "disk/hardware_log.h"
#include "external/external.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr int kShortNameSize = 32;
constexpr int kNameSize = 4096;
constexpr int kListSize = 1024;
constexpr int kLineSize = 64;
constexpr int kListings = 22;
constexpr const char *kProcDevices = "/proc/devices";
constexpr const char *kDeviceMapper = "device-mapper";

// Looked up until found; a machine without device-mapper asks every time.
int gDmMajor = -1;

// Scans /proc/devices lines of the form "major name" and stores the first major whose name is
// device-mapper; heading lines fail the sscanf and are skipped, and gDmMajor stays -1 when no line
// matches.
void LookUpDmMajor()
{
    UniqueFile in(fopen(kProcDevices, "re"));
    if (!in) {
        HW_LOG(LOG_ERR, "fopen %s failed", kProcDevices);
        return;
    }
    char line[kLineSize];
    while (fgets(line, sizeof line, in.get()) != nullptr) {
        int major = -1;
        char name[kLineSize] = {};
        // The width 63 keeps the name inside its 64-byte buffer.
        if (sscanf(line, "%d %63s", &major, name) == 2 && strcmp(name, kDeviceMapper) == 0) {
            gDmMajor = major;
            return;
        }
    }
}

// Frees the list on every early return; release() hands it to the caller and leaves nothing to
// free.
struct ListOwner {
    SzList *list = TLIBCSzListAlloc(kListSize);
    ~ListOwner() { TLIBCSzListFree(list); }
    SzList *release() { return std::exchange(list, nullptr); }
};

// The name of device without "/dev/" and partition, or empty when it has none.
std::string DeviceName(const char *device)
{
    // The buffer is on the heap because a name may take up to 4096 bytes.
    auto name = std::make_unique<char[]>(kNameSize);
    if (TOVADevNameGet(device, name.get(), kNameSize) != 0)
        return {};
    return name.get();
}

// Both pointers must be non-null; the && stops at the first failing check, so only that one is
// reported.
bool ArgumentsHold(const char *device, SzList **list)
{
    return TOVA_DISK_ARGUMENT_HOLDS(device != nullptr, "(((void *)0) != szDevice)", 0) &&
           TOVA_DISK_ARGUMENT_HOLDS(list != nullptr, "(NULL != ppslDiskList)", 0);
}

}  // namespace

// /sys/block/<name>/dev holds "major:minor", such as "253:0"; the result is 1 only when that major
// equals device-mapper's. Every failure gives 0, and a device without a regular dev file gives 0
// without a log line.
int TOVADiskIsDm(const char *device)
{
    if (!TOVA_DISK_ARGUMENT_HOLDS(device != nullptr, "((void *)0) != szDevice", 0))
        return 0;
    // Device names here must fit in 32 bytes, a much smaller limit than DeviceName's.
    char name[kShortNameSize];
    if (TOVADevNameGet(device, name, sizeof name) != 0) {
        HW_LOG(LOG_ERR, "Failed to get device name of %s", device);
        return 0;
    }
    const std::string dev = "/sys/block/" + std::string(name) + "/dev";
    if (TLIBCFileIsRegular(dev.c_str()) != 1)
        return 0;
    UniqueFile in(fopen(dev.c_str(), "re"));
    if (!in) {
        HW_LOG(LOG_ERR, "fopen %s failed", dev.c_str());
        return 0;
    }
    char line[kShortNameSize];
    if (fgets(line, sizeof line, in.get()) == nullptr) {
        HW_LOG(LOG_ERR, "Failed to read from %s", dev.c_str());
        return 0;
    }
    int major = -1, minor = -1;
    if (sscanf(line, "%d:%d", &major, &minor) != 2) {
        HW_LOG(LOG_ERR, "content is not major:minor : %s", line);
        return 0;
    }
    // The device-mapper major is looked up only on first need, and looked up again while it is
    // still unknown.
    if (gDmMajor == -1)
        LookUpDmMajor();
    return gDmMajor != -1 && major == gDmMajor ? 1 : 0;
}

// A device that is not device-mapper gets a one-name list holding its own name; a device-mapper
// device gets the entries of its sysfs slaves directory. On success the caller owns *list.
int TOVADiskDmSlavesGet(const char *device, SzList **list)
{
    if (!ArgumentsHold(device, list))
        return -1;
    ListOwner members;
    if (members.list == nullptr) {
        HW_LOG(LOG_ERR, "Failed to alloc disk list");
        return -1;
    }
    const std::string name = DeviceName(device);
    if (name.empty()) {
        HW_LOG(LOG_ERR, "Can't get the device name %s", device);
        return -1;
    }
    if (TOVADiskIsDm(device) != 1) {
        if (TLIBCSzListPush(&members.list, name.c_str()) < 0)
            return -1;
        *list = members.release();
        return 0;
    }
    const std::string slaves = "/sys/block/" + name + "/slaves/";
    // The kernel fills the directory while the device is being set up: a
    // listing of no member, or of more than two, is looked at again.
    for (int listing = 1; listing <= kListings; ++listing) {
        // Up to 22 listings with a one-second sleep between them, so about 21 seconds before
        // giving up.
        if (listing > 1)
            sleep(1);
        if (TLIBCFileCheckDir(slaves.c_str()) != 1) {
            HW_LOG(LOG_ERR, "slave path is not existed: %s", slaves.c_str());
            return -1;
        }
        const int count = TLIBCFileEnumDir(slaves.c_str(), nullptr, &members.list, TLIBC_ENUM_DIRS);
        if (count == 1 || count == 2) {
            *list = members.release();
            return 0;
        }
    }
    HW_LOG(LOG_ERR, "Failed to opendir %s", slaves.c_str());
    return -1;
}

// Without multipath support the list always holds just the device's own name, whether or not it is
// device-mapper.
int TOVADiskDmMemberListGet(const char *device, SzList **list)
{
    if (!ArgumentsHold(device, list))
        return -1;
    if (TLIBCConfSupportMultipath())
        return TOVADiskDmSlavesGet(device, list);
    const std::string name = DeviceName(device);
    if (name.empty()) {
        HW_LOG(LOG_ERR, "Can't get the device name %s", device);
        return -1;
    }
    ListOwner own;
    if (own.list == nullptr || TLIBCSzListPush(&own.list, name.c_str()) < 0) {
        HW_LOG(LOG_ERR, "Failed to alloc disk list");
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    *list = own.release();
    return 0;
}

// Writes into buf the name of the first member of a multipath device, or the device's own name
// when multipath is not supported.
int TOVADiskMultipathDiskGet(const char *device, char *buf, int size)
{
    if (!TOVA_DISK_ARGUMENT_HOLDS(device != nullptr, "(((void *)0) != szDevice)", 0) ||
        !TOVA_DISK_ARGUMENT_HOLDS(buf != nullptr, "(((void *)0) != szDiskName)", 0) ||
        !TOVA_DISK_ARGUMENT_HOLDS(size > 0, "(0 < cbDiskName)", size))
        return -1;
    if (!TLIBCConfSupportMultipath()) {
        if (TOVADevNameGet(device, buf, size) != 0) {
            HW_LOG(LOG_ERR, "Can't get the device name %s", device);
            return -1;
        }
        return 0;
    }
    SzList *members = nullptr;
    if (TOVADiskDmSlavesGet(device, &members) != 0) {
        HW_LOG(LOG_ERR, "Failed to disk list from multipath device %s", device);
        return -1;
    }
    // The name is copied out before the list that holds it is freed.
    const std::string first = TLIBCSzListGet(members, 0);
    TLIBCSzListFree(members);
    // A name cut short would name another disk.
    if (first.size() >= static_cast<size_t>(size)) {
        TLIBC_ERR_SET(TLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    memcpy(buf, first.c_str(), first.size() + 1);
    return 0;
}
