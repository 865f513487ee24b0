// Every command of every interface reaches the drive as the exact bytes of
// its request, and the answers come back where the callers look for them.
#include <gtest/gtest.h>

#include <linux/hdreg.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/tlibc.h"
#include "smartctl/smartctl.h"
#include "tests/drivesim/drive_sim.h"
#include "tests/lib/syslog_match.h"

namespace {

using drivesim::Bytes;
using drivesim::Hex;

// The device path the simulator answers for; each test adds its drive there and opens it through
// TOVADriveFd before calling an interface.
constexpr const char *kDrive = "/dev/sda";
// A row with this request expects the interface to send nothing at all, which the loop checks as
// an empty request list before it skips the byte comparison.
constexpr unsigned long kNone = 0;  // no request reaches the drive
// For ata codes 7 and 8 this is the first request recorded, and the loop drops it before comparing
// the one request the row describes.
constexpr unsigned long kIdentity = HDIO_GET_IDENTITY;

// One expected outcome of calling an interface with a code: its return value, the request number
// the simulator recorded, that request's command bytes in hex, and, for SG_IO only, the transfer
// direction and length, which default to 0 in rows that do not need them.
struct Row {
    const char *interface;
    int code;
    int result;
    unsigned long request;
    const char *bytes;
    int direction = 0;
    unsigned length = 0;
};

// Any name other than the first three falls through to sas_command_interface, so a misspelled
// interface in a row would silently test the SAS path.
TOVASmartCommandInterface InterfaceNamed(const std::string &name)
{
    if (name == "ata")
        return ata_command_interface;
    if (name == "sat")
        return sat_command_interface;
    if (name == "marvell")
        return marvell_command_interface;
    return sas_command_interface;
}

// The 540-byte lengths of the Marvell request, then its command area.
#define MV "1c 02 00 00 1c 02 00 00 0c 00 00 00 06 00 "
// Six zero bytes after the four ATA command bytes, so that with MV in front a marvell row compares
// the whole request and not just its command.
#define MV_TAIL " 00 00 00 00 00 00"

// Codes not listed for an interface are not tested here. A row with result -1 and kNone is a code
// the interface refuses before reaching the drive. The ata rows carry four command bytes, the sat
// rows sixteen, and the sas rows ten.
const Row kRows[] = {
    {"ata", 0, 0, HDIO_DRIVE_CMD, "b0 01 d8 00"},
    {"ata", 1, 0, HDIO_DRIVE_CMD, "b0 00 d0 01"},
    {"ata", 2, 0, HDIO_DRIVE_CMD, "b0 01 d1 01"},
    {"ata", 3, 0, HDIO_DRIVE_CMD, "b0 06 d5 01"},
    {"ata", 4, 0, HDIO_DRIVE_CMD, "e5 00 00 00"},
    {"ata", 5, -1, kNone, ""},
    {"ata", 6, 0, HDIO_DRIVE_CMD, "e0 00 00 00"},
    {"ata", 7, 0, HDIO_DRIVE_CMD, "ec 00 00 01"},
    {"ata", 8, -1, HDIO_DRIVE_CMD, "a1 00 00 01"},  // no packet device: the drive refuses
    {"ata", 9, 0, HDIO_DRIVE_CMD, ""},                // sent without argument
    {"ata", 10, -1, kNone, ""},
    {"ata", 25, -1, kNone, ""},
    {"ata", 26, 0, HDIO_DRIVE_CMD, "b0 00 d5 01"},
    {"ata", 27, -1, kNone, ""},
    {"sat", 0, 0, SG_IO, "85 06 0c 00 d8 00 00 00 01 00 4f 00 c2 00 b0 00", SG_DXFER_NONE, 0},
    {"sat", 1, 0, SG_IO, "85 08 0e 00 d0 00 01 00 00 00 4f 00 c2 00 b0 00", SG_DXFER_FROM_DEV, 512},
    {"sat", 2, 0, SG_IO, "85 08 0e 00 d1 00 01 00 01 00 4f 00 c2 00 b0 00", SG_DXFER_FROM_DEV, 512},
    {"sat", 3, 0, SG_IO, "85 08 0e 00 d5 00 01 00 06 00 4f 00 c2 00 b0 00", SG_DXFER_FROM_DEV, 512},
    {"sat", 4, 0, SG_IO, "85 06 2c 00 00 00 00 00 00 00 00 00 00 00 e5 00", SG_DXFER_NONE, 0},
    {"sat", 5, -1, kNone, ""},
    {"sat", 6, 0, SG_IO, "85 06 0c 00 00 00 00 00 00 00 00 00 00 00 e0 00", SG_DXFER_NONE, 0},
    {"sat", 7, 0, SG_IO, "85 08 0e 00 00 00 01 00 00 00 00 00 00 00 ec 00", SG_DXFER_FROM_DEV, 512},
    {"sat", 8, 0, SG_IO, "85 08 0e 00 00 00 01 00 00 00 00 00 00 00 a1 00", SG_DXFER_FROM_DEV, 512},
    {"sat", 9, 0, kNone, ""},
    {"sat", 26, 0, SG_IO, "85 08 0e 00 d5 00 01 00 00 00 4f 00 c2 00 b0 00", SG_DXFER_FROM_DEV, 512},
    {"sat", 11, -1, kNone, ""},
    {"marvell", 0, 0, SCSI_IOCTL_SEND_COMMAND, MV "b0 01 d8 00" MV_TAIL},
    {"marvell", 1, 0, SCSI_IOCTL_SEND_COMMAND, MV "b0 00 d0 01" MV_TAIL},
    {"marvell", 2, 0, SCSI_IOCTL_SEND_COMMAND, MV "b0 01 d1 01" MV_TAIL},
    {"marvell", 3, 0, SCSI_IOCTL_SEND_COMMAND, MV "b0 06 d5 01" MV_TAIL},
    {"marvell", 4, 0, SCSI_IOCTL_SEND_COMMAND, MV "e5 00 00 00" MV_TAIL},
    {"marvell", 5, 0, SCSI_IOCTL_SEND_COMMAND, MV "e3 00 00 f0" MV_TAIL},  // the timer from the buffer
    {"marvell", 6, 0, SCSI_IOCTL_SEND_COMMAND, MV "e0 00 00 00" MV_TAIL},
    {"marvell", 7, 0, SCSI_IOCTL_SEND_COMMAND, MV "ec 00 00 01" MV_TAIL},
    {"marvell", 8, -1, SCSI_IOCTL_SEND_COMMAND, MV "a1 00 00 01" MV_TAIL},
    {"marvell", 9, 0, SCSI_IOCTL_SEND_COMMAND, ""},
    {"marvell", 10, -1, kNone, ""},
    {"marvell", 26, -1, kNone, ""},
    {"sas", 10, 0, SG_IO, "12 00 00 00 24 00 00 00 00 00", SG_DXFER_FROM_DEV, 36},
    {"sas", 11, 0, SG_IO, "12 01 80 00 fc 00 00 00 00 00", SG_DXFER_FROM_DEV, 252},
    {"sas", 12, 0, SG_IO, "4d 00 43 00 00 00 00 00 40 00", SG_DXFER_FROM_DEV, 512},
    {"sas", 13, 0, SG_IO, "4d 00 42 00 00 00 00 00 38 00", SG_DXFER_FROM_DEV, 512},
    {"sas", 14, 0, SG_IO, "4d 00 45 00 00 00 00 00 40 00", SG_DXFER_FROM_DEV, 512},
    {"sas", 15, 0, SG_IO, "4d 00 4d 00 00 00 00 00 10 00", SG_DXFER_FROM_DEV, 512},
    {"sas", 16, 0, SG_IO, "4d 00 55 00 00 00 00 00 14 00", SG_DXFER_FROM_DEV, 512},
    {"sas", 17, 0, SG_IO, "4d 00 50 00 00 00 00 01 94 00", SG_DXFER_FROM_DEV, 512},
    {"sas", 18, 0, SG_IO, "15 11 00 00 18 00 00 00 00 00", SG_DXFER_TO_DEV, 24},
    {"sas", 19, 0, SG_IO, "1a 00 1c 00 40 00 00 00 00 00", SG_DXFER_FROM_DEV, 512},
    {"sas", 20, 0, SG_IO, "1a 00 5c 00 40 00 00 00 00 00", SG_DXFER_FROM_DEV, 512},
    {"sas", 21, 0, SG_IO, "1a 00 0a 00 40 00 00 00 00 00", SG_DXFER_FROM_DEV, 512},
    {"sas", 22, 0, SG_IO, "03 00 00 00 12 00 00 00 00 00", SG_DXFER_FROM_DEV, 512},
    {"sas", 23, 0, SG_IO, "1b 01 00 00 00 00 00 00 00 00", SG_DXFER_NONE, 0},  // buffer byte 0 even: stop
    {"sas", 24, 0, SG_IO, "35 00 00 00 00 00 00 00 00 00", SG_DXFER_NONE, 0},
    {"sas", 25, 0, SG_IO, "00 00 00 00 00 00 00 00 00 00", SG_DXFER_NONE, 0},
    {"sas", 1, -1, kNone, ""},
    {"sas", 26, -1, kNone, ""},
};

// A drive that answers both ATA and SCSI requests, so every interface in kRows can run against the
// same setup; the Answers tests compare the returned blocks and the 0x80 power mode against these
// fields.
drivesim::Drive AtaDrive()
{
    drivesim::Drive drive;
    drive.identify = drivesim::IdentifyBlock("SER123", "FW01");
    drive.values = drivesim::SmartBlock({{194, 100, {40, 0, 0, 0, 0, 0}}});
    drive.thresholds = drivesim::SmartBlock({{194, 0, {}}});
    drive.powerMode = 0x80;
    drive.inquiry = drivesim::InquiryData("R001");
    drive.serialPage = drivesim::SerialPage("ZA12");
    return drive;
}

// A new simulator for each row keeps the request list limited to that single call.
TEST(CommandBytes, EveryCodeOfEveryInterface)
{
    for (const Row &row : kRows) {
        SCOPED_TRACE(std::string(row.interface) + " code " + std::to_string(row.code));
        drivesim::Simulator sim;
        sim.Add(kDrive, AtaDrive());
        TOVADriveFd fd(kDrive);
        ASSERT_TRUE(fd);
        // Only byte 0 is set to 0xF0 and the rest are zero. That first byte is what the marvell
        // code 5 row expects inside its command, and its low bit is even, which the sas code 23
        // row relies on.
        unsigned char buffer[512] = {0xF0};
        EXPECT_EQ(InterfaceNamed(row.interface)(fd.get(), row.code, buffer), row.result);

        std::vector<drivesim::Request> sent = sim.Requests();
        // The identify commands first ask the kernel for the identity it kept.
        if (std::string(row.interface) == "ata" && (row.code == 7 || row.code == 8)) {
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.front().request, kIdentity);
            // With the identity request removed, the row's drive command must be the only request
            // left for the single-request check below.
            sent.erase(sent.begin());
        }
        // Rows that send nothing have no bytes to compare, so the loop moves on once the empty
        // list is confirmed.
        if (row.request == kNone) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        // Each sending row expects exactly one request; a retry or an extra command would fail
        // here before the bytes are compared.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].request, row.request);
        // Hex turns the recorded command into the same space-separated lowercase pairs the rows
        // are written in.
        EXPECT_EQ(Hex(sent[0].command), row.bytes);
        // Only SG_IO headers carry a direction, a transfer length and a timeout. The sat rows
        // expect 20000 and every other SG_IO row, all of them sas, expects 30000, in the header's
        // milliseconds.
        if (row.request == SG_IO) {
            EXPECT_EQ(sent[0].direction, row.direction);
            EXPECT_EQ(sent[0].length, row.length);
            EXPECT_EQ(sent[0].timeout, std::string(row.interface) == "sat" ? 20000u : 30000u);
        }
    }
}

