// SCSI commands to SCSI and SAS drives over SG_IO: identification, the log
// and mode pages, and the unit's state.
#include <scsi/sg.h>
#include <syslog.h>

#include <cstring>

#include "disk/hardware_log.h"
#include "smartctl/smartctl.h"

namespace {

// Six-byte commands go with four zero bytes behind them.
constexpr int kCdbSize = 10;
constexpr int kSenseSize = 32;
constexpr unsigned kTimeoutMs = 30000;
// Page control 1 (cumulative values) in every LOG SENSE.
constexpr unsigned char kCumulative = 1 << 6;
// The page control bits of the MODE SENSE page byte; the value 1 asks for the changeable values
// instead of the current ones.
constexpr unsigned char kChangeable = 1 << 6;

enum class Direction { None, In, Out };

// One SCSI request: the command bytes, the direction of the data, and the number of bytes SG_IO
// moves to or from the caller's buffer.
struct Command {
    unsigned char cdb[kCdbSize];
    Direction direction;
    unsigned length;  // bytes moved
};

// Builds a LOG SENSE request with the allocation length in bytes 7 and 8, high byte first. For
// example, 404 gives 0x01 and 0x94. The transfer length is always TOVA_SMART_BLOCK_SIZE, whatever
// the allocation, so the buffer must hold that many bytes.
Command LogSense(unsigned char page, unsigned allocation)
{
    return {{0x4D, 0, static_cast<unsigned char>(kCumulative | page), 0, 0, 0, 0,
             static_cast<unsigned char>(allocation >> 8), static_cast<unsigned char>(allocation), 0},
            Direction::In,
            TOVA_SMART_BLOCK_SIZE};
}

// Builds a six-byte MODE SENSE request with an allocation length of 64 in byte 4; the data moved
// is still TOVA_SMART_BLOCK_SIZE bytes.
Command ModeSense(unsigned char pageByte)
{
    return {{0x1A, 0, pageByte, 0, 64, 0}, Direction::In, TOVA_SMART_BLOCK_SIZE};
}

// Maps a command code to its request and returns false for unknown codes. buffer is read only for
// START_STOP, where bit 0 of buffer[0] becomes byte 4 of the request; a null buffer gives 0.
bool CommandOf(int code, const unsigned char *buffer, Command *c)
{
    switch (code) {
    case TOVA_SCSI_INQUIRY: *c = {{0x12, 0, 0, 0, 36, 0}, Direction::In, 36}; return true;
    case TOVA_SCSI_INQUIRY_SERIAL: *c = {{0x12, 1, 0x80, 0, 252, 0}, Direction::In, 252}; return true;
    case TOVA_SCSI_LOG_READ_ERRORS: *c = LogSense(0x03, 64); return true;
    case TOVA_SCSI_LOG_WRITE_ERRORS: *c = LogSense(0x02, 56); return true;
    case TOVA_SCSI_LOG_VERIFY_ERRORS: *c = LogSense(0x05, 64); return true;
    case TOVA_SCSI_LOG_TEMPERATURE: *c = LogSense(0x0D, 16); return true;
    case TOVA_SCSI_LOG_BACKGROUND_SCAN: *c = LogSense(0x15, 20); return true;
    case TOVA_SCSI_LOG_SELFTEST: *c = LogSense(0x10, 404); return true;
    // The only outgoing transfer: 24 bytes are sent from the caller's buffer.
    case TOVA_SCSI_MODE_SELECT: *c = {{0x15, 0x11, 0, 0, 24, 0}, Direction::Out, 24}; return true;
    case TOVA_SCSI_MODE_SENSE_IEC: *c = ModeSense(0x1C); return true;
    case TOVA_SCSI_MODE_SENSE_IEC_CHANGEABLE: *c = ModeSense(kChangeable | 0x1C); return true;
    case TOVA_SCSI_MODE_SENSE_CONTROL: *c = ModeSense(0x0A); return true;
    case TOVA_SCSI_REQUEST_SENSE: *c = {{0x03, 0, 0, 0, 18, 0}, Direction::In, TOVA_SMART_BLOCK_SIZE}; return true;
    case TOVA_SCSI_START_STOP:
        *c = {{0x1B, 1, 0, 0, static_cast<unsigned char>(buffer != nullptr ? buffer[0] & 1 : 0), 0}, Direction::None, 0};
        return true;
    case TOVA_SCSI_SYNCHRONIZE_CACHE: *c = {{0x35}, Direction::None, 0}; return true;
    case TOVA_SCSI_TEST_UNIT_READY: *c = {{0x00}, Direction::None, 0}; return true;
    default: return false;
    }
}

}  // namespace

// Builds the request for code, runs it through SG_IO with a 30-second timeout and a 32-byte sense
// area, and returns 0 or -1.
int sas_command_interface(int fd, int code, unsigned char *buffer)
{
    Command c;
    if (!CommandOf(code, buffer, &c)) {
        HW_LOG(LOG_ERR, "sas_command_interface unknown command:%d", code);
        return -1;
    }
    unsigned char sense[kSenseSize] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = kCdbSize;
    io.cmdp = c.cdb;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.timeout = kTimeoutMs;
    io.dxfer_direction = SG_DXFER_NONE;
    if (c.direction != Direction::None) {
        // Whatever the drive leaves unwritten reads as zeros, never as the
        // bytes of an earlier command.
        if (c.direction == Direction::In)
            memset(buffer, 0, c.length);
        io.dxfer_direction = c.direction == Direction::In ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
        io.dxfer_len = c.length;
        io.dxferp = buffer;
    }
    // Only the ioctl's own result is checked; the SCSI status and the sense bytes are not examined
    // here.
    if (gTOVADriveCommandOps.ioctl(fd, SG_IO, &io) != 0) {
        HW_LOG(LOG_ERR, "ioctl SG_IO failed. command:%d", code);
        return -1;
    }
    // TEST UNIT READY moves no data, so the caller learns the outcome from the SCSI status byte
    // written to buffer[0], and only when a buffer is given.
    if (code == TOVA_SCSI_TEST_UNIT_READY && buffer != nullptr)
        buffer[0] = io.status;
    return 0;
}
