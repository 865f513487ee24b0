// The hardware-control library's external side: the board's hardware-control
// device and second serial port, M.2 adapter cards, device-mapper members and
// the port type of a disk.
#pragma once

#include <linux/ioctl.h>

#include <cstdint>

#include "disk/disk_device.h"
#include "lib/tlibc.h"

// ---- Hardware-control device ------------------------------------------------
// "/dev/tovabios": a character device of the board's kernel. Each request
// number encodes its direction, the type letter 'K', its number and the size
// of the record it carries; the records below are checked against it.

inline constexpr const char *TOVA_BIOS_DEVICE = "/dev/tovabios";

// Expansion-unit support: one integer, set to 0 before the call.
inline constexpr unsigned long TOVA_BIOS_EBOX_SUPPORT = 0x80044b29;
// A command for the board (TOVA_BIOS_COMMAND).
inline constexpr unsigned long TOVA_BIOS_HW_CONTROL = 0xC0884B01;
// The weekly power-on schedule (TOVA_POWER_ON_SCHEDULE).
inline constexpr unsigned long TOVA_BIOS_POWER_ON_SET = 0xC1344B13;
// The time of day (TOVA_BIOS_TIME).
inline constexpr unsigned long TOVA_BIOS_TIME_GET = 0xc0074b05;

// Text of a command: at most this many bytes, the last byte always 0.
inline constexpr int TOVA_BIOS_COMMAND_DATA_SIZE = 128;

struct TOVA_BIOS_COMMAND {
    int32_t command;
    int32_t length;
    char data[TOVA_BIOS_COMMAND_DATA_SIZE];
};

inline constexpr int TOVA_POWER_ON_MAX_ENTRIES = 100;

// One time of the week at which the machine powers on; the device keeps UTC.
struct TOVA_POWER_ON_ENTRY {
    uint8_t minute;
    uint8_t hour;
    uint8_t weekdays;  // bit 0 to bit 6: one per day
};

struct TOVA_POWER_ON_SCHEDULE {
    int32_t count;
    int32_t enabled;
    TOVA_POWER_ON_ENTRY entries[TOVA_POWER_ON_MAX_ENTRIES];
};

// The device fills seconds, minutes and hours; the rest is its own.
struct TOVA_BIOS_TIME {
    uint8_t seconds;
    uint8_t minutes;
    uint8_t hours;
    uint8_t reserved[4];
};

static_assert(_IOC_TYPE(TOVA_BIOS_EBOX_SUPPORT) == 'K' && _IOC_NR(TOVA_BIOS_EBOX_SUPPORT) == 0x29 &&
              _IOC_DIR(TOVA_BIOS_EBOX_SUPPORT) == _IOC_READ && _IOC_SIZE(TOVA_BIOS_EBOX_SUPPORT) == sizeof(int32_t));
static_assert(_IOC_TYPE(TOVA_BIOS_HW_CONTROL) == 'K' && _IOC_NR(TOVA_BIOS_HW_CONTROL) == 0x01 &&
              _IOC_DIR(TOVA_BIOS_HW_CONTROL) == (_IOC_READ | _IOC_WRITE) &&
              _IOC_SIZE(TOVA_BIOS_HW_CONTROL) == sizeof(TOVA_BIOS_COMMAND) && sizeof(TOVA_BIOS_COMMAND) == 136);
static_assert(_IOC_TYPE(TOVA_BIOS_POWER_ON_SET) == 'K' && _IOC_NR(TOVA_BIOS_POWER_ON_SET) == 0x13 &&
              _IOC_DIR(TOVA_BIOS_POWER_ON_SET) == (_IOC_READ | _IOC_WRITE) &&
              _IOC_SIZE(TOVA_BIOS_POWER_ON_SET) == sizeof(TOVA_POWER_ON_SCHEDULE) &&
              sizeof(TOVA_POWER_ON_SCHEDULE) == 308);
static_assert(_IOC_TYPE(TOVA_BIOS_TIME_GET) == 'K' && _IOC_NR(TOVA_BIOS_TIME_GET) == 0x05 &&
              _IOC_DIR(TOVA_BIOS_TIME_GET) == (_IOC_READ | _IOC_WRITE) &&
              _IOC_SIZE(TOVA_BIOS_TIME_GET) == sizeof(TOVA_BIOS_TIME) && sizeof(TOVA_BIOS_TIME) == 7);

