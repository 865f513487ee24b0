// The boot-medium step on boot-disk and eMMC models, run in a process of its
// own on the virtual clock against real ext2 partitions at "/dev/tovaboot2"
// and "/dev/sda4".
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "tests/fusesim/fusesim.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/boot_medium.h"
#include "tests/updater/scenario.h"
#include "updater/updater.h"

namespace {

using namespace bootmedium;
using ::testing::Contains;
using ::testing::Not;

const Files kOldBackup = {{"/volume1/tovab@ckup/zImage", kOldKernel},
                          {"/volume1/tovab@ckup/rd.gz", kOldRamdisk},
                          {"/volume1/tovab@ckup/vendor", kOldVendor}};

enum class Model { BootDisk, Emmc };

struct Step {
    int result = 0;
    char stage = 'A';
    int rollback = 0;
    std::chrono::nanoseconds waited{};  // on the virtual clock
};

// A machine of the model with its partition holding the old images and the
// patch in its directory, which the step runs in.
class BootMediumStep : public ::testing::Test {
protected:
    void Prepare(Model model, bool withVendor = true)
    {
        alarm(120);
        const bool bootDisk = model == Model::BootDisk;
        device_ = bootDisk ? "/dev/tovaboot2" : "/dev/sda4";
        gIsBootDisk = bootDisk;
        gIsEmmc = !bootDisk;
        sandbox::WriteProcKernel("tova_dyn_module", bootDisk ? "1" : "0");
        sandbox::WriteProcKernel("tova_install_flag", "0");
        sandbox::InstallStandin(kDump);
        partition_ = std::make_unique<sandbox::LoopExt2>(device_, kPartitionSize, OldMedium());
        WritePatch(withVendor);
        ASSERT_EQ(chdir(kPatchDir), 0);
        snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPatchDir);
    }
    void TearDown() override { alarm(0); }

    // The step as the tool's run makes it, with this process's settings.
    Step RunStep(int smallUpdate = 0)
    {
        const std::vector<std::string> argv = {"boot_step_call", gIsBootDisk ? "boot-disk" : "emmc",
                                               std::to_string(gIsGroup), gszVolume, gszPatchDir,
                                               std::to_string(smallUpdate)};
        const std::chrono::nanoseconds before = sandbox::VirtualClockAhead();
        const sandbox::RunResult run = sandbox::Run(BOOT_STEP_CALL, argv, "", sandbox::VirtualClockEnvironment());
        Step step;
        step.waited = sandbox::VirtualClockAhead() - before;
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(sscanf(run.out.c_str(), "%d %c %d", &step.result, &step.stage, &step.rollback), 3) << run.out;
        return step;
    }

    Files Partition() { return PartitionFiles(device_); }

    // The eMMC partition mounted in this process, with the patch table
    // ready for a backup on "/volume1".
    void MountHere()
    {
        Prepare(Model::Emmc);
        snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
        std::filesystem::create_directories(kBootMnt);
        ASSERT_EQ(mount(device_.c_str(), kBootMnt, "ext2", 0, nullptr), 0);
        gPatchCount = UPDT_BOOT_IMAGE_COUNT;
        std::copy(gBootPatchTemplate, gBootPatchTemplate + gPatchCount, gPatchTable);
        ASSERT_EQ(TOVABootInitPatch(gPatchTable, gPatchCount), 0);
    }

    // The same with its images backed up, for a restore of the same run.
    void BackUpHere()
    {
        ASSERT_NO_FATAL_FAILURE(MountHere());
        ASSERT_EQ(UPDTBackupBootImages(gPatchTable, gPatchCount), 0);
        for (const auto &[path, bytes] : kOldBackup)
            EXPECT_EQ(sandbox::ReadFile(path), bytes) << path;
    }

    // The partition is put away and the boot lock given back.
    void ExpectReleased()
    {
        EXPECT_FALSE(sandbox::IsMounted(kBootMnt));
        if (gIsBootDisk) {
            EXPECT_EQ(BootSemValue(), 1);
            EXPECT_EQ(sandbox::ReadFile("/proc/sys/kernel/tova_install_flag"), "0");
        }
    }


    std::string device_;
    std::unique_ptr<sandbox::LoopExt2> partition_;
};