// An odd first byte (0x03) puts 01 in command byte 4 and a null buffer leaves it 00, just as the
// even 0xF0 does in kRows.
TEST(CommandBytes, StartStopTakesStartFromTheBuffer)
{
    drivesim::Simulator sim;
    sim.Add(kDrive, AtaDrive());
    TOVADriveFd fd(kDrive);
    unsigned char start[1] = {0x03};
    EXPECT_EQ(sas_command_interface(fd.get(), TOVA_SCSI_START_STOP, start), 0);
    EXPECT_EQ(sas_command_interface(fd.get(), TOVA_SCSI_START_STOP, nullptr), 0);
    // Both calls are recorded in order on the same simulator, so index 0 is the call with the
    // buffer and index 1 the call with null.
    ASSERT_EQ(sim.Requests().size(), 2u);
    EXPECT_EQ(Hex(sim.Requests()[0].command), "1b 01 00 00 01 00 00 00 00 00");
    EXPECT_EQ(Hex(sim.Requests()[1].command), "1b 01 00 00 00 00 00 00 00 00");
}

// Each ATA-speaking interface must copy the drive's 512-byte SMART values and identify block into
// the caller's buffer and put the power mode in byte 0. Filling the block with 0xEE shows that
// every byte was written.
TEST(Answers, DataAndPowerModeComeBackWhereCallersLook)
{
    const TOVASmartCommandInterface ataLike[] = {ata_command_interface, sat_command_interface,
                                                 marvell_command_interface};
    for (TOVASmartCommandInterface command : ataLike) {
        drivesim::Simulator sim;
        const drivesim::Drive drive = AtaDrive();
        sim.Add(kDrive, drive);
        TOVADriveFd fd(kDrive);
        unsigned char block[512];
        memset(block, 0xEE, sizeof block);
        ASSERT_EQ(command(fd.get(), TOVA_SMART_READ_VALUES, block), 0);
        EXPECT_EQ(Bytes(block, block + 512), drive.values);
        ASSERT_EQ(command(fd.get(), TOVA_SMART_IDENTIFY, block), 0);
        EXPECT_EQ(Bytes(block, block + 512), drive.identify);
        unsigned char mode[1] = {0};
        ASSERT_EQ(command(fd.get(), TOVA_SMART_CHECK_POWER_MODE, mode), 0);
        EXPECT_EQ(mode[0], 0x80);
    }
}

