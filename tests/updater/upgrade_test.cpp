// Whole upgrades of the real binary on whole machines of each kind: a boot
// disk, an eMMC model and a flash model. Each case checks the exit status,
// the progress text, the system log and the update log, and every file the
// run leaves: the volume with the patch directory, "/tmp", the boot medium's
// files and the flash, byte for byte against the machine before the run.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/cksum/cksum.h"
#include "tests/flashsim/flashsim_test_helper.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/sandbox/sandbox_util.h"
#include "tests/updater/boot_medium.h"
#include "tests/updater/machines.h"
#include "tests/updater/scenario.h"

namespace {

using machines::kCongratulations;
using machines::kPostActionDone;
using machines::kRamdiskWriteFails;
using machines::kTool;
using machines::Kind;
using machines::kSasTool;
using machines::Tree;
using ::testing::Contains;
using ::testing::Not;

const std::string kDir = bootmedium::kPatchDir;
const std::string kSystemDevice = "/dev/sda1";
// Where the files of the boot medium and of the system partition stand in a tree.
const std::string kMedium = "medium:";
const std::string kSystem = "system:";
const std::string kRecoveryDir = kSystem + "/.tova/patch";
const std::string kCollection = "/tmp/checksum.tova.recover";
// The layers of the services' configurations, compared byte for byte.
const std::string kServiceDefaults = "/usr/tova/etc/tovaservice.d";
const std::string kServiceRuntime = "/run/tovaservice/service";
const std::vector<std::string> kServiceDirs = {kServiceDefaults, "/usr/tova/etc/tovaservice.override",
                                               "/run/tovaservice"};

const std::string kStartFlash = "==== Start flash update ====";
const std::string kFinishFlash = "==== Finish flash update ====";
const std::string kSkipFlash = "==== Skip flash update ====";
const std::string kDecompressing = "Decompress hda1.tgz to TovaUpgrade.tar";
const std::string kUnpacked = "checksum of TovaUpgrade.tar is written";
const std::string kPlaceFailed = "Fail to move/extract hda1 and packages!!";
const std::string kCopyMade = "successfully backup image for System Migration in path (/tmpRoot/.tova/patch).";
const std::string kCopyFailed = "fail to mount root partition at /tmpRoot";
const std::string kWriteFailed = "fail to patch new binaries!!";
const std::string kRollBackFailed = "UPDTRollBack() fail";
const std::string kUpgradeLine = "Upgrade from version 6.2.0.7400 to version 7.0.8000";

std::string Failed(int code)
{
    return "Failed to accomplish the update! (errno = " + std::to_string(code) + ")";
}

std::string KindLine(Kind kind)
{
    switch (kind) {
    case Kind::BootDisk:
        return "The TovaBoot partitions exist.";
    case Kind::Emmc:
        return "The Emmc exist.";
    case Kind::Flash:
        break;
    }
    return "This is junior, gszDevMtdPartition=[/dev/mtd5]";
}

const std::string kEarlierDump = "dump of an earlier run\n";
const std::string kArchiveLine = "<a checksum line of TovaUpgrade.tar that verifies>";

// What an earlier upgrade left on the volume for a boot that never came; a
// failing run shows what the rollback takes away.
const Tree kEarlierUpgrade = {
    {"/TovaUpgrade.tar.gz", "earlier archive\n"},        {"/TovaUpgradePackages/Old.spk", "earlier package\n"},
    {"/TovaUpgradeIndexdb.txz", "earlier index\n"},      {"/TovaUpgradeTovahdpackImg.txz", "earlier images\n"},
    {"/sas_fw_upgrade_tool/old_tool", "earlier tool\n"}, {"/checksum.tova", "earlier checksum line\n"},
};

// The boot medium's files after the run.
enum class Medium {
    Untouched,         // as before the run
    Emptied,           // no copies to put back: the images removed, the patch's "rd.bin" stays
    New,               // the new images with their checksum lines
    NewBadLines,       // the same, with lines that do not match the kernel
    Small,             // the new images, the old checksum file
    Restored,          // put back from the copies: as before the run, byte for byte
    RestoredBadLines,  // the same, after the new images failed their lines
};

// What the post-action left on the volume.
enum class Volume {
    Untouched,
    Placed,   // the unpacked archive, its line, packages, index, images, firmware tool
    Moved,    // the same with the archive moved there as it is
    PlacedWithoutArchive,  // the patch has no archive to place
    SasTool,  // only the firmware tool, copied
    Cleared,  // every upgrade file gone, the volume's checksum line and copies kept
};

// What became of the recovery copy on the system partition.
enum class Recovery {
    None,    // not tried
    Made,    // the patch's own files with their lines replace the earlier copy
    Failed,  // tried and failed: a system partition keeps what it held
};

const std::string kDone = "R:0:        ";  // over "P:100:      "

struct UpgradeCase {
    std::string name;
    Kind kind;
    std::vector<std::string> args = {};
    // The patch and the machine.
    bool brokenArchive = false;  // "hda1.tgz" is no xz stream
    bool badLines = false;       // the patch's kernel line does not match its kernel
    bool noFlashUpdate = false;
    bool dualHead = false;
    bool systemPartition = true;
    std::vector<flashsim::Fault> faults = {};
    std::vector<flashsim::Flip> flips = {};  // bit errors of the chip's writes
    std::string volumePath = "/volume1";
    uint64_t tmpfsBytes = 0;  // the volume is a tmpfs of this size
    bool earlierUpgrade = false;  // the volume holds what an earlier upgrade placed
    std::optional<int> driverCallErrno = {};  // the flash driver's call answers this
    // What someone else put in the patch, in /tmp or on the volume before the run.
    std::function<void()> plant = {};
    // What the run does.
    int status = 0;
    std::string progress = kDone;  // the exact bytes of the progress file
    Medium medium = Medium::New;
    bool copies = false;  // the old boot images are copied to "tovab@ckup" on the volume
    // The copies stay on record for the next run: the medium keeps images
    // the run neither verified nor put back.
    bool copiesOnRecord = false;
    bool flashWritten = false;
    Volume volume = Volume::Untouched;
    bool dumpsGone = true;  // "b@ckup" leaves the patch directory
    Recovery recovery = Recovery::None;
    std::vector<std::string> syslog = {};  // in this order
    std::vector<std::string> absent = {};
    // Messages logged exactly so many times.
    std::vector<std::pair<std::string, int>> times = {};
    // The stand-ins' calls in order, where the case counts them.
    std::optional<std::vector<std::vector<std::string>>> calls = {};
    // The seconds the tool pauses in all, where no poll of a child adds a
    // number of waits that depends on how fast the child is.
    std::optional<int> pauses = {};
    // The update log's lines after "Start of the update..."; by default the
    // versions and the run's last line.
    std::optional<std::vector<std::string>> updateLog = {};
    // The expected files where the case differs from what the fields above say.
    std::function<void(Tree &)> adjust = {};
    // Checks after the run of what lies outside the files and messages.
    std::function<void()> after = {};
};

void PrintTo(const UpgradeCase &c, std::ostream *out)
{
    *out << c.name;
}

bool Has(const std::vector<std::string> &args, const char *option)
{
    return std::find(args.begin(), args.end(), option) != args.end();
}

// A machine built for a case, and the run of the case on it.
class Machine : public ::testing::Test {
protected:
    void Build(const UpgradeCase &c)
    {
        if (c.tmpfsBytes != 0)
            tmpfs_ = std::make_unique<sandbox::TmpfsVolume>(c.volumePath, c.tmpfsBytes);
        machines::InstallSystem(c.kind);
        WritePatch(c);
        // After the patch, whose versions come with a model of no kind.
        machines::WriteModel(c.kind, c.dualHead ? "support_dual_head=\"yes\"\n" : "");
        if (c.earlierUpgrade)
            for (const auto &[path, bytes] : kEarlierUpgrade)
                sandbox::WriteFile(c.volumePath + path, bytes);
        if (c.systemPartition) {
            sandbox::WriteFile("/run/system/.tova/patch/stale", "a copy of an earlier patch\n");
            system_ = std::make_unique<sandbox::LoopExt2>(kSystemDevice, 32 << 20, "/run/system");
        }
        if (c.kind != Kind::Flash)
            medium_ = std::make_unique<sandbox::LoopExt2>(machines::BootMediumDevice(c.kind),
                                                          bootmedium::kPartitionSize, bootmedium::OldMedium());
        if (c.kind != Kind::BootDisk) {
            flashsim::Config config = machines::Board(50);
            config.faults = c.faults;
            config.flips = c.flips;
            flash_ = std::make_unique<flashsim::FlashSim>(config);
            ASSERT_TRUE(flash_->Started());
            chipBefore_ = flash_->Chip();
        }
        if (c.plant)
            c.plant();
    }

