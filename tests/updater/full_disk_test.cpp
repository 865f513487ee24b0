// Whole upgrades of the real binary on machines with one file system short
// of room: the data volume, the boot partition, the system partition or
// /tmp filled to a level at the edge of a step that writes there, or the
// volume filled by one of its users while the run goes on. A run ends in
// one of two states: it succeeds and the machine is wholly new, or it fails
// with its step's result and the boot medium and flash hold the old images
// byte for byte (a boot disk keeps the new ones where its run does once
// they were verified); no copy the next run relies on is lost, nothing is
// left torn, and a retry with the room given back ends wholly new.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lib/cksum/cksum.h"
#include "tests/flashsim/flashsim_test_helper.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/boot_medium.h"
#include "tests/updater/end_state.h"
#include "tests/updater/machines.h"

namespace {

using machines::Kind;
using machines::kTool;
using ::testing::Contains;

const std::string kDir = bootmedium::kPatchDir;
const std::string kVolume = "/volume1";
const std::string kCopies = kVolume + "/tovab@ckup";
const std::string kCopiesRecord = kCopies + "/.tova_backup_done";
const std::string kDumps = kDir + "/b@ckup";
const std::string kRootMount = "/tmpRoot";
const std::string kSystemDevice = "/dev/sda1";
const std::string kRecoveryDir = "/.tova/patch";
// Where a partition is mounted to fill it, or to read its recovery copy.
const std::string kFillMount = "/run/fill";
const std::string kInspectMount = "/run/recovery";
// The filler's directory at the top of a file system: no run touches it.
const std::string kFiller = "/filler";
// The share on the volume of the user who fills it during the run.
const std::string kShare = kVolume + "/share";
constexpr uid_t kUser = 65534;
// The progress file in /tmp: every text the run writes there is this wide.
constexpr size_t kProgressBytes = 12;

enum class Fs { Volume, BootPartition, SystemPartition, Tmp };

const char *FsName(Fs fs)
{
    switch (fs) {
    case Fs::Volume:
        return "volume";
    case Fs::BootPartition:
        return "boot_partition";
    case Fs::SystemPartition:
        return "system_partition";
    case Fs::Tmp:
        return "tmp";
    }
    return "?";
}

// The fixture's files that the run writes, each in blocks of the file
// system short of room, so that a level stands at a step's edge whatever
// the block size and the files' sizes.
struct Sizes {
    uint64_t copies = 0;       // the old boot images copied to "tovab@ckup"
    uint64_t record = 0;       // their record
    uint64_t dumps = 0;        // every flash partition dumped whole to "b@ckup"
    uint64_t dumpsRecord = 0;  // the dumps' record
    uint64_t ramdisk = 0;      // the new ramdisk, which the medium lacks
    uint64_t progress = 0;     // the progress text in /tmp
    uint64_t lines = 0;        // the new images' checksum lines gathered in /tmp
    uint64_t copy = 0;         // the new recovery copy and its checksum lines
};

struct FullRow {
    Kind kind;
    Fs fs;
    // Blocks left free; unused where the user fills the volume.
    std::function<uint64_t(const Sizes &)> free;
    // The results the run may end with when the level stops a step.
    std::vector<int> codes;
    bool user = false;
    bool dualHead = false;
    std::string name;
};

void PrintTo(const FullRow &row, std::ostream *out)
{
    *out << row.name;
}

FullRow Row(Kind kind, Fs fs, const std::string &edge, std::function<uint64_t(const Sizes &)> free,
            std::vector<int> codes)
{
    return {kind, fs, std::move(free), std::move(codes), false, false,
            std::string(machines::KindName(kind)) + "_" + FsName(fs) + "_" + edge};
}

// The steps that write to the volume, in the order of the run: the copies
// of the boot images and their record, the flash dumps and theirs, and the
// checksum page of the archive the post-action places. Each level is the
// room of the steps before; a kind without a medium or without flash has
// none for its copies or dumps.
std::vector<FullRow> VolumeRows(Kind kind)
{
    const auto none = [](const Sizes &) { return uint64_t{0}; };
    const auto copies = [](const Sizes &s) { return s.copies; };
    const auto recorded = [](const Sizes &s) { return s.copies + s.record; };
    const auto dumps = [](const Sizes &s) { return s.copies + s.record + s.dumps; };
    const auto dumpsRecorded = [](const Sizes &s) { return s.copies + s.record + s.dumps + s.dumpsRecord; };
    const auto everything = [](const Sizes &s) { return s.copies + s.record + s.dumps + s.dumpsRecord + 1; };
    std::vector<FullRow> rows;
    if (kind != Kind::Flash) {
        rows.push_back(Row(kind, Fs::Volume, "backup", none, {15}));
        rows.push_back(Row(kind, Fs::Volume, "backup_record", copies, {15}));
    }
    if (kind != Kind::BootDisk) {
        rows.push_back(Row(kind, Fs::Volume, "flash_dumps", recorded, {15}));
        rows.push_back(Row(kind, Fs::Volume, "flash_dumps_record", dumps, {15}));
    }
    rows.push_back(Row(kind, Fs::Volume, "archive_checksum_page", dumpsRecorded, {26}));
    rows.push_back(Row(kind, Fs::Volume, "room_for_everything", everything, {}));
    return rows;
}

std::vector<FullRow> Rows()
{
    const auto none = [](const Sizes &) { return uint64_t{0}; };
    std::vector<FullRow> rows;
    for (Kind kind : {Kind::BootDisk, Kind::Emmc, Kind::Flash}) {
        const std::vector<FullRow> volume = VolumeRows(kind);
        rows.insert(rows.end(), volume.begin(), volume.end());
    }
    // The install: the kernel over the old one, then the ramdisk, which the
    // medium had not, and the checksum lines.
    for (Kind kind : {Kind::BootDisk, Kind::Emmc}) {
        rows.push_back(Row(kind, Fs::BootPartition, "install", none, {16}));
        rows.push_back(Row(kind, Fs::BootPartition, "room_for_the_ramdisk", [](const Sizes &s) { return s.ramdisk; },
                           {16}));
    }
    // The recovery copy, where only the old one has its room: the run goes
    // on without it, but on a dual-head model, where it ends with 61.
    for (Kind kind : {Kind::BootDisk, Kind::Emmc, Kind::Flash})
        rows.push_back(Row(kind, Fs::SystemPartition, "recovery_copy", none, {}));
    FullRow dualHead = Row(Kind::Emmc, Fs::SystemPartition, "recovery_copy_on_dual_head", none, {61});
    dualHead.dualHead = true;
    rows.push_back(dualHead);
    rows.push_back(Row(Kind::Flash, Fs::SystemPartition, "room_for_the_recovery_copy_beside_the_old",
                       [](const Sizes &s) { return s.copy; }, {}));
    // /tmp: the install's checksum lines, then the verification's work file
    // beside them; a flash model writes only the recovery copy's collection
    // of lines there.
    for (Kind kind : {Kind::BootDisk, Kind::Emmc}) {
        rows.push_back(Row(kind, Fs::Tmp, "install", none, {16}));
        rows.push_back(Row(kind, Fs::Tmp, "verification",
                           [](const Sizes &s) { return s.progress + s.lines; }, {21}));
    }
    rows.push_back(Row(Kind::Flash, Fs::Tmp, "recovery_copy", none, {}));
    // A user of the volume fills their share from the moment the run
    // starts: any step that writes to the volume may find it full.
    for (Kind kind : {Kind::BootDisk, Kind::Emmc, Kind::Flash}) {
        FullRow user = Row(kind, Fs::Volume, "filled_by_a_user_during_the_run", none, {15, 26});
        user.user = true;
        rows.push_back(user);
    }
    return rows;
}

uint64_t FreeBytes(const std::string &path)
{
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0)
        throw std::runtime_error("statvfs " + path + ": " + strerror(errno));
    return static_cast<uint64_t>(fs.f_bfree) * fs.f_frsize;
}

