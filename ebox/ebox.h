// The expansion-unit layer: disk enclosures attached through port-multiplier
// chips, each chip shown by the kernel's driver as a SCSI host directory with
// two control files.
#pragma once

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
int TOVAEBoxGpioCmdWrite(const char *path, uint32_t command);
// The driver's reply in the GPIO file at path ("gpio", read as a hexadecimal
// number, "0x" allowed) into *value; 1, or 0 when there is none.
int TOVAEBoxGpioReplyGet(const char *path, uint32_t *value);
