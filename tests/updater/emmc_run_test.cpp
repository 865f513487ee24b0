// Whole runs of the real binary on an eMMC model: the images on a real
// loop-backed ext2 at "/dev/sda4", then the flash partitions on the simulated
// flash, and the rollback stage that puts both back after a failed write.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/flashsim/flashsim_test_helper.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/boot_medium.h"
#include "tests/updater/machines.h"
#include "tests/updater/scenario.h"

namespace {

using bootmedium::ChecksumLine;
using bootmedium::kOldFiles;
using bootmedium::kOldKernel;
using bootmedium::kOldRamdisk;
using bootmedium::kOldVendor;
using flashsim::Config;
using flashsim::FisEntry;
using flashsim::FlashSim;
using flashsim::Request;
using Files = std::map<std::string, std::string>;
using machines::kPostActionDone;
using machines::kRamdiskWriteFails;
using machines::kTool;
using ::testing::Contains;
using ::testing::Not;

const std::string kDir = bootmedium::kPatchDir;
const std::string kDumps = kDir + "/b@ckup";
const std::string kCopies = "/volume1/tovab@ckup";
const std::string kEmmc = "/dev/sda4";

// The kernel outgrows its flash partition; both images go to the eMMC
// partition as files as well.
const std::string &kKernel = machines::GrownKernel();
const std::string &kRamdisk = machines::ShrunkRamdisk();

// The new images' lines; the ramdisk's line names the medium's file, which
// keeps its old bytes.
std::string NewLines()
{
    return ChecksumLine("zImage", kKernel) + ChecksumLine("rd.gz", kOldRamdisk);
}


// An eMMC model that passes the analysis, with its partition holding the old
// images, the simulated flash holding the old partitions, and the patch.
class EmmcRun : public ::testing::Test {
protected:
    void Prepare(std::vector<flashsim::Fault> faults = {})
    {
        machines::InstallSystem(machines::Kind::Emmc);
        bootmedium::WriteVersions();
        machines::WriteModel(machines::Kind::Emmc);
        sandbox::WriteFile(kDir + "/zImage", kKernel);
        sandbox::WriteFile(kDir + "/rd.bin", kRamdisk);
        sandbox::WriteFile(kDir + "/checksum.tova",
                           ChecksumLine("hda1.tgz", "archive") + NewLines() + ChecksumLine("zImage.old", "x"));
        partition_ = std::make_unique<sandbox::LoopExt2>(kEmmc, 16 << 20, bootmedium::OldMedium());
        Config config = machines::Board(50);
        config.faults = std::move(faults);
        sim_ = std::make_unique<FlashSim>(config);
        ASSERT_TRUE(sim_->Started());
        chipBefore_ = sim_->Chip();
    }

    sandbox::RunResult RunTool(const std::vector<std::string> &args)
    {
        return scenario::RunUpdater(kTool, args);
    }

    void ExpectInOrder(const std::vector<std::string> &wanted) const
    {
        machines::ExpectInOrder(scenario::ToolMessages(), wanted);
    }

    std::vector<FisEntry> Fis() const
    {
        return machines::FisOnChip(sim_->Chip());
    }

    void ExpectFlashUnchanged() const
    {
        EXPECT_TRUE(sim_->Chip() == chipBefore_) << "the flash differs from before the run";
        EXPECT_EQ(Fis(), sim_->config().fis);
    }

    void ExpectOldCopies() const
    {
        EXPECT_EQ(sandbox::ReadFile(kCopies + "/zImage"), kOldKernel);
        EXPECT_EQ(sandbox::ReadFile(kCopies + "/rd.gz"), kOldRamdisk);
        // Not in the patch, so neither copied nor written.
        EXPECT_FALSE(sandbox::Exists(kCopies + "/vendor"));
    }

