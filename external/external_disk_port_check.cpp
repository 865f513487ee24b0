// Where a disk is attached, from its name and the machine's port bitmaps.
#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "disk/disk_device.h"
#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "external/external.h"
#include "lib/tlibc.h"

namespace {

constexpr int kMaskTextSize = 65;
constexpr int kMaskBits = 64;
constexpr int kOneLetterLast = 25;  // sdz
constexpr int kLetters = 26;
constexpr int kNameSize = 32;
constexpr const char *kBootPrefix = "tovaboot";

// Loaded once the USB mask is known; a USB mask of 0 is asked for again.
struct PortMasks {
    uint64_t usb = 0;
    uint64_t esata = 0;
    uint64_t internal = 0;
    uint64_t cache = 0;
};
PortMasks gMasks;

// The hexadecimal value of key, or false when it is missing, empty or unreadable.
bool ReadMask(const char *key, uint64_t *mask)
{
    char text[kMaskTextSize] = {};
    const int got = TLIBCFileGetKeyValue(TOVA_DISK_PORT_CONF, key, text, sizeof text, 0);
    if (got <= 1 || got > kMaskTextSize)
        return false;
    *mask = strtoull(text, nullptr, 16);
    return true;
}

bool LoadMasks()
{
    if (gMasks.usb != 0)
        return true;
    if (!ReadMask(TOVA_DISK_USB_PORT_KEY, &gMasks.usb)) {
        HW_LOG(LOG_ERR, "Get %s key from %s Error", TOVA_DISK_USB_PORT_KEY, TOVA_DISK_PORT_CONF);
        return false;
    }
    ReadMask(TOVA_DISK_ESATA_PORT_KEY, &gMasks.esata);
    ReadMask(TOVA_DISK_INTERNAL_PORT_KEY, &gMasks.internal);
    ReadMask(TOVA_DISK_CACHE_PORT_KEY, &gMasks.cache);
    return true;
}

bool BitSet(uint64_t mask, int index)
{
    return index >= 0 && index < kMaskBits && ((mask >> index) & 1) != 0;
}

bool StartsWith(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// A one-letter disk on an eSATA port may itself belong to the expansion
// unit plugged in there: it does when its name is in the units' disk list,
// searched whole however many units there are.
bool IsUnitDisk(const char *name)
{
    return TOVAEBoxPortDiskHas(name) == 1;
}

}  // namespace

int TOVADiskSdPortTypeGet(const char *name)
{
    if (name == nullptr || !LoadMasks())
        return TOVA_DISK_PORT_NONE;
    if (StartsWith(name, "isd"))
        return TOVA_DISK_PORT_ISD;
    if (!StartsWith(name, "sd")) {
        HW_LOG(LOG_DEBUG, "expected sdx or /dev/sdx, not %s, not match any port type", name);
        return TOVA_DISK_PORT_NONE;
    }
    const int index = TOVADiskIndexGet(name);
    if (index < 0) {
        HW_LOG(LOG_ERR, "error or not supported disk path %s.", name);
        return TOVA_DISK_PORT_NONE;
    }
    if (gMasks.esata != 0) {
        if (index <= kOneLetterLast && BitSet(gMasks.esata, index))
            return IsUnitDisk(name) ? TOVA_DISK_PORT_EBOX : TOVA_DISK_PORT_ESATA;
        if (index > kOneLetterLast && BitSet(gMasks.esata, index / kLetters - 1))
            return TOVA_DISK_PORT_EBOX;
    }
    if (BitSet(gMasks.internal, index))
        return TOVA_DISK_PORT_INTERNAL;
    if (BitSet(gMasks.usb, index))
        return TOVA_DISK_PORT_USB;
    if (BitSet(gMasks.cache, index))
        return TOVA_DISK_PORT_CACHE;
    return TOVA_DISK_PORT_OTHER;
}

int TOVADiskPortTypeGet(const char *path)
{
    if (path == nullptr) {
        HW_LOG(LOG_ERR, "device path should not be NULL");
        return TOVA_DISK_PORT_NONE;
    }
    if (TOVADiskCheckValid(path) == 0) {
        HW_LOG(LOG_INFO, "The device %s is blocked", path);
        return TOVA_DISK_PORT_BLOCKED;
    }
    if (strstr(path, "mmcblk") != nullptr)
        return TOVA_DISK_PORT_SDCARD;
    if (strstr(path, "nvc") != nullptr) {
        if (TOVAM2CardModelIdGet(path) == TOVA_M2_CARD_UNKNOWN) {
            HW_LOG(LOG_ERR, "Unkonwn port location of M.2 SATA device: %s", path);
            return TOVA_DISK_PORT_NONE;
        }
        return TOVA_DISK_PORT_CACHE;
    }
    if (strstr(path, "sysd") != nullptr)
        return TOVA_DISK_PORT_SYSD;
    char disk[kNameSize] = {};
    if (TOVADiskPartitionNumRemove(path, disk, sizeof disk) != 0)
        disk[0] = '\0';
    const char *name = disk;
    if (const char *dev = strstr(disk, "/dev"); dev != nullptr)
        name = dev[4] == '\0' ? dev + 4 : dev + 5;
    if (StartsWith(name, kBootPrefix))
        return TOVA_DISK_PORT_BOOT;
    return TOVADiskSdPortTypeGet(name);
}
