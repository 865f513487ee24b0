// A device's name and where it hangs give its port type, container, number,
// partition and slot.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "ebox/ebox.h"
#include "external/external.h"
#include "tests/external/m2_machine.h"
#include "tests/lib/process_fixture.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

constexpr const char *kPorts =
    "internalportcfg=0x100000000ff\n"  // sda to sdh, and sdao
    "usbportcfg=0xf00\n"               // sdi to sdl
    "esataportcfg=0x1000\n"            // sdm, whose units' disks are sdma to sdmz
    "cacheportcfg=0x2000\n";           // sdn

constexpr int kNoContainer = -2;  // TOVADiskContainerGet refuses the port type
constexpr int kRefused = -2;      // TOVADiskPathParse refuses the path

struct Row {
    const char *path;
    int portType;
    int container;
    int index;  // kRefused: the parser refuses the path
    int partition;
    int slot;
    int unit;
};

const Row kRows[] = {
    // "sd" disks on each kind of port, whole and partitions.
    {"sda", 1, 0x01, 1, 0, -1, 0},
    {"/dev/sda", 1, 0x01, 1, 0, -1, 0},
    {"sdb3", 1, 0x01, 2, 3, -1, 0},
    {"/dev/sdc10", 1, 0x01, 3, 10, -1, 0},
    {"sdao", 1, 0x01, 41, 0, -1, 0},
    {"sdi", 4, 0x04, 9, 0, -1, 0},
    {"/dev/sdj1", 4, 0x04, 10, 1, -1, 0},
    {"sdm", 2, 0x08, 13, 0, -1, 0},
    {"sdma", 3, 0x02, 0, 0, -1, 13},
    {"/dev/sdmb2", 3, 0x02, 0, 2, -1, 13},
    {"sdn", 7, 0x20, 14, 0, -1, 0},
    {"sdz", 8, 0x04, 26, 0, -1, 0},
    {"sdaa", 8, 0x04, 27, 0, -1, 0},
    // Too many letters to count: on no port, and the number stays the largest.
    {"sdaaaaaaaaaaaaa", 8, 0x04, INT_MAX, 0, -1, 0},
    // Boot device, "isd", SD card and "sysd" devices, partitions in both forms.
    {"tovaboot1", 5, kNoContainer, INT_MAX, 1, -1, 0},
    {"/dev/isda", 6, kNoContainer, 171133, 0, -1, 0},
    {"mmcblk0p1", 9, 0x04, 160452979, 1, -1, 0},
    {"/dev/sysd1", 11, 0x80, 1, 0, -1, 0},
    {"sysd2p3", 11, 0x80, 2, 3, -1, 0},
    // M.2 adapter devices: the ATA port is the number, the PCIe slot counts.
    {"nvc1", 7, 0x20, 3, 0, 1, 0},
    {"/dev/nvc1p2", 7, 0x20, 3, 2, 1, 0},
    {"nvc2", 10, kNoContainer, 5, 0, 2, 0},  // its card does not support SATA here
    {"nvc3", 7, 0x20, kRefused, 0, -1, 0},   // behind no card: no slot to give
    // Names of no port.
    {"nvme0n1", 0, kNoContainer, kRefused, 0, -1, 0},
    {"sata1", 0, kNoContainer, kRefused, 0, -1, 0},
    {"hda", 0, kNoContainer, kRefused, 0, -1, 0},
    {"dm-0", 0, kNoContainer, kRefused, 0, -1, 0},
    {"/dev/md0", 0, kNoContainer, kRefused, 0, -1, 0},
    {"/dev/sdaaaaaaaaaaaaaaaaaaaaaaaaaaa1", 0, kNoContainer, kRefused, 0, -1, 0},
};

std::string Describe(const TOVADiskInfo &r)
{
    return std::to_string(r.index) + " " + std::to_string(r.container) + " " + std::to_string(r.unit) + " " +
           std::to_string(r.partition) + " " + std::to_string(r.slot);
}

class PortTypes : public ::testing::Test {
protected:
    void SetUp() override
    {
        sandbox::WriteFile(TOVA_DISK_PORT_CONF, kPorts);
        m2machine::Build();
    }
};

