// Device-mapper devices: told by their major number, their members listed
// from sysfs, looked at again while the kernel is still filling them in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "external/external.h"
#include "lib/tlibc.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/process_fixture.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/sysfs/sysfs_fixture.h"

namespace {

using namespace std::chrono_literals;

// The major number that the fake /proc/devices gives device-mapper; a disk counts as dm only by
// this major.
constexpr int kDmMajor = 253;

// The names in sorted order: the kernel lists members in none.
std::string Names(SzList *list)
{
    // A null list gives an empty string.
    std::vector<std::string> names;
    for (int i = 0; list != nullptr && i < list->count; ++i)
        names.push_back(TLIBCSzListGet(list, i));
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : " ") + name;
    return text;
}

class DeviceMapper : public ::testing::Test {
protected:
    void SetUp() override
    {
        // sda, sdb and sdc get major 8 and minors 0, 16 and 32, since the minor is 16 times the
        // letter's offset from 'a'. dm-0 to dm-3 get major 253 and md0 gets 9. The dm devices have
        // one, two, three and no members; dm-3 has an empty slaves directory.
        sysfs::SetProcDevices(sysfs::ProcDevicesWithDeviceMapper(kDmMajor));
        for (const char *disk : {"sda", "sdb", "sdc"})
            sysfs::AddAtaDisk(disk, "pci0000:00/0000:00:1f.2", {}, 8, 16u * static_cast<unsigned>(disk[2] - 'a'));
        sysfs::AddVirtualDisk("dm-0", kDmMajor, 0);
        sysfs::AddVirtualDisk("dm-1", kDmMajor, 1);
        sysfs::AddVirtualDisk("dm-2", kDmMajor, 2);
        sysfs::AddVirtualDisk("dm-3", kDmMajor, 3);
        sysfs::AddVirtualDisk("md0", 9, 0);
        sysfs::AddSlaves("dm-0", {"sda"});
        sysfs::AddSlaves("dm-1", {"sdb", "sdc"});
        sysfs::AddSlaves("dm-2", {"sda", "sdb", "sdc"});
        sysfs::AddSlaves("dm-3", {});
    }

    // The members as a program on the virtual clock lists them, and the
    // seconds it paused.
    std::pair<std::string, long> SlavesOnTheVirtualClock(const std::string &device)
    {
        // The clock is reset first, so the paused seconds are this run's alone. The cast to
        // seconds truncates.
        sandbox::SetVirtualClockAhead(0ns);
        sandbox::RunResult run =
            sandbox::Run(EXTERNAL_PROBE, {"external_probe", "dmslaves", device}, "", sandbox::VirtualClockEnvironment());
        // The probe exits 0 whenever it ran dmslaves; the call's own result is the first word of
        // its output.
        EXPECT_EQ(run.status, 0) << run.err;
        auto paused = std::chrono::duration_cast<std::chrono::seconds>(sandbox::VirtualClockAhead());
        return {run.out, static_cast<long>(paused.count())};
    }
};