// With the identify block marked as a packet device, the ata interface sends two requests, and the
// second carries the a1 identify instead of the ec used by code 7 in kRows.
TEST(Answers, APacketDeviceIsAskedTheOtherIdentify)
{
    drivesim::Simulator sim;
    drivesim::Drive drive = AtaDrive();
    drive.identify = drivesim::IdentifyBlock("OPTICAL", "1.0", true);
    sim.Add(kDrive, drive);
    TOVADriveFd fd(kDrive);
    unsigned char block[512] = {};
    ASSERT_EQ(ata_command_interface(fd.get(), TOVA_SMART_IDENTIFY, block), 0);
    EXPECT_EQ(Bytes(block, block + 512), drive.identify);
    ASSERT_EQ(sim.Requests().size(), 2u);
    EXPECT_EQ(Hex(sim.Requests()[1].command), "a1 00 00 01");
}

// When the drive returns no sense data, sat still reports success but leaves byte 0 unchanged,
// which the 0x5A sentinel shows.
TEST(Answers, SatWithoutSenseDataLeavesThePowerModeAlone)
{
    drivesim::Simulator sim;
    drivesim::Drive drive = AtaDrive();
    drive.noSenseData = true;
    sim.Add(kDrive, drive);
    TOVADriveFd fd(kDrive);
    unsigned char mode[1] = {0x5A};
    EXPECT_EQ(sat_command_interface(fd.get(), TOVA_SMART_CHECK_POWER_MODE, mode), 0);
    EXPECT_EQ(mode[0], 0x5A);
}

