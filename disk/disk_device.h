// The names of the machine's devices: where a disk is attached, its port
// type and container, its name and partition number, and the few facts of a
// drive the layers under the disk records ask for. disk.h includes it.
#pragma once

// Where a device is attached.
enum TOVADiskPortType : int {
    TOVA_DISK_PORT_NONE = 0,      // not recognised, or an error
    TOVA_DISK_PORT_INTERNAL = 1,  // internal bay
    TOVA_DISK_PORT_ESATA = 2,
    TOVA_DISK_PORT_EBOX = 3,      // disk of an expansion unit
    TOVA_DISK_PORT_USB = 4,
    TOVA_DISK_PORT_BOOT = 5,      // "tovaboot..."
    TOVA_DISK_PORT_ISD = 6,       // "isd..."
    TOVA_DISK_PORT_CACHE = 7,     // M.2 adapter device ("nvc") or a disk on a cache port
    TOVA_DISK_PORT_OTHER = 8,     // "sd" disk on no configured port
    TOVA_DISK_PORT_SDCARD = 9,    // "mmcblk..."
    TOVA_DISK_PORT_BLOCKED = 10,  // its adapter card does not support it
    TOVA_DISK_PORT_SYSD = 11,     // name contains "sysd"
};

// A container bit; a set of them is the mask of wanted disks.
enum TOVADiskContainer : int {
    TOVA_DISK_CONTAINER_INTERNAL = 0x01,
    TOVA_DISK_CONTAINER_EBOX = 0x02,
    TOVA_DISK_CONTAINER_USB = 0x04,  // USB, SD card or other
    TOVA_DISK_CONTAINER_ESATA = 0x08,
    TOVA_DISK_CONTAINER_M2 = 0x20,   // M.2 adapter or cache port
    TOVA_DISK_CONTAINER_SYSD = 0x80,
};

// ---- Port bitmaps ------------------------------------------------------------------
// Bit i of a mask: the "sd" disk of zero-based index i is on such a port.

inline constexpr const char *TOVA_DISK_PORT_CONF = "/etc.defaults/tovainfo.conf";
inline constexpr const char *TOVA_DISK_USB_PORT_KEY = "usbportcfg";
inline constexpr const char *TOVA_DISK_ESATA_PORT_KEY = "esataportcfg";
inline constexpr const char *TOVA_DISK_INTERNAL_PORT_KEY = "internalportcfg";
inline constexpr const char *TOVA_DISK_CACHE_PORT_KEY = "cacheportcfg";

// ---- Device names --------------------------------------------------------------------

// Container of the port type into *container: 0, or -1 for a port type
// without one (the output left as it was).
[[nodiscard]] int TOVADiskPortToContainer(int portType, int *container);
// Container of the port type of the path: 0 or -1.
[[nodiscard]] int TOVADiskContainerGet(const char *path, int *container);
// Zero-based index of the letters of an "sd" name (sda 0, sdaa 26), or -1;
// saturates at INT32_MAX for names too long to count.
[[nodiscard]] int TOVADiskIndexGet(const char *name);
// ATA port and PCIe slot of an M.2 adapter device; 0 or -1.
[[nodiscard]] int TOVADiskIndexAndSlotGet(const char *path, int *index, int *slot);
// 1 valid, 0 blocked by its adapter card, -1 error.
[[nodiscard]] int TOVADiskCheckValid(const char *path);
// Partition number of name (0 for a whole disk, -1 when nothing could be
// read); buf receives the name without it.
[[nodiscard]] int TOVADiskPartitionNumGet(const char *name, char *buf, int size);
// Copy of path without its partition number into out; 0 or -1.
[[nodiscard]] int TOVADiskPartitionNumRemove(const char *path, char *out, int size);
// Partition number of path ("/dev/" skipped), name without it into buf; -1
// when nothing could be read, else the number read or 0.
[[nodiscard]] int TOVADevPartitionParse(const char *path, char *buf, int size);
// Name of path without "/dev/" and partition number into buf; 0 or -1.
[[nodiscard]] int TOVADevNameGet(const char *path, char *buf, int size);
// The text after a leading "/dev/", else path itself; null for null.
const char *TOVADevPathStripDev(const char *path);
// 1 when path contains "sysd", 2 when not, 0 for null.
[[nodiscard]] int TOVADiskIsSysd(const char *path);
// The SCSI protocol of the disk: 2 on a virtual-machine edition, else 0 (0
// for null too).
[[nodiscard]] int TOVADiskScsiProtocolGet(const char *path);
// 1 when the disk speaks ATA commands directly: protocol 1, or protocol 0 on
// a machine without SAS support; else 0.
[[nodiscard]] int TOVADiskIsSataDisk(const char *path);

// ---- Host drivers ----------------------------------------------------------------------

// 1 when a SCSI host of the drive at path is served by the Marvell
// system-on-chip driver "mvSata" (resp. "mv14xx"), 0 not, -1 error.
[[nodiscard]] int TOVADiskIsMvSocDriver(const char *path);
[[nodiscard]] int TOVADiskIsMv1475Driver(const char *path);

// ---- Drive facts -------------------------------------------------------------------

// 1 when the drive is not rotational, 0 when it is, -1 on error.
[[nodiscard]] int TOVADiskIsSsd(const char *path);
// 1 when the drive is of the maker's brand, 0 not or unknown, -1 null.
[[nodiscard]] int TOVADiskIsOwnBrand(const char *path);
// 1 when the drive's serial is shown to users masked, as the storage
// service's cache says; a cache that stays silent counts as 0.
[[nodiscard]] int TOVADiskIsMaskSerial(const char *path);
