// The version records, the version rules, the sizes of the system partition
// and the mount of a system on disk, called in process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/machines.h"
#include "tests/updater/scenario.h"
#include "updater/updater.h"

namespace {

using ::testing::Contains;
using ::testing::Not;

// Directory the sandbox's sfdisk answers from. The file "sda.N" holds the line reported for
// partition N of /dev/sda, and a missing file leaves sfdisk with no answer.
const std::string kSfdisk = "/etc/sandbox/sfdisk/";

// True when any tool message logged so far equals the text exactly; messages from earlier calls in
// the same test count as well.
bool Logged(const std::string &message)
{
    std::vector<std::string> messages = scenario::ToolMessages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// ---- Records

TEST(SysVersion, ReadsRecordUnderRoot)
{
    sandbox::WriteFile("/tmpRoot/etc.defaults/tovainfo.conf", "unique=\"hlx_model_a2\"\nos_name=\"HLXe\"\n");
    sandbox::WriteFile("/tmpRoot/etc.defaults/VERSION",
                       "majorversion=\"6\"\nminorversion=\"123\"\nbuildphase=\"GM\"\nbuildnumber=\"7400\"\n");
    UPDT_SYS_VERSION sys;
    // Filling the record with 0x55 bytes first shows which fields the reader sets itself.
    // productversion comes back empty and buildphase 0, so both are written even when the file
    // gives no usable value.
    memset(&sys, 0x55, sizeof(sys));
    int err = 0;
    // hlxVersion is the major version times 100 plus the last two digits of the minor version: 6
    // and 123 give 600 plus 23, that is 623.
    ASSERT_EQ(UPDTGetSysVersion("/tmpRoot", &sys, &err), 0);
    EXPECT_EQ(sys.major, 6);
    EXPECT_EQ(sys.minor, 123);
    EXPECT_EQ(sys.hlxVersion, 623);  // only the last two digits of the minor version
    EXPECT_EQ(sys.buildnumber, 7400);
    EXPECT_EQ(sys.buildphase, 0);  // not a number
    EXPECT_STREQ(sys.productversion, "");
    EXPECT_STREQ(sys.unique, "hlx_model_a2");
    EXPECT_STREQ(sys.os_name, "HLXe");

    // A model that names no system, or a name too long for its field.
    for (const char *info : {"unique=\"hlx_model_a2\"\n", "unique=\"hlx_model_a2\"\nos_name=\"123456789\"\n"}) {
        // Neither file gives a usable os_name, the second because nine characters already do not
        // fit its field; either way the name falls back to "HLX".
        sandbox::WriteFile("/tmpRoot/etc.defaults/tovainfo.conf", info);
        ASSERT_EQ(UPDTGetSysVersion("/tmpRoot", &sys, &err), 0);
        EXPECT_STREQ(sys.os_name, "HLX");
    }
}

TEST(PatchVersion, ReadsSizesOfSixtyFourBits)
{
    // The sizes are 64-bit, so 5000000000, beyond any 32-bit number, is kept whole. "12 KB" is
    // read by its leading number, "none" as 0, and "-1" stays negative.
    sandbox::WriteFile("/patch/VERSION",
                       "unique=\"hlx_model_a2\"\nmajorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"2\"\n"
                       "productversion=\"7.1\"\nbuildnumber=\"8000\"\nextractsize=\"5000000000\"\n"
                       "packageextractsize=\"12 KB\"\nindexdbextractsize=\"none\"\n"
                       "tovahdpackimgextractsize=\"-1\"\n");
    UPDT_PATCH_VERSION patch;
    memset(&patch, 0x55, sizeof(patch));
    int err = 0;
    ASSERT_EQ(UPDTGetPatchVersion("/patch", &patch, &err), 0);
    EXPECT_STREQ(patch.unique, "hlx_model_a2");
    EXPECT_STREQ(patch.productversion, "7.1");
    EXPECT_EQ(patch.major, 7);
    EXPECT_EQ(patch.minor, 1);
    EXPECT_EQ(patch.buildphase, 2);
    EXPECT_EQ(patch.buildnumber, 8000);
    // 7 times 100 plus 1.
    EXPECT_EQ(patch.hlxVersion, 701);
    EXPECT_EQ(patch.extractsize, 5000000000LL);
    EXPECT_EQ(patch.packageextractsize, 12);
    EXPECT_EQ(patch.indexdbextractsize, 0);
    EXPECT_EQ(patch.tovahdpackimgextractsize, -1);
}

TEST(Records, NullArgumentsAreRefusedWithoutResultCode)
{
    UPDT_SYS_VERSION sys{};
    UPDT_PATCH_VERSION patch{};
    int err = 77;
    // Each of the nine calls passes one null pointer. Each is refused with -1, logs "bad
    // parameters" once and leaves err at 77.
    EXPECT_EQ(UPDTGetSysVersion(nullptr, &sys, &err), -1);
    EXPECT_EQ(UPDTGetSysVersion("/", nullptr, &err), -1);
    EXPECT_EQ(UPDTGetSysVersion("/", &sys, nullptr), -1);
    EXPECT_EQ(UPDTGetPatchVersion(nullptr, &patch, &err), -1);
    EXPECT_EQ(UPDTGetPatchVersion("/", nullptr, &err), -1);
    EXPECT_EQ(UPDTGetPatchVersion("/", &patch, nullptr), -1);
    EXPECT_EQ(UPDTCheckVersion(nullptr, &patch, 0, 0, &err), -1);
    EXPECT_EQ(UPDTCheckVersion(&sys, nullptr, 0, 0, &err), -1);
    EXPECT_EQ(UPDTCheckVersion(&sys, &patch, 0, 0, nullptr), -1);
    EXPECT_EQ(err, 77);
    std::vector<std::string> messages = scenario::ToolMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "bad parameters"), 9);
}

