// Whole upgrade runs of the real binary on a boot-disk machine through the
// post-action: the system archive (a real xz stream), its checksum line and
// the packages left on the volume, or everything taken away again.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/cksum/cksum.h"
#include "lib/unique.h"
#include "tests/flashsim/flashsim_test_helper.h"
#include "tests/lib/power_cut.h"
#include "tests/lib/shared_dir_user.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/boot_medium.h"
#include "tests/updater/machines.h"
#include "tests/updater/scenario.h"
#include "updater/updater.h"

namespace {

using namespace bootmedium;
using namespace machines;
using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kDir = kPatchDir;

// The volume's files that the post-action places, and what each must hold.
struct Placed {
    const char *path;  // under the volume
    const std::string *content;
};

struct PostCase {
    const char *name;
    uint64_t tmpfsBytes;   // a size-limited "/volume2" for -v /volume2; 0: "/volume1"
    int status;
    std::string progress;  // the final progress text, with the tail of longer ones
    bool moved;            // the archive is moved onto the volume; else nothing is left there
    std::vector<std::string> syslog;  // in this order
};

void PrintTo(const PostCase &c, std::ostream *out)
{
    *out << c.name;
}

// The volume's checksum file: one line that names the archive with its CRC
// and size, as the next boot's check reads it.
void ExpectArchiveLine(const std::string &line, const std::string &archive, const std::string &bytes)
{
    EXPECT_THAT(line, StartsWith(CrcAndSize(bytes) + " " + archive + " "));
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
}

class PostRun : public ::testing::TestWithParam<PostCase> {
protected:
    void Prepare(const PostCase &c)
    {
        volume_ = c.tmpfsBytes != 0 ? "/volume2" : "/volume1";
        if (c.tmpfsBytes != 0)
            tmpfs_ = std::make_unique<sandbox::TmpfsVolume>(volume_, c.tmpfsBytes);
        InstallSystem(Kind::BootDisk);
        partition_ = std::make_unique<sandbox::LoopExt2>("/dev/tovaboot2", kPartitionSize, OldMedium());
        WritePatch();
        archive_ = XzOf(Noise(300 * 1024));
        WritePostActionFiles(kDir, archive_);
        sandbox::WriteFile(kDir + "/b@ckup/mtd_RedBoot", "flash dump");
        // A tool from an earlier upgrade: replaced, not merged.
        sandbox::WriteFile(volume_ + "/sas_fw_upgrade_tool/old_tool", "old firmware tool\n");
    }

    std::string volume_;
    std::unique_ptr<sandbox::TmpfsVolume> tmpfs_;
    std::unique_ptr<sandbox::LoopExt2> partition_;
    std::string archive_;
};

TEST_P(PostRun, LeavesTheNewSystemOnTheVolumeOrNothing)
{
    const PostCase &c = GetParam();
    Prepare(c);
    const std::vector<std::string> args = c.tmpfsBytes != 0 ? std::vector<std::string>{"-v", volume_}
                                                            : std::vector<std::string>{};
    const sandbox::RunResult result = scenario::RunUpdater(kTool, args);

    EXPECT_EQ(result.status, c.status) << result.err << sandbox::SyslogText();
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), c.progress);
    EXPECT_FALSE(sandbox::Exists(kDir + "/b@ckup"));
    const std::vector<std::string> messages = scenario::ToolMessages();
    ExpectInOrder(messages, c.syslog);

    const std::vector<Placed> placed = {{"/TovaUpgradePackages/VendorTools.spk", &kPackage},
                                        {"/TovaUpgradeIndexdb.txz", &kIndexdb},
                                        {"/TovaUpgradeTovahdpackImg.txz", &kHdpack},
                                        {"/sas_fw_upgrade_tool/tool", &kSasTool}};
    if (!c.moved) {
        // Everything placed on the volume is gone again, the old tool with it.
        for (const char *name : {"/TovaUpgrade.tar", "/TovaUpgrade.tar.gz", "/TovaUpgradePackages",
                                 "/TovaUpgradeIndexdb.txz", "/TovaUpgradeTovahdpackImg.txz", "/sas_fw_upgrade_tool"})
            EXPECT_FALSE(sandbox::Exists(volume_ + name)) << name;
        EXPECT_EQ(scenario::UpdateLogLines().back(), "Failed to accomplish the update! (errno = 26)");
        EXPECT_THAT(messages, Not(Contains(kCongratulations)));
        return;
    }
    const std::string archive = "TovaUpgrade.tar.gz";
    EXPECT_TRUE(sandbox::ReadFile(volume_ + "/" + archive) == archive_) << archive;
    EXPECT_FALSE(sandbox::Exists(volume_ + "/TovaUpgrade.tar"));
    for (const Placed &p : placed)
        EXPECT_EQ(sandbox::ReadFile(volume_ + p.path), *p.content) << p.path;
    EXPECT_FALSE(sandbox::Exists(volume_ + "/sas_fw_upgrade_tool/old_tool"));
    EXPECT_FALSE(sandbox::Exists(kDir + "/hda1.tgz"));
    EXPECT_FALSE(sandbox::Exists(kDir + "/packages"));

    // One line that names the archive and that the next boot's check accepts.
    const std::string line = sandbox::ReadFile(volume_ + "/checksum.tova");
    ExpectArchiveLine(line, archive, archive_);
    EXPECT_EQ(TOVACksumCheckDirEx(volume_.c_str(), 0), 0) << line;

    EXPECT_EQ(scenario::UpdateLogLines().back(), kCongratulations);
}