void ExpectFiles(const Files &files)
{
    for (const auto &[path, bytes] : files)
        EXPECT_EQ(sandbox::ReadFile(path), bytes) << path;
}

int CountMessages(const std::string &message)
{
    const std::vector<std::string> all = scenario::ToolMessages();
    return static_cast<int>(std::count(all.begin(), all.end(), message));
}

void ExpectInOrder(const std::vector<std::string> &wanted)
{
    scenario::ExpectInOrder(scenario::ToolMessages(), wanted);
}

TEST_F(BootMediumStep, BootDiskWritesBacksUpAndVerifiesTheImages)
{
    Prepare(Model::BootDisk);
    Step step = RunStep();
    EXPECT_EQ(step.result, 0);
    EXPECT_EQ(step.stage, 'P');
    EXPECT_EQ(step.rollback, 0);
    // The partition rests before the images are verified.
    EXPECT_GE(step.waited, std::chrono::seconds(5));

    EXPECT_EQ(Partition(), (Files{{"checksum.tova", ImageLines()}, {"rd.bin", kNewRamdisk},
                                  {"rd.gz", kOldRamdisk}, {"vendor", kNewVendor}, {"zImage", kNewKernel}}));
    ExpectFiles(kOldBackup);
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:100:      ");
    ExpectReleased();
    ExpectInOrder({"The TovaBoot partitions exist.", "fail to malloc mtd driver buffer, error = 38, Function not implemented",
                   "checksum generated by [zImage]",
                   "file [zImage] is being copied to [/tmp/bootmnt]", "file [/tmp/bootmnt/zImage] process done.",
                   "file [rd.bin] is being copied to [/tmp/bootmnt]", "file [/tmp/bootmnt/rd.bin] process done.",
                   "checksum file updated by [/bin/cp -f /tmp/checksum.tova.tmp /tmp/bootmnt/checksum.tova]"});
    EXPECT_EQ(CountMessages("failed to verify images, retry 0"), 0);
    // Dumped around the sync of the install.
    EXPECT_EQ(sandbox::StandinCalls(), (std::vector<std::vector<std::string>>{{kDump, "DState"}, {kDump, "DState"}}));
}

// Stands for BadLines() in the table, which is made before the test computes lines.
const std::string kBadLines = "<lines with a bad kernel line>";

struct Failure {
    const char *name;
    Model model;
    bool vendorBlocked;  // a directory at the vendor's name makes its copy fail
    bool withRamdisk;
    int group;
    bool badKernelLine;  // the kernel's checksum line does not match it
    int result;
    Files partition;
    std::string backupOf;  // the kernel's copy on the volume; "" none
    std::string logged;
};

void PrintTo(const Failure &f, std::ostream *out)
{
    *out << f.name;
}

class BootMediumFailure : public BootMediumStep, public ::testing::WithParamInterface<Failure> {};

// The directory at the vendor's name is no file; it stays. The ramdisk
// copied under the patch's name, which the medium had no file of, is gone.
const Files kAfterFailedCopy = {{"checksum.tova", kOldChecksum}, {"rd.gz", kOldRamdisk}, {"zImage", kOldKernel}};
const Files kPartialCopy = {{"checksum.tova", kOldChecksum}, {"rd.bin", kNewRamdisk}, {"rd.gz", kOldRamdisk},
                            {"zImage", kNewKernel}};
// No copies to put back: the rows' files are removed, the new ramdisk stays.
const Files kEmmcRemoved = {{"checksum.tova", kOldChecksum}, {"rd.bin", kNewRamdisk}};

