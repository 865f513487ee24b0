// Upgrade runs of the real binary through the boot-medium step, on boot-disk
// and eMMC machines whose partitions are real loop-backed ext2 at
// "/dev/tovaboot2" and "/dev/sda4". A patch without a system archive passes
// the post-action with nothing to place, so such a run ends well.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/boot/boot_fixture.h"
#include "tests/fusesim/user_mount.h"
#include "tests/lib/power_cut.h"
#include "tests/lib/shared_dir_user.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/boot_medium.h"
#include "tests/updater/machines.h"
#include "tests/updater/scenario.h"

namespace {

using namespace bootmedium;
using machines::kCongratulations;
using machines::kNoDriverCall;
using machines::kPostActionDone;
using machines::kTool;
using Calls = std::vector<std::vector<std::string>>;
using ::testing::Contains;
using ::testing::Not;

enum class Model { BootDisk, Emmc };

const std::string kManutil = std::string(kPatchDir) + "/updater_manutil";
const std::string kChecksumTmp = "/tmp/checksum.tova.tmp";
const std::string kOutside = "/etc/precious";  // where a planted link points
const std::string kRebootNow = "Please reboot the system and upgrade immediately.";

const Files kSmallFiles = NewFiles(kOldChecksum);
// The directory that blocked the vendor's copy is no file; it stays. The
// ramdisk copied under the patch's name, which the medium had no file of,
// is gone.
const Files kAfterFailedCopy = {{"checksum.tova", kOldChecksum}, {"rd.gz", kOldRamdisk}, {"zImage", kOldKernel}};

std::string Progress(char stage, int value)
{
    return std::string(1, stage) + ":" + std::to_string(value) + ":      ";
}

int Count(const std::vector<std::string> &messages, const std::string &message)
{
    return static_cast<int>(std::count(messages.begin(), messages.end(), message));
}

// A machine that passes the analysis, of the model, with its partition holding
// the old images and the patch in its directory.
class BootRun : public ::testing::Test {
protected:
    void Prepare(Model model)
    {
        const bool bootDisk = model == Model::BootDisk;
        const machines::Kind kind = bootDisk ? machines::Kind::BootDisk : machines::Kind::Emmc;
        device_ = machines::BootMediumDevice(kind);
        machines::InstallSystem(kind);
        partition_ = std::make_unique<sandbox::LoopExt2>(device_, kPartitionSize, OldMedium());
        WritePatch();
        machines::WriteModel(kind);
    }

    // Runs the tool; the messages it logged are those after `before`.
    sandbox::RunResult RunTool(const std::vector<std::string> &args, std::optional<int> driverCallErrno = {})
    {
        before_ = scenario::ToolMessages().size();
        return scenario::RunUpdater(kTool, args, driverCallErrno);
    }

    std::vector<std::string> Messages() const
    {
        std::vector<std::string> all = scenario::ToolMessages();
        all.erase(all.begin(), all.begin() + static_cast<long>(std::min(before_, all.size())));
        return all;
    }

    void ExpectInOrder(const std::vector<std::string> &wanted) const
    {
        machines::ExpectInOrder(Messages(), wanted);
    }

    // The partition is put away; on a boot disk the boot lock is given back,
    // or was never made when the run did not reach the partition.
    void ExpectReleased(bool reached = true) const
    {
        EXPECT_FALSE(sandbox::IsMounted(kBootMnt));
        if (device_ == "/dev/tovaboot2") {
            EXPECT_EQ(BootSemValue(), reached ? 1 : -1);
            EXPECT_EQ(sandbox::ReadFile("/proc/sys/kernel/tova_install_flag"), "0");
        }
    }

    Files Partition() const { return PartitionFiles(device_); }