// ---- Rules

TEST(CheckVersion, AppliesMajorAgeAndBuildRulesInOrder)
{
    // Each case sets both majors and builds, the network-install and same-build flags, and the
    // expected err. A patch build not newer than the system's gives 10, unless it is the same
    // build and either flag is set; an older build is refused even with both flags. A system build
    // of 7320 gives 20 unless it is a network install, while 7321 passes. Differing majors give 13
    // in both directions, network install or not.
    struct Case {
        int sysMajor, sysBuild, patchMajor, patchBuild;
        int networkInstall, allowSameBuild;
        int err;  // 0: passes
    } cases[] = {
        {6, 7400, 6, 7500, 0, 0, 0},
        {6, 7400, 6, 7400, 0, 0, 10},
        {6, 7400, 6, 7400, 0, 1, 0},
        {6, 7400, 6, 7400, 1, 0, 0},
        {6, 7400, 6, 7399, 1, 1, 10},
        {6, 7321, 6, 7500, 0, 0, 0},
        {6, 7320, 6, 7500, 0, 0, 20},
        {6, 7320, 6, 7500, 1, 0, 0},
        // The major version is looked at first, the age before the build.
        {1, 7000, 6, 7500, 0, 0, 13},
        {6, 7000, 1, 7500, 1, 0, 13},
        {6, 7000, 6, 6000, 0, 0, 20},
        {2, 7400, 2, 7500, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sysMajor << "-" << c.sysBuild << " to " << c.patchMajor << "-"
                                          << c.patchBuild << " network " << c.networkInstall << " same "
                                          << c.allowSameBuild);
        // Removing the log means each case sees only its own log lines.
        unlink(UPDT_UPDATE_LOG);
        UPDT_SYS_VERSION sys{};
        sys.major = c.sysMajor;
        sys.minor = 2;
        // Built as the reader builds it from these numbers: 6 and 2 give 602.
        sys.hlxVersion = c.sysMajor * 100 + 2;
        sys.buildnumber = c.sysBuild;
        strcpy(sys.productversion, "6.2");
        UPDT_PATCH_VERSION patch{};
        patch.major = c.patchMajor;
        patch.buildnumber = c.patchBuild;
        strcpy(patch.productversion, "6.3");
        int err = 0;
        // A nonzero err comes with a result of -1, and a zero err with 0.
        EXPECT_EQ(UPDTCheckVersion(&sys, &patch, c.networkInstall, c.allowSameBuild, &err), c.err == 0 ? 0 : -1);
        EXPECT_EQ(err, c.err);
        // Only a patch that passes is announced in the update log.
        std::vector<std::string> log = sandbox::Exists(UPDT_UPDATE_LOG) ? scenario::UpdateLogLines()
                                                                          : std::vector<std::string>{};
        // Each announced version joins the record's productversion and build number with a dot:
        // 6.2 and 7400 become "6.2.7400".
        if (c.err == 0)
            EXPECT_EQ(log, std::vector<std::string>{"Upgrade from version 6.2." + std::to_string(c.sysBuild) +
                                                    " to version 6.3." + std::to_string(c.patchBuild)});
        else
            EXPECT_TRUE(log.empty());
    }
}

