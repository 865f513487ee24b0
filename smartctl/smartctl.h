// SMART and drive commands: one command interface per kind of host path (the
// kernel's ATA layer, a SCSI translation layer, the Marvell controller, SCSI
// and SAS drives), the SMART values and thresholds read through them, the
// temperature attributes, firmware and serial, and the root critical section
// around privileged drive reads.
#pragma once

#include <sys/types.h>

#include <cstdint>

// ---- Drive requests ------------------------------------------------------------
// Every request sent to a drive (SG_IO, HDIO_DRIVE_CMD, HDIO_GET_IDENTITY,
// SCSI_IOCTL_SEND_COMMAND) and the descriptor it goes through pass this
// table; it holds the system calls.
struct TOVADriveCommandOps {
    int (*open)(const char *path, int flags);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    int (*close)(int fd);
};
extern TOVADriveCommandOps gTOVADriveCommandOps;

// A drive's descriptor opened through the table, closed through it.
class TOVADriveFd {
public:
    // Read-only and non-blocking, as every drive read opens it.
    explicit TOVADriveFd(const char *path);
    TOVADriveFd(const TOVADriveFd &) = delete;
    TOVADriveFd &operator=(const TOVADriveFd &) = delete;
    ~TOVADriveFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// ---- Command interfaces -----------------------------------------------------------

// Sends command `code` to the drive open at fd; buffer as the code needs it.
// 0 or -1.
using TOVASmartCommandInterface = int (*)(int fd, int code, unsigned char *buffer);

enum TOVASmartCommand : int {
    TOVA_SMART_ENABLE = 0,              // no transfer
    TOVA_SMART_READ_VALUES = 1,         // 512 in
    TOVA_SMART_READ_THRESHOLDS = 2,     // 512 in
    TOVA_SMART_READ_SELFTEST_LOG = 3,   // 512 in
    TOVA_SMART_CHECK_POWER_MODE = 4,    // buffer[0] receives the power mode
    TOVA_SMART_IDLE = 5,                // standby timer from buffer[0]
    TOVA_SMART_STANDBY_NOW = 6,
    TOVA_SMART_IDENTIFY = 7,            // 512 in
    TOVA_SMART_IDENTIFY_PACKET = 8,     // 512 in
    TOVA_SMART_PROBE = 9,               // the request without an argument
    TOVA_SCSI_INQUIRY = 10,             // 36 in
    TOVA_SCSI_INQUIRY_SERIAL = 11,      // 252 in: the unit serial number page
    TOVA_SCSI_LOG_READ_ERRORS = 12,     // 512 in from here to 17
    TOVA_SCSI_LOG_WRITE_ERRORS = 13,
    TOVA_SCSI_LOG_VERIFY_ERRORS = 14,
    TOVA_SCSI_LOG_TEMPERATURE = 15,
    TOVA_SCSI_LOG_BACKGROUND_SCAN = 16,
    TOVA_SCSI_LOG_SELFTEST = 17,
    TOVA_SCSI_MODE_SELECT = 18,         // 24 sent
    TOVA_SCSI_MODE_SENSE_IEC = 19,      // 512 in from here to 22
    TOVA_SCSI_MODE_SENSE_IEC_CHANGEABLE = 20,
    TOVA_SCSI_MODE_SENSE_CONTROL = 21,
    TOVA_SCSI_REQUEST_SENSE = 22,
    TOVA_SCSI_START_STOP = 23,          // START from bit 0 of buffer[0]
    TOVA_SCSI_SYNCHRONIZE_CACHE = 24,
    TOVA_SCSI_TEST_UNIT_READY = 25,     // buffer[0] receives the status byte
    TOVA_SMART_READ_LOG_DIRECTORY = 26, // 512 in
};

inline constexpr int TOVA_SMART_BLOCK_SIZE = 512;

[[nodiscard]] int ata_command_interface(int fd, int code, unsigned char *buffer);
[[nodiscard]] int sat_command_interface(int fd, int code, unsigned char *buffer);
[[nodiscard]] int marvell_command_interface(int fd, int code, unsigned char *buffer);
[[nodiscard]] int sas_command_interface(int fd, int code, unsigned char *buffer);

// The interface that fits the drive at path (never null).
TOVASmartCommandInterface TOVASmartCommandInterfaceGet(const char *path);

// ---- SMART data ------------------------------------------------------------------
// A values block: 2 bytes revision, 30 attribute entries of 12 bytes (id,
// flags word, current, worst, 6 raw bytes little-endian, reserved), byte 511
// the checksum; a thresholds block has the same size and checksum.

inline constexpr int TOVA_SMART_ATTRIBUTE_COUNT = 30;
inline constexpr int TOVA_SMART_ATTRIBUTE_SIZE = 12;

// Values (and thresholds when given) of the drive at path; 0 or -1.
[[nodiscard]] int SmartDataRead(const char *path, unsigned char *values, unsigned char *thresholds);
// Values through the drive's interface on fd; 0 or -1.
[[nodiscard]] int TOVASmartValuesRead(const char *path, int fd, unsigned char *values);
// The 8-bit sum of the 512 bytes: 0 for a valid block.
unsigned char TOVAAtaChecksum(const unsigned char *block);
// 0: this host is little-endian, as the blocks are.
[[nodiscard]] int TOVASmartNeedSwap();
void TOVASwap16(unsigned char *p);
// The current temperature of attribute 194 (resp. 190), or -1 when absent.
[[nodiscard]] int64_t TOVASmartTemp194Get(const unsigned char *values);
[[nodiscard]] int64_t TOVASmartTemp190Get(const unsigned char *values);
// The raw value of the attribute entry, its decimal text into text (16
// bytes); -1 for a null argument.
[[nodiscard]] int64_t TOVASmartAttribRawValueParse(char *text, const unsigned char *attribute);

// ---- Firmware and serial -----------------------------------------------------------

// Firmware (at least 9 bytes) and serial (at least 21 bytes) of the drive as
// it reports them, the serial trimmed with inner blanks as '_'. 0 or -1.
// With noMask 0 the serial is the one users are shown: the fourth
// character of a masked drive's serial turned from '0' into '1'.
[[nodiscard]]
int DoSmartFirmAndSerialRead(const char *path, char *firmware, int firmwareSize, char *serial, int serialSize,
                             int noMask);
// The serial as the drive reports it (DoSmartFirmAndSerialRead, noMask 1).
[[nodiscard]]
int SmartFirmAndSerialRead(const char *path, char *firmware, int firmwareSize, char *serial, int serialSize);
// The serial (at least 21 bytes) as users are shown it; 0 or -1.
[[nodiscard]] int TOVADiskSerialRead(const char *path, char *serial, int serialSize);
// The identify string of `length` characters at words, bytes of each word
// swapped, trimmed, into out (length + 1 bytes).
void TOVAAtaStringGet(char *out, const unsigned char *words, int length);

// ---- Root critical section ------------------------------------------------------------
// Effective root around a privileged drive read, and the caller's effective
// ids back afterwards. errno is 0 after a step that succeeded, EPERM after
// one that failed; the guarded work runs either way.

struct TOVACriticalSection {
    uid_t user;
    gid_t group;
};

void ENTERCriticalSection(TOVACriticalSection *saved);
void LEAVECriticalSection(const TOVACriticalSection *saved);
