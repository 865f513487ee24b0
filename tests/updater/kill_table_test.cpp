// Whole upgrades of the real binary cut short by SIGKILL, as a power cut
// cuts them, at each step that mounts, backs up or writes the boot medium
// (and at the post-action's mount and last step), then run again, after a
// reboot or on the machine exactly as the killed run left it. A retry ends
// in one of two states: it succeeds and the medium holds the new images, or
// its own install fails and the old images are back byte for byte, wherever
// the killed run stopped.
#include <signal.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <unistd.h>

#include <mtd/mtd-abi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/flashsim/flashsim_test_helper.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/boot_medium.h"
#include "tests/updater/end_state.h"
#include "tests/updater/machines.h"

namespace {

using machines::Kind;
using machines::kTool;
using sandbox::KillWhen;

const std::string kDir = bootmedium::kPatchDir;
const std::string kCopies = "/volume1/tovab@ckup";
const std::string kDumps = kDir + "/b@ckup";
const std::string kRootMount = "/tmpRoot";
const std::string kCp = "/bin/cp";

// Where the run is stopped: the nth call of a program (with an argument
// among its arguments) or of a system call of the tool itself.
struct KillPoint {
    std::string name;
    std::string program;  // empty: the system call below
    std::string argument;
    int nth = 1;
    KillWhen when = KillWhen::After;
    sandbox::KillCall call = {};
};

KillPoint Program(std::string name, std::string program, std::string argument, KillWhen when = KillWhen::After,
                  int nth = 1)
{
    return {std::move(name), std::move(program), std::move(argument), nth, when};
}

KillPoint Call(std::string name, std::string function, std::string path, unsigned long request = 0, int nth = 1,
               bool after = true)
{
    return {std::move(name), "", "", nth, KillWhen::After,
            {kTool, std::move(function), std::move(path), request, nth, after}};
}

// The copies and dumps are written by the tool itself, each in one file it
// creates: killed before its first write, a copy is begun and empty.
KillPoint Write(std::string name, std::string path, bool after = true)
{
    return Call(std::move(name), "write", std::move(path), 0, 1, after);
}

struct KillRow {
    Kind kind;
    KillPoint point;
    bool reboot;      // the machine restarts between the killed run and the retry
    bool retryFails;  // the retry's own install fails
    std::string name;
};

void PrintTo(const KillRow &row, std::ostream *out)
{
    *out << row.name;
}

// The boot images as files: backed up to the volume, then copied over the
// medium with their checksum lines and synced.
std::vector<KillPoint> ImageFilePoints()
{
    std::vector<KillPoint> points = {
        Call("backup_dir_made", "mkdir", kCopies),
        Write("backup_of_zImage_torn", kCopies + "/zImage", false),
    };
    // Each image is a single write.
    for (const char *image : {"zImage", "rd.gz", "vendor"})
        points.push_back(Write(std::string("backup_of_") + image, kCopies + "/" + image));
    for (const char *image : {"zImage", "rd.bin", "vendor", "/tmp/checksum.tova.tmp"}) {
        const std::string name = std::string("install_of_") + (image[0] == '/' ? "checksum_lines" : image);
        points.push_back(Program(name + "_torn", kCp, image, KillWhen::Torn));
        points.push_back(Program(name, kCp, image));
    }
    points.push_back(Program("sync", "/bin/sync", ""));
    return points;
}

// The flash step: the dumps of every partition, then each partition given
// its geometry, erased, written and entered in the directory.
std::vector<KillPoint> FlashPoints()
{
    std::vector<KillPoint> points = {
        Call("dumps_cleared", "mkdir", kDumps, 0, 1, false),
        Call("dumps_dir_made", "mkdir", kDumps),
        // The first of the partition's blocks.
        Write("dump_of_zImage_torn", kDumps + "/mtd_zImage"),
    };
    // A dump is whole once the next file is begun: the next dump, and after
    // the last one the record.
    const std::vector<flashsim::FisEntry> fis = flashsim::BoardConfig().fis;
    for (size_t i = 0; i < fis.size(); ++i) {
        const std::string next =
            i + 1 < fis.size() ? kDumps + "/mtd_" + fis[i + 1].name : kDumps + "/.tova_backup_done.new";
        points.push_back(Write("dump_of_" + fis[i].name, next, false));
    }
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"zImage", "/dev/mtd1"}, {"rd.gz", "/dev/mtd2"}, {"vendor", "/dev/mtd3"}};
    int entry = 0;
    for (const auto &[part, device] : rows) {
        points.push_back(Call("geometry_of_" + part, "ioctl", device, flashsim::kResizeRequest));
        points.push_back(Call("first_erase_of_" + part, "ioctl", device, MEMERASE));
        points.push_back(Call("write_of_" + part, "write", device));
        points.push_back(Call("directory_entry_of_" + part, "ioctl", "/dev/mtd5", flashsim::kFisEntryRequest, ++entry));
    }
    return points;
}