    std::unique_ptr<sandbox::LoopExt2> partition_;
    std::unique_ptr<FlashSim> sim_;
    std::string chipBefore_;
};

// Where the first request of kind on device stands in the log; the log's
// size when there is none.
size_t Find(const std::vector<Request> &log, const std::string &device, const std::string &kind, size_t from = 0)
{
    for (size_t i = from; i < log.size(); ++i)
        if (log[i].device == device && log[i].kind == kind)
            return i;
    return log.size();
}

TEST_F(EmmcRun, UpgradeWritesTheEmmcImagesThenTheFlashAndEndsWell)
{
    Prepare();
    sandbox::RunResult result = RunTool({});
    EXPECT_EQ(result.status, 0) << result.err;

    // The file is never truncated: 'R' 0 over the longest text, "P:100:      ".
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "R:0:        ");
    EXPECT_FALSE(sandbox::Exists("/tmp/update.message"));

    // The eMMC partition: the new kernel, the ramdisk under the patch's name,
    // the medium's checksum lines for the new images.
    Files emmc = kOldFiles;
    emmc["zImage"] = kKernel;
    emmc["rd.bin"] = kRamdisk;
    emmc["checksum.tova"] = NewLines();
    EXPECT_TRUE(bootmedium::PartitionFiles(kEmmc) == emmc) << "eMMC partition differs";
    EXPECT_EQ(sandbox::ReadFile("/proc/self/mounts").find(bootmedium::kBootMnt), std::string::npos);
    ExpectOldCopies();

    // The flash: both partitions written, the rest as before, the directory
    // telling the new places and lengths.
    const std::string chip = sim_->Chip();
    EXPECT_TRUE(chip.substr(0x40000, 0x380000) == kKernel);
    EXPECT_TRUE(chip.substr(0x3C0000, kRamdisk.size()) == kRamdisk);
    EXPECT_TRUE(chip.substr(0, 0x40000) == chipBefore_.substr(0, 0x40000));
    // "vendor" and "RedBoot Config".
    EXPECT_TRUE(chip.substr(0x7D0000, 0x20000) == chipBefore_.substr(0x7D0000, 0x20000));
    const std::vector<FisEntry> fis = Fis();
    ASSERT_EQ(fis.size(), 6u);
    EXPECT_EQ(fis[0], sim_->config().fis[0]);
    EXPECT_EQ(fis[1], machines::kGrownKernelEntry);
    EXPECT_EQ(fis[2], machines::kShrunkRamdiskEntry);
    EXPECT_EQ(fis[3], sim_->config().fis[3]);

    // A run that ended well takes the dumps away.
    EXPECT_FALSE(sandbox::Exists(kDumps));

    // Every partition is dumped before the first erase; each written
    // partition is erased, written and read back, in that order.
    const std::vector<Request> log = sim_->Requests();
    size_t firstErase = log.size();
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].kind == "erase") {
            firstErase = i;
            break;
        }
    ASSERT_LT(firstErase, log.size());
    for (const flashsim::Device &d : sim_->config().devices) {
        if (d.path == "/dev/mtd5")
            continue;
        EXPECT_LT(Find(log, d.path, "read"), firstErase) << d.path << " not dumped before the writes";
    }
    for (const char *device : {"/dev/mtd1", "/dev/mtd2"}) {
        SCOPED_TRACE(device);
        const size_t erase = Find(log, device, "erase");
        const size_t write = Find(log, device, "write", erase);
        const size_t readBack = Find(log, device, "read", write);
        EXPECT_LT(readBack, log.size());
    }
    for (const char *untouched : {"/dev/mtd0", "/dev/mtd3", "/dev/mtd4"}) {
        EXPECT_EQ(Find(log, untouched, "erase"), log.size()) << untouched;
        EXPECT_EQ(Find(log, untouched, "write"), log.size()) << untouched;
    }

    // The flash is only prepared before the eMMC images; its directory is
    // read after them.
    ExpectInOrder({"==== Start flash update ====", "The Emmc exist.", "This is junior, gszDevMtdPartition=[/dev/mtd5]",
                   "checksum generated by [zImage]", "file [/tmp/bootmnt/zImage] process done.",
                   "file [/tmp/bootmnt/rd.bin] process done.", "number of partitions = [6]",
                   "==== Finish flash update ====", kPostActionDone,
                   "Congratulations!! The update has been completed!! Do configupdate when next bootup."});
    const std::vector<std::string> messages = scenario::ToolMessages();
    for (const char *absent : {"failed to verify images", "fail to patch new binaries!!", "Restoring [zImage]"})
        EXPECT_THAT(messages, Not(Contains(absent)));
}