    // The standard images with the system archive, packages, index, images
    // and firmware tool, a flash dump an earlier run left, and a checksum
    // line for every file of the patch.
    void WritePatch(const UpgradeCase &c)
    {
        bootmedium::WritePatch();
        tar_ = machines::Noise(64 * 1024);
        archive_ = c.brokenArchive ? std::string("no xz stream") : machines::XzOf(tar_);
        machines::WritePostActionFiles(kDir, archive_);
        sandbox::WriteFile(kDir + "/b@ckup/mtd_earlier", kEarlierDump);
        sandbox::WriteFile(kTool, sandbox::ReadFile(UPDATER_BIN), 0755);
        if (c.noFlashUpdate)
            sandbox::WriteFile(kDir + "/noflashupdate", "");
        std::string lines = c.badLines ? bootmedium::BadLines() : bootmedium::PatchChecksumFile();
        for (const char *name : {"VERSION", "updater", "rd.bin", "sas_fw_upgrade_tool/tool", "noflashupdate"})
            if (sandbox::Exists(kDir + "/" + name))
                lines += bootmedium::ChecksumLine(name, sandbox::ReadFile(kDir + "/" + name));
        sandbox::WriteFile(kDir + "/checksum.tova", lines);
    }

    // The files a run may touch; the loop images behind the partitions and
    // the tool itself are the test's.
    Tree Snapshot(const UpgradeCase &c) const
    {
        Tree tree = machines::FilesUnder("/volume1", "/volume1", {kTool});
        if (c.volumePath != "/volume1" && c.volumePath != "/tmp") {
            Tree volume = machines::FilesUnder(c.volumePath, c.volumePath);
            tree.insert(volume.begin(), volume.end());
        }
        Tree tmp = machines::FilesUnder("/tmp", "/tmp", {"/tmp/loopext2-"});
        tree.insert(tmp.begin(), tmp.end());
        Tree mountPoint = machines::FilesUnder("/tmpRoot", "/tmpRoot");
        tree.insert(mountPoint.begin(), mountPoint.end());
        for (const std::string &dir : kServiceDirs) {
            Tree layer = machines::FilesUnder(dir, dir);
            tree.insert(layer.begin(), layer.end());
        }
        if (sandbox::Exists("/tmpRoot"))
            tree["/tmpRoot/"] = "";
        for (const auto &[device, prefix] : {std::pair{medium_.get(), kMedium}, std::pair{system_.get(), kSystem}}) {
            if (device == nullptr)
                continue;
            Tree partition = machines::PartitionTree(device->device_path(), prefix);
            tree.insert(partition.begin(), partition.end());
        }
        return tree;
    }

    // The volume's checksum line holds a random sample: one that names the
    // archive with its CRC and size and passes the next boot's check stands
    // as kArchiveLine.
    void RecogniseArchiveLine(Tree &tree, const UpgradeCase &c) const
    {
        const std::string &volume = c.volumePath;
        const auto line = tree.find(volume + "/checksum.tova");
        const bool moved = c.volume == Volume::Moved;
        const std::string name = moved ? "TovaUpgrade.tar.gz" : "TovaUpgrade.tar";
        if (line == tree.end() || tree.count(volume + "/" + name) == 0)
            return;
        const std::string sum = sandbox::Run("/usr/bin/cksum", {"cksum", "-o", "3", volume + "/" + name}).out;
        const std::string crc = sum.substr(0, sum.find(' '));
        const size_t size = moved ? tree.at(volume + "/" + name).size() : tar_.size();
        const std::string head = crc + " " + std::to_string(size) + " " + name + " ";
        if (line->second.rfind(head, 0) == 0 && std::count(line->second.begin(), line->second.end(), '\n') == 1 &&
            line->second.back() == '\n' && TOVACksumCheckDirEx(volume.c_str(), 0) == 0)
            line->second = kArchiveLine;
    }

    Tree Expected(const UpgradeCase &c, Tree tree) const;
    void RunAndCheck(const UpgradeCase &c);

    std::unique_ptr<sandbox::TmpfsVolume> tmpfs_;
    std::unique_ptr<sandbox::LoopExt2> system_;
    std::unique_ptr<sandbox::LoopExt2> medium_;
    std::unique_ptr<flashsim::FlashSim> flash_;
    std::string chipBefore_;
    std::string tar_;
    std::string archive_;  // the patch's "hda1.tgz"
};

void SetMedium(Tree &tree, Medium medium)
{
    if (medium == Medium::Untouched)
        return;
    if (medium == Medium::Emptied) {
        for (const char *name : {"/zImage", "/rd.gz", "/vendor"})
            tree.erase(kMedium + name);
        tree[kMedium + "/rd.bin"] = bootmedium::kNewRamdisk;
        return;
    }
    machines::Erase(tree, kMedium);
    bootmedium::Files files;
    switch (medium) {
    case Medium::Untouched:
    case Medium::Emptied:
        break;
    case Medium::New:
        files = bootmedium::NewFiles();
        break;
    case Medium::NewBadLines:
        files = bootmedium::NewFiles(bootmedium::BadLines());
        break;
    case Medium::Small:
        files = bootmedium::NewFiles(bootmedium::kOldChecksum);
        break;
    case Medium::Restored:
    case Medium::RestoredBadLines:
        files = bootmedium::kOldFiles;
        break;
    }
    for (const auto &[name, bytes] : files)
        tree[kMedium + "/" + name] = bytes;
}

// The lines of a checksum file in order, as the copy's are in the order of
// the patch directory's listing.
std::string SortedLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string &line : lines)
        sorted += line;
    return sorted;
}

// The recovery copy of the standard patch: its own files less the archives,
// its firmware tool, and their lines, collected in "/tmp" on the way.
void SetRecoveryCopy(Tree &tree, bool noFlashUpdate)
{
    machines::Erase(tree, kRecoveryDir);
    tree[kRecoveryDir + "/"] = "";
    tree[kRecoveryDir + "/sas_fw_upgrade_tool/"] = "";
    std::string lines;
    std::vector<std::string> names = {"VERSION", "zImage", "rd.bin", "vendor", "sas_fw_upgrade_tool/tool"};
    if (noFlashUpdate)
        names.push_back("noflashupdate");
    for (const std::string &name : names) {
        tree[kRecoveryDir + "/" + name] = tree.at(kDir + "/" + name);
        lines += bootmedium::ChecksumLine(name, tree.at(kDir + "/" + name));
    }
    tree[kRecoveryDir + "/updater"] = sandbox::ReadFile(UPDATER_BIN);
    lines += bootmedium::ChecksumLine("updater", sandbox::ReadFile(UPDATER_BIN));
    tree[kRecoveryDir + "/checksum.tova"] = SortedLines(lines);
    tree[kCollection] = SortedLines(lines);
}

