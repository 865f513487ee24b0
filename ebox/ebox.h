// The expansion-unit layer: disk enclosures attached through port-multiplier
// chips, each chip shown by the kernel's driver as a SCSI host directory with
// two control files.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Driver files ----------------------------------------------------------------

// A chip host: this directory followed by "host" and the host number.
inline constexpr const char *TOVA_EBOX_HOST_DIR = "/sys/class/scsi_host/";
// Key=value lines that describe the chip and its unit.
inline constexpr const char *TOVA_EBOX_INFO_FILE = "tova_pm_info";
// The command file of the chip's general-purpose I/O lines.
inline constexpr const char *TOVA_EBOX_GPIO_FILE = "tova_pm_gpio";

// Keys of the info file, read first match; present when the reader answers
// more than 0. Each with the buffer its value is read into.
inline constexpr const char *TOVA_EBOX_KEY_VENDOR_ID = "vendorid";  // the caller's buffer
inline constexpr const char *TOVA_EBOX_KEY_DEVICE_ID = "deviceid";
inline constexpr int TOVA_EBOX_DEVICE_ID_SIZE = 32;
inline constexpr const char *TOVA_EBOX_KEY_EMID = "EMID";  // "0": the unit's head chip
inline constexpr int TOVA_EBOX_EMID_SIZE = 32;
inline constexpr const char *TOVA_EBOX_KEY_UNIQUE = "Unique";  // the unit's bare model word
inline constexpr int TOVA_EBOX_UNIQUE_SIZE = 32;
inline constexpr const char *TOVA_EBOX_KEY_DEVICE_LIST = "tova_device_list";  // "/dev/sdXX" joined by ","
inline constexpr int TOVA_EBOX_DEVICE_LIST_SIZE = 512;
inline constexpr int TOVA_EBOX_PORT_DISK_LIST_SIZE = 256;
inline constexpr const char *TOVA_EBOX_KEY_DEEP_SLEEP = "deepsleep_support";  // "yes"
inline constexpr int TOVA_EBOX_DEEP_SLEEP_SIZE = 512;
inline constexpr const char *TOVA_EBOX_KEY_ERROR_HANDLE = "error_handle";  // "yes" or "no"
inline constexpr int TOVA_EBOX_ERROR_HANDLE_SIZE = 256;
inline constexpr const char *TOVA_EBOX_KEY_SATA_HOST = "sata_host";
inline constexpr int TOVA_EBOX_SATA_HOST_SIZE = 32;
inline constexpr const char *TOVA_EBOX_KEY_PORT_NO = "port_no";
inline constexpr int TOVA_EBOX_PORT_NO_SIZE = 32;
// Key of the GPIO file: the driver's reply to the last command, in hexadecimal.
inline constexpr const char *TOVA_EBOX_KEY_GPIO = "gpio";
inline constexpr int TOVA_EBOX_GPIO_SIZE = 32;

// What "deviceid" contains for each family of chips.
inline constexpr const char *TOVA_EBOX_DEVICE_3726 = "3726";
inline constexpr const char *TOVA_EBOX_DEVICE_3826 = "3826";
inline constexpr const char *TOVA_EBOX_DEVICE_9705 = "9705";

// Writes the command word to the GPIO file at path as "0x%x"; 1 when the
// text was written and the driver took it, else 0 (a null path too).
[[nodiscard]] int TOVAEBoxGpioCmdWrite(const char *path, uint32_t command);
// The driver's reply in the GPIO file at path ("gpio", read as a hexadecimal
// number, "0x" allowed) into *value; 1, or 0 when there is none.
[[nodiscard]] int TOVAEBoxGpioReplyGet(const char *path, uint32_t *value);

// ---- Support ----------------------------------------------------------------------

// 1 when the machine supports expansion units, asked of the hardware-control
// device; a positive answer is kept for the life of the process, a negative
// one is asked again on the next call.
[[nodiscard]] int TOVAEBoxIsSupported();
// 1 when units are supported and the host's "tova_device_list" (hostPath
// ends with "/") is not empty, else 0.
[[nodiscard]] int TOVAEBoxHostHasDevices(const char *hostPath);
// Whether the device id is of the 3xxx family ("3726" or "3826") or of the
// 9705 family; 1 or 0.
[[nodiscard]] int TOVAEBoxIs3xxx(const char *deviceId);
[[nodiscard]] int TOVAEBoxIs9705(const char *deviceId);

