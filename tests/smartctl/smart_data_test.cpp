// Which interface a drive gets, its SMART values and thresholds, the
// temperature attributes, firmware and serial, and the root critical section.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "smartctl/smartctl.h"
#include "disk/disk.h"
#include "tests/drivesim/drive_sim.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/sysfs/sysfs_fixture.h"

namespace {

using drivesim::Bytes;

// The PCI path under which BuildMachine adds each disk.
constexpr const char *kController = "pci0000:00/0000:00:11.0";

// A disk behind its own SCSI host, with the "device" link to its unit.
void AddDisk(const std::string &name, const sysfs::AtaPort &port)
{
    // AddAtaDisk returns the disk's path relative to /sys/devices.
    const std::string dir = "/sys/devices/" + sysfs::AddAtaDisk(name, kController, port);
    ASSERT_EQ(symlink("../..", (dir + "/device").c_str()), 0) << dir;
}

// sda to sdd internal, sdi on a USB port.
void BuildMachine(const std::string &extraConf = "")
{
    // Bits 0 to 3 of 0xf mark sda to sdd as internal; sdi is the ninth disk, so bit 8, 0x100,
    // marks it as USB. extraConf is appended after these lines, for example the tovabios line that
    // selects the virtual machine edition.
    sandbox::WriteFile("/etc.defaults/tovainfo.conf",
                       "internalportcfg=0xf\nusbportcfg=0x100\n" + extraConf);
    // The last field is the host driver name written to proc_name. The Selector test maps ahci to
    // ata, mvSata to marvell and mv14xx to sat. sdd is never added, so it has no host at all.
    AddDisk("sda", {1, 0, 1, "ahci"});
    AddDisk("sdb", {2, 1, 2, "mvSata"});
    AddDisk("sdc", {3, 2, 3, "mv14xx"});
    AddDisk("sdi", {4, 3, 4, "mvSata"});
}

// By default attribute 194 has raw byte 40. The serial has leading and inner blanks so that the
// trimming and the '_' replacement are exercised.
drivesim::Drive AtaDrive(const Bytes &values = drivesim::SmartBlock({{194, 100, {40, 0, 0, 0, 0, 0}}}))
{
    drivesim::Drive drive;
    drive.identify = drivesim::IdentifyBlock("  WD-AB CD 12", "FW1.0");
    drive.values = values;
    drive.thresholds = drivesim::SmartBlock({{194, 0, {}}});
    return drive;
}

// Only the inquiry data and the serial page are set; the inquiry test expects the firmware to read
// back as the revision "R0A7".
drivesim::Drive ScsiDrive(const std::string &serial)
{
    drivesim::Drive drive;
    drive.inquiry = drivesim::InquiryData("R0A7");
    drive.serialPage = drivesim::SerialPage(serial);
    return drive;
}

// Runs body in a child process; its exit status (0 when every check held).
int InChild(const std::function<int()> &body)
{
    // The child runs body and leaves through _exit, so atexit handlers and gtest teardown never
    // run in it.
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus the signal number, so it can never be mistaken
    // for a body that returned 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Counts syslog lines on the LOG_AUTH facility with exactly this priority that contain text; the
// critical section logs its id changes there.
int AuthLines(int priority, const std::string &text)
{
    int count = 0;
    for (const sandbox::SyslogLine &line : sandbox::Syslog()) {
        if (line.facility == LOG_AUTH && line.priority == priority &&
            line.message.find(text) != std::string::npos)
            ++count;
    }
    return count;
}

// The interface is chosen by the host driver. A USB disk gets sat whatever its driver, a disk with
// no SCSI host falls back to ata and logs an error, and a device with no container also gets ata.
TEST(Selector, ByContainerAndHostDriver)
{
    BuildMachine();
    struct Case {
        const char *path;
        TOVASmartCommandInterface expected;
    } cases[] = {
        {"/dev/sda", ata_command_interface},
        {"/dev/sdb", marvell_command_interface},
        {"/dev/sdc", sat_command_interface},
        {"/dev/sdi", sat_command_interface},  // USB: whatever its host driver
        {"/dev/sdd", ata_command_interface},  // no SCSI host to ask
        {"/dev/hda", ata_command_interface},  // no container
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(TOVASmartCommandInterfaceGet(c.path), c.expected);
    }
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Can't get sata chip name from pattern "
                                  "/sys/block/sdd/device/../../scsi_host/host\\*/proc_name"));
    EXPECT_TRUE(LoggedAt(LOG_ERR, "smartctl/smartctl_command_interface_get.cpp:[0-9]+ Failed to get container of "
                                  "/dev/hda, return ata_command_interface instead"));
    // The Marvell checks accept either a bare name or a /dev path; mvSata counts as the SoC
    // driver, mv14xx as the 1475 driver, and a null name gives -1.
    EXPECT_EQ(TOVADiskIsMvSocDriver("sdb"), 1);
    EXPECT_EQ(TOVADiskIsMvSocDriver("/dev/sdc"), 0);
    EXPECT_EQ(TOVADiskIsMv1475Driver("/dev/sdc"), 1);
    EXPECT_EQ(TOVADiskIsMv1475Driver(nullptr), -1);
}