    std::string device_;
    std::unique_ptr<sandbox::LoopExt2> partition_;
    size_t before_ = 0;
};

// ---- Runs that get past the boot medium

struct Pass {
    const char *name;
    Model model;
    std::vector<std::string> args;
    std::optional<int> driverCallErrno;
    std::function<void()> setUp;  // changes to the machine or patch; may be empty
    Files partition;
    bool backup;  // the old images are copied to "/volume1/tovab@ckup"
    std::vector<std::string> syslog;  // in this order
    std::vector<std::string> absent;
    Calls calls;  // the stand-ins' calls, in order
    bool plantLink = false;  // a link to a file elsewhere waits where the checksum lines go
    std::optional<std::vector<std::string>> updateLog;
};

void PrintTo(const Pass &p, std::ostream *out)
{
    *out << p.name;
}

class BootRunPasses : public BootRun, public ::testing::WithParamInterface<Pass> {};

// A link planted where the checksum lines are gathered, to a file elsewhere.
void PlantChecksumLink()
{
    sandbox::WriteFile(kOutside, "precious\n");
    ASSERT_EQ(symlink(kOutside.c_str(), kChecksumTmp.c_str()), 0);
}

const Calls kDumpAroundSync = {{kDump, "DState"}, {kDump, "DState"}};

std::vector<Pass> PassCases()
{
    const std::vector<std::string> installLines = machines::InstallLines();
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), installLines.begin(), installLines.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::string manutilFailed = "Fail to execute " + kManutil;
    return {
        {"boot_disk_with_manutil_and_planted_link", Model::BootDisk, {}, std::nullopt,
         [] { sandbox::InstallStandin(kManutil); },
         NewFiles(), true,
         with({"updater_manutil exist, execute updater_manutil", "==== Start flash update ====",
               "The TovaBoot partitions exist.", kNoDriverCall},
              {"==== Finish flash update ====", kPostActionDone, kCongratulations}),
         {"failed to verify images, retry 0", manutilFailed},
         {{kManutil, kPatchDir, "/volume1"}, kDumpAroundSync[0], kDumpAroundSync[1]},
         true,
         std::vector<std::string>{"Start of the update...", "Upgrade from version 6.2.0.7400 to version 7.0.8000",
                                  kCongratulations}},
        // The images count as verified: a checksum file that does not match
        // them neither reaches the medium nor fails the run.
        {"boot_disk_small_update_manutil_fails", Model::BootDisk, {"-r", "/volume1"}, std::nullopt,
         [] {
             sandbox::InstallStandin(kManutil, 3);
             sandbox::WriteFile(std::string(kPatchDir) + "/checksum.tova", BadLines());
         },
         kSmallFiles, true,
         {"updater_manutil exist, execute updater_manutil", manutilFailed, "==== Start flash update ====",
          "file [zImage] is being copied to [/tmp/bootmnt]", "file [/tmp/bootmnt/zImage] process done.",
          "==== Finish flash update ====", kPostActionDone},
         {"checksum generated by [zImage]", "fail to copy checksum file."},
         {{kManutil, kPatchDir, "/volume1"}, kDumpAroundSync[0], kDumpAroundSync[1]}, false, std::nullopt},
    };
}

TEST_P(BootRunPasses, WritesTheBootDiskAndEndsWell)
{
    const Pass &p = GetParam();
    Prepare(p.model);
    if (p.setUp)
        p.setUp();
    if (p.plantLink)
        PlantChecksumLink();
    sandbox::RunResult result = RunTool(p.args, p.driverCallErrno);

    EXPECT_EQ(result.status, 0) << result.err;
    // The text is written over the start of the file: the tail of "P:100" stays.
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), Progress('R', 0) + "  ");
    EXPECT_EQ(Partition(), p.partition) << sandbox::SyslogText();
    if (p.backup) {
        EXPECT_EQ(sandbox::ReadFile("/volume1/tovab@ckup/zImage"), kOldKernel);
        EXPECT_EQ(sandbox::ReadFile("/volume1/tovab@ckup/rd.gz"), kOldRamdisk);
        EXPECT_EQ(sandbox::ReadFile("/volume1/tovab@ckup/vendor"), kOldVendor);
    } else {
        EXPECT_FALSE(sandbox::Exists("/volume1/tovab@ckup"));
    }
    ExpectReleased();
    ExpectInOrder(p.syslog);
    const std::vector<std::string> messages = Messages();
    for (const std::string &absent : p.absent)
        EXPECT_THAT(messages, Not(Contains(absent)));
    EXPECT_EQ(sandbox::StandinCalls(), p.calls);
    if (p.plantLink) {
        EXPECT_EQ(sandbox::ReadFile(kOutside), "precious\n");
    }
    if (p.updateLog) {
        EXPECT_EQ(scenario::UpdateLogLines(), *p.updateLog);
    }
    EXPECT_FALSE(sandbox::Exists("/tmp/update.message"));
}