// ---- Handles ----------------------------------------------------------------------

inline constexpr int TOVA_EBOX_PATH_SIZE = 4096;
// The display name of a unit whose model is not known.
inline constexpr const char *TOVA_EBOX_UNKNOWN = "Unknown";
// Every known model's display name begins with the maker's name.
inline constexpr const char *TOVA_EBOX_BRAND_PREFIX = "Quorvane-";

// One port-multiplier chip (a chip handle) or one whole unit (a unit handle).
// An empty operation slot means that the operation is not available on the
// handle; every operation takes the handle first.
struct TOVAEBoxHandle {
    char gpioPath[TOVA_EBOX_PATH_SIZE];  // the host path followed by "tova_pm_gpio"
    char infoPath[TOVA_EBOX_PATH_SIZE];  // the host path followed by "tova_pm_info"
    int32_t host;                        // the SCSI host number
    int32_t semId;                       // the host's semaphore, negative until obtained
    // A unit handle: its first chip handle. A chip handle of a unit: the next
    // chip. Owned: freed with the chain.
    TOVAEBoxHandle *next;

    // Operation slots 0 to 29, in this order.
    uint32_t (*GpioAddrEncode)(TOVAEBoxHandle *handle, int pin);           // command bits of the pin
    uint32_t (*GpioDataEncode)(TOVAEBoxHandle *handle, uint32_t value);    // the value to write
    int (*ReadGpio)(TOVAEBoxHandle *handle, int pin, uint32_t *value);     // 1 read, 0 failed
    int (*WriteGpio)(TOVAEBoxHandle *handle, uint32_t value);              // 1 written, 0 failed
    int (*IsPowerOn)(TOVAEBoxHandle *handle, const uint32_t *input);       // 1 on, 0 off, -1 failed
    int (*WhichFanErr)(TOVAEBoxHandle *handle, const uint32_t *input);     // failing fans' mask, -1
    int (*FanSpeedGet)(TOVAEBoxHandle *handle);                            // fan speed code
    const char *(*UniqueGet)(TOVAEBoxHandle *handle);                      // the unit's display name
    int (*PowerControl)(TOVAEBoxHandle *handle, int on);                   // 1 done, 0 failed or nothing to do
    int (*LedRaidReadyControl)(TOVAEBoxHandle *handle, int mode);          // 1 done, 0 failed
    int (*LedDiskStatusControl)(TOVAEBoxHandle *handle, int mode, int disk);
    int (*LedDiskStatusAllControl)(TOVAEBoxHandle *handle, int mode);
    int (*FanControl)(TOVAEBoxHandle *handle, int speedMode);              // modes 1 to 9
    int (*VendorIdGet)(TOVAEBoxHandle *handle, char *buf, int size);       // 1 found, 0 not
    int (*DeviceIdGet)(TOVAEBoxHandle *handle, char *buf, int size);       // 1 found, 0 not
    int (*RedundantPowerStatGet)(TOVAEBoxHandle *handle, uint32_t *flags); // flags set, 255, -1
    int (*DiskPathGet)(TOVAEBoxHandle *handle, char *buf, int size);       // 1 found, 0 not
    int (*ErrorProcessGet)(TOVAEBoxHandle *handle, int *inErrorHandling);  // 1 answered, 0 failed
    int (*HasDeviceList)(TOVAEBoxHandle *handle);                          // 1 the chip has disks
    int (*MaxDiskGet)(TOVAEBoxHandle *handle);                             // disks, -1 failed
    int (*FanNumGet)(TOVAEBoxHandle *handle);                              // fans, -1 failed
    int (*Wait)(TOVAEBoxHandle *handle);                                   // 1 semaphore taken
    int (*Signal)(TOVAEBoxHandle *handle);                                 // 1 semaphore released
    int (*PsuBuzzerMute)(TOVAEBoxHandle *handle);                          // 1 done, 0 failed
    int (*PowerBtnDisableSet)(TOVAEBoxHandle *handle, int disable);        // 1 done or already so
    int (*IsPowerBtnDisabled)(TOVAEBoxHandle *handle);                     // 1, 0, -1 failed
    int (*IsSupportPowerBtnDisable)(TOVAEBoxHandle *handle);               // 1, 0, -1 (unit handles)
    int (*SwitchModeGet)(TOVAEBoxHandle *handle);                          // 0 or 1, -1 failed, -2
    int (*DeepSleepLedCtl)(TOVAEBoxHandle *handle, int on);                // 1 done, 0 failed
    int (*LedDiskLight)(TOVAEBoxHandle *handle, int on);                   // 1 done, 0 failed
};