TEST_F(PortTypes, EveryFormOfDeviceName)
{
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(TOVADiskPortTypeGet(row.path), row.portType);
        int container = kNoContainer;
        EXPECT_EQ(TOVADiskContainerGet(row.path, &container), row.container == kNoContainer ? -1 : 0);
        EXPECT_EQ(container, row.container);

        TOVADiskInfo record{};
        record.index = -7;
        if (row.index == kRefused) {
            EXPECT_EQ(TOVADiskPathParse(row.path, &record), -1);
            EXPECT_EQ(record.index, -7);
            continue;
        }
        ASSERT_EQ(TOVADiskPathParse(row.path, &record), 0);
        // Port types without a container count as internal disks.
        const int parsedContainer = row.container == kNoContainer ? 0x01 : row.container;
        TOVADiskInfo expected{};
        expected.index = row.index;
        expected.container = parsedContainer;
        expected.unit = row.unit;
        expected.partition = row.partition;
        expected.slot = row.slot;
        EXPECT_EQ(Describe(record), Describe(expected));
    }
}

TEST_F(PortTypes, ABlockedOrUnknownDeviceIsLogged)
{
    EXPECT_EQ(TOVADiskPortTypeGet("/dev/nvc2"), TOVA_DISK_PORT_BLOCKED);
    EXPECT_TRUE(LoggedAt(LOG_INFO, "external/external_disk_port_check.cpp:[0-9]+ The device /dev/nvc2 is blocked"));
    EXPECT_EQ(TOVADiskPathParse("hda", nullptr), -1);
    TOVADiskInfo record{};
    EXPECT_EQ(TOVADiskPathParse("hda", &record), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ bad paramters: unknown device, disk path: hda"));
    EXPECT_EQ(TOVADiskPortTypeGet(nullptr), TOVA_DISK_PORT_NONE);
    int container = 0;
    EXPECT_EQ(TOVADiskContainerGet(nullptr, &container), -1);
}

// A unit's own disk sits on an eSATA port under a one-letter name; it is
// told from a plain eSATA disk by the list of all units' disks, which on a
// machine full of units is far longer than the 1,024 bytes a caller hands
// to TOVAEBoxPortDiskEnum.
TEST(UnitHeads, AreUnitDisksHoweverLongTheListOfUnitDisks)
{
    constexpr int kUnits = 18;  // sdb to sds, 13 disks each
    sandbox::WriteFile(TOVA_DISK_PORT_CONF, "usbportcfg=0x1\nesataportcfg=0xffffe\n");  // sdb to sdt
    std::vector<std::string> heads;
    for (int unit = 0; unit < kUnits; ++unit) {
        const std::string head = std::string("sd") + static_cast<char>('b' + unit);
        std::string list = "/dev/" + head;
        for (char letter = 'a'; letter < 'a' + 12; ++letter)
            list += ",/dev/" + head + letter;
        sandbox::WriteFile("/sys/class/scsi_host/host" + std::to_string(unit + 1) + "/tova_pm_info",
                           "tova_device_list=" + list + "\n");
        heads.push_back(head);
    }
    char fixed[1024];
    ASSERT_EQ(TOVAEBoxPortDiskEnum(0, fixed, sizeof fixed), -1) << "the names must not fit a caller's 1,024 bytes";

    for (const std::string &head : heads)
        EXPECT_EQ(TOVADiskPortTypeGet(head.c_str()), TOVA_DISK_PORT_EBOX) << head;
    EXPECT_EQ(TOVADiskPortTypeGet("sdsl"), TOVA_DISK_PORT_EBOX);
    EXPECT_EQ(TOVADiskPortTypeGet("/dev/sdt"), TOVA_DISK_PORT_ESATA) << "in no unit";
}

// The port bitmaps are read once per process: each configuration is asked in
// a process of its own.
TEST(PortMasks, FromTheDefaultsFile)
{
    struct Case {
        const char *conf;  // null: no file
        const char *name;
        int portType;
    } cases[] = {
        {"internalportcfg=0x1\nusbportcfg=0x2\n", "sda", 1},
        {"internalportcfg=0x1\nusbportcfg=0x2\n", "sdb", 4},
        {"esataportcfg=0x2\nusbportcfg=0x1\n", "sdb", 2},
        {"esataportcfg=0x2\nusbportcfg=0x1\n", "sdba", 3},
        {"esataportcfg=0x2\nusbportcfg=0x1\n", "sdca", 8},
        {"internalportcfg=0x10000000000\nusbportcfg=0x1\n", "sdao", 1},
        {"internalportcfg=10000000000\nusbportcfg=1\n", "sdao", 1},  // no "0x" either
        {"cacheportcfg=0x4\nusbportcfg=0x1\n", "sdc", 7},
        {"usbportcfg=0x8000000000000000\n", "sdbl", 4},  // index 63, the last bit
        {"usbportcfg=0xffffffffffffffff\n", "sdbm", 8},  // index 64: no bit
        {"internalportcfg=0x1\n", "sda", 0},  // no USB mask: nothing is known
        {"internalportcfg=0x1\n", "isda", 0},
        {"usbportcfg=0x1\n", "isda", 6},
        {"usbportcfg=\n", "sda", 0},
        {nullptr, "sda", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.conf ? c.conf : "(none)") + " " + c.name);
        unlink(TOVA_DISK_PORT_CONF);
        if (c.conf != nullptr)
            sandbox::WriteFile(TOVA_DISK_PORT_CONF, c.conf);
        std::string answer = procfix::InChild([&] { return std::to_string(TOVADiskSdPortTypeGet(c.name)); });
        EXPECT_EQ(answer, std::to_string(c.portType));
    }
}