// After the boot medium: the system partition mounted for the recovery
// copy, and the dumps' removal that ends a run that went well.
std::vector<KillPoint> PostActionPoints()
{
    return {
        Program("system_partition_mounted", "/bin/mount", kRootMount),
        Program("before_the_dumps_go", "/bin/rm", kDumps, KillWhen::Before),
    };
}

std::vector<KillPoint> Points(Kind kind)
{
    std::vector<KillPoint> points;
    const auto add = [&](const std::vector<KillPoint> &more) { points.insert(points.end(), more.begin(), more.end()); };
    switch (kind) {
    case Kind::BootDisk:
        add({Call("partition_mounted", "mount", bootmedium::kBootMnt)});
        add(ImageFilePoints());
        add({Call("partition_unmounted_for_verification", "umount", bootmedium::kBootMnt),
             Call("partition_mounted_for_verification", "mount", bootmedium::kBootMnt, 0, 2),
             Call("partition_unmounted_at_the_end", "umount", bootmedium::kBootMnt, 0, 2)});
        break;
    case Kind::Emmc:
        add({Program("partition_mounted", "/bin/mount", bootmedium::kBootMnt)});
        add(ImageFilePoints());
        add({Program("before_the_partition_is_unmounted", "/bin/umount", bootmedium::kBootMnt, KillWhen::Before),
             Program("partition_unmounted", "/bin/umount", bootmedium::kBootMnt)});
        add(FlashPoints());
        break;
    case Kind::Flash:
        add(FlashPoints());
        break;
    }
    add(PostActionPoints());
    return points;
}