inline constexpr int TOVA_EBOX_SLOT_COUNT = 30;
static_assert(offsetof(TOVAEBoxHandle, LedDiskLight) - offsetof(TOVAEBoxHandle, GpioAddrEncode) ==
                  (TOVA_EBOX_SLOT_COUNT - 1) * sizeof(void (*)()),
              "the operation slots stand in slot order, one pointer each");

// Frees the handle and every handle after it; null accepted.
void TOVAEBoxHandleChainFree(TOVAEBoxHandle *handle);
// Fills *handle as the chip handle of the host at hostPath (ending with
// "/"): its slots by the chip's family, its place in the unit and the unit's
// model. 1, or 0 when the host has no usable chip.
[[nodiscard]] int TOVAEBoxHandleGet(const char *hostPath, TOVAEBoxHandle *handle, int host);
// Fills *handle as the unit handle of the unit whose head is the host, with
// a zeroed first chip handle allocated behind it; 1 or 0.
[[nodiscard]] int TOVAEBoxUnitHandleGet(const char *hostPath, TOVAEBoxHandle *handle, int host);

// Key of host 0's semaphore; each host's is this plus its number.
inline constexpr int TOVA_EBOX_SEM_KEY = 0x10953726;
// The host's semaphore (a set of one), made with the value 1 when missing or
// when root did not make the one there, into *semId; 1 or 0.
[[nodiscard]] int TOVAEBox3xxxSemGet(TOVAEBoxHandle *handle, int *semId);
// Takes (waiting a minute at most, undone by the kernel when the process
// ends) and releases the host's semaphore; 1 or 0.
[[nodiscard]] int TOVAEBox3xxxWait(TOVAEBoxHandle *handle);
[[nodiscard]] int TOVAEBox3xxxSignal(TOVAEBoxHandle *handle);

// ---- Host information ---------------------------------------------------------------

// The key's value of the info file into buf; 1 when the key is present.
[[nodiscard]] int TOVAEBoxHostInfoGet(const char *key, const char *infoPath, char *buf, int size);
// One key of the handle's info file into buf, which must hold at least the
// key's buffer size; 1 found, 0 not (or a null argument, or a smaller buffer).
[[nodiscard]] int TOVAEBoxHostInfoVendorIdGet(TOVAEBoxHandle *handle, char *buf, int size);
[[nodiscard]] int TOVAEBoxHostInfoDeviceIdGet(TOVAEBoxHandle *handle, char *buf, int size);
[[nodiscard]] int TOVAEBoxHostInfoDeviceListGet(TOVAEBoxHandle *handle, char *buf, int size);
[[nodiscard]] int TOVAEBoxHostInfoDeviceUniqueGet(TOVAEBoxHandle *handle, char *buf, int size);
[[nodiscard]] int TOVAEBoxHostInfoDeviceEmidGet(TOVAEBoxHandle *handle, char *buf, int size);
[[nodiscard]] int TOVAEBoxHostInfoPortNoGet(TOVAEBoxHandle *handle, char *buf, int size);
[[nodiscard]] int TOVAEBoxHostInfoSataHostGet(TOVAEBoxHandle *handle, char *buf, int size);
// *inErrorHandling 1 when the chip is in error handling, else 0; 1 answered,
// 0 when "error_handle" is missing or neither "yes" nor "no".
[[nodiscard]] int TOVAEBoxHostInfoErrorProcessGet(TOVAEBoxHandle *handle, int *inErrorHandling);
// 1 when the chip's "tova_device_list" is present and not empty, else 0.
[[nodiscard]] int TOVAEBoxHostHasDeviceList(TOVAEBoxHandle *handle);

// ---- Display names ------------------------------------------------------------------

// The unit's display name (the maker's prefix and the model) from the chip's
// "Unique", TOVA_EBOX_UNKNOWN for a model the family does not have. The 9705
// family also stores TLIBC_ERR_BAD_PARAMETER (null handle) or
// TLIBC_ERR_EXEC_FAILED (no "Unique").
const char *TOVAEBox3xxxUniqueGet(TOVAEBoxHandle *handle);
const char *TOVAEBox9705UniqueGet(TOVAEBoxHandle *handle);
// The display name of the unit's first chip; TOVA_EBOX_UNKNOWN without one.
const char *TOVAEBoxUnitUniqueGet(TOVAEBoxHandle *handle);