// What the checksum check leaves in its work file: cksum's answer for the
// medium's file it checked last.
std::string CheckedLast(const std::string &name, const std::string &bytes)
{
    sandbox::WriteFile("/run/sum/" + name, bytes);
    const std::string out = sandbox::Run("/usr/bin/cksum", {"cksum", "/run/sum/" + name}).out;
    const size_t size = out.find(' '), path = out.find(' ', size + 1);
    return out.substr(0, path) + " " + bootmedium::kBootMnt + "/" + name + "\n";
}

// The machine before the run, changed as the case says the run changes it.
Tree Machine::Expected(const UpgradeCase &c, Tree tree) const
{
    const std::string &volume = c.volumePath;
    const bool small = Has(c.args, "-r");
    tree["/tmp/update.progress"] = c.progress;
    if (c.kind != Kind::Flash && !c.noFlashUpdate) {
        SetMedium(tree, c.medium);
        tree["/tmp/bootmnt/"] = "";
        // The install gathers the new images' lines here and the check
        // leaves its answer for the last file; a small update does neither.
        if (!small && c.medium != Medium::Untouched && c.medium != Medium::Emptied) {
            tree["/tmp/checksum.tova.tmp"] = c.badLines ? bootmedium::BadLines() : bootmedium::ImageLines();
            tree["/tmp/cksum.tmp"] = c.badLines ? CheckedLast("zImage", bootmedium::kNewKernel)
                                                : CheckedLast("vendor", bootmedium::kNewVendor);
        }
    }
    if (c.recovery != Recovery::None)
        tree["/tmpRoot/"] = "";
    // A copy that cannot be made asks whether the model has two heads.
    if (c.recovery == Recovery::Failed)
        tree[c.dualHead ? "/tmp/.dualhead" : "/tmp/.not.dualhead"] = "";
    if (c.recovery == Recovery::Made)
        SetRecoveryCopy(tree, c.noFlashUpdate);
    if (c.copies) {
        // Made anew: nothing found there stays.
        machines::Erase(tree, volume + "/tovab@ckup");
        tree[volume + "/tovab@ckup/"] = "";
        tree[volume + "/tovab@ckup/zImage"] = bootmedium::kOldKernel;
        tree[volume + "/tovab@ckup/rd.gz"] = bootmedium::kOldRamdisk;
        tree[volume + "/tovab@ckup/vendor"] = bootmedium::kOldVendor;
        tree[volume + "/tovab@ckup/checksum.tova"] = bootmedium::kOldChecksum;
        if (c.copiesOnRecord)
            tree[volume + "/tovab@ckup/.tova_backup_done"] = bootmedium::OldMediumRecord();
    }
    if (c.dumpsGone)
        machines::Erase(tree, kDir + "/b@ckup");
    switch (c.volume) {
    case Volume::Untouched:
        break;
    case Volume::Placed:
    case Volume::Moved:
    case Volume::PlacedWithoutArchive:
        // Whatever stood at the names is replaced; an earlier archive of the
        // other form stays.
        if (c.volume != Volume::PlacedWithoutArchive) {
            machines::Erase(tree, volume + (c.volume == Volume::Placed ? "/TovaUpgrade.tar" : "/TovaUpgrade.tar.gz"));
            machines::Erase(tree, volume + "/checksum.tova");
        }
        if (c.volume == Volume::Placed) {
            tree[volume + "/TovaUpgrade.tar"] = tar_;
            tree[volume + "/checksum.tova"] = kArchiveLine;
        } else if (c.volume == Volume::Moved) {
            machines::Move(tree, kDir + "/hda1.tgz", volume + "/TovaUpgrade.tar.gz");
            tree[volume + "/checksum.tova"] = kArchiveLine;
        }
        machines::Move(tree, kDir + "/packages", volume + "/TovaUpgradePackages");
        machines::Move(tree, kDir + "/indexdb.txz", volume + "/TovaUpgradeIndexdb.txz");
        machines::Move(tree, kDir + "/tovahdpack_img.txz", volume + "/TovaUpgradeTovahdpackImg.txz");
        machines::Move(tree, kDir + "/sas_fw_upgrade_tool", volume + "/sas_fw_upgrade_tool");
        break;
    case Volume::SasTool:
        machines::Erase(tree, volume + "/sas_fw_upgrade_tool");
        tree[volume + "/sas_fw_upgrade_tool/"] = "";
        tree[volume + "/sas_fw_upgrade_tool/tool"] = kSasTool;
        break;
    case Volume::Cleared:
        for (const char *name : {"/TovaUpgrade.tar", "/TovaUpgrade.tar.gz", "/TovaUpgradePackages",
                                 "/TovaUpgradeIndexdb.txz", "/TovaUpgradeTovahdpackImg.txz", "/sas_fw_upgrade_tool"})
            machines::Erase(tree, volume + name);
        break;
    }
    if (c.adjust)
        c.adjust(tree);
    return tree;
}

// What changed on the root file system, less the places whose every file
// the case compares: the volume with the patch, "/tmpRoot" and the services'
// configurations.
std::map<std::string, std::string> RootChangesElsewhere(const UpgradeCase &c)
{
    std::map<std::string, std::string> changes = sandbox::RootChanges();
    std::erase_if(changes, [&](const auto &entry) {
        for (const std::string &place : {std::string("/volume1"), c.volumePath, std::string("/tmpRoot")})
            if (entry.first == place || entry.first.rfind(place + "/", 0) == 0)
                return true;
        for (const std::string &place : kServiceDirs)
            if (entry.first == place || entry.first.rfind(place + "/", 0) == 0)
                return true;
        return false;
    });
    return changes;
}

void Machine::RunAndCheck(const UpgradeCase &c)
{
    SCOPED_TRACE(c.name);
    const Tree before = Snapshot(c);
    const std::map<std::string, std::string> rootBefore = RootChangesElsewhere(c);
    const size_t logged = scenario::ToolMessages().size();

    // The test sums files too, before and after the run; only the run's
    // children count.
    std::filesystem::remove(sandbox::kDescriptorsLog);
    const std::chrono::nanoseconds aheadBefore = sandbox::VirtualClockAhead();
    const sandbox::RunResult result = scenario::RunUpdater(kTool, c.args, c.driverCallErrno);
    const std::vector<std::vector<std::string>> started = sandbox::StandinDescriptors();
    if (c.pauses) {
        // On the virtual clock a pause costs a thousandth of its length; the
        // clock runs ahead by the rest.
        const std::chrono::nanoseconds paused = sandbox::VirtualClockAhead() - aheadBefore;
        const std::chrono::nanoseconds wanted = std::chrono::seconds(*c.pauses);
        EXPECT_GE(paused, wanted * 999 / 1000);
        EXPECT_LE(paused, wanted);
    }
    EXPECT_EQ(result.status, c.status) << result.err << sandbox::SyslogText();
    EXPECT_EQ(RootChangesElsewhere(c), rootBefore) << "the run changed the root file system";

    Tree after = Snapshot(c);
    RecogniseArchiveLine(after, c);
    for (const std::string &lines : {kRecoveryDir + "/checksum.tova", kCollection})
        if (after.count(lines) != 0)
            after[lines] = SortedLines(after[lines]);
    machines::ExpectSameTree(after, Expected(c, before));

    if (flash_) {
        const std::string chip = flash_->Chip();
        const std::string expected =
            c.flashWritten ? machines::FlashWith(chipBefore_, flash_->config().fis,
                                                 {{"zImage", bootmedium::kNewKernel},
                                                  {"rd.gz", bootmedium::kNewRamdisk},
                                                  {"vendor", bootmedium::kNewVendor}})
                           : chipBefore_;
        EXPECT_TRUE(chip == expected) << "flash: " << machines::FirstDifference(chip, expected);
    }

    std::vector<std::string> messages = scenario::ToolMessages();
    messages.erase(messages.begin(), messages.begin() + static_cast<long>(logged));
    machines::ExpectInOrder(messages, c.syslog);
    for (const std::string &absent : c.absent)
        EXPECT_THAT(messages, Not(Contains(absent)));
    for (const auto &[message, times] : c.times)
        EXPECT_EQ(std::count(messages.begin(), messages.end(), message), times) << message;
    if (c.calls) {
        EXPECT_EQ(sandbox::StandinCalls(), *c.calls);
    }
    // Every program the tool started found only its standard streams open:
    // nothing the tool held while it ran reached a child. A whole upgrade
    // that ends well sums the archive or syncs the boot images, so on every
    // kind of machine some child looked.
    for (const std::vector<std::string> &child : started)
        EXPECT_THAT(std::vector<std::string>(child.begin() + 1, child.end()), ::testing::IsEmpty())
            << child.front() << " inherited descriptors";
    if (c.status == 0 && !Has(c.args, "-g") && !Has(c.args, "-r")) {
        EXPECT_FALSE(started.empty()) << "no child recorded its descriptors";
    }

    // The analysis tells the versions; a group or small update runs none.
    std::vector<std::string> updateLog = {"Start of the update..."};
    if (c.updateLog) {
        updateLog.insert(updateLog.end(), c.updateLog->begin(), c.updateLog->end());
    } else {
        if (!Has(c.args, "-g") && !Has(c.args, "-r"))
            updateLog.push_back(kUpgradeLine);
        updateLog.push_back(c.status == 0 ? kCongratulations : Failed(c.status));
    }
    EXPECT_EQ(scenario::UpdateLogLines(), updateLog);
    if (c.after)
        c.after();
}

