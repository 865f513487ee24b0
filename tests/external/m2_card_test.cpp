// M.2 adapter cards: the switch a device sits behind, reached by the depth of
// its kind, names the card; the model's configuration says what it supports.
#include <gtest/gtest.h>

#include <string>

#include "external/external.h"
#include "tests/external/m2_machine.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/sysfs/sysfs_fixture.h"

namespace {

TEST(M2CardModelIdGet, EachKindOfDeviceOnEachCard)
{
    m2machine::Build();
    // KARNO and LURIN differ only by a field of the switch's configuration space.
    std::string lurin = sysfs::AddPciSwitch("pci0000:00/0000:00:04.0", m2machine::KarnoFamily(1u << 7));
    sysfs::AddNvmeDisk("nvme2n1", lurin + "/0000:41:00.0");
    std::string neither = sysfs::AddPciSwitch("pci0000:00/0000:00:05.0", m2machine::KarnoFamily(2u << 7 | 0x7F));
    sysfs::AddNvmeDisk("nvme3n1", neither + "/0000:51:00.0");
    std::string foreign = sysfs::AddPciSwitch("pci0000:00/0000:00:06.0", {"0x1b21", "0x2824", "0x7e12", "0x2002", ""});
    sysfs::AddNetDevice("eth4", foreign + "/0000:61:00.0");
    sysfs::AddAtaDisk("sdc", "pci0000:00/0000:00:1f.2", {});

    struct Case {
        const char *device;
        int model;
    } cases[] = {
        {"/dev/nvc1", TOVA_M2_CARD_PELLORAN},
        {"nvc1p3", TOVA_M2_CARD_PELLORAN},
        {"nvme0n1", TOVA_M2_CARD_PELLORAN},
        {"/dev/nvme0n1p1", TOVA_M2_CARD_PELLORAN},
        {"eth2", TOVA_M2_CARD_PELLORAN},
        {"nvc2", TOVA_M2_CARD_KARNO},
        {"nvme2n1", TOVA_M2_CARD_LURIN},
        {"nvme3n1", TOVA_M2_CARD_ON_BOARD},  // the field is 2: no card
        {"nvme1n1", TOVA_M2_CARD_TOSKE},
        {"nvc3", TOVA_M2_CARD_ON_BOARD},     // TOSKE carries no SATA device
        {"eth4", TOVA_M2_CARD_ON_BOARD},     // another maker's subsystem
        {"nvc9", TOVA_M2_CARD_ON_BOARD},     // not in sysfs
        {"sdc", TOVA_M2_CARD_UNKNOWN},
        {"/dev/md0", TOVA_M2_CARD_UNKNOWN},
        {"nvme0n1paaaaaaaaaaa", TOVA_M2_CARD_PELLORAN},
        {"nvmeaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa0n1p1", TOVA_M2_CARD_ON_BOARD},
        {nullptr, TOVA_M2_CARD_UNKNOWN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TOVAM2CardModelIdGet(c.device), c.model) << (c.device ? c.device : "(null)");
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Failed to parse device name from nvmea+0n1p1"));
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Fail to get real path of /sys/block/nvc9"));
}

TEST(M2CardModelIdGetByPath, ComparesTheDirectoryGiven)
{
    m2machine::Build();
    sysfs::AddPciDevice("pci0000:00/0000:00:07.0", {"0x111d", "0x806e", "", "", "short"});
    struct Case {
        const char *dir;
        int model;
    } cases[] = {
        {"/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0", TOVA_M2_CARD_PELLORAN},
        {"/sys/devices/pci0000:00/0000:00:02.0/0000:02:00.0", TOVA_M2_CARD_KARNO},
        {"/sys/devices/pci0000:00/0000:00:03.0/0000:03:00.0", TOVA_M2_CARD_TOSKE},
        {"/sys/devices/pci0000:00/0000:00:02.0/0000:02:00.0/0000:02:01.0", TOVA_M2_CARD_ON_BOARD},  // no config
        {"/sys/devices/pci0000:00/0000:00:07.0", TOVA_M2_CARD_ON_BOARD},  // config too short for the word
        {"/sys/devices/none", TOVA_M2_CARD_ON_BOARD},
        {nullptr, TOVA_M2_CARD_UNKNOWN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TOVAM2CardModelIdGetByPath(c.dir), c.model) << (c.dir ? c.dir : "(null)");
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ /sys/devices/pci0000:00/0000:00:02.0/0000:02:00.0/0000:02:01.0/config "
                                  "could not be opened"));
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ fscanf failed"));
}

TEST(M2CardNameGet, NamesTheCardsAndTheBoard)
{
    const char *names[] = {"KARNO", "LURIN", "PELLORAN", "TOSKE", "ON-BOARD"};
    for (int id = 0; id < 5; ++id)
        EXPECT_STREQ(TOVAM2CardNameGet(id), names[id]);
    EXPECT_EQ(TOVAM2CardNameGet(5), nullptr);
    EXPECT_EQ(TOVAM2CardNameGet(-1), nullptr);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Bad Parameter m2cModelID: -1"));
}

TEST(AdapterCardConfGet, AnswersForThisModelFromTheFileItBuildsOnce)
{
    m2machine::Build();
    sysfs::SetHardwareVersion("  NX1621 -j2\n");
    EXPECT_EQ(TOVAAdapterCardConfGet("PELLORAN", "sup_sata"), 1);
    // One pair per section of the defaults, in the hash's order.
    const std::string run = sandbox::ReadFile(TOVA_ADAPTER_CARD_RUN);
    EXPECT_EQ(run.size(), std::string("PELLORAN_sup_sata=yes\nPELLORAN_sup_nvme=yes\nKARNO_sup_sata=no\n").size());
    for (const char *line : {"PELLORAN_sup_sata=yes\n", "PELLORAN_sup_nvme=yes\n", "KARNO_sup_sata=no\n"})
        EXPECT_NE(run.find(line), std::string::npos) << run;
    EXPECT_EQ(TOVAAdapterCardConfGet("KARNO", "sup_sata"), 0);
    EXPECT_EQ(TOVAAdapterCardConfGet("KARNO", "sup_nvme"), -1);  // no such section
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ failed to get sup_nvme value of KARNO in /run/adapter_cards.conf"));
    // Built once: a change of the defaults is not seen while the file is there.
    sandbox::WriteFile(TOVA_ADAPTER_CARD_DEFAULTS, "[KARNO_sup_sata]\nNX1621=YES\n");
    EXPECT_EQ(TOVAAdapterCardConfGet("KARNO", "sup_sata"), 0);
    unlink(TOVA_ADAPTER_CARD_RUN);
    EXPECT_EQ(TOVAAdapterCardConfGet("KARNO", "sup_sata"), 1);
}

TEST(AdapterCardConfGet, AModelWithoutAKeyGetsNo)
{
    m2machine::Build();
    sysfs::SetHardwareVersion("NX2422\n");
    EXPECT_EQ(TOVAAdapterCardConfGet("PELLORAN", "sup_sata"), 0);
    EXPECT_EQ(TOVAAdapterCardConfGet("KARNO", "sup_sata"), 1);
}

TEST(AdapterCardConfGet, Failures)
{
    EXPECT_EQ(TOVAAdapterCardConfGet(nullptr, "sup_sata"), -1);
    EXPECT_EQ(TOVAAdapterCardConfGet("KARNO", "sup_sata"), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Failed to get model name"));
    sysfs::SetHardwareVersion("NX1621\n");
    EXPECT_EQ(TOVAAdapterCardConfGet("KARNO", "sup_sata"), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ /usr/tova/etc.defaults/adapter_cards.conf does not exist!"));
    sandbox::WriteFile(TOVA_ADAPTER_CARD_DEFAULTS, "NX1621=yes\n");
    EXPECT_EQ(TOVAAdapterCardConfGet("KARNO", "sup_sata"), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ did not get any section, \\[0x[0-9A-F]{4} .*\\]"));
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ failed to generate supported list conf"));
    EXPECT_FALSE(sandbox::Exists(TOVA_ADAPTER_CARD_RUN));
}

}  // namespace

namespace {

TEST(DiskCheckValid, TheCardsSupportOfSataDevices)
{
    m2machine::Build();
    struct Case {
        const char *path;
        int valid;
    } cases[] = {
        {"/dev/sda", 1},    // no M.2 adapter device
        {"/dev/nvc1", 1},   // PELLORAN supports SATA here
        {"nvc2p1", 0},      // KARNO does not
        {"/dev/nvc3", 1},   // behind no card: the board's own slot
        {"/dev/nvcaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaap1", 1},  // unreadable name: the board's
    };
    for (const Case &c : cases)
        EXPECT_EQ(TOVADiskCheckValid(c.path), c.valid) << c.path;
    EXPECT_EQ(TOVADiskCheckValid(nullptr), -1);
    // Without the model's configuration the answer is an error, and the
    // device is not blocked for it.
    unlink(TOVA_ADAPTER_CARD_RUN);
    unlink(TOVA_ADAPTER_CARD_DEFAULTS);
    EXPECT_EQ(TOVADiskCheckValid("/dev/nvc2"), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ failed to get KARNO adapter card conf"));
    EXPECT_EQ(TOVADiskPortTypeGet("/dev/nvc2"), TOVA_DISK_PORT_CACHE);
}

}  // namespace
