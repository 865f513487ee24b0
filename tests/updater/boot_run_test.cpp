// Upgrade runs of the real binary through the boot-medium step, on boot-disk
// and eMMC machines whose partitions are real loop-backed ext2 at
// "/dev/tovaboot2" and "/dev/sda4". A patch without a system archive passes
// the post-action with nothing to place, so such a run ends well.
#include <sys/mount.h>
#include <sys/stat.h>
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
// The directory that blocked the vendor's copy is no file; it stays.
const Files kAfterFailedCopy = {{"checksum.tova", kOldChecksum}, {"rd.bin", kNewRamdisk}, {"rd.gz", kOldRamdisk},
                                {"zImage", kOldKernel}};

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

TEST_F(BootRun, EmmcImagesAreWrittenBeforeTheFlashStep)
{
    struct EmmcCase {
        const char *name;
        bool mountedBefore;
    } cases[] = {{"not_mounted", false}, {"already_mounted", true}};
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
        sandbox::RunResult result = RunTool({});

        // The flash step decides the end of the run; the eMMC part is done.
        EXPECT_NE(result.status, 0);
        EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress").substr(0, 2), "P:");
        const std::vector<std::string> messages = Messages();
        ExpectInOrder({"==== Start flash update ====", "The Emmc exist.", "checksum generated by [zImage]",
                       "file [/tmp/bootmnt/zImage] process done.", "file [/tmp/bootmnt/rd.bin] process done.",
                       "file [/tmp/bootmnt/vendor] process done."});
        EXPECT_EQ(Count(messages, "root [/dev/sda4] is already mounted on [/tmp/bootmnt]"), c.mountedBefore ? 1 : 0);
        EXPECT_THAT(messages, Not(Contains("failed to verify images")));
        EXPECT_EQ(Partition(), NewFiles()) << sandbox::SyslogText();
        EXPECT_EQ(sandbox::ReadFile("/volume1/tovab@ckup/zImage"), kOldKernel);
        EXPECT_EQ(sandbox::ReadFile(kOutside), "precious\n");
        ExpectReleased();
        unlink(kChecksumTmp.c_str());
    }
}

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

}  // namespace