INSTANTIATE_TEST_SUITE_P(
    Frame, PostRun,
    ::testing::Values(
        // 8 MiB cannot keep the 10 MB spare beside the unpacked files; the old
        // tool, the boot medium's copies and their record already take six
        // pages of it.
        PostCase{"moved_without_room", 8 << 20, 0, "R:0:        ", true,
                 {"Require 10343 KB > free space 8168 KB", "Move hda1.tgz to TovaUpgrade.tar.gz",
                  "checksum of TovaUpgrade.tar.gz is written", "==== Finish updater post-action ====",
                  kCongratulations}},
        PostCase{"move_fails_on_a_full_volume", 128 << 10, 26, "C:-26:      ", false,
                 {"Move hda1.tgz to TovaUpgrade.tar.gz", "Fail to move/extract hda1 and packages!!",
                  "UPDTRollBack() fail", "Failed to accomplish the update! (errno = 26)"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The volume's room runs out after the archive was moved there (a rename on
// the patch's own volume, which needs none) and before its checksum line:
// the patch's only copy of the system archive goes back into the patch and
// the torn checksum file goes, so that the retry with the room back places
// the archive as a first run would. The room is taken by a user filling
// their share during the pause before the boot disk's verification.
TEST(ArchiveStep, WithoutRoomForTheChecksumLineGivesTheArchiveBackForTheRetry)
{
    // Room for the patch with the tool in it, and less than the spare room
    // beside the unpacked files: the archive is moved.
    const uint64_t toolBytes = std::filesystem::file_size(UPDATER_BIN);
    const sandbox::TmpfsVolume volume("/volume1", toolBytes + (8 << 20));
    InstallSystem(Kind::BootDisk);
    const sandbox::LoopExt2 partition("/dev/tovaboot2", kPartitionSize, OldMedium());
    WritePatch();
    const std::string archive = XzOf(Noise(300 * 1024));
    WritePostActionFiles(kDir, archive);
    const std::string share = "/volume1/share";
    std::filesystem::create_directories(share);
    ASSERT_EQ(chown(share.c_str(), 65534, 65534), 0);
    const std::string filler = share + "/filler";

    sandbox::RunResult first{};
    {
        // The boot disk's pause before its verification reaches the moment.
        auto hold = std::make_unique<sandbox::VirtualClockHold>(sandbox::VirtualClockAhead() + std::chrono::seconds(2));
        std::atomic<bool> ended{false};
        std::thread run([&] {
            first = scenario::RunUpdater(kTool, {});
            ended = true;
        });
        const bool reached = sandbox::AwaitReady([&] { return hold->Reached() || ended; });
        EXPECT_TRUE(reached && !ended) << "the run never paused";
        const int filled = scenario::AsUser([&] {
            const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                return 1;
            const std::string block(1 << 16, 'u');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            const int error = errno;
            close(fd);
            return error == ENOSPC ? 0 : 2;
        });
        EXPECT_EQ(filled, 0) << "the user could not fill the volume";
        hold.reset();
        run.join();
    }
    ASSERT_EQ(first.status, 26) << first.err << sandbox::SyslogText();
    ExpectInOrder(scenario::ToolMessages(),
                  {"file [/tmp/bootmnt/zImage] process done.", "Move hda1.tgz to TovaUpgrade.tar.gz",
                   "Failed to write checksum file", "Fail to move/extract hda1 and packages!!",
                   "Failed to accomplish the update! (errno = 26)"});
    ASSERT_TRUE(sandbox::Exists(kDir + "/hda1.tgz")) << "the patch's archive is lost";
    EXPECT_TRUE(sandbox::ReadFile(kDir + "/hda1.tgz") == archive) << "the patch's archive is not whole";
    EXPECT_FALSE(sandbox::Exists("/volume1/TovaUpgrade.tar.gz"));
    EXPECT_FALSE(sandbox::Exists("/volume1/checksum.tova"));

    // The user gives the room back; the retry is a first run.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    const size_t logged = scenario::ToolMessages().size();
    const sandbox::RunResult retry = scenario::RunUpdater(kTool, {});
    ASSERT_EQ(retry.status, 0) << retry.err << sandbox::SyslogText();
    const std::vector<std::string> messages = scenario::ToolMessages();
    ExpectInOrder(std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(logged), messages.end()),
                  {"Move hda1.tgz to TovaUpgrade.tar.gz", "checksum of TovaUpgrade.tar.gz is written",
                   kCongratulations});
    EXPECT_TRUE(sandbox::ReadFile("/volume1/TovaUpgrade.tar.gz") == archive);
    EXPECT_FALSE(sandbox::Exists(kDir + "/hda1.tgz"));
    ExpectArchiveLine(sandbox::ReadFile("/volume1/checksum.tova"), "TovaUpgrade.tar.gz", archive);
    EXPECT_EQ(TOVACksumCheckDirEx("/volume1", 0), 0);
}

}  // namespace

namespace {

// The space rule at its edge: the archive is unpacked only when the volume
// keeps more than the spare room beside everything the patch unpacks.
TEST(MoveExtractPatch, UnpacksOnlyWithMoreThanTheSpareRoomLeft)
{
    struct EdgeCase {
        const char *name;
        int64_t spareKB;  // free space less the space the patch needs
        const char *archive;
        const char *volume;
    } cases[] = {{"exactly_the_spare_less_one_is_moved", 10239, "TovaUpgrade.tar.gz", "/volume3"},
                 {"one_more_is_unpacked", 10240, "TovaUpgrade.tar", "/volume4"}};
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string volume = c.volume;
        sandbox::TmpfsVolume tmpfs(volume, 32 << 20);
        const std::string dir = volume + "/upd@te";
        const std::string tar = Noise(64 * 1024);
        const std::string archive = XzOf(tar);
        sandbox::WriteFile(dir + "/hda1.tgz", archive);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        snprintf(gszVolume, sizeof(gszVolume), "%s", volume.c_str());
        snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", dir.c_str());
        struct statfs fs;
        ASSERT_EQ(statfs(volume.c_str(), &fs), 0);
        const int64_t freeKB = static_cast<int64_t>(fs.f_bavail * fs.f_bsize / 1024);
        UPDT_PATCH_VERSION patch{};
        patch.extractsize = freeKB - c.spareKB - 3;
        patch.packageextractsize = patch.indexdbextractsize = patch.tovahdpackimgextractsize = 1;

        ASSERT_EQ(UPDTMoveExtractPatch(&patch, 0), 0) << sandbox::SyslogText();
        EXPECT_TRUE(sandbox::ReadFile(volume + "/" + c.archive) == (std::string(c.archive) == "TovaUpgrade.tar" ? tar : archive));
        EXPECT_EQ(TOVACksumCheckDirEx(volume.c_str(), 0), 0);
        char cwd[256];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        EXPECT_EQ(std::string(cwd), dir);
        ASSERT_EQ(chdir("/"), 0);
    }
}

}  // namespace

namespace {

// A user of uid 65534 who, the moment the storage-firmware tool's fresh
// directory appears on the volume, renames it away and puts a link to a
// directory only root may write at its name: nothing is copied through the
// link, subdirectories of the tool included.
TEST(PlaceSasTool, AUserWhoSwapsTheFreshDirectoryForALinkGetsNothingCopiedThroughIt)
{
    const std::string volume = "/volume6";
    const std::string dir = volume + "/upd@te";
    const std::string target = volume + "/sas_fw_upgrade_tool";
    const std::string elsewhere = "/run/root-only";
    std::filesystem::create_directories(elsewhere);
    ASSERT_EQ(chmod(elsewhere.c_str(), 0700), 0);
    sandbox::WriteFile(dir + "/sas_fw_upgrade_tool/tool", kSasTool);
    sandbox::WriteFile(dir + "/sas_fw_upgrade_tool/fw/image.bin", "firmware image\n");
    ASSERT_EQ(chmod(volume.c_str(), 0777), 0);
    snprintf(gszVolume, sizeof(gszVolume), "%s", volume.c_str());
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", dir.c_str());

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t user = fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
        close(ready[0]);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        const int watch = inotify_init1(IN_CLOEXEC);
        if (watch < 0 || inotify_add_watch(watch, volume.c_str(), IN_CREATE) < 0 || write(ready[1], "r", 1) != 1)
            _exit(1);
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t got = read(watch, events, sizeof events);
            if (got <= 0)
                _exit(1);
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(events + at);
                if (event->len > 0 && strcmp(event->name, "sas_fw_upgrade_tool") == 0 &&
                    rename(target.c_str(), (volume + "/aside").c_str()) == 0 &&
                    symlink(elsewhere.c_str(), target.c_str()) == 0)
                    _exit(0);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the user's watch did not start";
    close(ready[0]);

    UPDTPlaceSasTool();
    int status = 0;
    ASSERT_EQ(waitpid(user, &status, 0), user);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the user never swapped the directory: " << status;

    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "copied through the link";
    // What the copy made is root's, wherever the user moved it.
    for (const std::string &made : {target, volume + "/aside"}) {
        struct stat st {};
        if (lstat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            EXPECT_EQ(st.st_uid, 0u) << made;
            EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << made;
        }
    }
    std::filesystem::remove_all(volume);
    std::filesystem::remove_all(elsewhere);
}

}  // namespace

namespace {

// ---- One of root's directories renamed to a name the upgrade removes whole

// What the step finds at the name and must leave there, and how it is run,
// with the volume (and, for "b@ckup", the patch directory) open to any
// user's renames: 0777 and not sticky.
struct RenamedRootDir {
    const char *name;  // under the volume
    std::function<void(const std::string &dir)> patch;  // the patch directory's files for the step
    std::function<int()> step;                          // its result
    std::function<void(const std::string &at)> left;    // checks what the step left at the name
};

void PrintTo(const RenamedRootDir &c, std::ostream *out)
{
    *out << c.name;
}

const std::string kVolume = "/volume7";
const std::string kRenamedPatchDir = kVolume + "/upd@te";

// The boot images' backup on the volume, of the old medium mounted where the
// step reads it.
int BackUpBootImages()
{
    sandbox::LoopExt2 partition("/dev/sda4", kPartitionSize, OldMedium());
    std::filesystem::create_directories(kBootMnt);
    if (mount("/dev/sda4", kBootMnt, "ext2", 0, nullptr) != 0)
        return -2;
    gIsEmmc = 1;
    gPatchCount = UPDT_BOOT_IMAGE_COUNT;
    std::copy(gBootPatchTemplate, gBootPatchTemplate + gPatchCount, gPatchTable);
    const int result = TOVABootInitPatch(gPatchTable, gPatchCount) == 0
                           ? UPDTBackupBootImages(gPatchTable, gPatchCount)
                           : -3;
    umount(kBootMnt);
    return result;
}

// The flash partitions dumped into "b@ckup" of the patch directory.
int DumpFlash()
{
    flashsim::FlashSim sim(flashsim::BoardConfig());
    if (!sim.Started())
        return -2;
    UPDTFlashSetUp();
    const std::string fis = flashsim::FisDirectory(sim.config().fis);
    return UPDTBackupOldPartition(reinterpret_cast<const unsigned char *>(fis.data()),
                                  static_cast<int>(sim.config().fis.size()));
}

std::vector<RenamedRootDir> RenamedRootDirCases()
{
    return {
        {"tovab@ckup",
         [](const std::string &dir) {
             sandbox::WriteFile(dir + "/zImage", kNewKernel);
             sandbox::WriteFile(dir + "/rd.bin", kNewRamdisk);
             sandbox::WriteFile(dir + "/vendor", kNewVendor);
         },
         BackUpBootImages,
         [](const std::string &at) {
             ExpectSameTree(FilesUnder(at), {{"/zImage", kOldKernel}, {"/rd.gz", kOldRamdisk},
                                             {"/vendor", kOldVendor}, {"/checksum.tova", kOldChecksum},
                                             {"/.tova_backup_done", OldMediumRecord()}});
         }},
        {"sas_fw_upgrade_tool",
         [](const std::string &dir) { sandbox::WriteFile(dir + "/sas_fw_upgrade_tool/tool", kSasTool); },
         [] {
             UPDTPlaceSasTool();
             return 0;
         },
         [](const std::string &at) { ExpectSameTree(FilesUnder(at), {{"/tool", kSasTool}}); }},
        // The packages moved onto the volume by the post-action.
        {"TovaUpgradePackages",
         [](const std::string &dir) { sandbox::WriteFile(dir + "/packages/VendorTools.spk", kPackage); },
         [] {
             UPDT_PATCH_VERSION patch{};
             return UPDTMoveExtractPatch(&patch, 0);
         },
         [](const std::string &at) { ExpectSameTree(FilesUnder(at), {{"/VendorTools.spk", kPackage}}); }},
        // The clean-up after a failed run.
        {"TovaUpgradePackages", [](const std::string &) {},
         [] {
             UPDTRemoveUpgradeFiles();
             return 0;
         },
         [](const std::string &at) { EXPECT_FALSE(sandbox::Exists(at)); }},
        {"upd@te/b@ckup", [](const std::string &) {}, DumpFlash,
         [](const std::string &at) {
             for (const flashsim::FisEntry &e : flashsim::BoardConfig().fis)
                 EXPECT_TRUE(sandbox::Exists(at + "/mtd_" + e.name)) << e.name;
         }},
    };
}

class RenamedRootDirTest : public ::testing::TestWithParam<RenamedRootDir> {};

// Whose directory a user renames to the name, and what it holds.
struct Renamed {
    uid_t owner;
    const char *logged;  // how the set-aside names it in the log
};

// The user renames the directory "@appstore" beside the name to it; the step
// runs and must set it aside under a new name beside it, all it held kept,
// and go on as after a removal.
void ExpectRenamedDirSetAside(const RenamedRootDir &c, const Renamed &r)
{
    sandbox::TmpfsVolume volume(kVolume, 32 << 20);
    ASSERT_EQ(chmod(kVolume.c_str(), 0777), 0);
    sandbox::WriteFile(kRenamedPatchDir + "/VERSION", "");
    c.patch(kRenamedPatchDir);
    const std::string at = kVolume + "/" + c.name;
    const std::string parent = at.substr(0, at.rfind('/'));
    ASSERT_EQ(chmod(parent.c_str(), 0777), 0);
    // Beside the name: a user may move a directory of another only within
    // the directory that holds it.
    const std::string held = parent + "/@appstore";
    sandbox::WriteFile(held + "/app/config", "settings\n", 0600);
    sandbox::WriteFile(held + "/app/bin/run", "program\n", 0700);
    for (const char *own : {"", "/app", "/app/config", "/app/bin", "/app/bin/run"})
        ASSERT_EQ(lchown((held + own).c_str(), r.owner, r.owner), 0);
    const Tree kept = FilesUnder(held);
    ASSERT_EQ(scenario::AsUser([&] { return rename(held.c_str(), at.c_str()) == 0 ? 0 : 1; }), 0);
    ASSERT_EQ(chdir(kRenamedPatchDir.c_str()), 0);
    snprintf(gszVolume, sizeof(gszVolume), "%s", kVolume.c_str());
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kRenamedPatchDir.c_str());

    EXPECT_EQ(c.step(), 0) << sandbox::SyslogText();

    const std::string base = at.substr(parent.size() + 1);
    std::vector<std::string> aside;
    for (const auto &entry : std::filesystem::directory_iterator(parent)) {
        if (entry.path().filename().string().rfind(base + ".set-aside.", 0) == 0)
            aside.push_back(entry.path().string());
    }
    ASSERT_EQ(aside.size(), 1u) << "the renamed directory is gone";
    ExpectSameTree(FilesUnder(aside[0]), kept);
    struct stat st {};
    ASSERT_EQ(lstat(aside[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, r.owner);
    const std::vector<std::string> messages = scenario::ToolMessages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string &m) {
        return m.find(at + ": " + r.logged) == 0 &&
               m.find("set aside as " + aside[0].substr(parent.size() + 1)) != std::string::npos;
    })) << sandbox::SyslogText();
    c.left(at);
    ASSERT_EQ(chdir("/"), 0);
}