class Upgrade : public Machine, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(Upgrade, LeavesTheMachineAsItShould)
{
    Build(GetParam());
    RunAndCheck(GetParam());
}

std::vector<std::string> Opening(Kind kind)
{
    return {kStartFlash, KindLine(kind)};
}

std::vector<std::string> Join(std::vector<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The boot disk's partition was reached and is given back: the boot lock is
// free again and the install flag down, so the next boot may use the disk.
void ExpectBootDiskReleased()
{
    EXPECT_EQ(bootmedium::BootSemValue(), 1);
    EXPECT_EQ(sandbox::ReadFile("/proc/sys/kernel/tova_install_flag"), "0");
}

// Every sync of the boot images runs the system dump on each side.
std::vector<std::vector<std::string>> DumpsAroundSyncs(int syncs)
{
    std::vector<std::vector<std::string>> calls;
    for (int i = 0; i < 2 * syncs; ++i)
        calls.push_back({bootmedium::kDump, "DState"});
    return calls;
}

// How far ahead the virtual clock must run for the tool's time to be in 2040.
std::chrono::nanoseconds AheadTo2040()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(sys_days(year(2040) / 1 / 1) - system_clock::now());
}

// Each stamp of the update log is of 2040, not of 1901 or 1970 as a 32-bit
// time_t would make it.
void ExpectUpdateLogIn2040()
{
    std::istringstream log(sandbox::ReadFile("/var/log/tovaupdate.log"));
    int lines = 0;
    for (std::string line; std::getline(log, line); ++lines)
        EXPECT_EQ(line.substr(0, 5), "2040/") << line;
    EXPECT_GT(lines, 0);
}

// Services of every sort, each with a default file and most with a runtime
// layer, on a system of the build.
void PlantServices(const std::string &build)
{
    sandbox::WriteFile("/etc.defaults/VERSION",
                       "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"" + build + "\"\n");
    const std::string job = R"("auto_start": "yes", "init_job_map": {"upstart": ["job"]})";
    const std::map<std::string, std::pair<std::string, std::string>> services = {
        {"package", {"{" + job + R"(, "is_package": "yes"})",
                     R"({"pause": "no", "custom": ["hlx-upgrade", "kept-reason"], "auto_start": "yes"})"}},
        {"package_upgrade_only", {"{" + job + R"(, "is_package": "yes"})", R"({"custom": ["hlx-upgrade"]})"}},
        {"package_reason_in_default",
         {"{" + job + R"(, "is_package": "yes", "custom": ["hlx-upgrade", "from-default"]})", ""}},
        {"package_other_reason", {"{" + job + R"(, "is_package": "yes"})", R"({"custom": ["other"]})"}},
        {"system_service", {"{" + job + "}", R"({"custom": ["hlx-upgrade"]})"}},
        {"package_in_capitals", {"{" + job + R"(, "is_package": "YES"})", R"({"custom": ["hlx-upgrade"]})"}},
    };
    for (const auto &[name, layers] : services) {
        sandbox::WriteFile(kServiceDefaults + "/" + name + ".cfg", layers.first);
        if (!layers.second.empty())
            sandbox::WriteFile(kServiceRuntime + "/" + name + ".cfg", layers.second);
    }
    sandbox::WriteFile(kServiceDefaults + "/broken.cfg", "{\"auto_start\": ");
    sandbox::WriteFile("/usr/tova/etc/tovaservice.override/package.cfg", R"({"display_name": "Package"})");
}

// The runtime layers of the package services that held "hlx-upgrade",
// rewritten without it, and the broken default file moved aside.
void ResetReasons(Tree &tree)
{
    tree[kServiceRuntime + "/package.cfg"] =
        "{\n  \"pause\":\"no\",\n  \"auto_start\":\"yes\",\n  \"custom\":[\n    \"kept-reason\"\n  ]\n}";
    tree[kServiceRuntime + "/package_upgrade_only.cfg"] = "{\n}";
    tree[kServiceRuntime + "/package_reason_in_default.cfg"] = "{\n  \"custom\":[\n    \"from-default\"\n  ]\n}";
    machines::Move(tree, kServiceDefaults + "/broken.cfg", kServiceDefaults + "/error/broken.cfg");
    tree[kServiceDefaults + "/error/"] = "";
}