// ---- Chip operations ---------------------------------------------------------------
// Each fills the slot of the same name (TOVAEBoxHandle) on the chips of its
// family; answers as the slot says. While the chip's "error_handle" is
// "yes" they leave the chip alone and give a fixed answer.

// One pin read through slot 2 into *value, and one value written through
// slot 3; with lock, under the host's semaphore. unused is not used. 1 or 0.
[[nodiscard]] int TOVAEBoxGpioInfoGet(int pin, TOVAEBoxHandle *handle, uint32_t *value, int lock);
[[nodiscard]] int TOVAEBoxGpioInfoSet(int unused, TOVAEBoxHandle *handle, uint32_t value, int lock);

// The number of fans of the unit's model, and of disks behind one of its
// chips; -1 when the model is not known.
[[nodiscard]] int TOVAEBoxFanNumGet(TOVAEBoxHandle *handle);
[[nodiscard]] int TOVAEBoxMaxDiskGet(TOVAEBoxHandle *handle);

uint32_t TOVAEBox3xxxGpioAddrEncode(TOVAEBoxHandle *handle, int pin);
[[nodiscard]] int TOVAEBox3xxxReadGpio(TOVAEBoxHandle *handle, int pin, uint32_t *value);
[[nodiscard]] int TOVAEBox3xxxWriteGpio(TOVAEBoxHandle *handle, uint32_t value);
// The output word as the chip's inputs read it back; 1 or 0.
[[nodiscard]] int TOVAEBox3xxxAllInputInfoGet(TOVAEBoxHandle *handle, uint32_t *word);
[[nodiscard]] int TOVAEBox3xxxIsPowerOn(TOVAEBoxHandle *handle, const uint32_t *input);
// 1 when a fan failed (one of three looks), 0 when none did, -1.
[[nodiscard]] int TOVAEBox3xxxWhichFanErrDefault(TOVAEBoxHandle *handle, const uint32_t *input);
[[nodiscard]] int TOVAEBox3xxxWhichFanErr(TOVAEBoxHandle *handle, const uint32_t *input);
[[nodiscard]] int TOVAEBox3xxxFanSpeedGet(TOVAEBoxHandle *handle);
[[nodiscard]] int TOVAEBox3xxxPowerControl(TOVAEBoxHandle *handle, int on);
[[nodiscard]] int TOVAEBox3xxxLedRaidReadyControl(TOVAEBoxHandle *handle, int mode);
[[nodiscard]] int TOVAEBox3xxxLedDiskStatusControl(TOVAEBoxHandle *handle, int mode, int disk);
[[nodiscard]] int TOVAEBox3xxxLedDiskStatusAllControl(TOVAEBoxHandle *handle, int mode);
[[nodiscard]] int TOVAEBox3xxxFanControl(TOVAEBoxHandle *handle, int speedMode);
[[nodiscard]] int TOVAEBox3xxxRedundantPowerStatGet(TOVAEBoxHandle *handle, uint32_t *flags);
[[nodiscard]] int TOVAEBox3xxxPsuBuzzerMute(TOVAEBoxHandle *handle);
[[nodiscard]] int TOVAEBox3826PowerBtnDisableSet(TOVAEBoxHandle *handle, int disable);
[[nodiscard]] int TOVAEBox3826IsPowerBtnDisabled(TOVAEBoxHandle *handle);
[[nodiscard]] int TOVAEBox3826SwitchModeGet(TOVAEBoxHandle *handle);