// On the virtual machine edition, internal disks speak SCSI through sas while the USB disk keeps
// sat. SmartDataRead then fails on a SCSI drive, and an OpenCount of zero shows the device was
// closed again.
TEST(Selector, AVirtualMachineEditionSpeaksScsi)
{
    BuildMachine("tovabios=\"vtova\"\n");
    EXPECT_EQ(TOVASmartCommandInterfaceGet("/dev/sda"), sas_command_interface);
    EXPECT_EQ(TOVASmartCommandInterfaceGet("/dev/sdb"), sas_command_interface);
    EXPECT_EQ(TOVASmartCommandInterfaceGet("/dev/sdi"), sat_command_interface);

    drivesim::Simulator sim;
    sim.Add("/dev/sda", ScsiDrive("ZA1 B2"));
    unsigned char values[512];
    EXPECT_EQ(SmartDataRead("/dev/sda", values, nullptr), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "SmartDataRead\\([0-9]+\\) read value /dev/sda fail"));
    EXPECT_EQ(sim.OpenCount(), 0);
}

// Both temperatures come from raw byte 0 of their attribute: 0x28 gives 40 and 0x21 gives 33. An
// attribute that is missing gives -1.
TEST(Attributes, RawValuesAndTemperatures)
{
    struct Case {
        Bytes values;
        int64_t temp194, temp190;
    } cases[] = {
        {drivesim::SmartBlock({{9, 100, {0x10, 0x27, 0, 0, 0, 0}}, {194, 60, {0x28, 0, 0x10, 0, 0x1E, 0}}}), 40, -1},
        {drivesim::SmartBlock({{190, 70, {0x21, 0, 0x0F, 0, 0x30, 0}}}), -1, 33},
        {drivesim::SmartBlock({{9, 100, {1, 0, 0, 0, 0, 0}}}), -1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TOVASmartTemp194Get(c.values.data()), c.temp194);
        EXPECT_EQ(TOVASmartTemp190Get(c.values.data()), c.temp190);
    }
    // In a 12-byte attribute entry the raw value is the six little-endian bytes at offsets 5 to
    // 10, so 0x10 0x27 reads as 0x2710, which is 10000.
    const unsigned char hours[12] = {9, 0x32, 0, 100, 100, 0x10, 0x27, 0, 0, 0, 0, 0};
    // Raw bytes 01 to 06 read as 0x060504030201, which shows that all six bytes are used, up to
    // the top one.
    const unsigned char large[12] = {241, 0, 0, 100, 100, 1, 2, 3, 4, 5, 6, 0};
    char text[16];
    EXPECT_EQ(TOVASmartAttribRawValueParse(text, hours), 10000);
    EXPECT_STREQ(text, "10000");
    EXPECT_EQ(TOVASmartAttribRawValueParse(text, large), 0x060504030201);
    EXPECT_STREQ(text, std::to_string(0x060504030201LL).c_str());
    // A null text buffer is refused with -1 and an error log line rather than a parse.
    EXPECT_EQ(TOVASmartAttribRawValueParse(nullptr, hours), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Invalid input !"));
}

// A checksum error in the values is ignored, but one in the thresholds fails the read. One failed
// values read is retried; a second failure gives -1. Flipping byte 511 spoils the values checksum,
// and setting byte 100 of an empty block spoils the thresholds checksum.
TEST(SmartData, ValuesAndThresholds)
{
    BuildMachine();
    const Bytes values = drivesim::SmartBlock({{194, 100, {40, 0, 0, 0, 0, 0}}});
    Bytes badValues = values;
    badValues[511] ^= 1;
    Bytes badThresholds = drivesim::SmartBlock({});
    badThresholds[100] = 1;
    struct Case {
        const char *name;
        Bytes values, thresholds;
        int failCount;
        int result;
        const char *logged;
    } cases[] = {
        {"both", values, drivesim::SmartBlock({}), 0, 0, nullptr},
        {"values with a wrong checksum pass", badValues, drivesim::SmartBlock({}), 0, 0, nullptr},
        {"one failed values read is retried", values, drivesim::SmartBlock({}), 1, 0, nullptr},
        {"a second failure", values, drivesim::SmartBlock({}), 2, -1, "read value /dev/sda fail"},
        {"thresholds with a wrong checksum", values, badThresholds, 0, -1, "read threshhold /dev/sda fail"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        drivesim::Simulator sim;
        drivesim::Drive drive = AtaDrive(c.values);
        drive.thresholds = c.thresholds;
        drive.failCount = c.failCount;
        sim.Add("/dev/sda", drive);
        unsigned char read[512] = {}, thresholds[512] = {};
        EXPECT_EQ(SmartDataRead("/dev/sda", read, thresholds), c.result);
        if (c.result == 0) {
            EXPECT_EQ(Bytes(read, read + 512), c.values);
            EXPECT_EQ(Bytes(thresholds, thresholds + 512), c.thresholds);
        } else {
            EXPECT_TRUE(LoggedAt(LOG_ERR, std::string("SmartDataRead\\([0-9]+\\) ") + c.logged));
        }
        // The device must be closed after each call, whether it succeeded or failed.
        EXPECT_EQ(sim.OpenCount(), 0);
    }
    EXPECT_EQ(SmartDataRead(nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "SmartDataRead\\([0-9]+\\) Bad parameter"));
    // This simulator has no drive at /dev/sdb, so opening it fails.
    drivesim::Simulator none;
    unsigned char read[512];
    EXPECT_EQ(SmartDataRead("/dev/sdb", read, nullptr), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "SmartDataRead\\([0-9]+\\) open device /dev/sdb fail"));
}

// Blanks at either end are trimmed and inner blanks become '_', so " AB CD  12 " gives
// "AB_CD__12". A signed block whose checksum is wrong fails and leaves both buffers empty.
TEST(FirmwareAndSerial, FromTheIdentifyBlock)
{
    BuildMachine();
    Bytes unsigned_ = drivesim::IdentifyBlock("S1", "F1");
    unsigned_[510] = 0;
    unsigned_[511] ^= 0x55;  // no signature: no checksum test
    Bytes broken = drivesim::IdentifyBlock("S1", "F1");
    // The signature byte is kept and the checksum byte is flipped, so the checksum test runs and
    // fails.
    broken[511] ^= 0x55;
    struct Case {
        const char *name;
        Bytes identify;
        int result;
        const char *firmware, *serial;
    } cases[] = {
        {"blanks before, inside and after", drivesim::IdentifyBlock(" AB CD  12 ", " FW1.0"), 0, "FW1.0", "AB_CD__12"},
        {"without signature", unsigned_, 0, "F1", "S1"},
        {"signed with a wrong checksum", broken, -1, "", ""},
        {"a packet device", drivesim::IdentifyBlock("CD1", "2.0", true), 0, "2.0", "CD1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        drivesim::Simulator sim;
        drivesim::Drive drive = AtaDrive();
        drive.identify = c.identify;
        sim.Add("/dev/sda", drive);
        // The buffers start zeroed, so an empty expected string shows that nothing was written on
        // failure.
        char firmware[32] = {}, serial[32] = {};
        EXPECT_EQ(SmartFirmAndSerialRead("/dev/sda", firmware, sizeof firmware, serial, sizeof serial), c.result);
        EXPECT_STREQ(firmware, c.firmware);
        EXPECT_STREQ(serial, c.serial);
        EXPECT_EQ(sim.OpenCount(), 0);
    }
    EXPECT_TRUE(LoggedAt(LOG_ERR, "Read identify failed\\s*"));
    EXPECT_TRUE(LoggedAt(LOG_ERR, "DoSmartFirmAndSerialRead\\([0-9]+\\) AtaSmartFirmAndSerialRead fail"));

    drivesim::Simulator sim;
    sim.Add("/dev/sda", AtaDrive());
    char firmware[9], serial[21];
    // Firmware buffers under 9 bytes and serial buffers under 21 are refused before any request is
    // sent; 9 and 21 are the smallest sizes accepted.
    EXPECT_EQ(SmartFirmAndSerialRead("/dev/sda", firmware, 8, serial, 21), -1);
    EXPECT_EQ(SmartFirmAndSerialRead("/dev/sda", firmware, 9, serial, 20), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "DoSmartFirmAndSerialRead\\([0-9]+\\) bad parameter"));
    EXPECT_TRUE(sim.Requests().empty());
    EXPECT_EQ(SmartFirmAndSerialRead("/dev/sda", firmware, 9, serial, 21), 0);
}

// The virtual machine edition sends these reads through the SCSI pages. Trailing blanks are
// trimmed and inner blanks become '_'. The serial is cut to one byte less than its buffer, so 21
// bytes hold 20 characters. A 250-character page delivers only 248 characters, its 252-byte
// transfer minus the 4-byte header.
TEST(FirmwareAndSerial, FromTheInquiryPages)
{
    BuildMachine("tovabios=\"vtova\"\n");
    struct Case {
        const char *name;
        Bytes page;
        int transferLimit;
        int serialSize;
        std::string serial;
    } cases[] = {
        {"the page's text", drivesim::SerialPage("ZA1 B2  "), -1, 32, "ZA1_B2"},
        {"cut at the serial buffer", drivesim::SerialPage("0123456789012345678901234"), -1, 21,
         "01234567890123456789"},
        // The page's length is more than was transferred: the rest is not the drive's.
        {"a page longer than its transfer", drivesim::SerialPage(std::string(250, 'A')), -1, 300,
         std::string(248, 'A')},
        {"a short transfer", drivesim::SerialPage("NEWSERIAL"), 6, 32, "NE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        drivesim::Simulator sim;
        drivesim::Drive drive = ScsiDrive("");
        drive.serialPage = c.page;
        drive.transferLimit = c.transferLimit;
        sim.Add("/dev/sda", drive);
        char firmware[32];
        // The 'X' fill means the string read through c_str ends only at the terminator the
        // function wrote.
        std::string serial(static_cast<size_t>(c.serialSize), 'X');
        ASSERT_EQ(SmartFirmAndSerialRead("/dev/sda", firmware, sizeof firmware, serial.data(), c.serialSize), 0);
        EXPECT_EQ(std::string(serial.c_str()), c.serial);
        // The firmware comes back as the inquiry revision only when the transfer is not limited;
        // with a limit it must come back empty.
        EXPECT_STREQ(firmware, c.transferLimit < 0 ? "R0A7" : "");
    }
    // When every request fails the read gives -1 and logs which SCSI step failed.
    drivesim::Simulator sim;
    drivesim::Drive drive = ScsiDrive("OLD");
    drive.failCount = -1;
    sim.Add("/dev/sda", drive);
    char firmware[32], serial[32] = "stale";
    EXPECT_EQ(SmartFirmAndSerialRead("/dev/sda", firmware, sizeof firmware, serial, sizeof serial), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "DoSmartFirmAndSerialRead\\([0-9]+\\) ScsiSmartFirmAndSerialRead fail"));
}

// Users are shown a '1' for the fourth character '0' of a serial only on the
// maker's own rotating drives whose mask state is 1; the drive's own serial
// never changes.
TEST(FirmwareAndSerial, ShownMaskedOnlyOnTheMakersMaskedRotatingDrives)
{
    // The vendor, rotational and mask_serial files are rewritten for each case. Only the shown
    // serial of a rotating drive from kOwn with mask state 1 has its fourth character '0' changed
    // to '1'; a drive from another vendor is left alone.
    BuildMachine();
    constexpr const char *kOwn = "Quorvane";
    struct Case {
        const char *name;
        const char *driveSerial;
        const char *vendor, *rotational, *maskState;
        bool asShown;  // TOVADiskSerialRead, else SmartFirmAndSerialRead
        const char *expected;
    } cases[] = {
        {"shown masked", "ZA10B2C3", kOwn, "1", "1", true, "ZA11B2C3"},
        {"as the drive reports it", "ZA10B2C3", kOwn, "1", "1", false, "ZA10B2C3"},
        {"an SSD", "ZA10B2C3", kOwn, "0", "1", true, "ZA10B2C3"},
        {"another maker's drive", "ZA10B2C3", "Seagate", "1", "1", true, "ZA10B2C3"},
        {"mask state 0", "ZA10B2C3", kOwn, "1", "0", true, "ZA10B2C3"},
        {"a fourth character other than '0'", "Z0050B00", kOwn, "1", "1", true, "Z0050B00"},
        {"shorter than four characters", "A0", kOwn, "1", "1", true, "A0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::WriteFile("/sys/block/sda/device/vendor", std::string(c.vendor) + "\n");
        sandbox::WriteFile("/sys/block/sda/queue/rotational", std::string(c.rotational) + "\n");
        sandbox::WriteFile("/run/tovastorage/disks/sda/mask_serial", std::string(c.maskState) + "\n");
        drivesim::Simulator sim;
        drivesim::Drive drive = AtaDrive();
        drive.identify = drivesim::IdentifyBlock(c.driveSerial, "FW1.0");
        sim.Add("/dev/sda", drive);
        // A '0' behind a short serial's end is no character of it.
        char serial[32];
        memset(serial, '0', sizeof serial);
        char firmware[32];
        EXPECT_EQ(c.asShown ? TOVADiskSerialRead("/dev/sda", serial, sizeof serial)
                            : SmartFirmAndSerialRead("/dev/sda", firmware, sizeof firmware, serial, sizeof serial),
                  0);
        // The expected bytes are the text, its terminator and then the untouched '0' fill up to 32
        // bytes, which proves nothing was written past the terminator.
        std::string expected = std::string(c.expected) + '\0';
        expected.resize(sizeof serial, '0');
        EXPECT_EQ(std::string(serial, sizeof serial), expected);
        EXPECT_EQ(sim.OpenCount(), 0);
    }
    // With no drive in the simulator, opening fails; a 20-byte serial buffer is refused just as it
    // is by SmartFirmAndSerialRead.
    drivesim::Simulator sim;
    char serial[21];
    EXPECT_EQ(TOVADiskSerialRead("/dev/sda", serial, sizeof serial), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "DoSmartFirmAndSerialRead\\([0-9]+\\) open device /dev/sda fail"));
    EXPECT_EQ(TOVADiskSerialRead("/dev/sda", serial, 20), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "DoSmartFirmAndSerialRead\\([0-9]+\\) bad parameter"));
}