// Setting failCount to -1 makes each interface's request fail, and each must return -1. The sas
// interface is given an INQUIRY because kRows shows it refusing SMART codes without sending
// anything. The ata entry has no log pattern to check.
TEST(Failures, EachInterfaceReportsAFailedRequest)
{
    const TOVASmartCommandInterface all[] = {ata_command_interface, sat_command_interface,
                                             marvell_command_interface, sas_command_interface};
    const char *logged[] = {nullptr, ".*:[0-9]+ sat ioctl HDIO_DRIVE_CMD error\\s*",
                            ".*:[0-9]+ marvell ioctl SCSI_IOCTL_SEND_COMMAND error\\s*",
                            ".*:[0-9]+ ioctl SG_IO failed. command:10"};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        drivesim::Simulator sim;
        drivesim::Drive drive = AtaDrive();
        drive.failCount = -1;
        sim.Add(kDrive, drive);
        TOVADriveFd fd(kDrive);
        unsigned char block[512] = {};
        // The error code is cleared first, so a nonzero value afterwards can only come from this
        // call.
        TLIBCErrSet(0, "", 0);
        EXPECT_EQ(all[i](fd.get(), i == 3 ? TOVA_SCSI_INQUIRY : TOVA_SMART_READ_VALUES, block), -1);
        // Only the kernel's ATA layer keeps a code for its callers.
        EXPECT_EQ(TLIBCErrGet(), i == 0 ? TLIBC_ERR_DRIVE_COMMAND : 0);
        if (logged[i] != nullptr) {
            EXPECT_TRUE(LoggedAt(LOG_ERR, logged[i]));
        }
    }
}

