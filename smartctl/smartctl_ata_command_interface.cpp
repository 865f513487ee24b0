// SMART and ATA commands through the kernel's ATA layer (HDIO_DRIVE_CMD).
#include <linux/hdreg.h>

#include <cerrno>
#include <cstring>

#include "lib/tlibc.h"
#include "smartctl/smartctl.h"

namespace {

// The four registers, then the data area of the one sector read.
enum : int { kCommand = 0, kSectorNumber = 1, kFeature = 2, kSectorCount = 3, kRegisters = 4 };
constexpr unsigned char kSmart = 0xB0;
constexpr unsigned char kIdentify = 0xEC;
constexpr unsigned char kIdentifyPacket = 0xA1;
constexpr int kIdentityWords = 256;

// These are the four input bytes of HDIO_DRIVE_CMD. A non-zero sectorCount means one 512-byte
// sector comes back.
struct Registers {
    unsigned char command, sectorNumber, feature, sectorCount;
};

// False for codes this path does not map, such as IDLE or any SCSI code. ata_command_interface
// turns that into -1 without setting a TLIBC error.
bool RegistersOf(int code, Registers *r)
{
    switch (code) {
    case TOVA_SMART_ENABLE: *r = {kSmart, 1, 0xD8, 0}; return true;
    case TOVA_SMART_READ_VALUES: *r = {kSmart, 0, 0xD0, 1}; return true;
    case TOVA_SMART_READ_THRESHOLDS: *r = {kSmart, 1, 0xD1, 1}; return true;
    case TOVA_SMART_READ_SELFTEST_LOG: *r = {kSmart, 6, 0xD5, 1}; return true;
    case TOVA_SMART_READ_LOG_DIRECTORY: *r = {kSmart, 0, 0xD5, 1}; return true;
    case TOVA_SMART_CHECK_POWER_MODE: *r = {0xE5, 0, 0, 0}; return true;
    case TOVA_SMART_STANDBY_NOW: *r = {0xE0, 0, 0, 0}; return true;
    case TOVA_SMART_IDENTIFY: *r = {kIdentify, 0, 0, 1}; return true;
    case TOVA_SMART_IDENTIFY_PACKET: *r = {kIdentifyPacket, 0, 0, 1}; return true;
    default: return false;
    }
}

// A packet device answers the identify commands the other way round; the
// identity the kernel kept tells it (bit 15 of word 0).
bool IsPacketDevice(int fd)
{
    // The identity starts zeroed, so a failed ioctl leaves bit 15 clear and the device counts as
    // non-packet.
    unsigned short identity[kIdentityWords] = {};
    return gTOVADriveCommandOps.ioctl(fd, HDIO_GET_IDENTITY, identity) == 0 && (identity[0] & 0x8000) != 0;
}

}  // namespace

int ata_command_interface(int fd, int code, unsigned char *buffer)
{
    // The probe sends the request with a null argument. EINVAL still returns 0; any other error
    // fails.
    if (code == TOVA_SMART_PROBE) {
        if (gTOVADriveCommandOps.ioctl(fd, HDIO_DRIVE_CMD, nullptr) != 0 && errno != EINVAL) {
            TLIBC_ERR_SET(TLIBC_ERR_DRIVE_COMMAND);
            return -1;
        }
        return 0;
    }
    Registers r;
    if (!RegistersOf(code, &r))
        return -1;
    // On a packet device both identify codes swap opcodes: 0xEC goes out as 0xA1, and 0xA1 as
    // 0xEC.
    if ((code == TOVA_SMART_IDENTIFY || code == TOVA_SMART_IDENTIFY_PACKET) && IsPacketDevice(fd))
        r.command = r.command == kIdentify ? kIdentifyPacket : kIdentify;

    // Four register bytes come first, then room for one sector. The array is zeroed so unused
    // registers go out as 0.
    unsigned char request[kRegisters + TOVA_SMART_BLOCK_SIZE] = {};
    request[kCommand] = r.command;
    request[kSectorNumber] = r.sectorNumber;
    request[kFeature] = r.feature;
    request[kSectorCount] = r.sectorCount;
    if (gTOVADriveCommandOps.ioctl(fd, HDIO_DRIVE_CMD, request) != 0) {
        TLIBC_ERR_SET(TLIBC_ERR_DRIVE_COMMAND);
        return -1;
    }
    // CHECK_POWER_MODE takes its answer from register slot 2, not from the data area. Codes with
    // sectorCount 0 (ENABLE, STANDBY_NOW) copy nothing into buffer.
    if (code == TOVA_SMART_CHECK_POWER_MODE)
        buffer[0] = request[kFeature];  // the sector count the drive returned
    else if (r.sectorCount != 0)
        memcpy(buffer, request + kRegisters, TOVA_SMART_BLOCK_SIZE);
    return 0;
}