TEST(CheckVersion, TooOldSystemKeepsOtherMessageKeys)
{
    // The message file holds another key before extramsg. The refusal rewrites extramsg's line and
    // keeps the lang line in place.
    sandbox::WriteFile(UPDT_MESSAGE_FILE, "lang=\"enu\"\nextramsg=\"old\"\n");
    UPDT_SYS_VERSION sys{};
    sys.major = 6;
    sys.hlxVersion = 600;
    sys.buildnumber = 7320;
    UPDT_PATCH_VERSION patch{};
    patch.major = 6;
    patch.buildnumber = 7500;
    int err = 0;
    // allowSameBuild does not lift the age rule, so a system build of 7320 is still refused with
    // 20.
    EXPECT_EQ(UPDTCheckVersion(&sys, &patch, 0, 1, &err), -1);
    EXPECT_EQ(err, 20);
    EXPECT_EQ(sandbox::ReadFile(UPDT_MESSAGE_FILE),
              "lang=\"enu\"\nextramsg=\"Please upgrade to HLX 6.0-7321 first.\"\n");
    // The system's hlxVersion of 600 is logged with the refusal.
    EXPECT_TRUE(Logged("orgHLXVersion=600"));
}

// Tokens are split at dots and compared from the left. Numbers compare by value, so 10 beats 9. A
// word ranks below a number, words compare without regard to case with alpha below beta below rc,
// and "final" counts as 0. A missing token ranks below an empty token after a final dot, which
// equals 0. A null on either side gives 0.
TEST(VersionCompare, ComparesDottedNumbersAndPreReleaseWords)
{
    struct Case {
        const char *a, *b;
        int result;
    } cases[] = {
        {"6.2", "6.2", 0},
        {"6.10", "6.9", 1},
        {"6.2", "6.2.1", -1},
        {"6.2.1", "6.2", 1},
        {"6.2.", "6.2", 1},  // a final dot is one more token
        {"6.2", "6.2.", -1},
        {"6.2.0", "6.2.", 0},
        {"1.0.rc", "1.0.0", -1},
        {"1.0.alpha", "1.0.beta", -1},
        {"1.0.BETA", "1.0.Rc", -1},
        {"1.0.rc", "1.0.rc", 0},
        {"1.0.final", "1.0.0", 0},
        {"7b.1", "7.2", -1},  // a token counts by its leading number
        {"", "1", -1},
        {"1", "", 1},
        {"", "", 0},
        {nullptr, "1", 0},
        {"1", nullptr, 0},
        // Only the first 31 characters count.
        {"1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.19", "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1", 0},
    };
    // In the last case the first string has 32 characters. Cut to 31, its last token "19" becomes
    // "1", so it equals the second string, which has 31.
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.a ? c.a : "NULL") << " vs " << (c.b ? c.b : "NULL"));
        EXPECT_EQ(UPDTVersionCompare(c.a, c.b), c.result);
    }
}