TEST_F(EmmcRun, FailedFlashWritePutsBackTheEmmcImagesAndTheFlash)
{
    Prepare({kRamdiskWriteFails});
    sandbox::RunResult result = RunTool({});
    EXPECT_EQ(result.status, 20) << result.err;
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:-20:      ");

    // The partition as before the run: the images and the checksum file
    // copied back, the ramdisk under the patch's name, which it had no file
    // of, removed.
    EXPECT_TRUE(bootmedium::PartitionFiles(kEmmc) == kOldFiles) << "eMMC partition differs";
    EXPECT_EQ(sandbox::ReadFile("/proc/self/mounts").find(bootmedium::kBootMnt), std::string::npos);
    ExpectOldCopies();

    ExpectFlashUnchanged();
    EXPECT_FALSE(sandbox::Exists(kDumps));
    ExpectInOrder({"The Emmc exist.", "file [/tmp/bootmnt/zImage] process done.", "fail to patch new binaries!!",
                   "Restoring [zImage]",
                   "Copying file [" + kCopies + "/zImage] as [/tmp/bootmnt/zImage], result[0]",
                   "Restoring [rd.gz]", "Skip restoring [vendor]",
                   "Failed to accomplish the update! (errno = 20)"});
    const std::vector<std::string> messages = scenario::ToolMessages();
    for (const char *absent : {"UPDTRollBack() fail", "==== Finish flash update ====", "failed to verify images"})
        EXPECT_THAT(messages, Not(Contains(absent)));
}

// The first run writes and verifies the eMMC images and is killed once the
// partition is unmounted: it leaves the new images. The next run's install
// fails, and the old images come back from the first run's copies, not from
// what the partition holds now.
TEST_F(EmmcRun, ARetryPutsBackTheImagesOfRecordAfterAFailedInstall)
{
    Prepare();
    sandbox::SetKillPoint("/bin/umount", kTool, 1, sandbox::KillWhen::After, bootmedium::kBootMnt);
    ASSERT_EQ(RunTool({}).status, 128 + SIGKILL);
    sandbox::ClearKillPoint("/bin/umount");
    Files written = kOldFiles;
    written["zImage"] = kKernel;
    written["rd.bin"] = kRamdisk;
    written["checksum.tova"] = NewLines();
    ASSERT_TRUE(bootmedium::PartitionFiles(kEmmc) == written) << "eMMC partition differs";
    const std::string record = kCopies + "/.tova_backup_done";
    EXPECT_EQ(sandbox::ReadFile(record),
              bootmedium::BackupRecord({{"checksum.tova", bootmedium::kOldChecksum}, {"rd.gz", kOldRamdisk},
                                        {"zImage", kOldKernel}},
                                       {"rd.bin"}));

    const std::string checksumFile = kDir + "/checksum.tova";
    ASSERT_EQ(unlink(checksumFile.c_str()), 0);
    ASSERT_EQ(mkfifo(checksumFile.c_str(), 0644), 0);
    sandbox::RunResult result = RunTool({});

    EXPECT_EQ(result.status, 16) << result.err;
    EXPECT_TRUE(bootmedium::PartitionFiles(kEmmc) == kOldFiles) << "eMMC partition differs";
    ExpectOldCopies();
    EXPECT_FALSE(sandbox::Exists(record));
    ExpectFlashUnchanged();
    ExpectInOrder({"keep the images saved in " + kCopies + " by an earlier run", "failed to install images",
                   "Copying file [" + kCopies + "/zImage] as [/tmp/bootmnt/zImage], result[0]",
                   "Failed to accomplish the update! (errno = 16)"});
}

// A flash step that fails before it writes a partition ends without the
// rollback stage and leaves the flash old; the eMMC images written before it
// are put back from their copies, so that the machine boots the old images
// from either medium.
struct FlashStepFailure {
    const char *name;
    std::vector<flashsim::Fault> faults;
    int status;
    const char *logged;
};