INSTANTIATE_TEST_SUITE_P(Frame, BootRunPasses, ::testing::ValuesIn(PassCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The flash driver's buffer

TEST_F(BootRun, DriverBufferThatCannotBeAllocatedEndsAtTheAnalysisStage)
{
    Prepare(Model::BootDisk);
    sandbox::RunResult result = RunTool({}, ENOMEM);
    EXPECT_EQ(result.status, 23) << result.err;
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), Progress('A', -23));
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.message"), "extramsg=\"" + kRebootNow + "\"\n");
    ExpectInOrder({"==== Start flash update ====", "The TovaBoot partitions exist.",
                   "fail to malloc mtd driver buffer, error = 12, Cannot allocate memory",
                   "Failed to accomplish the update! (errno = 23)"});
    EXPECT_THAT(Messages(), Not(Contains("==== Finish flash update ====")));
    EXPECT_EQ(Partition(), kOldFiles);
    EXPECT_FALSE(sandbox::Exists("/volume1/tovab@ckup"));
    ExpectReleased(false);
}

// ---- A patch that skips the boot medium

TEST_F(BootRun, NoFlashUpdateGoesStraightToThePostActionAndRollsNothingBack)
{
    for (Model model : {Model::BootDisk, Model::Emmc}) {
        SCOPED_TRACE(model == Model::BootDisk ? "boot disk" : "eMMC");
        partition_.reset();
        Prepare(model);
        sandbox::WriteFile(std::string(kPatchDir) + "/noflashupdate", "");
        unlink("/tmp/update.progress");
        EXPECT_EQ(RunTool({}).status, 0);
        // Nothing longer than 'C' 100 was written first: neither 'A' 10 nor any 'P' value.
        EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), Progress('R', 0) + "  ");
        const std::vector<std::string> messages = Messages();
        ExpectInOrder({"==== Skip flash update ====", kPostActionDone});
        for (const char *absent : {"==== Start flash update ====", "The TovaBoot partitions exist.", "The Emmc exist.",
                                   "Skip restoring [zImage]", "Restoring [zImage]"})
            EXPECT_THAT(messages, Not(Contains(absent)));
        // Only the end sequence asks the driver: its buffer was never allocated.
        EXPECT_EQ(Count(messages, kNoDriverCall), 1);
        EXPECT_EQ(Partition(), kOldFiles);
        EXPECT_FALSE(sandbox::Exists("/volume1/tovab@ckup"));
        ExpectReleased(false);
    }
}

// ---- eMMC models

const std::string kElsewhere = "/run/elsewhere";