// A row's name as a test's: the partitions' dots and blanks become '_'.
std::string TestName(std::string name)
{
    std::replace_if(name.begin(), name.end(), [](char c) { return !isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

// Each point twice: the retry after a reboot succeeds, and the retry on the
// machine as the killed run left it fails its install, which shows both a
// mount the killed run left and the images it had already replaced.
std::vector<KillRow> Rows()
{
    std::vector<KillRow> rows;
    for (Kind kind : {Kind::BootDisk, Kind::Emmc, Kind::Flash})
        for (const KillPoint &point : Points(kind))
            for (bool reboot : {true, false})
                rows.push_back({kind, point, reboot, !reboot,
                                TestName(std::string(machines::KindName(kind)) + "_" + point.name +
                                         (reboot ? "_reboot_retry_passes" : "_no_reboot_retry_fails"))});
    return rows;
}

// What a restart clears: every mount under /tmp and at "/tmpRoot", the
// contents of /tmp (less the files the test's disks live in), the boot
// semaphore and the kernel's install count. The volume, the system
// partition, the boot medium and the flash keep their bytes.
void Reboot()
{
    std::vector<std::string> mounts;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, at;
        fields >> id >> parent >> device >> root >> at;
        if (at.rfind("/tmp/", 0) == 0 || at == kRootMount)
            mounts.push_back(at);
    }
    // The last mounted goes first.
    for (auto at = mounts.rbegin(); at != mounts.rend(); ++at) {
        ASSERT_EQ(umount2(at->c_str(), 0), 0) << *at;
    }
    for (const auto &entry : std::filesystem::directory_iterator("/tmp"))
        if (entry.path().filename().string().rfind("loopext2-", 0) != 0)
            std::filesystem::remove_all(entry.path());
    const int semaphore = semget(0x09335808, 1, 0);
    if (semaphore >= 0) {
        ASSERT_EQ(semctl(semaphore, 0, IPC_RMID), 0);
    }
    sandbox::WriteProcKernel("tova_install_flag", "0");
}

class KillTable : public ::testing::TestWithParam<KillRow> {
protected:
    // A machine of the kind with the old images on its medium, a system
    // partition for the recovery copy, and the whole patch.
    void Build(Kind kind)
    {
        machines::InstallSystem(kind);
        bootmedium::WritePatch();
        machines::WritePostActionFiles(kDir, machines::XzOf(machines::Noise(64 * 1024)));
        sandbox::WriteFile(kTool, sandbox::ReadFile(UPDATER_BIN), 0755);
        std::string lines = bootmedium::PatchChecksumFile();
        for (const char *name : {"VERSION", "updater", "rd.bin", "sas_fw_upgrade_tool/tool"})
            lines += bootmedium::ChecksumLine(name, sandbox::ReadFile(kDir + "/" + name));
        sandbox::WriteFile(kDir + "/checksum.tova", lines);
        machines::WriteModel(kind);
        std::filesystem::create_directories("/run/system");
        system_ = std::make_unique<sandbox::LoopExt2>("/dev/sda1", 32 << 20, "/run/system");
        if (kind != Kind::Flash)
            medium_ = std::make_unique<sandbox::LoopExt2>(machines::BootMediumDevice(kind), bootmedium::kPartitionSize,
                                                          bootmedium::OldMedium());
        if (kind != Kind::BootDisk) {
            flash_ = std::make_unique<flashsim::FlashSim>(machines::Board(50));
            ASSERT_TRUE(flash_->Started());
            chipBefore_ = flash_->Chip();
            fisBefore_ = flash_->config().fis;
        }
    }

    // The flash simulator again, with the chip as it stands and the fault
    // that fails the retry's write.
    void RestartFlashWithFault(const flashsim::Fault &fault)
    {
        flashsim::Config config = flash_->config();
        const std::string chip = flash_->Chip();
        flash_.reset();
        config.images = {{0, chip}};
        config.faults = {fault};
        flash_ = std::make_unique<flashsim::FlashSim>(config);
        ASSERT_TRUE(flash_->Started());
    }

    sandbox::RunResult RunTool(const std::vector<std::string> &environment)
    {
        return sandbox::Run(kTool, {kTool}, "", environment);
    }

    void ExpectEndState(const KillRow &row) const
    {
        const bootmedium::Files old = endstate::OldImages();
        if (medium_) {
            bootmedium::Files files = bootmedium::PartitionFiles(medium_->device_path());
            if (row.retryFails) {
                // The medium as before the killed run, whatever that run
                // wrote: the images and the checksum file put back, the
                // patch's "rd.bin", which the medium had no file of, gone.
                EXPECT_EQ(files, bootmedium::kOldFiles) << "the medium";
            } else {
                EXPECT_EQ(files, bootmedium::NewFiles()) << "the medium";
            }
            // The copies are of the images the upgrade replaces, not of
            // what the killed run had written.
            endstate::ExpectCopies(kCopies, old);
        }
        if (flash_)
            endstate::ExpectChip(flash_->Chip(),
                                 row.retryFails ? chipBefore_ : endstate::NewChip(chipBefore_, fisBefore_));
        EXPECT_FALSE(sandbox::Exists(kDumps)) << "b@ckup stays in the patch directory";
        EXPECT_FALSE(sandbox::IsMounted(bootmedium::kBootMnt));
        // Only a retry that reaches the recovery copy mounts the system
        // partition, and so finds what the killed run left there.
        if (!row.retryFails) {
            EXPECT_FALSE(sandbox::IsMounted(kRootMount));
        }
        if (row.kind == Kind::BootDisk) {
            EXPECT_EQ(bootmedium::BootSemValue(), 1);
            EXPECT_EQ(sandbox::ReadFile("/proc/sys/kernel/tova_install_flag"), "0");
        }
    }

    std::unique_ptr<sandbox::LoopExt2> system_;
    std::unique_ptr<sandbox::LoopExt2> medium_;
    std::unique_ptr<flashsim::FlashSim> flash_;
    std::string chipBefore_;
    std::vector<flashsim::FisEntry> fisBefore_;
};

TEST_P(KillTable, RetryEndsWithTheNewImagesOrTheOldOnes)
{
    const KillRow &row = GetParam();
    const KillPoint &point = row.point;
    Build(row.kind);

    if (point.program.empty())
        sandbox::SetKillCall(point.call);
    else
        sandbox::SetKillPoint(point.program, kTool, point.nth, point.when, point.argument);
    const sandbox::RunResult killed = RunTool(sandbox::KillCallEnvironment());
    // The point was reached: the run did not end on its own.
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err << sandbox::SyslogText();
    if (point.program.empty())
        sandbox::ClearKillCall();
    else
        sandbox::ClearKillPoint(point.program);

    if (row.reboot) {
        ASSERT_NO_FATAL_FAILURE(Reboot());
    }
    int status = 0;
    if (row.retryFails && row.kind == Kind::BootDisk) {
        // The copy of the vendor image to the medium fails, and the images
        // are put back at once.
        sandbox::SetKillPoint(kCp, kTool, 1, KillWhen::Fail, "vendor");
        status = 16;
    } else if (row.retryFails) {
        // The ramdisk's partition takes no write: the rollback puts back the
        // flash and, on an eMMC model, the images on its partition.
        ASSERT_NO_FATAL_FAILURE(RestartFlashWithFault(machines::kRamdiskWriteFails));
        status = 20;
    }
    const size_t logged = sandbox::Syslog().size();
    const sandbox::RunResult retry = RunTool(sandbox::VirtualClockEnvironment());
    const std::vector<sandbox::SyslogLine> all = sandbox::Syslog();
    std::string retryLog;
    for (size_t i = logged; i < all.size(); ++i)
        retryLog += all[i].message + "\n";
    EXPECT_EQ(retry.status, status) << retry.err << "the retry logged:\n" << retryLog;
    ExpectEndState(row);
}

INSTANTIATE_TEST_SUITE_P(Crash, KillTable, ::testing::ValuesIn(Rows()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