TEST(PortMasks, AMissingUsbMaskIsLookedForOnEveryCall)
{
    sandbox::WriteFile(TOVA_DISK_PORT_CONF, "internalportcfg=0x1\n");
    EXPECT_EQ(TOVADiskPortTypeGet("sda"), TOVA_DISK_PORT_NONE);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Get usbportcfg key from /etc.defaults/tovainfo.conf Error"));
    sandbox::WriteFile(TOVA_DISK_PORT_CONF, "internalportcfg=0x1\nusbportcfg=0x2\n");
    EXPECT_EQ(TOVADiskPortTypeGet("sda"), TOVA_DISK_PORT_INTERNAL);
    // Once known, the masks stay for the life of the process.
    sandbox::WriteFile(TOVA_DISK_PORT_CONF, "internalportcfg=0x2\nusbportcfg=0x1\n");
    EXPECT_EQ(TOVADiskPortTypeGet("sda"), TOVA_DISK_PORT_INTERNAL);
}

}  // namespace

namespace {

TEST(DiskIndexAndSlotGet, TheAtaPortAndTheSlotOfTheCardsRootPort)
{
    m2machine::Build();
    int index = -1, slot = -1;
    EXPECT_EQ(TOVADiskIndexAndSlotGet("/dev/nvc1p1", &index, &slot), 0);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(TOVADiskIndexAndSlotGet("nvc2", &index, &slot), 0);
    EXPECT_EQ(index, 5);
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(TOVADiskIndexAndSlotGet("nvc3", &index, &slot), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ disk index and slot remap failed"));
    EXPECT_EQ(TOVADiskIndexAndSlotGet("nvc9", &index, &slot), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Fail to get disk host port: nvc9"));
    EXPECT_EQ(TOVADiskIndexAndSlotGet(nullptr, &index, &slot), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Bad Parameters"));
}

TEST(DiskIndexAndSlotGet, FailsWithoutItsFiles)
{
    m2machine::Build();
    int index = -1, slot = -1;
    sandbox::WriteFile("/etc.defaults/extensionPorts", "[pci]\npci7=0000:00:07.0\n");
    EXPECT_EQ(TOVADiskIndexAndSlotGet("nvc1", &index, &slot), -1);
    EXPECT_EQ(index, 3);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Fail to get disk PCI slot: nvc1"));
    sandbox::WriteFile("/etc.defaults/extensionPorts", "[pci]\nslot1=0000:00:01.0\n");
    EXPECT_EQ(TOVADiskIndexAndSlotGet("nvc1", &index, &slot), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Fail to paring pci slot from slot1"));
    unlink("/etc.defaults/extensionPorts");
    EXPECT_EQ(TOVADiskIndexAndSlotGet("nvc1", &index, &slot), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ fail to get all pci device Ids from /etc.defaults/extensionPorts"));
    sandbox::WriteFile("/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/0000:01:01.0/0000:11:00.0/ata3/ata_port/"
                       "ata3/port_no",
                       "");
    EXPECT_EQ(TOVADiskIndexAndSlotGet("nvc1", &index, &slot), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Fail to read ata port_no of .*/ata_port/ata3/port_no"));
    EXPECT_EQ(slot, -1);
}

}  // namespace