// A read-write descriptor of the device (closed on exec), or -1.
[[nodiscard]] int TOVABiosOpen();

// ---- Port types ----------------------------------------------------------------------

// Where the device at path ("sda", "sdb1", "/dev/sdc") is attached
// (a TOVADiskPortType).
[[nodiscard]] int TOVADiskPortTypeGet(const char *path);
// Port type of an "sd" or "isd" name (no "/dev/", no partition) from the
// port bitmaps of the defaults file.
[[nodiscard]] int TOVADiskSdPortTypeGet(const char *name);

// ---- M.2 adapter cards --------------------------------------------------------------

// The cards, by the id they are identified with.
enum TOVAM2CardModel : int {
    TOVA_M2_CARD_KARNO = 0,
    TOVA_M2_CARD_LURIN = 1,
    TOVA_M2_CARD_PELLORAN = 2,
    TOVA_M2_CARD_TOSKE = 3,
    TOVA_M2_CARD_ON_BOARD = 4,  // behind none of them: the machine's own M.2 slots
    TOVA_M2_CARD_UNKNOWN = 5,   // no M.2-type device, or a bad argument
};

// The PCI subsystem vendor id that the maker's own cards show.
inline constexpr const char *TOVA_M2_MAKER_SUBSYSTEM_VENDOR = "0x7e10";

// The card that the device (a path or name containing "nvc", "sata", "nvme"
// or "eth") sits behind.
[[nodiscard]] int TOVAM2CardModelIdGet(const char *device);
// The card that the PCI device at the sysfs directory is: 0 to 3, 4 when it
// is none of them, 5 for null.
[[nodiscard]] int TOVAM2CardModelIdGetByPath(const char *pciDir);
// The card's name for ids 0 to 4 ("ON-BOARD" for 4), else null.
const char *TOVAM2CardNameGet(int modelId);

// ---- Adapter-card configuration ---------------------------------------------------------

inline constexpr const char *TOVA_ADAPTER_CARD_DEFAULTS = "/usr/tova/etc.defaults/adapter_cards.conf";
inline constexpr const char *TOVA_ADAPTER_CARD_RUN = "/run/adapter_cards.conf";
inline constexpr const char *TOVA_HW_VERSION = "/proc/sys/kernel/tova_hw_version";

// Whether this machine's model supports the capability ("sup_sata" or
// "sup_nvme") on the card: 1 supported, 0 not, -1 error.
[[nodiscard]] int TOVAAdapterCardConfGet(const char *cardName, const char *capability);

// ---- Device-mapper members -----------------------------------------------------------------

// 1 when the device is a device-mapper device, else 0.
[[nodiscard]] int TOVADiskIsDm(const char *device);
// A new list (*list, freed with TLIBCSzListFree) of the device's member
// disks, or of the device's own name when it is no device-mapper device;
// 0 or -1.
[[nodiscard]] int TOVADiskDmSlavesGet(const char *device, SzList **list);
// The member disks with multipath support, else a list of the device's name;
// 0 or -1.
[[nodiscard]] int TOVADiskDmMemberListGet(const char *device, SzList **list);
// The first member disk's name (multipath support) or the device's name into
// buf; 0 or -1.
[[nodiscard]] int TOVADiskMultipathDiskGet(const char *device, char *buf, int size);

// ---- Board commands and the power-on schedule ---------------------------------------------

inline constexpr const char *TOVA_UART2_DEVICE = "/dev/ttyS1";

// Sends a command to the board: as its byte on the second serial port where
// the machine has one, else through the hardware-control device. type: 1 to
// 8 or 101 to 104. 0, the device's answer, or -1.
[[nodiscard]] int TOVAExternalHwControl(int command, int length, const char *text, int type);
// Gives the device the weekly power-on schedule, its times taken as local
// time and handed on in UTC, then tells the board whether it is enabled.
// 0 or -1.
[[nodiscard]] int TOVAExternalAutoPowerOnSet(const TOVA_POWER_ON_SCHEDULE *schedule);