// The child keeps real uid 0 but runs with effective uid and gid 4100. Each recorded drive request
// must carry euid 0, and afterwards the effective ids must be back to 4100 with errno at 0. Return
// codes 10 to 15 tell which check failed.
TEST(CriticalSection, DriveReadsRunAsRootForAnotherEffectiveUser)
{
    BuildMachine();
    drivesim::Simulator sim;
    sim.Add("/dev/sda", AtaDrive());
    // The id changes happen in a child so the test process keeps its own ids.
    const int status = InChild([&] {
        // Only the effective ids change; the real and saved uid stay 0, which is what lets the
        // section become root again.
        if (setresgid(-1, 4100, -1) != 0 || setresuid(-1, 4100, -1) != 0)
            return 10;
        char firmware[32], serial[32];
        if (SmartFirmAndSerialRead("/dev/sda", firmware, sizeof firmware, serial, sizeof serial) != 0)
            return 11;
        if (errno != 0)
            return 12;
        if (geteuid() != 4100 || getegid() != 4100 || getuid() != 0)
            return 13;
        if (sim.Requests().empty())
            return 14;
        for (const drivesim::Request &r : sim.Requests()) {
            if (r.euid != 0)
                return 15;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(AuthLines(LOG_INFO, "WARNING: setresgid(-1, 0, -1)"), 1);
    // Once to enter, once to be allowed to give the group back.
    EXPECT_EQ(AuthLines(LOG_INFO, "WARNING: setresuid(-1, 0, -1)"), 2);
    EXPECT_EQ(AuthLines(LOG_ERR, "ERROR"), 0);
    // The same warning also goes to the ordinary log at LOG_INFO, tagged with the critical
    // section's source file.
    EXPECT_TRUE(LoggedAt(LOG_INFO, "smartctl/smartctl_critical_section.cpp:[0-9]+ WARNING: setresuid\\(-1, 0, -1\\)"));
}

// Once all three ids are 4100, entering fails with EPERM and the euid does not change; leaving
// still returns errno 0. One ERROR line is logged for setresgid and one for the enter, with no
// warnings.
TEST(CriticalSection, AProcessThatCannotBecomeRootIsTold)
{
    drivesim::Simulator sim;
    const int status = InChild([] {
        if (setresgid(4100, 4100, 4100) != 0 || setresuid(4100, 4100, 4100) != 0)
            return 10;
        TOVACriticalSection saved;
        ENTERCriticalSection(&saved);
        if (errno != EPERM || geteuid() != 4100)
            return 11;
        LEAVECriticalSection(&saved);
        return errno == 0 ? 0 : 12;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(AuthLines(LOG_ERR, "ERROR: setresgid(-1, 0, -1) [Operation not permitted]"), 1);
    EXPECT_EQ(AuthLines(LOG_ERR, "ERROR: ENTERCriticalSection"), 1);
    EXPECT_EQ(AuthLines(LOG_INFO, "WARNING"), 0);

    // Root changes and logs nothing.
    TOVACriticalSection saved;
    // A process that is already root needs no change of ids, so no WARNING line is added.
    ENTERCriticalSection(&saved);
    LEAVECriticalSection(&saved);
    EXPECT_EQ(AuthLines(LOG_INFO, "WARNING"), 0);
}

}  // namespace