// A user renames one of root's directories, with what it holds, to a name
// the upgrade removes whole. Root's removal would empty it for the user, who
// could not.
TEST_P(RenamedRootDirTest, KeepsEverythingItHeldAndTheStepSucceeds)
{
    ExpectRenamedDirSetAside(GetParam(), {0, "a directory of root's"});
}

// The same with another user's directory, whose data the renaming user
// could not remove: root removes none of it either.
TEST_P(RenamedRootDirTest, KeepsAnotherUsersDirectoryWholeAndTheStepSucceeds)
{
    ExpectRenamedDirSetAside(GetParam(), {1000, "a directory of uid 1000"});
}

// A user's chain of directories at the backup's name, deeper than the tool
// has descriptors: the backup sets it aside whole, never walks it, and is
// made.
TEST(BackupDirectory, AUsersTreeDeeperThanTheToolHasDescriptorsIsSetAsideWhole)
{
    constexpr int kDeep = 2000;
    const RenamedRootDir c = RenamedRootDirCases()[0];
    sandbox::TmpfsVolume volume(kVolume, 32 << 20);
    ASSERT_EQ(chmod(kVolume.c_str(), 0777), 0);
    sandbox::WriteFile(kRenamedPatchDir + "/VERSION", "");
    c.patch(kRenamedPatchDir);
    const std::string at = kVolume + "/" + c.name;
    ASSERT_EQ(scenario::AsUser([&] {
                  if (mkdir(at.c_str(), 0755) != 0 || chdir(at.c_str()) != 0)
                      return 1;
                  for (int level = 0; level < kDeep; ++level) {
                      if (mkdir("d", 0755) != 0 || chdir("d") != 0)
                          return 1;
                  }
                  return 0;
              }),
              0);
    ASSERT_EQ(chdir(kRenamedPatchDir.c_str()), 0);
    snprintf(gszVolume, sizeof(gszVolume), "%s", kVolume.c_str());
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kRenamedPatchDir.c_str());
    int result = -1;
    {
        const shareddir::ServiceDescriptors limit;
        result = c.step();
    }

    EXPECT_EQ(result, 0) << sandbox::SyslogText();
    c.left(at);
    std::vector<std::string> aside;
    for (const auto &entry : std::filesystem::directory_iterator(kVolume)) {
        if (entry.path().filename().string().rfind(std::string(c.name) + ".set-aside.", 0) == 0)
            aside.push_back(entry.path().string());
    }
    ASSERT_EQ(aside.size(), 1u);
    int depth = 0;
    for (UniqueFd dir(open(aside[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir; ++depth)
        dir.reset(openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    EXPECT_EQ(depth, kDeep + 1);
    ASSERT_EQ(chdir("/"), 0);
}

INSTANTIATE_TEST_SUITE_P(OpenVolumeTop, RenamedRootDirTest, ::testing::ValuesIn(RenamedRootDirCases()),
                         [](const auto &info) {
                             std::string name = std::to_string(info.index) + "_" + info.param.name;
                             std::replace_if(name.begin(), name.end(),
                                             [](char ch) { return !isalnum(static_cast<unsigned char>(ch)); }, '_');
                             return name;
                         });

}  // namespace

namespace {

// ---- What a successful run leaves on the volume's device

struct CutCase {
    const char *name;
    Kind kind;
    const char *archive;  // the name the archive takes on the volume
};

void PrintTo(const CutCase &c, std::ostream *out)
{
    *out << c.name;
}

// A machine of the kind with the old boot medium, and the patch with its
// post-action files in the patch directory.
struct CutMachine {
    std::unique_ptr<sandbox::LoopExt2> partition;
    std::unique_ptr<flashsim::FlashSim> sim;
};

CutMachine PrepareMachine(Kind kind)
{
    CutMachine m;
    InstallSystem(kind);
    WriteVersions();
    WriteModel(kind);
    if (kind == Kind::BootDisk) {
        m.partition = std::make_unique<sandbox::LoopExt2>("/dev/tovaboot2", kPartitionSize, OldMedium());
        WritePatch();
        return m;
    }
    sandbox::WriteFile(kDir + "/zImage", GrownKernel());
    sandbox::WriteFile(kDir + "/rd.bin", ShrunkRamdisk());
    if (kind == Kind::Emmc) {
        sandbox::WriteFile(kDir + "/checksum.tova",
                           ChecksumLine("zImage", GrownKernel()) + ChecksumLine("rd.gz", kOldRamdisk));
        m.partition = std::make_unique<sandbox::LoopExt2>("/dev/sda4", 16 << 20, OldMedium());
    }
    m.sim = std::make_unique<flashsim::FlashSim>(Board(kind == Kind::Emmc ? 50 : 100));
    return m;
}

class PlacedOnTheDevice : public ::testing::TestWithParam<CutCase> {};

// A power cut right after the run's success loses nothing it reported done:
// the volume's device holds the archive whole with its checksum line and
// everything placed beside it, and neither the backup's record nor the
// flash dumps, which the run removed once the rest was there.
TEST_P(PlacedOnTheDevice, RightAfterASuccessfulRun)
{
    const CutCase &c = GetParam();
    const CutVolume volume("/volume1", 96 << 20);
    const CutMachine machine = PrepareMachine(c.kind);
    if (machine.sim) {
        ASSERT_TRUE(machine.sim->Started());
    }
    const bool moved = std::string(c.archive) == "TovaUpgrade.tar.gz";
    if (moved) {
        // More than the volume keeps free: the archive is moved.
        std::string version = sandbox::ReadFile(kDir + "/VERSION");
        const std::string unpacked = "\nextractsize=\"100\"";
        ASSERT_NE(version.find(unpacked), std::string::npos);
        version.replace(version.find(unpacked), unpacked.size(), "\nextractsize=\"400000\"");
        sandbox::WriteFile(kDir + "/VERSION", version);
    }
    const std::string tar = Noise(200 * 1024);
    const std::string archive = XzOf(tar);
    WritePostActionFiles(kDir, archive);

    const sandbox::RunResult result = scenario::RunUpdater(kTool, {});
    ASSERT_EQ(result.status, 0) << result.err << sandbox::SyslogText();
    volume.Cut();

    const std::string &placed = moved ? archive : tar;
    EXPECT_TRUE(volume.AfterCut(std::string("/") + c.archive) == placed) << c.archive << " is not whole";
    ExpectArchiveLine(volume.AfterCut("/checksum.tova"), c.archive, placed);
    for (const Placed &p : {Placed{"/TovaUpgradePackages/VendorTools.spk", &kPackage},
                            Placed{"/TovaUpgradeIndexdb.txz", &kIndexdb},
                            Placed{"/TovaUpgradeTovahdpackImg.txz", &kHdpack},
                            Placed{"/sas_fw_upgrade_tool/tool", &kSasTool}})
        EXPECT_EQ(volume.AfterCut(p.path), *p.content) << p.path;
    EXPECT_EQ(volume.AfterCut("/tovab@ckup/.tova_backup_done"), "(no file)");
    EXPECT_EQ(volume.AfterCut("/upd@te/b@ckup"), "(no file)");
}

INSTANTIATE_TEST_SUITE_P(Cut, PlacedOnTheDevice,
                         ::testing::Values(CutCase{"boot_disk", Kind::BootDisk, "TovaUpgrade.tar.gz"},
                                           CutCase{"emmc", Kind::Emmc, "TovaUpgrade.tar"},
                                           CutCase{"flash", Kind::Flash, "TovaUpgrade.tar"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