TEST_F(DeviceMapper, IsDmByTheMajorNumber)
{
    struct Case {
        const char *device;
        int dm;
    } cases[] = {{"/dev/dm-0", 1}, {"dm-1", 1}, {"/dev/sda", 0}, {"sdb1", 0}, {"md0", 0}, {"/dev/sdq", 0}};
    // Both /dev paths and bare names are accepted. /dev/sdq is not in sysfs, and sdb1 and md0 have
    // other majors, so all three give 0.
    for (const Case &c : cases)
        EXPECT_EQ(TOVADiskIsDm(c.device), c.dm) << c.device;
    MarkRecord();
    // A null device gives 0 and sets the bad-parameter error.
    EXPECT_EQ(TOVADiskIsDm(nullptr), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    // A dev file that is not of the major:minor form gives 0, and its content is logged.
    sandbox::WriteFile("/sys/devices/virtual/block/md0/dev", "nine\n");
    EXPECT_EQ(TOVADiskIsDm("md0"), 0);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ content is not major:minor : nine\n?"));
}

TEST_F(DeviceMapper, WithoutDeviceMapperNothingIsOne)
{
    // A block line whose name only begins with device-mapper is not taken, so no major is known
    // for it and dm-0 is not dm.
    sysfs::SetProcDevices("Character devices:\n  1 mem\n\nBlock devices:\n  8 sd\n253 device-mapper-but-longer\n");
    EXPECT_EQ(TOVADiskIsDm("dm-0"), 0);
    // Looked up again on the next test, once the kernel has it.
    sysfs::SetProcDevices(sysfs::ProcDevicesWithDeviceMapper(kDmMajor));
    EXPECT_EQ(TOVADiskIsDm("dm-0"), 1);
}

TEST_F(DeviceMapper, AProcDevicesNameLongerThanItsLineIsNotTakenWhole)
{
    std::string longName(200, 'x');
    // A 200-character name on an earlier line must not hide the following line, which still gives
    // major 253.
    sysfs::SetProcDevices("Block devices:\n  7 " + longName + "\n253 device-mapper\n");
    EXPECT_EQ(TOVADiskIsDm("dm-0"), 1);
}

TEST_F(DeviceMapper, SlavesOfEachKindOfDevice)
{
    struct Case {
        const char *device;
        std::string out;
        long pauses;
    } cases[] = {
        {"/dev/dm-0", "0 sda\n", 0},
        {"dm-1", "0 sdb sdc\n", 0},
        {"/dev/sda3", "0 sda\n", 0},  // no device-mapper device: itself
        {"/dev/dm-2", "-1\n", 21},    // three members: looked at 22 times
        {"dm-3", "-1\n", 21},         // none yet: the same
    };
    for (const Case &c : cases) {
        // A dm device prints 0 and its members. A partition of a plain disk prints that disk. The
        // failing cases print -1 after pausing 21 seconds.
        auto [out, pauses] = SlavesOnTheVirtualClock(c.device);
        EXPECT_EQ(out, c.out) << c.device;
        EXPECT_EQ(pauses, c.pauses) << c.device;
    }
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Failed to opendir /sys/block/dm-2/slaves/"));
}

TEST_F(DeviceMapper, AMissingSlavesDirectoryFailsAtOnce)
{
    // dm-4 has no slaves directory at all, so the call fails with no pause, unlike dm-3 whose
    // directory is empty.
    sysfs::AddVirtualDisk("dm-4", kDmMajor, 4);
    auto [out, pauses] = SlavesOnTheVirtualClock("dm-4");
    EXPECT_EQ(out, "-1\n");
    EXPECT_EQ(pauses, 0);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ slave path is not existed: /sys/block/dm-4/slaves/"));
    SzList *list = nullptr;
    MarkRecord();
    // A null device sets the bad-parameter error, and a null output list is logged as an invalid
    // argument.
    EXPECT_EQ(TOVADiskDmSlavesGet(nullptr, &list), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(TOVADiskDmSlavesGet("dm-0", nullptr), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Invaild Argument \\(\\(NULL != ppslDiskList\\)\\)=\\[0\\]"));
}

// Multipath support is a setting of the machine, read once per process.
TEST_F(DeviceMapper, MembersAndFirstDiskWithAndWithoutMultipath)
{
    struct Case {
        bool multipath;
        const char *device;
        std::string members;
        std::string first;
    } cases[] = {
        {false, "/dev/sda3", "sda", "sda"},
        {false, "/dev/dm-1", "dm-1", "dm-1"},
        {true, "/dev/dm-1", "sdb sdc", "sd?"},  // either member may come first
        {true, "/dev/dm-0", "sda", "sda"},
        {true, "/dev/sda3", "sda", "sda"},
    };
    for (const Case &c : cases) {
        // Because the setting is read once per process, each case runs in a child after the
        // configuration is rewritten.
        sandbox::WriteFile("/etc.defaults/tovainfo.conf", c.multipath ? "support_multipath=\"yes\"\n" : "");
        std::string answer = procfix::InChild([&] {
            SzList *members = nullptr;
            const int listed = TOVADiskDmMemberListGet(c.device, &members);
            std::string text = std::to_string(listed) + " " + Names(members);
            TLIBCSzListFree(members);
            char first[16] = {};
            const int found = TOVADiskMultipathDiskGet(c.device, first, sizeof first);
            // The order of the members is not fixed, so sdb or sdc is turned into sd? to match the
            // case.
            if (std::string(c.first) == "sd?" && (std::string(first) == "sdb" || std::string(first) == "sdc"))
                first[2] = '?';
            return text + "|" + std::to_string(found) + " " + first;
        });
        EXPECT_EQ(answer, "0 " + c.members + "|0 " + c.first) << c.device << " multipath " << c.multipath;
    }
    char buf[4];
    // A buffer size of zero is refused, and the failed check is logged.
    EXPECT_EQ(TOVADiskMultipathDiskGet("dm-1", buf, 0), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Invaild Argument \\(\\(0 < cbDiskName\\)\\)=\\[0\\]"));
}

}  // namespace