uint64_t BlockSize(const std::string &path)
{
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0)
        throw std::runtime_error("statvfs " + path + ": " + strerror(errno));
    return fs.f_frsize;
}

// Writes count bytes of zeros at the end of the file open at fd.
void Append(int fd, uint64_t count)
{
    static const std::string zeros(256 << 10, '\0');
    while (count > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
        const ssize_t put = write(fd, zeros.data(), chunk);
        if (put <= 0)
            throw std::runtime_error(std::string("fill: ") + strerror(errno));
        count -= static_cast<uint64_t>(put);
    }
}

// Leaves exactly blocks free blocks (root's reserve included) on the file
// system of top, with files in its filler directory: one large file, then
// one file of a block each, which needs no block of its own for where its
// data lies.
void Fill(const std::string &top, uint64_t blocks)
{
    const std::string dir = top + kFiller;
    std::filesystem::create_directories(dir);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    const uint64_t block = BlockSize(top);
    const uint64_t wanted = blocks * block;
    {
        const int fd = open((dir + "/large").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        // The large file's own bookkeeping takes blocks too: it stops short.
        for (uint64_t left = FreeBytes(top); left > wanted + 16 * block; left = FreeBytes(top))
            Append(fd, (left - wanted - 8 * block) / 2 / block * block);
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
    }
    for (int i = 0; FreeBytes(top) > wanted; ++i) {
        const int fd = open((dir + "/block." + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        Append(fd, block);
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
    }
    ASSERT_EQ(FreeBytes(top), wanted) << "cannot leave " << blocks << " blocks free on " << top;
}

// Gives the whole file system of device its block pages in the test's /tmp,
// so that a write to the partition never asks /tmp for room.
void AllocateImage(const sandbox::LoopExt2 &loop, uint64_t size)
{
    const int fd = open(loop.image_path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fallocate(fd, 0, 0, static_cast<off_t>(size)), 0) << strerror(errno);
    close(fd);
}

class FullDisk : public ::testing::TestWithParam<FullRow> {
protected:
    ~FullDisk() override
    {
        StopUser();
        if (tmpLimited_)
            GiveTmpBack();
    }

    // A machine of the kind with the old images on its medium, an earlier
    // recovery copy that passes its check, and the whole patch on a volume
    // of its own.
    void Build(const FullRow &row)
    {
        volume_ = std::make_unique<sandbox::TmpfsVolume>(kVolume, 64 << 20);
        machines::InstallSystem(row.kind);
        bootmedium::WritePatch();
        tar_ = machines::Noise(64 * 1024);
        archive_ = machines::XzOf(tar_);
        machines::WritePostActionFiles(kDir, archive_);
        sandbox::WriteFile(kTool, sandbox::ReadFile(UPDATER_BIN), 0755);
        std::string lines = bootmedium::PatchChecksumFile();
        for (const char *name : {"VERSION", "updater", "rd.bin", "sas_fw_upgrade_tool/tool"})
            lines += bootmedium::ChecksumLine(name, sandbox::ReadFile(kDir + "/" + name));
        sandbox::WriteFile(kDir + "/checksum.tova", lines);
        for (const char *name : {"VERSION", "zImage", "rd.bin", "vendor", "updater", "sas_fw_upgrade_tool/tool"})
            copied_[name] = sandbox::ReadFile(kDir + "/" + name);
        machines::WriteModel(row.kind, row.dualHead ? "support_dual_head=\"yes\"\n" : "");

        const std::string earlier = "/run/system" + kRecoveryDir;
        const std::string notes = "the copy of an earlier patch\n";
        sandbox::WriteFile(earlier + "/notes", notes);
        sandbox::WriteFile(earlier + "/checksum.tova", bootmedium::ChecksumLine("notes", notes));
        oldCopy_ = machines::FilesUnder(earlier);
        system_ = std::make_unique<sandbox::LoopExt2>(kSystemDevice, 32 << 20, "/run/system");
        if (row.fs == Fs::Tmp) {
            ASSERT_NO_FATAL_FAILURE(AllocateImage(*system_, 32 << 20));
        }
        if (row.kind != Kind::Flash) {
            medium_ = std::make_unique<sandbox::LoopExt2>(machines::BootMediumDevice(row.kind),
                                                          bootmedium::kPartitionSize, bootmedium::OldMedium());
            if (row.fs == Fs::Tmp) {
                ASSERT_NO_FATAL_FAILURE(AllocateImage(*medium_, bootmedium::kPartitionSize));
            }
        }
        if (row.kind != Kind::BootDisk) {
            flash_ = std::make_unique<flashsim::FlashSim>(machines::Board(50));
            ASSERT_TRUE(flash_->Started());
            chipBefore_ = flash_->Chip();
            fisBefore_ = flash_->config().fis;
        }
    }

    // The run's files in blocks of the file system at top; on ext2 a file
    // past its direct blocks also takes blocks that tell where its data lies.
    Sizes Measure(const std::string &top) const
    {
        const uint64_t block = BlockSize(top);
        struct statfs fs {};
        EXPECT_EQ(statfs(top.c_str(), &fs), 0);
        const bool ext2 = fs.f_type == EXT2_SUPER_MAGIC;
        const uint64_t perBlock = block / 4;
        const auto blocks = [&](uint64_t bytes) {
            const uint64_t data = (bytes + block - 1) / block;
            if (!ext2 || data <= 12)
                return data;
            const uint64_t beyond = data - 12;
            return data + 1 + (beyond > perBlock ? 1 + (beyond - perBlock + perBlock - 1) / perBlock : 0);
        };
        Sizes s;
        if (medium_) {
            // Every file of the medium the install writes over, the
            // checksum lines too.
            for (const auto &[name, bytes] : bootmedium::kOldFiles)
                s.copies += blocks(bytes.size());
            s.record = blocks(bootmedium::OldMediumRecord().size());
        }
        if (flash_) {
            bootmedium::Files dumps;
            for (const flashsim::FisEntry &e : fisBefore_) {
                s.dumps += blocks(e.size);
                dumps["mtd_" + e.name] = chipBefore_.substr(e.start, e.size);
            }
            s.dumpsRecord = blocks(bootmedium::BackupRecord(dumps).size());
        }
        s.ramdisk = blocks(bootmedium::kNewRamdisk.size());
        s.progress = blocks(kProgressBytes);
        s.lines = blocks(bootmedium::ImageLines().size());
        std::string lines;
        for (const auto &[name, bytes] : copied_) {
            s.copy += blocks(bytes.size());
            lines += bootmedium::ChecksumLine(name, bytes);
        }
        // Its lines, and the blocks of its two directories.
        s.copy += blocks(lines.size()) + 2;
        return s;
    }

    // Takes the room away: the level of the row on its file system.
    void TakeRoom(const FullRow &row)
    {
        switch (row.fs) {
        case Fs::Volume:
            if (row.user) {
                std::filesystem::create_directories(kShare);
                ASSERT_EQ(chown(kShare.c_str(), kUser, kUser), 0);
                ASSERT_EQ(chmod(kShare.c_str(), 0700), 0);
                return;
            }
            ASSERT_NO_FATAL_FAILURE(Fill(kVolume, row.free(Measure(kVolume))));
            return;
        case Fs::BootPartition:
            ASSERT_NO_FATAL_FAILURE(FillPartition(medium_->device_path(), row));
            return;
        case Fs::SystemPartition:
            ASSERT_NO_FATAL_FAILURE(FillPartition(kSystemDevice, row));
            return;
        case Fs::Tmp: {
            // A /tmp of its own size, a little above what it holds.
            struct statvfs fs {};
            ASSERT_EQ(statvfs("/tmp", &fs), 0);
            tmpBytes_ = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
            const uint64_t used = static_cast<uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
            ASSERT_EQ(Remount("/tmp", used + (16 << 20)), 0) << strerror(errno);
            tmpLimited_ = true;
            ASSERT_NO_FATAL_FAILURE(Fill("/tmp", row.free(Measure("/tmp"))));
            return;
        }
        }
    }

    void FillPartition(const std::string &device, const FullRow &row)
    {
        std::filesystem::create_directories(kFillMount);
        ASSERT_EQ(mount(device.c_str(), kFillMount.c_str(), "ext2", 0, nullptr), 0) << device;
        Fill(kFillMount, row.free(Measure(kFillMount)));
        ASSERT_EQ(umount(kFillMount.c_str()), 0);
    }

    static int Remount(const std::string &path, uint64_t bytes)
    {
        const std::string options = "size=" + std::to_string(bytes);
        return mount("tmpfs", path.c_str(), nullptr, MS_REMOUNT, options.c_str());
    }

    void GiveTmpBack()
    {
        std::filesystem::remove_all("/tmp" + kFiller);
        EXPECT_EQ(Remount("/tmp", tmpBytes_), 0) << strerror(errno);
        tmpLimited_ = false;
    }

    // The room given back: the filler gone, the user's file with it.
    void GiveRoomBack(const FullRow &row)
    {
        switch (row.fs) {
        case Fs::Volume:
            std::filesystem::remove_all(row.user ? kShare : kVolume + kFiller);
            return;
        case Fs::BootPartition:
        case Fs::SystemPartition: {
            const std::string device = row.fs == Fs::SystemPartition ? kSystemDevice : medium_->device_path();
            ASSERT_EQ(mount(device.c_str(), kFillMount.c_str(), "ext2", 0, nullptr), 0) << device;
            std::filesystem::remove_all(kFillMount + kFiller);
            ASSERT_EQ(umount(kFillMount.c_str()), 0);
            return;
        }
        case Fs::Tmp:
            GiveTmpBack();
            return;
        }
    }

    // The user writes to a file in their share for as long as the run
    // goes on, and again each time the run has freed some room.
    void StartUser()
    {
        user_ = fork();
        ASSERT_GE(user_, 0);
        if (user_ != 0)
            return;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0)
            _exit(1);
        const int fd = open((kShare + "/hog").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            _exit(1);
        static const std::string bytes(64 << 10, 'u');
        // Bounded: a few minutes of trying, should no one stop it.
        for (int i = 0; i < 2000000; ++i)
            if (write(fd, bytes.data(), bytes.size()) < 0 && errno == ENOSPC)
                usleep(100);
        _exit(0);
    }

    void StopUser()
    {
        if (user_ <= 0)
            return;
        kill(user_, SIGKILL);
        int status = 0;
        waitpid(user_, &status, 0);
        user_ = -1;
    }

    sandbox::RunResult RunTool()
    {
        logged_ = sandbox::Syslog().size();
        return sandbox::Run(kTool, {kTool}, "", sandbox::VirtualClockEnvironment());
    }

    std::string RunLog() const
    {
        const std::vector<sandbox::SyslogLine> all = sandbox::Syslog();
        std::string text = "the run logged:\n";
        for (size_t i = logged_; i < all.size(); ++i)
            text += all[i].message + "\n";
        return text;
    }

    // The system archive is where the next boot finds it with its checksum
    // line, or still in the patch for the next run; a volume checksum file
    // names a whole archive.
    void ExpectArchive(bool done) const
    {
        const std::string line = kVolume + "/checksum.tova";
        const bool inPatch = sandbox::Exists(kDir + "/hda1.tgz");
        if (inPatch) {
            EXPECT_TRUE(sandbox::ReadFile(kDir + "/hda1.tgz") == archive_) << "hda1.tgz is not the patch's";
        }
        bool placed = false;
        if (sandbox::Exists(line)) {
            const std::string text = sandbox::ReadFile(line);
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "volume checksum.tova: \"" << text << "\"";
            EXPECT_EQ(TOVACksumCheckDirEx(kVolume.c_str(), 0), 0) << text;
            const std::string moved = kVolume + "/TovaUpgrade.tar.gz";
            const std::string unpacked = kVolume + "/TovaUpgrade.tar";
            placed = (sandbox::Exists(moved) && sandbox::ReadFile(moved) == archive_ &&
                      text.find(" TovaUpgrade.tar.gz ") != std::string::npos) ||
                     (sandbox::Exists(unpacked) && sandbox::ReadFile(unpacked) == tar_ &&
                      text.find(" TovaUpgrade.tar ") != std::string::npos);
            EXPECT_TRUE(placed) << "volume checksum.tova names no whole archive: " << text;
        }
        if (done) {
            EXPECT_TRUE(placed) << "no system archive for the next boot";
        } else {
            EXPECT_TRUE(inPatch || placed) << "the system archive is lost";
        }
    }

    // The system partition holds one whole recovery copy that passes the
    // installer's check: the new one after a run that made it, else the
    // earlier one as it was.
    void ExpectRecoveryCopy(bool made, bool old) const
    {
        std::filesystem::create_directories(kInspectMount);
        ASSERT_EQ(mount(kSystemDevice.c_str(), kInspectMount.c_str(), "ext2", MS_RDONLY, nullptr), 0);
        const sandbox::RunResult check = sandbox::Run(UPDATER_BIN, {"updater", "-a", kInspectMount});
        const machines::Tree copy = machines::FilesUnder(kInspectMount + kRecoveryDir);
        umount(kInspectMount.c_str());
        EXPECT_EQ(check.status, 0) << "the recovery copy does not pass its check";
        const auto lines = copy.find("/checksum.tova");
        // Every file of the patch it takes, each with its line.
        bool isNew = lines != copy.end() && std::count(lines->second.begin(), lines->second.end(), '\n') ==
                                                static_cast<long>(copied_.size());
        for (const auto &[name, bytes] : copied_) {
            const auto found = copy.find("/" + name);
            isNew = isNew && found != copy.end() && found->second == bytes;
        }
        const bool isOld = copy == oldCopy_;
        if (made && !old) {
            EXPECT_TRUE(isNew) << "not the new recovery copy";
        } else if (!made) {
            EXPECT_TRUE(isOld) << "not the earlier recovery copy";
        } else {
            EXPECT_TRUE(isNew || isOld) << "neither the new recovery copy nor the earlier one";
        }
    }

    // What a run that ended with status left. done: it ended well.
    void ExpectEndState(const FullRow &row, int status, bool retry)
    {
        const bool done = status == 0;
        if (medium_) {
            // A boot disk keeps what it wrote when its run fails after the
            // writes; an eMMC model puts its old images back.
            const bool keepsNew = row.kind == Kind::BootDisk && (status == 21 || status == 26 || status == 61);
            const bootmedium::Files files = bootmedium::PartitionFiles(medium_->device_path());
            EXPECT_EQ(files, done || keepsNew ? bootmedium::NewFiles() : bootmedium::kOldFiles) << "the medium";
            // The old images stay on record for the next run while the
            // medium holds new ones; once the upgrade is done the copies
            // are still of the images it replaced.
            if (!done && files != bootmedium::kOldFiles) {
                EXPECT_TRUE(sandbox::Exists(kCopiesRecord)) << "no record of the copies of the old images";
            }
            if (retry || sandbox::Exists(kCopiesRecord))
                endstate::ExpectCopies(kCopies, endstate::OldImages());
        }
        if (flash_)
            endstate::ExpectChip(flash_->Chip(), done ? endstate::NewChip(chipBefore_, fisBefore_) : chipBefore_);
        ExpectArchive(done);
        // The post-action begins once the boot medium is done.
        const bool postAction = done || status == 26 || status == 61;
        // Where the system partition or /tmp lacks the room for the new
        // copy, the earlier one stays.
        const bool mayKeepOld = (row.fs == Fs::SystemPartition || row.fs == Fs::Tmp) && !retry;
        ASSERT_NO_FATAL_FAILURE(ExpectRecoveryCopy(postAction, mayKeepOld));
        if (done) {
            EXPECT_FALSE(sandbox::Exists(kDumps)) << "b@ckup stays in the patch directory";
        }
        EXPECT_FALSE(sandbox::IsMounted(bootmedium::kBootMnt));
        EXPECT_FALSE(sandbox::IsMounted(kRootMount));
        if (row.kind == Kind::BootDisk) {
            EXPECT_EQ(bootmedium::BootSemValue(), 1);
        }
    }

    std::unique_ptr<sandbox::TmpfsVolume> volume_;
    std::unique_ptr<sandbox::LoopExt2> system_;
    std::unique_ptr<sandbox::LoopExt2> medium_;
    std::unique_ptr<flashsim::FlashSim> flash_;
    std::string chipBefore_;
    std::vector<flashsim::FisEntry> fisBefore_;
    std::string tar_;
    std::string archive_;
    machines::Tree oldCopy_;
    // The files of the patch a recovery copy takes, by name.
    std::map<std::string, std::string> copied_;
    uint64_t tmpBytes_ = 0;
    bool tmpLimited_ = false;
    pid_t user_ = -1;
    size_t logged_ = 0;
};

TEST_P(FullDisk, EndsNewOrOldAndTheRetryEndsNew)
{
    const FullRow &row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Build(row));
    ASSERT_NO_FATAL_FAILURE(TakeRoom(row));

    if (row.user) {
        ASSERT_NO_FATAL_FAILURE(StartUser());
    }
    const sandbox::RunResult first = RunTool();
    StopUser();
    const std::string firstLog = RunLog();
    ASSERT_NO_FATAL_FAILURE(GiveRoomBack(row));
    if (first.status != 0) {
        EXPECT_THAT(row.codes, Contains(first.status)) << first.err << firstLog;
    }
    {
        SCOPED_TRACE("the run short of room, which exited with " + std::to_string(first.status));
        ExpectEndState(row, first.status, false);
    }
    if (first.status == 0 || HasFatalFailure())
        return;

    const sandbox::RunResult retry = RunTool();
    EXPECT_EQ(retry.status, 0) << retry.err << RunLog();
    SCOPED_TRACE("the retry with the room given back");
    ExpectEndState(row, 0, true);
}

INSTANTIATE_TEST_SUITE_P(Room, FullDisk, ::testing::ValuesIn(Rows()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