std::vector<UpgradeCase> Cases()
{
    std::vector<UpgradeCase> cases;
    for (Kind kind : {Kind::BootDisk, Kind::Emmc, Kind::Flash}) {
        const bool files = kind != Kind::Flash;
        const bool flash = kind != Kind::BootDisk;
        cases.push_back({.name = "full_update", .kind = kind, .copies = files, .flashWritten = flash,
                         .volume = Volume::Placed, .recovery = Recovery::Made,
                         .syslog = Join({Opening(kind),
                                         {kFinishFlash, kCopyMade, kDecompressing, kUnpacked, kPostActionDone,
                                          kCongratulations}}),
                         .absent = {kRollBackFailed}});
        // A group update backs nothing up and leaves nothing on the volume.
        // The boot disk's flash driver has its buffer here, as on a machine
        // that has the driver.
        cases.push_back({.name = "group_update", .kind = kind, .args = {"-g"},
                         .volumePath = kind == Kind::Emmc ? "/tmp" : "/volume1",
                         .driverCallErrno = kind == Kind::BootDisk ? std::optional<int>(0) : std::nullopt,
                         .flashWritten = flash,
                         .syslog = Join({Opening(kind), files ? machines::InstallLines() : std::vector<std::string>{},
                                         {kFinishFlash, kPostActionDone, kCongratulations}}),
                         .absent = kind == Kind::BootDisk
                                       ? std::vector<std::string>{kCopyMade, kUnpacked, machines::kNoDriverCall}
                                       : std::vector<std::string>{kCopyMade, kUnpacked},
                         .calls = DumpsAroundSyncs(files ? 1 : 0), .pauses = kind == Kind::BootDisk ? 5 : 0,
                         .after = kind == Kind::BootDisk ? ExpectBootDiskReleased : std::function<void()>{}});
        // A small update only refreshes the firmware tool: its copy replaces
        // the volume's tool, not merged with an earlier one, and the archive
        // and packages stay in the patch.
        cases.push_back({.name = "small_update", .kind = kind, .args = {"-r", "/volume1"},
                         .plant = [] { sandbox::WriteFile("/volume1/sas_fw_upgrade_tool/old_tool", "old tool\n"); },
                         .medium = Medium::Small,
                         .copies = files, .flashWritten = flash, .volume = Volume::SasTool,
                         .syslog = Join({Opening(kind), {kFinishFlash, kPostActionDone, kCongratulations}}),
                         .absent = {kCopyMade, kUnpacked}});
        cases.push_back({.name = "small_update_with_recovery_copy", .kind = kind, .args = {"-r", "/volume1", "-i"},
                         .medium = Medium::Small, .copies = files, .flashWritten = flash, .volume = Volume::SasTool,
                         .recovery = Recovery::Made,
                         .syslog = Join({Opening(kind), {kFinishFlash, kCopyMade, kPostActionDone, kCongratulations}}),
                         .absent = {kUnpacked}});
        // The archive is no xz stream: everything placed goes, and the boot
        // medium is put back as far as this kind can.
        cases.push_back({.name = "archive_fails", .kind = kind, .brokenArchive = true, .earlierUpgrade = true,
                         .status = 26, .progress = "C:-26:      ",
                         .medium = kind == Kind::Emmc ? Medium::Restored : Medium::New,
                         .copies = files, .copiesOnRecord = kind == Kind::BootDisk, .volume = Volume::Cleared,
                         .recovery = Recovery::Made,
                         .syslog = Join({Opening(kind), {kFinishFlash, kCopyMade, kDecompressing, kPlaceFailed},
                                         kind == Kind::BootDisk ? std::vector<std::string>{kRollBackFailed}
                                                                : std::vector<std::string>{},
                                         {Failed(26)}}),
                         .absent = {kPostActionDone, kCongratulations}});
    }
    // The failed write is put back: the flash from its dumps, the eMMC
    // images from their copies; the volume loses the upgrade files.
    for (Kind kind : {Kind::Emmc, Kind::Flash})
        cases.push_back({.name = "write_fails", .kind = kind, .faults = {kRamdiskWriteFails}, .earlierUpgrade = true,
                         .status = 20, .progress = "P:-20:      ", .medium = Medium::Restored,
                         .copies = kind == Kind::Emmc,
                         .volume = Volume::Cleared,
                         .syslog = Join({Opening(kind), {kWriteFailed},
                                         kind == Kind::Emmc ? std::vector<std::string>{"Restoring [zImage]"}
                                                            : std::vector<std::string>{},
                                         {Failed(20)}}),
                         .absent = {kRollBackFailed, kFinishFlash}});
    // The first write of the kernel stores one bit wrong: the read-back finds
    // it and the second attempt writes the partition again, and only it.
    const std::string verify = "Try to Verify MTD Partition(/dev/mtd1), ";
    cases.push_back({.name = "read_back_finds_a_flipped_bit", .kind = Kind::Flash,
                     .flips = {{flashsim::BoardConfig().fis[1].start + 4, 0x02, 1}}, .flashWritten = true,
                     .volume = Volume::Placed, .recovery = Recovery::Made,
                     .syslog = {verify + "[0/3]...",
                                "compare file [" + kDir + "/zImage] vs [/dev/mtd1] error at offset 0x0",
                                "Try to Erase MTD Partition(/dev/mtd1), [1/3]...",
                                "Try to Write MTD Partition(/dev/mtd1), [1/3]...", verify + "[1/3]...",
                                "UPDTDoPatch: Finish updating [zImage]", "UPDTDoPatch: Finish updating [rd.gz]",
                                kFinishFlash, kCongratulations},
                     .absent = {verify + "[2/3]...", "Try to Erase MTD Partition(/dev/mtd2), [1/3]..."}});
    // A boot disk keeps the new images it could not verify; there is no
    // flash to put back.
    cases.push_back({.name = "fifth_verification_fails", .kind = Kind::BootDisk, .badLines = true,
                     .earlierUpgrade = true, .status = 21, .progress = "P:-21:      ",
                     .medium = Medium::NewBadLines, .copies = true, .copiesOnRecord = true,
                     .volume = Volume::Cleared,
                     .syslog = Join({Opening(Kind::BootDisk),
                                     {"failed to verify images, retry 0", "failed to verify images, retry 1",
                                      "failed to verify images, retry 2", "failed to verify images, retry 3",
                                      "failed to verify images, retry 4", kRollBackFailed, Failed(21)}}),
                     .absent = {kFinishFlash, "Restoring [zImage]"},
                     .times = {{"file [/tmp/bootmnt/zImage] process done.", 5}}, .calls = DumpsAroundSyncs(5),
                     .pauses = 25, .after = ExpectBootDiskReleased});
    // On an eMMC model the images are put back at once and the run ends
    // without the rollback stage: the volume and the dumps stay.
    cases.push_back({.name = "verification_fails", .kind = Kind::Emmc, .badLines = true, .earlierUpgrade = true,
                     .status = 21, .progress = "P:-21:      ", .medium = Medium::RestoredBadLines, .copies = true,
                     .dumpsGone = false,
                     .syslog = Join({Opening(Kind::Emmc),
                                     {"failed to verify images", "Restoring [zImage]", Failed(21)}}),
                     .absent = {kRollBackFailed, "number of partitions = [6]"}});
    // A dual-head model cannot go on without its recovery copy: what the run
    // wrote is put back.
    for (Kind kind : {Kind::BootDisk, Kind::Emmc})
        cases.push_back({.name = "recovery_copy_fails_on_dual_head", .kind = kind, .dualHead = true,
                         .systemPartition = false, .earlierUpgrade = true, .status = 61, .progress = "C:-61:      ",
                         .medium = kind == Kind::Emmc ? Medium::Restored : Medium::New, .copies = true,
                         .copiesOnRecord = kind == Kind::BootDisk, .volume = Volume::Cleared,
                         .recovery = Recovery::Failed,
                         .syslog = Join({Opening(kind),
                                         {kFinishFlash, kCopyFailed, "Failed to backup image"},
                                         kind == Kind::BootDisk ? std::vector<std::string>{kRollBackFailed}
                                                                : std::vector<std::string>{"Restoring [zImage]"},
                                         {Failed(61)}}),
                         .absent = {kUnpacked}});
    // Elsewhere the copy's failure is only logged.
    cases.push_back({.name = "recovery_copy_fails_on_one_head", .kind = Kind::Flash, .systemPartition = false,
                     .flashWritten = true, .volume = Volume::Placed, .recovery = Recovery::Failed,
                     .syslog = {kFinishFlash, kCopyFailed, kUnpacked, kCongratulations},
                     .absent = {"Failed to backup image"}});
    // A system partition without room for the new copy keeps the earlier
    // one as it was; the run ends as a failed copy ends it.
    const auto fullSystem = [] { machines::LeaveRoom(kSystemDevice, 64 << 10); };
    cases.push_back({.name = "recovery_copy_without_room_on_dual_head", .kind = Kind::BootDisk, .dualHead = true,
                     .earlierUpgrade = true, .plant = fullSystem, .status = 61, .progress = "C:-61:      ",
                     .copies = true, .copiesOnRecord = true, .volume = Volume::Cleared,
                     .recovery = Recovery::Failed,
                     .syslog = Join({Opening(Kind::BootDisk),
                                     {kFinishFlash, "not enough space.", "Failed to backup image", kRollBackFailed,
                                      Failed(61)}}),
                     .absent = {kCopyMade, kUnpacked}});
    cases.push_back({.name = "recovery_copy_without_room_on_one_head", .kind = Kind::Flash, .plant = fullSystem,
                     .flashWritten = true, .volume = Volume::Placed, .recovery = Recovery::Failed,
                     .syslog = {kFinishFlash, "not enough space.", kUnpacked, kCongratulations},
                     .absent = {kCopyMade, "Failed to backup image"}});
    // cksum answers nothing for the archive: the run fails as a broken
    // archive does, and says why. (Without a system partition, so that no
    // recovery copy asks cksum for the lines this case expects.)
    cases.push_back({.name = "archive_checksum_not_told", .kind = Kind::Flash, .systemPartition = false,
                     .plant = [] { sandbox::InstallStandin("/usr/bin/cksum", 3, ""); }, .status = 26,
                     .progress = "C:-26:      ", .volume = Volume::Cleared, .recovery = Recovery::Failed,
                     .syslog = {kFinishFlash, kCopyFailed,
                                "/usr/bin/cksum printed no line for TovaUpgrade.tar, exit status 3", kPlaceFailed,
                                Failed(26)},
                     .absent = {kRollBackFailed, kUnpacked}});
    // Nothing was written, so nothing is rolled back; the post-action's own
    // failure still clears the volume, and the dumps go.
    cases.push_back({.name = "no_flash_update_and_archive_fails", .kind = Kind::Flash, .brokenArchive = true,
                     .noFlashUpdate = true, .earlierUpgrade = true, .status = 26, .progress = "C:-26:      ",
                     .volume = Volume::Cleared, .recovery = Recovery::Made,
                     .syslog = {kSkipFlash, kCopyMade, kPlaceFailed, Failed(26)},
                     .absent = {kStartFlash, kRollBackFailed}});
    // Dumps on record are an earlier run's that did not finish: a run that
    // leaves the flash alone ends well without them going.
    cases.push_back({.name = "no_flash_update_keeps_the_dumps_on_record", .kind = Kind::Flash, .noFlashUpdate = true,
                     .plant = [] {
                         sandbox::WriteFile(kDir + "/b@ckup/.tova_backup_done",
                                            bootmedium::BackupRecord({{"mtd_earlier", kEarlierDump}}));
                     },
                     .volume = Volume::Placed, .dumpsGone = false, .recovery = Recovery::Made,
                     .syslog = {kSkipFlash, kCopyMade, kPostActionDone, kCongratulations},
                     .absent = {kStartFlash}});
    // The volume has no room to unpack beside the spare 10 MB, which would
    // move the archive; -x unpacks it all the same.
    cases.push_back({.name = "decompress", .kind = Kind::Flash, .args = {"-x", "-v", "/volume2"},
                     .volumePath = "/volume2", .tmpfsBytes = 8 << 20, .flashWritten = true,
                     .volume = Volume::Placed, .recovery = Recovery::Made,
                     .syslog = Join({Opening(Kind::Flash),
                                     {kFinishFlash, "Decompress hda1.tgz to TovaUpgrade.tar", kUnpacked, kPostActionDone}}),
                     .absent = {"Move hda1.tgz to TovaUpgrade.tar.gz"}});
    // Past 16 TiB a 32-bit statfs fails: the room check would move the
    // archive instead of unpacking it.
    cases.push_back({.name = "unpacks_onto_a_volume_over_16_tib", .kind = Kind::Flash, .args = {"-v", "/volume2"},
                     .volumePath = "/volume2", .tmpfsBytes = 17ull << 40, .flashWritten = true,
                     .volume = Volume::Placed, .recovery = Recovery::Made,
                     .syslog = Join({Opening(Kind::Flash),
                                     {kFinishFlash, "Decompress hda1.tgz to TovaUpgrade.tar", kUnpacked, kPostActionDone}}),
                     .absent = {"Failed to statfs", "Move hda1.tgz to TovaUpgrade.tar.gz"}});
    // A 32-bit time_t ends in 2038; every line of the update log still has its year.
    cases.push_back({.name = "update_log_after_2038", .kind = Kind::Emmc,
                     .plant = [] { sandbox::SetVirtualClockAhead(AheadTo2040()); }, .copies = true,
                     .flashWritten = true, .volume = Volume::Placed, .recovery = Recovery::Made,
                     .syslog = {kFinishFlash, kUnpacked, kCongratulations}, .after = ExpectUpdateLogIn2040});
    // The upgrade files that no boot took yet are replaced, not merged.
    cases.push_back({.name = "full_update_over_an_earlier_one", .kind = Kind::Flash, .earlierUpgrade = true,
                     .flashWritten = true, .volume = Volume::Placed, .recovery = Recovery::Made,
                     .syslog = {kFinishFlash, kUnpacked, kCongratulations}});
    cases.push_back({.name = "ends_with_s", .kind = Kind::Emmc, .args = {"-s"}, .progress = "S:0:        ",
                     .copies = true, .flashWritten = true, .volume = Volume::Placed, .recovery = Recovery::Made,
                     .syslog = Join({Opening(Kind::Emmc), {kFinishFlash, kUnpacked, kPostActionDone, kCongratulations}})});
    // A system of build 7135 is too old for the patch. Its failed upgrade
    // takes "hlx-upgrade" from the reasons of package services, in their
    // runtime layer, and listing the services moves the broken default file
    // aside; on any other build the services stay as they were.
    for (const std::string build : {"7135", "7300"}) {
        const bool reset = build == "7135";
        cases.push_back({.name = "failure_on_build_" + build, .kind = Kind::Flash,
                         .plant = [build] { PlantServices(build); }, .status = 20, .progress = "A:-20:      ",
                         .dumpsGone = false,
                         .syslog = {reset ? "Start reset reason for v.7135 " : "No need to reset reason for v.7300 ",
                                    Failed(20)},
                         .absent = reset ? std::vector<std::string>{"No need to reset reason for v.7135 "}
                                         : std::vector<std::string>{"Start reset reason for v.7300 "},
                         .updateLog = std::vector<std::string>{Failed(20)},
                         .adjust = [reset](Tree &tree) {
                             tree["/tmp/update.message"] = "extramsg=\"Please upgrade to HLX 6.0-7321 first.\"\n";
                             if (reset)
                                 ResetReasons(tree);
                         }});
    }
    for (UpgradeCase &c : cases)
        c.name += std::string("_") + machines::KindName(c.kind);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Machines, Upgrade, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return info.param.name; });