uint32_t TOVAEBox9705GpioAddrEncode(TOVAEBoxHandle *handle, int pin);
[[nodiscard]] int TOVAEBox9705ReadGpio(TOVAEBoxHandle *handle, int pin, uint32_t *value);
[[nodiscard]] int TOVAEBox9705WriteGpio(TOVAEBoxHandle *handle, uint32_t value);
[[nodiscard]] int TOVAEBox9705IsPowerOn(TOVAEBoxHandle *handle, const uint32_t *input);
[[nodiscard]] int TOVAEBox9705WhichFanErr(TOVAEBoxHandle *handle, const uint32_t *input);
[[nodiscard]] int TOVAEBox9705FanSpeedGet(TOVAEBoxHandle *handle);
[[nodiscard]] int TOVAEBox9705PowerControl(TOVAEBoxHandle *handle, int on);
[[nodiscard]] int TOVAEBox9705LedRaidReadyControl(TOVAEBoxHandle *handle, int mode);
[[nodiscard]] int TOVAEBox9705LedDiskStatusControl(TOVAEBoxHandle *handle, int mode, int disk);
[[nodiscard]] int TOVAEBox9705LedDiskStatusAllControl(TOVAEBoxHandle *handle, int mode);
[[nodiscard]] int TOVAEBox9705FanControl(TOVAEBoxHandle *handle, int speedMode);
[[nodiscard]] int TOVAEBox9705RedundantPowerStatGet(TOVAEBoxHandle *handle, uint32_t *flags);
[[nodiscard]] int TOVAEBox9705PsuBuzzerMute(TOVAEBoxHandle *handle);
[[nodiscard]] int TOVAEBox9705PowerBtnDisableSet(TOVAEBoxHandle *handle, int disable);
[[nodiscard]] int TOVAEBox9705IsPowerBtnDisabled(TOVAEBoxHandle *handle);
[[nodiscard]] int TOVAEBox9705SwitchModeGet(TOVAEBoxHandle *handle);
[[nodiscard]] int TOVAEBox9705DeepSleepLedCtl(TOVAEBoxHandle *handle, int on);
[[nodiscard]] int TOVAEBox9705LedDiskLight(TOVAEBoxHandle *handle, int on);

// ---- Unit operations ---------------------------------------------------------------
// Each fills the slot of the same name of a unit handle: most go to the
// unit's first chip, some to every chip of its chain.

uint32_t TOVAEBoxUnitGpioAddrEncode(TOVAEBoxHandle *unit, int pin);
[[nodiscard]] int TOVAEBoxUnitReadGpio(TOVAEBoxHandle *unit, int pin, uint32_t *value);
[[nodiscard]] int TOVAEBoxUnitWriteGpio(TOVAEBoxHandle *unit, uint32_t value);
[[nodiscard]] int TOVAEBoxUnitIsPowerOn(TOVAEBoxHandle *unit, const uint32_t *input);
[[nodiscard]] int TOVAEBoxUnitWhichFanErr(TOVAEBoxHandle *unit, const uint32_t *input);
[[nodiscard]] int TOVAEBoxUnitFanSpeedGet(TOVAEBoxHandle *unit);
[[nodiscard]] int TOVAEBoxUnitPowerControl(TOVAEBoxHandle *unit, int on);
[[nodiscard]] int TOVAEBoxUnitLedRaidReadyControl(TOVAEBoxHandle *unit, int mode);
// disk counts over the whole unit from 0.
[[nodiscard]] int TOVAEBoxUnitLedDiskStatusControl(TOVAEBoxHandle *unit, int mode, int disk);
[[nodiscard]] int TOVAEBoxUnitLedDiskStatusAllControl(TOVAEBoxHandle *unit, int mode);
[[nodiscard]] int TOVAEBoxUnitFanControl(TOVAEBoxHandle *unit, int speedMode);
[[nodiscard]] int TOVAEBoxUnitRedundantPowerStatGet(TOVAEBoxHandle *unit, uint32_t *flags);
// The device lists of every chip, joined, into buf (at least 512 bytes).
[[nodiscard]] int TOVAEBoxUnitDiskPathGet(TOVAEBoxHandle *unit, char *buf, int size);
[[nodiscard]] int TOVAEBoxUnitErrorProcessGet(TOVAEBoxHandle *unit, int *inErrorHandling);
[[nodiscard]] int TOVAEBoxUnitDiskCountGet(TOVAEBoxHandle *unit);
[[nodiscard]] int TOVAEBoxUnitFanNumGet(TOVAEBoxHandle *unit);
// Refuse: each chip operation takes its own chip's semaphore. Answer 1.
[[nodiscard]] int TOVAEBoxUnitWait(TOVAEBoxHandle *unit);
[[nodiscard]] int TOVAEBoxUnitSignal(TOVAEBoxHandle *unit);
[[nodiscard]] int TOVAEBoxUnitPsuBuzzerMute(TOVAEBoxHandle *unit);
[[nodiscard]] int TOVAEBoxUnitPowerBtnDisableSet(TOVAEBoxHandle *unit, int disable);
[[nodiscard]] int TOVAEBoxUnitIsPowerBtnDisabled(TOVAEBoxHandle *unit);
[[nodiscard]] int TOVAEBoxUnitIsSupportPowerBtnDisable(TOVAEBoxHandle *unit);
[[nodiscard]] int TOVAEBoxUnitSwitchModeGet(TOVAEBoxHandle *unit);
[[nodiscard]] int TOVAEBoxUnitDeepSleepLedCtl(TOVAEBoxHandle *unit, int on);
[[nodiscard]] int TOVAEBoxUnitLedDiskLight(TOVAEBoxHandle *unit, int on);