// ---- The system partition

using machines::SfdiskLine;

// The data partition must start behind sector 1333331 for a system
// partition of a factory size to count as grown.
TEST(SysPartition, ResizableOnlyAtFactorySizesBeforeAMovedDataPartition)
{
    // Each case gives the data partition's sfdisk line or none, the system partition's size in
    // sectors, the expected answer and the one message expected from the call. Only 530082 and
    // 273042 sectors are accepted here, 530083 is not, and a line without the leading device name
    // is still read by its start sector.
    struct Case {
        const char *dataLine;  // nullptr: sfdisk has no answer
        uint64_t sectors;
        int resizable;
        const char *logged;
    } cases[] = {
        {"/dev/sda3   1333332   9999999   8666668  fd  Linux raid autodetect\n", 530082, 1, nullptr},
        {"/dev/sda3   1333332   9999999   8666668  fd  Linux raid autodetect\n", 273042, 1, nullptr},
        {"/dev/sda3   1333332   9999999   8666668  fd  Linux raid autodetect\n", 530083, 0, nullptr},
        {"  1333332   9999999   8666668  fd  Linux raid autodetect\n", 530082, 1, nullptr},
        {"/dev/sda3   1333331   9999999   8666669  fd  Linux raid autodetect\n", 530082, 0,
         "System Partition is not resizeable. (1333331)"},
        {nullptr, 530082, 0, "RCPartitionConfigs(/dev/sda3) failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.dataLine ? c.dataLine : "no answer") << c.sectors);
        // Removing the answer first keeps a previous case's line from answering the no-answer
        // case.
        unlink((kSfdisk + "sda.3").c_str());
        if (c.dataLine)
            sandbox::WriteFile(kSfdisk + "sda.3", c.dataLine);
        // Counting the messages before the call lets only this call's messages be compared.
        size_t before = scenario::ToolMessages().size();
        EXPECT_EQ(UPDTIsSysPartitionResizable(c.sectors), c.resizable);
        std::vector<std::string> messages = scenario::ToolMessages();
        messages.erase(messages.begin(), messages.begin() + static_cast<long>(before));
        if (c.logged)
            EXPECT_EQ(messages, std::vector<std::string>{c.logged});
        else
            EXPECT_TRUE(messages.empty());
    }
}

// The needed room is the extract size plus 10240 KB. With 530082 sectors and the data at 1333332
// the room is 361431 KB, so 351191 fits and 351192 does not. With the data at 1333331 the room is
// 530082 / 2 = 265041. 4980481 sectors give 2490240, the odd sector dropped.
TEST(SysPartition, RoomIsHalfTheSectorsOrTheGrownSize)
{
    struct Case {
        uint64_t sectors;    // of the system partition; 0: sfdisk has no answer
        uint64_t dataStart;  // of the data partition
        int64_t extractKB;
        int room;
        const char *logged;  // the last line logged, when there is none: nullptr
    } cases[] = {
        {530082, 1333332, 361431 - 10240, 1, nullptr},
        {530082, 1333332, 361431 - 10239, 0, "System Partition is not sufficient. (361431 < 361432)"},
        {530082, 1333331, 265041 - 10240, 1, nullptr},
        {530082, 1333331, 265041 - 10239, 0, "System Partition is not sufficient. (265041 < 265042)"},
        {4980481, 9437184, 2490240 - 10240, 1, nullptr},
        {4980481, 9437184, 2490240 - 10239, 0, "System Partition is not sufficient. (2490240 < 2490241)"},
        // A size that no partition has does not wrap around.
        {4980480, 9437184, INT64_MAX, 0, "System Partition is not sufficient. (2490240 < 9223372036854775807)"},
        {0, 9437184, 0, 0, "RCPartitionConfigs(/dev/sda1) failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sectors << " sectors, data at " << c.dataStart << ", " << c.extractKB);
        unlink((kSfdisk + "sda.1").c_str());
        // Without an sda.1 file sfdisk has no answer for the system partition, the case that logs
        // the failure.
        if (c.sectors)
            sandbox::WriteFile(kSfdisk + "sda.1", SfdiskLine("/dev/sda1", 2048, c.sectors));
        // The data partition's line is always written, so only the system partition's answer
        // varies between cases.
        sandbox::WriteFile(kSfdisk + "sda.3", SfdiskLine("/dev/sda3", c.dataStart, 8000000));
        size_t before = scenario::ToolMessages().size();
        EXPECT_EQ(UPDTCheckSysPartitionSpace(c.extractKB), c.room);
        std::vector<std::string> messages = scenario::ToolMessages();
        if (c.logged) {
            // The expected message must be new since the call and must be the last one logged.
            ASSERT_GT(messages.size(), before);
            EXPECT_EQ(messages.back(), c.logged);
        } else {
            // Without an expected message, this call's messages only have to hold no insufficiency
            // message; other messages may appear.
            EXPECT_THAT(std::vector<std::string>(messages.begin() + static_cast<long>(before), messages.end()),
                        Not(Contains(::testing::StartsWith("System Partition is not sufficient"))));
        }
    }
}

// The vesk edition keeps its system in partition 5 and its data in partition 7.
TEST(SysPartition, VeskEditionUsesPartitionsFiveAndSeven)
{
    // vesk_hlx set to yes in the running system's tovainfo.conf moves the lookups from partitions
    // 1 and 3 to 5 and 7.
    sandbox::WriteFile("/etc.defaults/tovainfo.conf", "vesk_hlx=\"yes\"\n");
    sandbox::WriteFile(kSfdisk + "sda.5", SfdiskLine("/dev/sda5", 4096, 530082));
    // The data partition starts at 1400000, behind 1333331, so 530082 sectors count as resizable
    // and the room is 361431 KB.
    sandbox::WriteFile(kSfdisk + "sda.7", SfdiskLine("/dev/sda7", 1400000, 8000000));
    EXPECT_EQ(UPDTIsSysPartitionResizable(530082), 1);
    EXPECT_EQ(UPDTCheckSysPartitionSpace(361431 - 10240), 1);
    EXPECT_EQ(UPDTCheckSysPartitionSpace(361431 - 10239), 0);
    // Without partition 7's answer the size alone is not enough to be resizable, and the failure
    // names /dev/sda7.
    unlink((kSfdisk + "sda.7").c_str());
    EXPECT_EQ(UPDTIsSysPartitionResizable(530082), 0);
    EXPECT_TRUE(Logged("RCPartitionConfigs(/dev/sda7) failed"));
    // Without partition 5's answer there is no room at all, even for an extract size of 0.
    unlink((kSfdisk + "sda.5").c_str());
    EXPECT_EQ(UPDTCheckSysPartitionSpace(0), 0);
    EXPECT_TRUE(Logged("RCPartitionConfigs(/dev/sda5) failed"));
}

// On RAID models the system partition is the array "/dev/md0", sized by the kernel.
TEST(SysPartition, RaidModelAsksTheArraysSize)
{
    // supportraid set to yes makes the size come from the block device /dev/md0 instead of sfdisk.
    sandbox::WriteFile("/etc.defaults/tovainfo.conf", "supportraid=\"yes\"\n");
    {
        // 16 MiB is 16384 KB of room. An extract of 6144 KB plus the 10240 KB margin fits exactly,
        // and one more KB does not.
        sandbox::LoopExt2 md0("/dev/md0", 16 << 20);
        EXPECT_EQ(UPDTCheckSysPartitionSpace(16384 - 10240), 1);
        EXPECT_EQ(UPDTCheckSysPartitionSpace(16384 - 10239), 0);
        EXPECT_TRUE(Logged("System Partition is not sufficient. (16384 < 16385)"));
    }
    // Once the scope ends the device is gone, so the open fails and there is no room.
    EXPECT_EQ(UPDTCheckSysPartitionSpace(0), 0);
    EXPECT_TRUE(Logged("Failed to open [/dev/md0]"));
    // A regular file can be opened, but the BLKGETSIZE64 ioctl fails on it.
    sandbox::WriteFile("/dev/md0", "not a block device");
    EXPECT_EQ(UPDTCheckSysPartitionSpace(0), 0);
    EXPECT_TRUE(Logged("Failed to ioctl get size [BLKGETSIZE64]"));
}

// ---- The system on disk

TEST(MountRootPartition, MountsOnceAtTmpRoot)
{
    sandbox::WriteFile("/tmp/disk/etc.defaults/VERSION", "buildnumber=\"7400\"\n");
    // LoopExt2 builds a 4 MiB ext2 device at /dev/sda1 from /tmp/disk, so the VERSION file written
    // above appears under /tmpRoot after the mount.
    sandbox::LoopExt2 disk("/dev/sda1", 4 << 20, "/tmp/disk");
    EXPECT_EQ(UPDTMountRootPartition("/dev/sda1"), 0);
    EXPECT_EQ(sandbox::ReadFile("/tmpRoot/etc.defaults/VERSION"), "buildnumber=\"7400\"\n");
    // A second mount of the same device returns 0 without mounting again. It logs that the device
    // is already mounted, and /proc/mounts lists /tmpRoot once.
    EXPECT_EQ(UPDTMountRootPartition("/dev/sda1"), 0);
    EXPECT_TRUE(Logged("already mounted. dev=/dev/sda1, path=/tmpRoot"));
    std::string mounts = sandbox::ReadFile("/proc/mounts");
    size_t first = mounts.find(" /tmpRoot ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(mounts.find(" /tmpRoot ", first + 1), std::string::npos);

    // With the global set, UPDTUmount forces the unmount with -f, which must leave /tmpRoot
    // unmounted.
    gIsNetworkInstall = 1;
    EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);
    EXPECT_FALSE(sandbox::IsMounted("/tmpRoot"));
}

TEST(MountRootPartition, DeviceIsOneArgumentWhateverItHolds)
{
    // /bin/mount records its arguments and ends with 32, and that status is what
    // UPDTMountRootPartition returns.
    sandbox::InstallStandin("/bin/mount", 32);
    const std::string device = "/dev/sd a1; touch /tmp/injected";
    EXPECT_EQ(UPDTMountRootPartition(device.c_str()), 32);
    // The device text reaches mount as one argument, space and semicolon included. /tmp/injected
    // not existing shows that no shell ran the text after the semicolon.
    EXPECT_EQ(sandbox::StandinCalls(), (std::vector<std::vector<std::string>>{{"/bin/mount", device, "/tmpRoot"}}));
    EXPECT_TRUE(Logged("mount root partition failed. devPath=" + device + ", path=/tmpRoot"));
    EXPECT_FALSE(sandbox::Exists("/tmp/injected"));
}

TEST(MountRootPartition, FailuresGiveTheCommandsStatus)
{
    // Nothing to mount.
    EXPECT_EQ(UPDTMountRootPartition("/dev/sdz1"), 32);
    // The real mount fails for a device that does not exist; its status 32 is returned and the
    // failure is logged.
    EXPECT_TRUE(Logged("mount root partition failed. devPath=/dev/sdz1, path=/tmpRoot"));
    // A file in the way of the mount point.
    sandbox::InstallStandin("/bin/mount");
    rmdir("/tmpRoot");
    // A file at /tmpRoot makes creating the mount point fail. The call then returns 1 and never
    // runs mount, as the empty call record shows.
    sandbox::WriteFile("/tmpRoot", "");
    EXPECT_EQ(UPDTMountRootPartition("/dev/sda1"), 1);
    EXPECT_TRUE(Logged("fail to make directory :/tmpRoot"));
    EXPECT_TRUE(sandbox::StandinCalls().empty());
}

}  // namespace