// ---- Names planted by others, hostile patches

// What a planted link leads to: nothing the run does may change it.
const std::string kVictim = "/etc/victim";
const std::string kVictimDir = "/etc/victimdir";

void PlantVictims()
{
    sandbox::WriteFile(kVictim, "precious\n");
    sandbox::WriteFile(kVictimDir + "/kept", "kept\n");
}

void PlantLink(const std::string &at, const std::string &to)
{
    std::filesystem::remove_all(at);
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    std::filesystem::create_symlink(to, at);
}

void PlantFifo(const std::string &at)
{
    std::filesystem::remove_all(at);
    if (mkfifo(at.c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo " + at);
}

// The patch's "VERSION" with other sizes, and its checksum line to match.
void PlantSizes(const std::string &sizes)
{
    const std::string path = kDir + "/VERSION";
    const std::string old = sandbox::ReadFile(path);
    const std::string now = old.substr(0, old.find("extractsize=")) + sizes;
    sandbox::WriteFile(path, now);
    std::string lines = sandbox::ReadFile(kDir + "/checksum.tova");
    const std::string oldLine = bootmedium::ChecksumLine("VERSION", old);
    lines.replace(lines.find(oldLine), oldLine.size(), bootmedium::ChecksumLine("VERSION", now));
    sandbox::WriteFile(kDir + "/checksum.tova", lines);
}

std::vector<UpgradeCase> HostileCases()
{
    const std::vector<std::string> fullRun = {kFinishFlash, kCopyMade, kUnpacked, kPostActionDone, kCongratulations};
    // Nothing was mounted or written when the run ended.
    const auto notStarted = [](Tree &tree) { tree.erase("/tmp/bootmnt/"); };
    std::vector<UpgradeCase> cases = {
        {.name = "links_at_the_names_in_tmp", .kind = Kind::BootDisk,
         .plant = [] {
             PlantVictims();
             for (const char *name : {"/tmp/update.progress", "/tmp/checksum.tova.tmp", "/tmp/checksum.tova.recover",
                                      "/tmp/cksum.tmp"})
                 PlantLink(name, kVictim);
             PlantLink("/tmp/bootmnt", kVictimDir);
         },
         .copies = true, .volume = Volume::Placed, .recovery = Recovery::Made, .syslog = fullRun,
         .adjust = [](Tree &tree) { tree.erase("/tmp/bootmnt"); }},
        // A run that died with the system partition mounted left it there.
        {.name = "stale_mount_at_the_system_partitions_mount_point", .kind = Kind::BootDisk,
         .plant = [] {
             std::filesystem::create_directories("/tmpRoot");
             ASSERT_EQ(mount("tmpfs", "/tmpRoot", "tmpfs", 0, "size=64k"), 0);
         },
         .copies = true, .volume = Volume::Placed, .recovery = Recovery::Made,
         .syslog = {kFinishFlash, "stale mount at /tmpRoot unmounted", kCopyMade, kPostActionDone},
         .after = [] { EXPECT_FALSE(sandbox::IsMounted("/tmpRoot")); }},
        {.name = "link_at_the_message_file", .kind = Kind::BootDisk, .driverCallErrno = EIO,
         .plant = [] {
             PlantVictims();
             PlantLink("/tmp/update.message", kVictim);
         },
         .status = 23, .progress = "A:-23:      ", .medium = Medium::Untouched, .dumpsGone = false,
         .syslog = {kStartFlash, "fail to malloc mtd driver buffer, error = 5, Input/output error", Failed(23)},
         .adjust = [=](Tree &tree) {
             notStarted(tree);
             tree["/tmp/update.message"] = "extramsg=\"Please reboot the system and upgrade immediately.\"\n";
         }},
        {.name = "links_at_the_names_on_the_volume", .kind = Kind::BootDisk,
         .plant = [] {
             PlantVictims();
             for (const char *name : {"TovaUpgrade.tar", "checksum.tova", "TovaUpgradeIndexdb.txz",
                                      "TovaUpgradeTovahdpackImg.txz"})
                 PlantLink("/volume1/" + std::string(name), kVictim);
             for (const char *name : {"TovaUpgradePackages", "sas_fw_upgrade_tool", "tovab@ckup"})
                 PlantLink("/volume1/" + std::string(name), kVictimDir);
         },
         .copies = true, .volume = Volume::Placed, .recovery = Recovery::Made, .syslog = fullRun},
        {.name = "stale_entries_at_the_names_on_the_volume", .kind = Kind::BootDisk,
         .plant = [] {
             sandbox::WriteFile("/volume1/TovaUpgrade.tar/inside", "a directory at the archive's name\n");
             sandbox::WriteFile("/volume1/checksum.tova/inside", "a directory at the line's name\n");
             sandbox::WriteFile("/volume1/TovaUpgradePackages", "a file at the packages' name\n");
             sandbox::WriteFile("/volume1/tovab@ckup/zImage", "a kernel nobody saved in this run\n");
             sandbox::WriteFile("/volume1/tovab@ckup/extra", "left by an earlier run\n");
         },
         .copies = true, .volume = Volume::Placed, .recovery = Recovery::Made, .syslog = fullRun},
        {.name = "link_at_the_moved_archive", .kind = Kind::Flash, .args = {"-v", "/volume2"},
         .volumePath = "/volume2", .tmpfsBytes = 8 << 20,
         .plant = [] {
             // mv would move the archive into the directory.
             PlantVictims();
             PlantLink("/volume2/TovaUpgrade.tar.gz", kVictimDir);
         },
         .flashWritten = true, .volume = Volume::Moved, .recovery = Recovery::Made,
         .syslog = {"Move hda1.tgz to TovaUpgrade.tar.gz", "checksum of TovaUpgrade.tar.gz is written", kPostActionDone}},
        // Copies in "tovab@ckup" that this run did not make are never put
        // back, though a group update on eMMC keeps them in "/tmp" where
        // anyone can put them.
        {.name = "planted_copies_are_never_restored", .kind = Kind::Emmc, .args = {"-g"}, .volumePath = "/tmp",
         .plant = [] {
             bootmedium::BlockVendorOnMedium("/dev/sda4");
             sandbox::WriteFile("/tmp/tovab@ckup/zImage", "a planted kernel\n");
             sandbox::WriteFile("/tmp/tovab@ckup/rd.gz", "a planted ramdisk\n");
         },
         .status = 16, .progress = "P:-16:      ", .medium = Medium::Emptied, .dumpsGone = false,
         .syslog = {"failed to install images", "Removing file [/tmp/bootmnt/zImage], result[0]", Failed(16)},
         .absent = {"Copying file [/tmp/tovab@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"},
         .updateLog = std::vector<std::string>{Failed(16)},
         .adjust = [](Tree &tree) { tree["/tmp/checksum.tova.tmp"] = bootmedium::ImageLines(); }},
        {.name = "kernel_image_is_a_fifo", .kind = Kind::BootDisk, .plant = [] { PlantFifo(kDir + "/zImage"); },
         .status = 19, .progress = "P:-19:      ", .medium = Medium::Untouched, .dumpsGone = false,
         .syslog = {"zImage is not a regular file", "Lake of zImage for upgrade", Failed(19)}},
        {.name = "ramdisk_image_is_a_link", .kind = Kind::BootDisk,
         .plant = [] {
             PlantVictims();
             PlantLink(kDir + "/rd.bin", kVictim);
         },
         .status = 19, .progress = "P:-19:      ", .medium = Medium::Untouched, .dumpsGone = false,
         .syslog = {"rd.bin is not a regular file", "Lake of rd.bin for upgrade", Failed(19)}},
        {.name = "version_is_a_fifo", .kind = Kind::BootDisk, .plant = [] { PlantFifo(kDir + "/VERSION"); },
         .status = 7, .progress = "A:-7:      ", .medium = Medium::Untouched, .dumpsGone = false,
         .syslog = {kDir + "/VERSION is not a regular file", "the file [" + kDir + "/VERSION]", Failed(7)},
         .updateLog = std::vector<std::string>{Failed(7)}, .adjust = notStarted},
        {.name = "checksum_file_is_a_fifo", .kind = Kind::BootDisk,
         .plant = [] { PlantFifo(kDir + "/checksum.tova"); },
         .status = 16, .progress = "P:-16:      ", .medium = Medium::Untouched, .copies = true, .dumpsGone = false,
         .syslog = {"checksum.tova is not a regular file", "Fail to get checksum. [zImage]", "failed to install images",
                    "Restoring [zImage]", Failed(16)},
         .adjust = [](Tree &tree) { tree["/tmp/checksum.tova.tmp"] = ""; }},
        {.name = "archive_is_a_fifo", .kind = Kind::Emmc, .plant = [] { PlantFifo(kDir + "/hda1.tgz"); },
         .copies = true, .flashWritten = true, .volume = Volume::PlacedWithoutArchive, .recovery = Recovery::Made,
         .syslog = {kDir + "/hda1.tgz is not a regular file", kPostActionDone, kCongratulations}, .absent = {kUnpacked}},
        {.name = "bootloader_script_is_a_fifo", .kind = Kind::BootDisk,
         .plant = [] { PlantFifo(kDir + "/uboot_do_upd.sh"); }, .copies = true, .volume = Volume::Placed,
         .recovery = Recovery::Made,
         .syslog = {"uboot_do_upd.sh is not a regular file", kFinishFlash, kCongratulations}},
        {.name = "bootloader_image_is_a_fifo", .kind = Kind::Flash, .plant = [] { PlantFifo(kDir + "/RedBoot.msys"); },
         .flashWritten = true, .volume = Volume::Placed, .recovery = Recovery::Made,
         .syslog = {"RedBoot.msys is not a regular file", kFinishFlash, kCongratulations}},
        // Sizes that overflow when summed: the sum saturates, so the archive
        // is moved for want of room rather than unpacked.
        {.name = "absurd_sizes_in_version", .kind = Kind::Flash,
         .plant = [] {
             PlantSizes("extractsize=\"64\"\npackageextractsize=\"9223372036854775807\"\n"
                        "indexdbextractsize=\"9223372036854775807\"\ntovahdpackimgextractsize=\"0\"\n");
         },
         .flashWritten = true, .volume = Volume::Moved, .recovery = Recovery::Made,
         .syslog = {"Move hda1.tgz to TovaUpgrade.tar.gz", "checksum of TovaUpgrade.tar.gz is written", kPostActionDone},
         .absent = {"Decompress hda1.tgz to TovaUpgrade.tar"}},
    };
    for (const char *volume : {"", "volume1"}) {
        cases.push_back({.name = std::string("volume_") + (*volume ? volume : "empty"), .kind = Kind::BootDisk,
                         .args = {"-v", volume}, .status = 255, .progress = "A:-21:      ",
                         .medium = Medium::Untouched, .dumpsGone = false, .syslog = {"updater: invalid option [v]"},
                         .updateLog = std::vector<std::string>{}, .adjust = notStarted});
    }
    for (UpgradeCase &c : cases)
        c.name += std::string("_") + machines::KindName(c.kind);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Hostile, Upgrade, ::testing::ValuesIn(HostileCases()),
                         [](const auto &info) { return info.param.name; });

// ---- The installer's checks

// Runs the tool in one of the installer's modes: it only answers, in its
// status and the system log, and writes no progress.
void ExpectCheck(const std::vector<std::string> &args, int status, const std::vector<std::string> &syslog,
                 const std::vector<std::string> &logged = {})
{
    const std::string progress =
        sandbox::Exists("/tmp/update.progress") ? sandbox::ReadFile("/tmp/update.progress") : "";
    std::vector<std::string> updateLog = sandbox::Exists("/var/log/tovaupdate.log") ? scenario::UpdateLogLines()
                                                                                     : std::vector<std::string>{};
    scenario::Scenario s;
    s.name = args.front();
    s.args = args;
    s.status = status;
    s.syslog = syslog;
    updateLog.push_back("Start of the update...");
    updateLog.insert(updateLog.end(), logged.begin(), logged.end());
    s.updateLog = updateLog;
    scenario::Run(s);
    EXPECT_EQ(sandbox::Exists("/tmp/update.progress") ? sandbox::ReadFile("/tmp/update.progress") : "", progress);
    EXPECT_FALSE(sandbox::IsMounted("/tmpRoot"));
}

// The recovery copy that a full upgrade made, as an installer finds it
// under its own mount of the system partition, and changed by `damage`.
struct CopyCheck {
    std::string name;
    std::function<void()> damage;
    int status;
    std::vector<std::string> syslog;
};

void PrintTo(const CopyCheck &c, std::ostream *out)
{
    *out << c.name;
}

class RecoveryCopyCheck : public Machine, public ::testing::WithParamInterface<CopyCheck> {};

TEST_P(RecoveryCopyCheck, PassesOnlyForTheCopyAsItWasMade)
{
    const CopyCheck &check = GetParam();
    const std::vector<UpgradeCase> cases = Cases();
    const auto full = std::find_if(cases.begin(), cases.end(),
                                   [](const UpgradeCase &c) { return c.name == "full_update_flash"; });
    ASSERT_NE(full, cases.end());
    Build(*full);
    RunAndCheck(*full);
    std::filesystem::create_directories("/mnt");
    ASSERT_EQ(mount(kSystemDevice.c_str(), "/mnt", "ext2", 0, nullptr), 0);
    check.damage();
    ExpectCheck({"-a", "/mnt"}, check.status, check.syslog);
}

const std::string kCopyRejected = "fail to verify recover patch at /mnt/.tova/patch";

INSTANTIATE_TEST_SUITE_P(
    Installer, RecoveryCopyCheck,
    ::testing::Values(CopyCheck{"as_made", [] {}, 0, {}},
                      CopyCheck{"kernel_changed",
                                [] { sandbox::WriteFile("/mnt/.tova/patch/zImage", "another kernel image\n"); }, 255,
                                {kCopyRejected}},
                      CopyCheck{"firmware_tool_changed",
                                [] { sandbox::WriteFile("/mnt/.tova/patch/sas_fw_upgrade_tool/tool", "x"); }, 255,
                                {kCopyRejected}},
                      CopyCheck{"without_its_checksum_file",
                                [] { std::filesystem::remove("/mnt/.tova/patch/checksum.tova"); }, 255,
                                {kCopyRejected}},
                      CopyCheck{"no_copy_there", [] { std::filesystem::remove_all("/mnt/.tova"); }, 255,
                                {kCopyRejected}}),
    [](const auto &info) { return info.param.name; });

// The installer compares the system on the disk with the patch it carries.
struct DiskCheck {
    std::string name;
    std::optional<std::string> diskBuild;  // the disk's system; none: a disk without one
    bool partition;                         // the system partition is there
    int status;
    std::vector<std::string> syslog;
    std::vector<std::string> updateLog = {};  // after "Start of the update..."
};

void PrintTo(const DiskCheck &c, std::ostream *out)
{
    *out << c.name;
}

class DiskVersionCheck : public ::testing::TestWithParam<DiskCheck> {};

TEST_P(DiskVersionCheck, ComparesTheDisksSystemWithThePatch)
{
    const DiskCheck &c = GetParam();
    // The installer's ramdisk: no "/initrd".
    bootmedium::WriteVersions();
    unlink("/etc.defaults/VERSION");
    std::filesystem::create_directories("/run/disk");
    if (c.diskBuild) {
        sandbox::WriteFile("/run/disk/etc.defaults/tovainfo.conf", "unique=\"hlx_model_a2\"\n");
        sandbox::WriteFile("/run/disk/etc.defaults/VERSION", "majorversion=\"7\"\nminorversion=\"0\"\n"
                                                             "buildphase=\"0\"\nbuildnumber=\"" +
                                                                 *c.diskBuild + "\"\n");
    }
    std::unique_ptr<sandbox::LoopExt2> disk;
    if (c.partition)
        disk = std::make_unique<sandbox::LoopExt2>(kSystemDevice, 4 << 20, "/run/disk");
    const Tree before = disk ? machines::PartitionTree(kSystemDevice, kSystem) : Tree{};

    ExpectCheck({"-d", kDir}, c.status, c.syslog, c.updateLog);
    if (disk) {
        machines::ExpectSameTree(machines::PartitionTree(kSystemDevice, kSystem), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Installer, DiskVersionCheck,
    ::testing::Values(DiskCheck{"no_system_on_the_disk", std::nullopt, true, 0, {}},
                      DiskCheck{"same_build", "8000", true, 0, {"orgBuildNumber = 8000, newBuildNumber=8000"},
                                {"Upgrade from version 7.0.0.8000 to version 7.0.8000"}},
                      DiskCheck{"older_patch", "8001", true, 10, {"orgBuildNumber = 8001, newBuildNumber=8000"}},
                      DiskCheck{"unmountable", "8000", false, 5, {kCopyFailed}}),
    [](const auto &info) { return info.param.name; });

}  // namespace