TEST_P(BootMediumFailure, EndsWithItsResultAndPutsBackWhatItMust)
{
    const Failure &f = GetParam();
    Prepare(f.model);
    gIsGroup = f.group;
    if (f.group && f.model == Model::Emmc)
        snprintf(gszVolume, sizeof(gszVolume), "/tmp");
    if (!f.withRamdisk)
        unlink("rd.bin");
    if (f.vendorBlocked)
        BlockVendorOnMedium(device_);
    if (f.badKernelLine)
        sandbox::WriteFile("checksum.tova", BadLines());

    Step step = RunStep();
    EXPECT_EQ(step.result, f.result);
    EXPECT_EQ(step.stage, 'P');
    EXPECT_EQ(step.rollback, 0);
    Files partition = f.partition;
    if (partition["checksum.tova"] == kBadLines)
        partition["checksum.tova"] = BadLines();
    EXPECT_EQ(Partition(), partition) << sandbox::SyslogText();
    if (f.backupOf.empty()) {
        EXPECT_FALSE(sandbox::Exists(std::string(gszVolume) + "/tovab@ckup/zImage"));
    } else {
        EXPECT_EQ(sandbox::ReadFile("/volume1/tovab@ckup/zImage"), f.backupOf);
    }
    ExpectReleased();
    EXPECT_THAT(scenario::ToolMessages(), Contains(f.logged)) << sandbox::SyslogText();
    EXPECT_EQ(CountMessages("failed to verify images, retry 1"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    BootDiskAndEmmc, BootMediumFailure,
    ::testing::Values(
        Failure{"boot_disk_missing_ramdisk", Model::BootDisk, false, false, 0, false, 19, kOldFiles, "",
                "Lake of rd.bin for upgrade"},
        Failure{"boot_disk_copy_fails", Model::BootDisk, true, true, 0, false, 16, kAfterFailedCopy, kOldKernel,
                "failed to install images"},
        Failure{"boot_disk_group_copy_fails_partial", Model::BootDisk, true, true, 1, false, 16, kPartialCopy, "",
                "failed to install images"},
        Failure{"boot_disk_group_verification_fails_once", Model::BootDisk, false, true, 1, true, 21,
                {{"checksum.tova", kBadLines},
                 {"rd.bin", kNewRamdisk}, {"rd.gz", kOldRamdisk}, {"vendor", kNewVendor}, {"zImage", kNewKernel}},
                "", "failed to verify images, retry 0"},
        Failure{"emmc_missing_ramdisk", Model::Emmc, false, false, 0, false, 19, kOldFiles, "",
                "Fail to initialize patch info"},
        Failure{"emmc_copy_fails", Model::Emmc, true, true, 0, false, 16, kAfterFailedCopy, kOldKernel,
                "failed to install images"},
        Failure{"emmc_group_copy_fails_removes", Model::Emmc, true, true, 1, false, 16, kEmmcRemoved, "",
                "Removing file [/tmp/bootmnt/zImage], result[0]"},
        Failure{"emmc_verification_fails", Model::Emmc, false, true, 0, true, 21, kOldFiles, kOldKernel,
                "failed to verify images"}),
    [](const auto &info) { return std::string(info.param.name); });

// The backup and the restore of one run, in this process: a copy changed
// after the backup no longer matches the record and is not written back,
// while the copies that still match are.
TEST_F(BootMediumStep, ARestoreWritesBackOnlyCopiesThatMatchTheRecord)
{
    ASSERT_NO_FATAL_FAILURE(BackUpHere());

    const std::string medium = kBootMnt;
    for (const auto &[name, bytes] : Files{{"zImage", kNewKernel}, {"rd.gz", kNewRamdisk}, {"vendor", kNewVendor}})
        sandbox::WriteFile(medium + "/" + name, bytes);
    sandbox::WriteFile("/volume1/tovab@ckup/zImage", "a kernel nobody saved\n");
    EXPECT_EQ(UPDTRestoreBootImages(gPatchTable, gPatchCount), -1);

    EXPECT_EQ(sandbox::ReadFile(medium + "/zImage"), kNewKernel);
    EXPECT_EQ(sandbox::ReadFile(medium + "/rd.gz"), kOldRamdisk);
    EXPECT_EQ(sandbox::ReadFile(medium + "/vendor"), kOldVendor);
    EXPECT_THAT(scenario::ToolMessages(), Contains("Restore [zImage] fail, remove it from tovaboot"));
    ASSERT_EQ(umount(kBootMnt), 0);
}

// The medium's vendor image, larger than the room left on the volume below.
const std::string kLargeVendor(64 << 10, 'v');

// Puts the large vendor image on the medium on device in place of the old one.
void PutLargeVendorOnMedium(const std::string &device)
{
    const std::string at = "/tmp/inspect";
    std::filesystem::create_directories(at);
    ASSERT_EQ(mount(device.c_str(), at.c_str(), "ext2", 0, nullptr), 0) << device;
    sandbox::WriteFile(at + "/vendor", kLargeVendor);
    ASSERT_EQ(umount(at.c_str()), 0);
}

// The volume has room for the kernel's and the ramdisk's copies but not the
// vendor's. The vendor image is no required one, yet the medium has it: the
// backup fails before anything is written, and the medium keeps its vendor
// image rather than a restore taking it as one the medium never had.
TEST_F(BootMediumStep, AVendorImageTheVolumeHasNoRoomForFailsTheBackup)
{
    for (Model model : {Model::BootDisk, Model::Emmc}) {
        SCOPED_TRACE(model == Model::BootDisk ? "boot disk" : "eMMC");
        partition_.reset();
        Prepare(model);
        PutLargeVendorOnMedium(device_);
        sandbox::TmpfsVolume volume("/volume2", 16 << 10);
        snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume2");
        const size_t before = scenario::ToolMessages().size();

        Step step = RunStep();
        EXPECT_EQ(step.result, 15);
        EXPECT_EQ(step.stage, 'P');
        Files kept = kOldFiles;
        kept["vendor"] = kLargeVendor;
        EXPECT_EQ(Partition(), kept) << sandbox::SyslogText();
        std::vector<std::string> messages = scenario::ToolMessages();
        messages.erase(messages.begin(), messages.begin() + static_cast<long>(before));
        EXPECT_THAT(messages,
                    Contains("fail to backup images. /bin/cp -fP /tmp/bootmnt/vendor /volume2/tovab@ckup"));
        EXPECT_THAT(messages, Contains("failed to backup images"));
        EXPECT_THAT(messages, Not(Contains("file [zImage] is being copied to [/tmp/bootmnt]")));
        ExpectReleased();
    }
}

// The volume has room for every copy but not for their record: the backup
// fails before anything is written, and no part of a record stays for a
// later run to take as the backup of record.
TEST_F(BootMediumStep, ABackupWhoseRecordCannotBeWrittenFailsBeforeAnyWrite)
{
    for (Model model : {Model::BootDisk, Model::Emmc}) {
        SCOPED_TRACE(model == Model::BootDisk ? "boot disk" : "eMMC");
        partition_.reset();
        Prepare(model);
        // One page for each copy: the kernel, the ramdisk, the vendor image
        // and the checksum file.
        sandbox::TmpfsVolume volume("/volume2", 4 * 4096);
        snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume2");
        const size_t before = scenario::ToolMessages().size();

        Step step = RunStep();
        EXPECT_EQ(step.result, 15);
        EXPECT_EQ(Partition(), kOldFiles) << sandbox::SyslogText();
        std::vector<std::string> messages = scenario::ToolMessages();
        messages.erase(messages.begin(), messages.begin() + static_cast<long>(before));
        scenario::ExpectInOrder(messages,
                                {"fail to record the backup in /volume2/tovab@ckup", "failed to backup images"});
        EXPECT_THAT(messages, Not(Contains("file [zImage] is being copied to [/tmp/bootmnt]")));
        EXPECT_EQ(sandbox::ReadFile("/volume2/tovab@ckup/zImage"), kOldKernel);
        for (const auto &entry : std::filesystem::directory_iterator("/volume2/tovab@ckup"))
            EXPECT_NE(entry.path().filename().string().rfind(".tova_backup_done", 0), 0u) << entry.path();
        ExpectReleased();
    }
}

// A kernel image that says it holds 8 KiB and gives 4 KiB before its end,
// as a read that ends early does: a FUSE file served in a child.
constexpr off_t kToldSize = 8192;
constexpr size_t kGivenSize = 4096;

void ShortAttr(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
    struct stat st {};
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    st.st_size = kToldSize;
    fuse_reply_attr(req, &st, 0.0);
}

void ShortOpen(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

void ShortRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info *)
{
    static const std::string kGiven(kGivenSize, 'k');
    const size_t at = std::min(static_cast<size_t>(offset), kGivenSize);
    fuse_reply_buf(req, kGiven.data() + at, std::min(size, kGivenSize - at));
}

void ShortRelease(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

class ShortImage {
public:
    // Serves the image on path, an empty regular file.
    explicit ShortImage(const std::string &path)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            dup2(ready[1], STDOUT_FILENO);
            const UniqueFd signals = fusesim::StopSignals();
            fuse_lowlevel_ops ops{};
            ops.getattr = ShortAttr;
            ops.open = ShortOpen;
            ops.read = ShortRead;
            ops.release = ShortRelease;
            {
                fusesim::MountedFile file;
                if (!signals || !file.Mount("shortimage", path, ops, nullptr))
                    _exit(1);
                fusesim::Serve("shortimage", {&file}, signals.get());
            }
            _exit(0);
        }
        close(ready[1]);
        char line[8] = {};
        served_ = pid_ > 0 && read(ready[0], line, sizeof line - 1) > 0 && std::string(line) == "ready\n";
        close(ready[0]);
    }
    ~ShortImage()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    ShortImage(const ShortImage &) = delete;
    ShortImage &operator=(const ShortImage &) = delete;

    bool served() const { return served_; }

private:
    pid_t pid_ = -1;
    bool served_ = false;
};

// A copy shorter than the image it was taken of is no backup: the backup
// fails as with any copy that cannot be made, and nothing is recorded.
TEST_F(BootMediumStep, ACopyThatEndsEarlyFailsTheBackup)
{
    ASSERT_NO_FATAL_FAILURE(MountHere());
    const std::string kernel = std::string(kBootMnt) + "/zImage";
    sandbox::WriteFile(kernel, "");
    {
        ShortImage image(kernel);
        ASSERT_TRUE(image.served());
        struct stat st {};
        ASSERT_EQ(stat(kernel.c_str(), &st), 0);
        ASSERT_EQ(st.st_size, kToldSize);

        EXPECT_EQ(UPDTBackupBootImages(gPatchTable, gPatchCount), -1);
        EXPECT_THAT(scenario::ToolMessages(),
                    Contains("fail to backup images. /bin/cp -fP /tmp/bootmnt/zImage /volume1/tovab@ckup"));
        EXPECT_FALSE(sandbox::Exists("/volume1/tovab@ckup/.tova_backup_done"));
    }
    ASSERT_EQ(umount(kBootMnt), 0);
}

// No other user reaches a copy in "tovab@ckup": none can read it or give it
// a second name in a directory of their own on the volume, which would make
// it no copy of record, and the rollback puts the old images back.
TEST_F(BootMediumStep, NoUserReachesACopyAndTheRollbackPutsTheOldImagesBack)
{
    ASSERT_NO_FATAL_FAILURE(BackUpHere());

    struct stat st {};
    ASSERT_EQ(lstat("/volume1/tovab@ckup", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto &[copy, bytes] : kOldBackup) {
        ASSERT_EQ(lstat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << copy;
    }
    const std::string theirs = "/volume1/theirs";
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    const std::string copy = "/volume1/tovab@ckup/zImage";
    // Each way to the copy: 1 when it was reached.
    EXPECT_EQ(scenario::AsUser([&] {
                  struct stat seen;
                  const bool found = stat(copy.c_str(), &seen) == 0;
                  const bool opened = open(copy.c_str(), O_RDONLY) >= 0;
                  const bool linked = link(copy.c_str(), (theirs + "/kernel").c_str()) == 0;
                  return found || opened || linked ? 1 : 0;
              }),
              0);
    EXPECT_FALSE(sandbox::Exists(theirs + "/kernel"));

    const std::string medium = kBootMnt;
    for (const auto &[name, bytes] : Files{{"zImage", kNewKernel}, {"rd.gz", kNewRamdisk}, {"vendor", kNewVendor}})
        sandbox::WriteFile(medium + "/" + name, bytes);
    EXPECT_EQ(UPDTRestoreBootImages(gPatchTable, gPatchCount), 0) << sandbox::SyslogText();
    EXPECT_EQ(sandbox::ReadFile(medium + "/zImage"), kOldKernel);
    EXPECT_EQ(sandbox::ReadFile(medium + "/rd.gz"), kOldRamdisk);
    EXPECT_EQ(sandbox::ReadFile(medium + "/vendor"), kOldVendor);
    ASSERT_EQ(umount(kBootMnt), 0);
}

}  // namespace