// ---- Hosts and units -----------------------------------------------------------------

struct SzList;

// One chip host; after the merge of the hosts, one unit.
struct TOVAEBoxHost {
    char vendorId[32];
    char deviceId[32];
    char hostPath[TOVA_EBOX_PATH_SIZE];  // TOVA_EBOX_HOST_DIR, the host's directory name and "/"
    int32_t host;                        // the number in the directory name
    // A unit's place in the unit sequence counted from 1; 1 without a
    // sequence, 0 when the sequence has no entry for it.
    int32_t unit;
    int32_t deepSleep;  // 1 when the chip supports deep sleep
    // The entries of the device list, owned; a unit's hold its head's, then
    // those of each chained chip in chain order.
    SzList *disks;
    // A host's chip handle; a unit's unit handle, whose chain holds the head's
    // chip handle and then the chained chips by their EMID.
    TOVAEBoxHandle handle;
    TOVAEBoxHost *next;
};

// Where the device-name prefixes that number the units are kept: entry i
// (from 1) of the key's ","-joined value numbers the unit whose first disk's
// name begins with it.
inline constexpr const char *TOVA_EBOX_UNIT_SEQ_FILE = "/tmp/eunitseq";
inline constexpr const char *TOVA_EBOX_UNIT_SEQ_KEY = "eunitseq";
inline constexpr int TOVA_EBOX_UNIT_SEQ_SIZE = 512;

// The units of the machine's chip hosts into *list (null at the start): their
// number, 0 when no unit was formed (*list may then hold the hosts), -1 when
// list is null or the host directory cannot be read. Free *list with
// TOVAEBoxHostListFree in every case.
[[nodiscard]] int TOVAEBoxHostEnum(TOVAEBoxHost **list);
// Frees every record of the list with its disks and its chain of handles;
// null accepted.
void TOVAEBoxHostListFree(TOVAEBoxHost *list);

// The name of the unit that holds the disk (a "/dev/" path) into buf: the
// model and the unit number as "%s-%u", the maker's prefix dropped. The
// disk's position in the unit's disks (from 0), or -1 when an argument is
// null, units are not supported, or no unit holds the disk.
[[nodiscard]] int TOVAEBoxNameOfDisk(const char *disk, char *buf, int size);
// The same without the support test.
[[nodiscard]] int TOVAEBoxNameOfDisk2(const char *disk, char *buf, int size);
// The same on a list of units.
[[nodiscard]] int TOVAEBoxNameGet(const char *disk, char *buf, int size, TOVAEBoxHost *units);

// One reading of the units for a whole enumeration of disks: from the
// first hold to its matching release (holds nest; the outermost pair counts)
// the name queries above and TOVAEBoxPortDiskHas answer from the units as
// the first of them in that time read them, instead of reading every host
// again for each disk. Nothing is kept once the outermost hold is released.
void TOVAEBoxUnitsHold();
void TOVAEBoxUnitsRelease();

// The names of all units' disks into buf, each followed by one blank; with
// openCheck, only those whose "/dev/" node opens for reading and writing. 0
// when at least one name was listed, else -1 (TLIBC_ERR_DISK_LIST_TOO_LONG
// when the next name does not fit whole, the names before it left in buf).
[[nodiscard]] int TOVAEBoxPortDiskEnum(int openCheck, char *buf, unsigned size);
// Whether name occurs anywhere in the text that TOVAEBoxPortDiskEnum builds
// without open check, however long that text is: 1 or 0, -1 when no unit
// lists a disk.
[[nodiscard]] int TOVAEBoxPortDiskHas(const char *name);
