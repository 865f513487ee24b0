// SMART and ATA commands through a SCSI translation layer: ATA PASS-THROUGH(16)
// over SG_IO, as USB bridges and some host drivers take them.
#include <scsi/sg.h>
#include <syslog.h>

#include <cstring>

#include "disk/hardware_log.h"
#include "smartctl/smartctl.h"

namespace {

constexpr unsigned char kPassThrough16 = 0x85;
constexpr unsigned char kSmart = 0xB0;
constexpr unsigned char kPioDataIn = 4 << 1;
constexpr unsigned char kNonData = 3 << 1;
// Transfer from the device, length in blocks taken from the sector count.
constexpr unsigned char kDataInLength = 0x0E;
constexpr unsigned char kNoDataLength = 0x0C;
// The same, and the registers back in the sense data.
constexpr unsigned char kCheckCondition = 0x2C;
constexpr int kSenseSize = 32;
constexpr unsigned kTimeoutMs = 20000;
// The sector count in the ATA status return descriptor of the sense data.
constexpr int kSenseSectorCount = 13;

struct Command {
    unsigned char command, feature, count, lbaLow;
    bool dataIn;
};

bool CommandOf(int code, Command *c)
{
    switch (code) {
    case TOVA_SMART_ENABLE: *c = {kSmart, 0xD8, 0, 1, false}; return true;
    case TOVA_SMART_READ_VALUES: *c = {kSmart, 0xD0, 1, 0, true}; return true;
    case TOVA_SMART_READ_THRESHOLDS: *c = {kSmart, 0xD1, 1, 1, true}; return true;
    case TOVA_SMART_READ_SELFTEST_LOG: *c = {kSmart, 0xD5, 1, 6, true}; return true;
    case TOVA_SMART_READ_LOG_DIRECTORY: *c = {kSmart, 0xD5, 1, 0, true}; return true;
    case TOVA_SMART_CHECK_POWER_MODE: *c = {0xE5, 0, 0, 0, false}; return true;
    case TOVA_SMART_STANDBY_NOW: *c = {0xE0, 0, 0, 0, false}; return true;
    case TOVA_SMART_IDENTIFY: *c = {0xEC, 0, 1, 0, true}; return true;
    case TOVA_SMART_IDENTIFY_PACKET: *c = {0xA1, 0, 1, 0, true}; return true;
    default: return false;
    }
}

}  // namespace

int sat_command_interface(int fd, int code, unsigned char *buffer)
{
    if (code == TOVA_SMART_PROBE)
        return 0;
    Command c;
    if (!CommandOf(code, &c)) {
        HW_LOG(LOG_ERR, "unknown command:%d \n", code);
        return -1;
    }
    unsigned char cdb[16] = {};
    cdb[0] = kPassThrough16;
    cdb[1] = c.dataIn ? kPioDataIn : kNonData;
    cdb[2] = c.dataIn ? kDataInLength : code == TOVA_SMART_CHECK_POWER_MODE ? kCheckCondition : kNoDataLength;
    cdb[4] = c.feature;
    cdb[6] = c.count;
    cdb[8] = c.lbaLow;
    if (c.command == kSmart) {
        cdb[10] = 0x4F;
        cdb[12] = 0xC2;
    }
    cdb[14] = c.command;

    unsigned char sense[kSenseSize] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = sizeof cdb;
    io.cmdp = cdb;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.timeout = kTimeoutMs;
    io.dxfer_direction = SG_DXFER_NONE;
    if (c.dataIn) {
        memset(buffer, 0, TOVA_SMART_BLOCK_SIZE);
        io.dxfer_direction = SG_DXFER_FROM_DEV;
        io.dxfer_len = TOVA_SMART_BLOCK_SIZE;
        io.dxferp = buffer;
    }
    if (gTOVADriveCommandOps.ioctl(fd, SG_IO, &io) != 0) {
        HW_LOG(LOG_ERR, "sat ioctl HDIO_DRIVE_CMD error \n");
        return -1;
    }
    if (code == TOVA_SMART_CHECK_POWER_MODE && io.sb_len_wr > 0)
        buffer[0] = sense[kSenseSectorCount];
    return 0;
}
