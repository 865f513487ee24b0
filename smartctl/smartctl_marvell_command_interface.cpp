// SMART and ATA commands to a drive on the Marvell system-on-chip controller,
// whose driver takes them as a vendor SCSI command (SCSI_IOCTL_SEND_COMMAND).
#include <scsi/scsi_ioctl.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "disk/hardware_log.h"
#include "smartctl/smartctl.h"

namespace {

// The first 8 bytes of the request hold this length twice, as the input length and then the output
// length, so the request is 8 + 540 = 548 bytes.
constexpr uint32_t kTransferLength = 540;
constexpr int kRequestSize = 548;
// The command area, after the input and output lengths.
constexpr int kArea = 8;
// Byte offsets in the command area where the register values are placed; the driver's reply is
// read back from the same area.
enum : int { kCommand = 6, kSectorNumber = 7, kFeature = 8, kSectorCount = 9 };
constexpr unsigned char kSmart = 0xB0;

struct Registers {
    unsigned char command, sectorNumber, feature, sectorCount;
};

// Fills *r with the register values for a command code and returns false for any other code; for
// TOVA_SMART_IDLE the sector count is taken from buffer[0], so the caller must supply that byte.
bool RegistersOf(int code, const unsigned char *buffer, Registers *r)
{
    switch (code) {
    case TOVA_SMART_ENABLE: *r = {kSmart, 1, 0xD8, 0}; return true;
    case TOVA_SMART_READ_VALUES: *r = {kSmart, 0, 0xD0, 1}; return true;
    case TOVA_SMART_READ_THRESHOLDS: *r = {kSmart, 1, 0xD1, 1}; return true;
    case TOVA_SMART_READ_SELFTEST_LOG: *r = {kSmart, 6, 0xD5, 1}; return true;
    case TOVA_SMART_CHECK_POWER_MODE: *r = {0xE5, 0, 0, 0}; return true;
    case TOVA_SMART_IDLE: *r = {0xE3, 0, 0, buffer[0]}; return true;
    case TOVA_SMART_STANDBY_NOW: *r = {0xE0, 0, 0, 0}; return true;
    case TOVA_SMART_IDENTIFY: *r = {0xEC, 0, 0, 1}; return true;
    case TOVA_SMART_IDENTIFY_PACKET: *r = {0xA1, 0, 0, 1}; return true;
    default: return false;
    }
}

}  // namespace

int marvell_command_interface(int fd, int code, unsigned char *buffer)
{
    // The probe sends the ioctl with a null argument, and a failure with EINVAL still counts as
    // success; any other error returns -1.
    if (code == TOVA_SMART_PROBE) {
        if (gTOVADriveCommandOps.ioctl(fd, SCSI_IOCTL_SEND_COMMAND, nullptr) != 0 && errno != EINVAL) {
            HW_LOG(LOG_ERR, "marvell ioctl SCSI_IOCTL_SEND_COMMAND error \n");
            return -1;
        }
        return 0;
    }
    Registers r;
    if (!RegistersOf(code, buffer, &r))
        return -1;
    // Zero-filled, so every byte not set below goes to the driver as zero.
    unsigned char request[kRequestSize] = {};
    memcpy(request, &kTransferLength, sizeof kTransferLength);
    memcpy(request + sizeof kTransferLength, &kTransferLength, sizeof kTransferLength);
    unsigned char *area = request + kArea;
    area[0] = 0x0C;
    area[4] = 6;
    area[kCommand] = r.command;
    area[kSectorNumber] = r.sectorNumber;
    area[kFeature] = r.feature;
    area[kSectorCount] = r.sectorCount;
    if (gTOVADriveCommandOps.ioctl(fd, SCSI_IOCTL_SEND_COMMAND, request) != 0) {
        HW_LOG(LOG_ERR, "marvell ioctl SCSI_IOCTL_SEND_COMMAND error \n");
        return -1;
    }
    // The reply for TOVA_SMART_CHECK_POWER_MODE is the single sector-count byte. Other commands
    // that moved data (nonzero sector count, not IDLE) copy TOVA_SMART_BLOCK_SIZE bytes from
    // offset kCommand. ENABLE and STANDBY_NOW leave the buffer untouched.
    if (code == TOVA_SMART_CHECK_POWER_MODE)
        buffer[0] = area[kSectorCount];
    else if (r.sectorCount != 0 && code != TOVA_SMART_IDLE)
        memcpy(buffer, area + kCommand, TOVA_SMART_BLOCK_SIZE);
    return 0;
}