void MountTmpfs(const std::string &at)
{
    std::filesystem::create_directories(at);
    ASSERT_EQ(mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k"), 0) << at;
}


TEST_F(BootRun, EmmcImagesAreWrittenBeforeTheFlashStep)
{
    struct EmmcCase {
        const char *name;
        bool mountedBefore;
        bool otherMountedBefore;  // another file system, left by a run that died
    } cases[] = {{"not_mounted", false, false}, {"already_mounted", true, false}, {"other_mounted", false, true}};
    for (const EmmcCase &c : cases) {
        SCOPED_TRACE(c.name);
        partition_.reset();
        std::filesystem::remove_all("/volume1/tovab@ckup");
        Prepare(Model::Emmc);
        PlantChecksumLink();
        if (c.mountedBefore) {
            std::filesystem::create_directories(kBootMnt);
            ASSERT_EQ(mount("/dev/sda4", kBootMnt, "ext2", 0, nullptr), 0);
        }
        if (c.otherMountedBefore)
            MountTmpfs(kBootMnt);
        sandbox::RunResult result = RunTool({});

        // The flash step decides the end of the run; the eMMC part is done.
        EXPECT_NE(result.status, 0);
        EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress").substr(0, 2), "P:");
        const std::vector<std::string> messages = Messages();
        ExpectInOrder({"==== Start flash update ====", "The Emmc exist.", "checksum generated by [zImage]",
                       "file [/tmp/bootmnt/zImage] process done.", "file [/tmp/bootmnt/rd.bin] process done.",
                       "file [/tmp/bootmnt/vendor] process done."});
        EXPECT_EQ(Count(messages, "root [/dev/sda4] is already mounted on [/tmp/bootmnt]"), c.mountedBefore ? 1 : 0);
        EXPECT_EQ(Count(messages, "stale mount at /tmp/bootmnt unmounted"), c.otherMountedBefore ? 1 : 0);
        EXPECT_THAT(messages, Not(Contains("failed to verify images")));
        // The failed flash step leaves the flash old, and the eMMC partition
        // is put back as it was from the copies.
        EXPECT_EQ(Partition(), kOldFiles) << sandbox::SyslogText();
        EXPECT_EQ(sandbox::ReadFile("/volume1/tovab@ckup/zImage"), kOldKernel);
        EXPECT_EQ(sandbox::ReadFile(kOutside), "precious\n");
        ExpectReleased();
        unlink(kChecksumTmp.c_str());
    }
}

// ---- A boot medium without room for the new images

const std::string kCopies = "/volume1/tovab@ckup";
const std::string kRecord = kCopies + "/.tova_backup_done";
const std::string kKeptLine = "keep the images saved in " + kCopies + " by an earlier run";


// Fills the partition on device up to about `left` bytes.
void FillMedium(const std::string &device, size_t left)
{
    const std::string at = "/tmp/inspect";
    std::filesystem::create_directories(at);
    ASSERT_EQ(mount(device.c_str(), at.c_str(), "ext2", 0, nullptr), 0) << device;
    struct statvfs fs {};
    ASSERT_EQ(statvfs(at.c_str(), &fs), 0);
    const size_t free = fs.f_bfree * fs.f_bsize;
    ASSERT_GT(free, left);
    // Less a margin for the filler's own block lists.
    sandbox::WriteFile(at + "/filler", std::string(free - left - free / 64, 'f'));
    ASSERT_EQ(statvfs(at.c_str(), &fs), 0);
    EXPECT_LT(fs.f_bfree * fs.f_bsize, left * 2);
    ASSERT_EQ(umount(at.c_str()), 0);
}

// The kernel is written and the ramdisk runs out of room part way: the
// restore leaves the medium as it was, every file and every name, with no
// ramdisk under the patch's name and the old checksum file.
TEST_F(BootRun, AMediumWithoutRoomForTheRamdiskIsLeftAsItWas)
{
    for (Model model : {Model::BootDisk, Model::Emmc}) {
        SCOPED_TRACE(model == Model::BootDisk ? "boot disk" : "eMMC");
        partition_.reset();
        std::filesystem::remove_all(kCopies);
        Prepare(model);
        sandbox::WriteFile(std::string(kPatchDir) + "/rd.bin", std::string(256 << 10, 'r'));
        ASSERT_NO_FATAL_FAILURE(FillMedium(device_, 64 << 10));
        const Files before = Partition();
        ASSERT_EQ(before.count("rd.bin"), 0u);
        sandbox::RunResult result = RunTool({});

        EXPECT_EQ(result.status, 16) << result.err;
        EXPECT_TRUE(Partition() == before) << sandbox::SyslogText();
        ExpectInOrder({"file [/tmp/bootmnt/zImage] process done.", "fail to install patch.",
                       "failed to install images", "Removing file [/tmp/bootmnt/rd.bin], result[0]",
                       "Copying file [" + kCopies + "/zImage] as [/tmp/bootmnt/zImage], result[0]",
                       "Copying file [" + kCopies + "/checksum.tova] as [/tmp/bootmnt/checksum.tova], result[0]"});
        ExpectReleased();
    }
}

// ---- A run after one that did not finish

// The images an earlier release saved, as its record names them: the rows'
// files alone, not the patch's "rd.bin" nor the checksum file.
std::string EarlierReleaseRecord()
{
    return BackupRecord({{"rd.gz", kOldRamdisk}, {"vendor", kOldVendor}, {"zImage", kOldKernel}});
}

// The earlier run's backup as the next run finds it, changed by `damage`.
struct Retry {
    const char *name;
    std::function<void()> damage;  // may be empty
    bool kept;  // the earlier run's copies are the backup of this run
    // The kept record names every file the install writes; one of an earlier
    // release leaves the others as the medium holds them at the retry.
    bool namesAll = true;
};

void PrintTo(const Retry &r, std::ostream *out)
{
    *out << r.name;
}

class BootRunRetry : public BootRun, public ::testing::WithParamInterface<Retry> {};

// The first run writes the new images and cannot verify them: it ends
// without putting them back, as a run killed after its install leaves the
// partition. The second run's install fails at once and puts back what its
// backup holds.
TEST_P(BootRunRetry, PutsBackTheImagesOfRecordAfterAFailedInstall)
{
    const Retry &r = GetParam();
    Prepare(Model::BootDisk);
    const std::string checksumFile = std::string(kPatchDir) + "/checksum.tova";
    sandbox::WriteFile(checksumFile, BadLines());
    ASSERT_EQ(RunTool({}).status, 21);
    ASSERT_EQ(Partition(), NewFiles(BadLines()));
    EXPECT_EQ(sandbox::ReadFile(kRecord), OldMediumRecord());

    if (r.damage)
        r.damage();
    ASSERT_EQ(unlink(checksumFile.c_str()), 0);
    ASSERT_EQ(mkfifo(checksumFile.c_str(), 0644), 0);
    sandbox::RunResult result = RunTool({});

    EXPECT_EQ(result.status, 16) << result.err;
    Files restored = NewFiles(BadLines());
    if (r.kept && r.namesAll) {
        restored = kOldFiles;
    } else if (r.kept) {
        restored["zImage"] = kOldKernel;
        restored["vendor"] = kOldVendor;
    }
    EXPECT_EQ(Partition(), restored) << sandbox::SyslogText();
    EXPECT_EQ(sandbox::ReadFile(kCopies + "/zImage"), restored["zImage"]);
    EXPECT_EQ(sandbox::ReadFile(kCopies + "/vendor"), restored["vendor"]);
    EXPECT_EQ(Count(Messages(), kKeptLine), r.kept ? 1 : 0);
    // Every image is back as the backup holds it: the record has served.
    EXPECT_FALSE(sandbox::Exists(kRecord));
    ExpectReleased();
}

void ChownToUser(const std::string &path)
{
    ASSERT_EQ(lchown(path.c_str(), 1000, 1000), 0) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Frame, BootRunRetry,
    ::testing::Values(
        Retry{"as_recorded", {}, true},
        Retry{"record_of_an_earlier_release", [] { sandbox::WriteFile(kRecord, EarlierReleaseRecord()); }, true,
              false},
        Retry{"record_of_another_user", [] { ChownToUser(kRecord); }, false},
        Retry{"directory_of_another_user", [] { ChownToUser(kCopies); }, false},
        Retry{"copy_of_another_user", [] { ChownToUser(kCopies + "/rd.gz"); }, false},
        Retry{"record_is_a_link",
              [] {
                  ASSERT_EQ(rename(kRecord.c_str(), "/volume1/record"), 0);
                  ASSERT_EQ(symlink("/volume1/record", kRecord.c_str()), 0);
              },
              false},
        // A copy cut short after its record was written: its sum differs.
        Retry{"copy_torn", [] { sandbox::WriteFile(kCopies + "/zImage", kOldKernel.substr(0, 4)); }, false},
        Retry{"record_torn",
              [] {
                  const std::string record = sandbox::ReadFile(kRecord);
                  sandbox::WriteFile(kRecord, record.substr(0, record.size() - 1));
              },
              false},
        Retry{"record_of_an_unknown_image",
              [] {
                  sandbox::WriteFile(kCopies + "/initrd", "another image\n");
                  sandbox::WriteFile(kRecord, sandbox::ReadFile(kRecord) + CrcAndSize("another image\n") + " initrd\n");
              },
              false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Mounts a run that died left behind

// Who is there besides what stands at "/tmp/bootmnt".
enum class StaleUser {
    kNone,
    kMounts,  // a user made the name and mounted a file system of their own there
    kInside,  // a user keeps a working directory inside what is mounted there
};

constexpr const char *kUnmounted = "stale mount at /tmp/bootmnt unmounted";
constexpr const char *kDetached = "stale mount at /tmp/bootmnt busy, detached";

struct StaleMount {
    const char *name;
    std::function<void()> leave;  // what stands at "/tmp/bootmnt" before the run
    const char *dropped;          // what the run logs as it takes it away, nullptr: nothing
    bool elsewhereStays = false;  // the mount a link there leads to stays
    StaleUser user = StaleUser::kNone;
};

void PrintTo(const StaleMount &m, std::ostream *out)
{
    *out << m.name;
}

class BootRunStaleMount : public BootRun, public ::testing::WithParamInterface<StaleMount> {};

// The run holds the boot lock, so whatever is mounted at its mount point
// was left by a holder that died, or another user put it there: it goes
// before the partition is mounted, detached when a user's working directory
// keeps it busy.
TEST_P(BootRunStaleMount, UnmountsWhatADeadRunLeftAtItsMountPoint)
{
    const StaleMount &m = GetParam();
    Prepare(Model::BootDisk);
    m.leave();
    std::optional<fusesim::UserMount> theirs;
    std::optional<shareddir::WorkingUser> inside;
    if (m.user == StaleUser::kMounts) {
        ASSERT_TRUE(theirs.emplace(kBootMnt).mounted());
    }
    if (m.user == StaleUser::kInside)
        inside.emplace(kBootMnt);
    sandbox::RunResult result = RunTool({});
    // The partition is read through a mount of its own, read-only: not
    // beside the live one the user still holds.
    inside.reset();

    EXPECT_EQ(result.status, 0) << result.err << sandbox::SyslogText();
    EXPECT_EQ(Partition(), NewFiles());
    for (const char *dropped : {kUnmounted, kDetached})
        EXPECT_EQ(Count(Messages(), dropped), m.dropped == dropped ? 1 : 0) << dropped;
    ExpectReleased();
    // A mount elsewhere that a link at the name leads to is no mount there.
    EXPECT_EQ(sandbox::IsMounted(kElsewhere), m.elsewhereStays);
}

INSTANTIATE_TEST_SUITE_P(
    Frame, BootRunStaleMount,
    ::testing::Values(
        StaleMount{"boot_partition",
                   [] {
                       std::filesystem::create_directories(kBootMnt);
                       ASSERT_EQ(mount("/dev/tovaboot2", kBootMnt, "ext2", 0, nullptr), 0);
                   },
                   kUnmounted},
        StaleMount{"another_file_system", [] { MountTmpfs(kBootMnt); }, kUnmounted},
        StaleMount{"two_stacked",
                   [] {
                       MountTmpfs(kBootMnt);
                       ASSERT_EQ(mount("/dev/tovaboot2", kBootMnt, "ext2", 0, nullptr), 0);
                   },
                   kUnmounted},
        StaleMount{"link_to_a_mount_elsewhere",
                   [] {
                       MountTmpfs(kElsewhere);
                       ASSERT_EQ(symlink(kElsewhere.c_str(), kBootMnt), 0);
                   },
                   nullptr, true},
        StaleMount{"another_users_mount", [] {}, kUnmounted, false, StaleUser::kMounts},
        StaleMount{"boot_partition_with_a_user_inside",
                   [] {
                       std::filesystem::create_directories(kBootMnt);
                       ASSERT_EQ(mount("/dev/tovaboot2", kBootMnt, "ext2", 0, nullptr), 0);
                   },
                   kDetached, false, StaleUser::kInside}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The boot lock

// A set another user made under the lock's key, taken or counting more than
// one holder, does not stop the run: root's own set takes its place.
TEST_F(BootRun, ASemaphoreAnotherUserMadeDoesNotStopTheRun)
{
    for (const int planted : {0, 5}) {
        SCOPED_TRACE(planted);
        partition_.reset();
        std::filesystem::remove_all("/volume1/tovab@ckup");
        Prepare(Model::BootDisk);
        const int theirs = bootfix::PlantSemaphore(planted);
        ASSERT_GE(theirs, 0);
        sandbox::RunResult result = RunTool({});

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(Partition(), NewFiles()) << sandbox::SyslogText();
        ExpectInOrder({"==== Finish flash update ====", kCongratulations});
        EXPECT_EQ(semctl(theirs, 0, GETVAL), -1) << "the other user's set is still there";
        ExpectReleased();
        ASSERT_EQ(semctl(semget(bootfix::kBootSemKey, 1, 0), 0, IPC_RMID), 0);
    }
}

// A holder that never lets go ends the run once the wait for it runs out,
// before anything is backed up or written.
TEST_F(BootRun, ABootLockHeldOnEndsTheRunBeforeAnythingIsWritten)
{
    Prepare(Model::BootDisk);
    OtherProcessLock holder = bootfix::OtherProcessBootLock();
    ASSERT_TRUE(holder.holds());
    sandbox::RunResult result = RunTool({});

    EXPECT_EQ(result.status, 21) << result.err;
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), Progress('P', -21));
    ExpectInOrder({"==== Start flash update ====", "The TovaBoot partitions exist.", "fail to unlock boot partition",
                   "Failed to accomplish the update! (errno = 21)"});
    EXPECT_TRUE(sandbox::SyslogHas("Wait fail")) << sandbox::SyslogText();
    EXPECT_EQ(Partition(), kOldFiles);
    EXPECT_FALSE(sandbox::Exists("/volume1/tovab@ckup"));
    EXPECT_FALSE(sandbox::IsMounted(kBootMnt));
    EXPECT_EQ(BootSemValue(), 0) << "the holder's hold is gone";
}

// ---- A volume whose name a shell would split

TEST_F(BootRun, VolumeNameIsOneArgumentEverywhere)
{
    // Blanks, quotes and ';': a shell would run "touch".
    const std::string volume = "/volume1/a 'b\";touch /tmp/x";
    ASSERT_LT(volume.size(), 32u);
    const std::string backup = volume + "/tovab@ckup";
    struct VolumeCase {
        const char *name;
        bool copyFails;  // the install fails and the images are put back
        Files partition;
    } cases[] = {{"small_update", false, kSmallFiles}, {"install_fails", true, kAfterFailedCopy}};
    for (const VolumeCase &c : cases) {
        SCOPED_TRACE(c.name);
        partition_.reset();
        std::filesystem::remove_all("/volume1");
        Prepare(Model::BootDisk);
        std::filesystem::create_directories(volume);
        if (c.copyFails)
            BlockVendorOnMedium(partition_->device_path());
        sandbox::RunResult result = RunTool({"-r", volume});

        EXPECT_EQ(result.status, c.copyFails ? 16 : 0) << result.err;
        EXPECT_EQ(Partition(), c.partition) << sandbox::SyslogText();
        EXPECT_EQ(sandbox::ReadFile(backup + "/zImage"), kOldKernel);
        EXPECT_EQ(sandbox::ReadFile(backup + "/rd.gz"), kOldRamdisk);
        EXPECT_FALSE(sandbox::Exists("/tmp/x"));
        EXPECT_FALSE(sandbox::Exists("/volume1/a"));
        EXPECT_FALSE(sandbox::Exists("/volume1/tovab@ckup"));
        if (c.copyFails) {
            ExpectInOrder({"failed to install images", "Restoring [zImage]",
                           "Copying file [" + backup + "/zImage] as [/tmp/bootmnt/zImage], result[0]"});
        }
        ExpectReleased();
    }
}

// ---- A user at the volume's top

// The user keeps making "tovab@ckup" whenever it is gone, with a link at
// the kernel copy's name to a file only root may write, and gives up once a
// directory of root's stands there: the backup goes into a directory of
// root's alone, and nothing is written through the link. The user waits for
// each removal rather than spinning, so that the tool's timed waits on the
// virtual clock are not held up by a process that never rests.
TEST_F(BootRun, AUserWhoKeepsMakingTheBackupDirectoryGetsNothingWrittenThroughIt)
{
    Prepare(Model::BootDisk);
    ASSERT_EQ(chmod("/volume1", 0777), 0);
    sandbox::WriteFile(kOutside, "precious\n", 0600);
    const std::string link = kCopies + "/zImage";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t user = fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
        close(ready[0]);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        const int watch = inotify_init1(IN_CLOEXEC);
        if (watch < 0 || inotify_add_watch(watch, "/volume1", IN_DELETE) < 0)
            _exit(1);
        for (bool first = true;; first = false) {
            struct stat st;
            if (mkdir(kCopies.c_str(), 0777) == 0) {
                (void)chmod(kCopies.c_str(), 0777);
                (void)symlink(kOutside.c_str(), link.c_str());
            } else if (lstat(kCopies.c_str(), &st) == 0 && st.st_uid == 0) {
                _exit(0);
            }
            if (first && write(ready[1], "r", 1) != 1)
                _exit(1);
            alignas(inotify_event) char events[4096];
            if (read(watch, events, sizeof events) <= 0)
                _exit(1);
        }
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the user's loop did not start";
    close(ready[0]);
    sandbox::RunResult result = RunTool({});
    kill(user, SIGKILL);
    ASSERT_EQ(waitpid(user, nullptr, 0), user);

    EXPECT_EQ(result.status, 0) << result.err << sandbox::SyslogText();
    EXPECT_EQ(sandbox::ReadFile(kOutside), "precious\n");
    struct stat st {};
    ASSERT_EQ(lstat(kCopies.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    EXPECT_EQ(sandbox::ReadFile(link), kOldKernel);
    EXPECT_EQ(Partition(), NewFiles());
    ExpectReleased();
}

// ---- What the medium holds when the run ends

// The partition mounted at "/tmp/bootmnt" before the run with a user's
// working directory inside: the run detaches it (boot disk) or cannot
// unmount it (eMMC), and the file system the run writes stays alive past
// every release. Nothing the run wrote is flushed by a release then.
class BootRunUserInside : public BootRun {
protected:
    void LetUserIn()
    {
        std::filesystem::create_directories(kBootMnt);
        ASSERT_EQ(mount(device_.c_str(), kBootMnt, "ext2", 0, nullptr), 0);
        user_.emplace(kBootMnt);
    }

    // The file at name on the partition as a power cut now would leave it.
    std::string AfterCut(const std::string &name) const
    {
        return FileOnDeviceAfterCut(partition_->image_path(), "/" + name);
    }

    void LetUserOut()
    {
        user_.reset();
        // What the run could not unmount is the user's doing, not the test's.
        (void)umount2(kBootMnt, MNT_DETACH);
    }

    std::optional<shareddir::WorkingUser> user_;
};

struct CutAfterRestore {
    const char *name;
    Model model;
    std::function<void()> setUp;
    int status;
    const char *failure;  // the run's message of what failed before the restore
};

void PrintTo(const CutAfterRestore &c, std::ostream *out)
{
    *out << c.name;
}

class BootRunCutAfterRestore : public BootRunUserInside, public ::testing::WithParamInterface<CutAfterRestore> {};

// A failed run put the old images back: a power cut right after it finds
// them whole on the device, the images the install had brought to the
// device gone.
TEST_P(BootRunCutAfterRestore, TheDeviceHoldsTheOldImages)
{
    const CutAfterRestore &c = GetParam();
    Prepare(c.model);
    c.setUp();
    ASSERT_NO_FATAL_FAILURE(LetUserIn());
    const sandbox::RunResult result = RunTool({});

    EXPECT_EQ(result.status, c.status) << result.err << sandbox::SyslogText();
    ExpectInOrder({c.failure, "Restoring [zImage]",
                   "Copying file [/volume1/tovab@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"});
    EXPECT_EQ(AfterCut("zImage"), kOldKernel);
    EXPECT_EQ(AfterCut("rd.gz"), kOldRamdisk);
    EXPECT_EQ(AfterCut("vendor"), kOldVendor);
    LetUserOut();
}

INSTANTIATE_TEST_SUITE_P(
    Frame, BootRunCutAfterRestore,
    ::testing::Values(
        // The first install reaches the device; its verification fails, and
        // the second install fails at the ramdisk, after the kernel.
        CutAfterRestore{"boot_disk_second_install_fails", Model::BootDisk,
                        [] {
                            sandbox::WriteFile(std::string(kPatchDir) + "/checksum.tova", BadLines());
                            sandbox::SetKillPoint("/bin/cp", kTool, 2, sandbox::KillWhen::Fail, "rd.bin");
                        },
                        16, "failed to install images"},
        CutAfterRestore{"emmc_verification_fails", Model::Emmc,
                        [] { sandbox::WriteFile(std::string(kPatchDir) + "/checksum.tova", BadLines()); }, 21,
                        "failed to verify images"},
        // No flash to read: the flash step fails after the eMMC images were
        // written and verified.
        CutAfterRestore{"emmc_flash_step_fails", Model::Emmc, [] {}, 18, "fail to get partition info"}),
    [](const auto &info) { return std::string(info.param.name); });

// The install reached the page cache, and the device then lost the kernel's
// first bytes. Across the detach the verification's mount takes up the same
// file system: only a verification that reads the device sees the loss, and
// installs again.
TEST_F(BootRunUserInside, TheVerificationReadsTheDeviceNotTheCache)
{
    Prepare(Model::BootDisk);
    const sandbox::RunResult stats =
        sandbox::Run("/sbin/debugfs", {"debugfs", "-R", "stats", partition_->image_path()});
    const size_t at = stats.out.find("Block size:");
    ASSERT_NE(at, std::string::npos) << stats.err;
    const std::string blockSize = std::to_string(std::stoul(stats.out.substr(at + 11)));
    // The second call of the dump comes right after the install's sync: the
    // kernel's bytes in the cache are clean, and the device gets others.
    const std::string image = partition_->image_path();
    std::filesystem::remove(kDump);
    sandbox::WriteFile(kDump,
                       "#!/bin/sh\n"
                       "[ -e /run/spoiled ] && exit 0\n"
                       "[ -e /run/dumped ] || { : > /run/dumped; exit 0; }\n"
                       ": > /run/spoiled\n"
                       "block=$(/sbin/debugfs -R 'bmap /zImage 0' '" + image + "' 2>/dev/null)\n"
                       "printf 'XXXX' | dd of='" + image + "' bs=1 seek=$((block * " + blockSize +
                           ")) conv=notrunc,fsync 2>/dev/null\n",
                       0755);
    ASSERT_NO_FATAL_FAILURE(LetUserIn());
    const sandbox::RunResult result = RunTool({});

    EXPECT_EQ(result.status, 0) << result.err << sandbox::SyslogText();
    ASSERT_TRUE(sandbox::Exists("/run/spoiled")) << "the device was not changed under the cache";
    ExpectInOrder({"file [/tmp/bootmnt/zImage] process done.", "failed to verify images, retry 0",
                   "file [/tmp/bootmnt/zImage] process done.", "==== Finish flash update ====", kCongratulations});
    EXPECT_EQ(AfterCut("zImage"), kNewKernel);
    LetUserOut();
    EXPECT_EQ(Partition(), NewFiles());
}

}  // namespace