// ata and marvell treat an EINVAL answer to the probe as success but fail on EIO. sat returns 0
// even with EIO set, because its probe sends no request, matching the sat code 9 row.
TEST(Failures, TheProbeTakesEinvalAsSuccess)
{
    struct Case {
        TOVASmartCommandInterface command;
        int probeErrno;
        int result;
    } cases[] = {
        {ata_command_interface, EINVAL, 0},       {ata_command_interface, EIO, -1},
        {marvell_command_interface, EINVAL, 0},   {marvell_command_interface, EIO, -1},
        {sat_command_interface, EIO, 0},  // sends nothing
    };
    for (const Case &c : cases) {
        drivesim::Simulator sim;
        drivesim::Drive drive = AtaDrive();
        drive.probeErrno = c.probeErrno;
        sim.Add(kDrive, drive);
        TOVADriveFd fd(kDrive);
        EXPECT_EQ(c.command(fd.get(), TOVA_SMART_PROBE, nullptr), c.result);
    }
}

// The drive answers with sense data, yet sas still returns 0 for both commands, because only a
// failed ioctl counts as failure. TEST UNIT READY reports the status byte 0x02 through buffer byte
// 0.
TEST(Failures, OnlyTheIoctlCountsForScsiCommands)
{
    drivesim::Simulator sim;
    drivesim::Drive drive = AtaDrive();
    drive.checkConditionSense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0};
    sim.Add(kDrive, drive);
    TOVADriveFd fd(kDrive);
    unsigned char block[512] = {};
    EXPECT_EQ(sas_command_interface(fd.get(), TOVA_SCSI_LOG_TEMPERATURE, block), 0);
    unsigned char status[1] = {0xFF};
    EXPECT_EQ(sas_command_interface(fd.get(), TOVA_SCSI_TEST_UNIT_READY, status), 0);
    EXPECT_EQ(status[0], 0x02);  // CHECK CONDITION
}

// A data-in buffer holds only what the drive sent this time: a short or
// failed transfer leaves zeros, never the bytes of an earlier command.
TEST(Failures, ScsiDataInBuffersAreClearedFirst)
{
    drivesim::Simulator sim;
    drivesim::Drive drive = AtaDrive();
    drive.serialPage = drivesim::SerialPage("STALE-SERIAL");
    drive.transferLimit = 4;  // the page's header only
    sim.Add(kDrive, drive);
    TOVADriveFd fd(kDrive);
    unsigned char block[512];
    memset(block, 'X', sizeof block);
    ASSERT_EQ(sas_command_interface(fd.get(), TOVA_SCSI_INQUIRY_SERIAL, block), 0);
    // Byte 3 holds the page length, 12, the length of "STALE-SERIAL", so the 4 header bytes did
    // arrive.
    EXPECT_EQ(block[3], 12);
    // Bytes 4 to 251 are the 248 bytes of the 252-byte transfer that sas code 11 asks for, beyond
    // the 4-byte header; they must be zero and not the 'X' fill.
    EXPECT_EQ(Bytes(block + 4, block + 252), Bytes(248, 0));
    EXPECT_EQ(block[252], 'X');  // past the transfer: not the drive's
}

}  // namespace