void PrintTo(const FlashStepFailure &f, std::ostream *out)
{
    *out << f.name;
}

class EmmcRunFlashStepFails : public EmmcRun, public ::testing::WithParamInterface<FlashStepFailure> {};

TEST_P(EmmcRunFlashStepFails, LeavesTheEmmcImagesAsTheyWere)
{
    const FlashStepFailure &f = GetParam();
    Prepare(f.faults);
    const sandbox::RunResult result = RunTool({});

    EXPECT_EQ(result.status, f.status) << result.err << sandbox::SyslogText();
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:-" + std::to_string(f.status) + ":      ");
    // The partition is old again byte for byte: the patch's ramdisk file the
    // install added is gone and the checksum lines are the old ones.
    EXPECT_TRUE(bootmedium::PartitionFiles(kEmmc) == kOldFiles) << "eMMC partition differs";
    EXPECT_EQ(sandbox::ReadFile("/proc/self/mounts").find(bootmedium::kBootMnt), std::string::npos);
    ExpectOldCopies();
    ExpectFlashUnchanged();
    ExpectInOrder({"file [/tmp/bootmnt/zImage] process done.", f.logged, "Restoring [zImage]",
                   "Copying file [" + kCopies + "/zImage] as [/tmp/bootmnt/zImage], result[0]",
                   "Failed to accomplish the update! (errno = " + std::to_string(f.status) + ")"});
    EXPECT_THAT(scenario::ToolMessages(), Not(Contains("UPDTRollBack() fail")));
}

INSTANTIATE_TEST_SUITE_P(
    Frame, EmmcRunFlashStepFails,
    ::testing::Values(
        // The vendor partition cannot be read for its dump.
        FlashStepFailure{"dumps_fail", {{"read", 1, EIO, 0, "/dev/mtd3"}}, 15, "fail to backup old patch info "},
        FlashStepFailure{"directory_unreadable", {{"open", 1, EIO, 1, "/dev/mtd5"}}, 18,
                         "fail to get partition info"},
        FlashStepFailure{"erase_size_unknown", {{"getinfo", 1, EIO, 0, "/dev/mtd5"}}, 19,
                         "fail to initialize patch info "}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EmmcRun, GroupUpdateUsesTmpAndNeitherCopiesNorDumpsNorRollsBack)
{
    Prepare({kRamdiskWriteFails});
    sandbox::RunResult result = RunTool({"-g"});
    EXPECT_EQ(result.status, 20) << result.err;
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:-20:      ");

    // The eMMC images stay new: the write failed after them and nothing is
    // put back.
    Files emmc = kOldFiles;
    emmc["zImage"] = kKernel;
    emmc["rd.bin"] = kRamdisk;
    emmc["checksum.tova"] = NewLines();
    EXPECT_TRUE(bootmedium::PartitionFiles(kEmmc) == emmc) << "eMMC partition differs";
    EXPECT_FALSE(sandbox::Exists("/tmp/tovab@ckup"));
    EXPECT_FALSE(sandbox::Exists(kCopies));
    EXPECT_FALSE(sandbox::Exists(kDumps));

    // The kernel was written; the ramdisk's partition keeps its directory entry.
    EXPECT_TRUE(sim_->Chip(0x40000, 0x380000) == kKernel);
    const std::vector<FisEntry> fis = Fis();
    ASSERT_EQ(fis.size(), 6u);
    EXPECT_EQ(fis[2], sim_->config().fis[2]);
    for (const Request &r : sim_->Requests())
        EXPECT_FALSE(r.kind == "read" && r.device == "/dev/mtd0") << "a partition was dumped: " << r;

    ExpectInOrder({"The Emmc exist.", "file [/tmp/bootmnt/zImage] process done.", "fail to patch new binaries!!",
                   "Failed to accomplish the update! (errno = 20)"});
    const std::vector<std::string> messages = scenario::ToolMessages();
    for (const char *absent : {"UPDTRollBack() fail", "Restoring [zImage]", "Skip restoring [vendor]"})
        EXPECT_THAT(messages, Not(Contains(absent)));
}

}  // namespace
