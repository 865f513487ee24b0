// Whole upgrades of the real binary on whole machines of each kind: a boot
// disk, an eMMC model and a flash model. Each case checks the exit status,
// the progress text, the system log and the update log, and every file the
// run leaves: the volume with the patch directory, "/tmp", the boot medium's
// files and the flash, byte for byte against the machine before the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/cksum/cksum.h"
#include "tests/flashsim/flashsim_test_helper.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/boot_medium.h"
#include "tests/updater/machines.h"
#include "tests/updater/scenario.h"

namespace {

using machines::Kind;
using machines::Tree;
using ::testing::Contains;
using ::testing::Not;

const std::string kDir = bootmedium::kPatchDir;
const std::string kTool = kDir + "/updater";
const std::string kMedium = "medium:";  // where the boot medium's files stand in a tree

const std::string kStartFlash = "==== Start flash update ====";
const std::string kFinishFlash = "==== Finish flash update ====";
const std::string kSkipFlash = "==== Skip flash update ====";
const std::string kPostDone = "==== Finish updater post-action ====";
const std::string kCongratulations =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
const std::string kUnpacked = "checksum of TovaUpgrade.tar is written";
const std::string kPlaceFailed = "Fail to move/extract hda1 and packages!!";
const std::string kNoRecoveryCopy = "the recovery copy is not available in this build";
const std::string kWriteFailed = "fail to patch new binaries!!";
const std::string kRollBackFailed = "UPDTRollBack() fail";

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

// What the patch holds beside its images and archive.
const std::string kPackage = "a package\n";
const std::string kIndexdb = "index database\n";
const std::string kHdpack = "hdpack images\n";
const std::string kSasTool = "new firmware tool\n";
const std::string kEarlierDump = "dump of an earlier run\n";
const std::string kArchiveLine = "<a checksum line of TovaUpgrade.tar that verifies>";

// What an earlier upgrade left on the volume for a boot that never came.
const Tree kEarlierUpgrade = {
    {"/TovaUpgrade.tar.gz", "earlier archive\n"},        {"/TovaUpgradePackages/Old.spk", "earlier package\n"},
    {"/TovaUpgradeIndexdb.txz", "earlier index\n"},      {"/TovaUpgradeTovahdpackImg.txz", "earlier images\n"},
    {"/sas_fw_upgrade_tool/old_tool", "earlier tool\n"}, {"/checksum.tova", "earlier checksum line\n"},
};

// The boot medium's files after the run.
enum class Medium {
    Old,
    New,               // the new images with their checksum lines
    NewBadLines,       // the same, with lines that do not match the kernel
    Small,             // the new images, the old checksum file
    Restored,          // the old images back; the patch's "rd.bin" and the new lines stay
    RestoredBadLines,
};

// What the post-action left on the volume.
enum class Volume {
    Untouched,
    Placed,   // the unpacked archive, its line, packages, index, images, firmware tool
    SasTool,  // only the firmware tool, copied
    Cleared,  // every upgrade file gone, the volume's checksum line and copies kept
};

struct UpgradeCase {
    std::string name;
    Kind kind;
    std::vector<std::string> args;
    int status;
    std::string progress;  // the exact bytes of the progress file
    Medium medium;
    bool copies;      // the old boot images are copied to "tovab@ckup" on the volume
    bool flashWritten;
    Volume volume;
    bool dumpsGone;   // "b@ckup" leaves the patch directory
    bool postAction;  // the run reaches the post-action
    std::vector<std::string> syslog;  // in this order
    std::vector<std::string> absent = {};
    // The patch and the machine.
    bool brokenArchive = false;  // "hda1.tgz" is no xz stream
    bool badLines = false;       // the patch's kernel line does not match its kernel
    bool noFlashUpdate = false;
    std::vector<flashsim::Fault> faults = {};
    std::string volumePath = "/volume1";
    size_t tmpfsBytes = 0;  // the volume is a tmpfs of this size
};

void PrintTo(const UpgradeCase &c, std::ostream *out)
{
    *out << c.name;
}

bool Has(const std::vector<std::string> &args, const char *option)
{
    return std::find(args.begin(), args.end(), option) != args.end();
}

class Upgrade : public ::testing::TestWithParam<UpgradeCase> {
protected:
    void Build(const UpgradeCase &c)
    {
        if (c.tmpfsBytes != 0)
            tmpfs_ = std::make_unique<sandbox::TmpfsVolume>(c.volumePath, c.tmpfsBytes);
        machines::InstallSystem(c.kind);
        bootmedium::WritePatch();
        machines::WriteModel(c.kind);
        if (c.badLines)
            sandbox::WriteFile(kDir + "/checksum.tova", bootmedium::BadLines());
        tar_ = machines::Noise(64 * 1024);
        sandbox::WriteFile(kDir + "/hda1.tgz", c.brokenArchive ? std::string("no xz stream") : machines::XzOf(tar_));
        sandbox::WriteFile(kDir + "/packages/VendorTools.spk", kPackage);
        sandbox::WriteFile(kDir + "/indexdb.txz", kIndexdb);
        sandbox::WriteFile(kDir + "/tovahdpack_img.txz", kHdpack);
        sandbox::WriteFile(kDir + "/sas_fw_upgrade_tool/tool", kSasTool);
        sandbox::WriteFile(kDir + "/b@ckup/mtd_earlier", kEarlierDump);
        if (c.noFlashUpdate)
            sandbox::WriteFile(kDir + "/noflashupdate", "");
        // A failing run shows what the rollback takes away.
        if (c.status != 0)
            for (const auto &[path, bytes] : kEarlierUpgrade)
                sandbox::WriteFile(c.volumePath + path, bytes);
        if (c.kind != Kind::Flash)
            medium_ = std::make_unique<sandbox::LoopExt2>(machines::BootMediumDevice(c.kind),
                                                          bootmedium::kPartitionSize, bootmedium::OldMedium());
        if (c.kind != Kind::BootDisk) {
            flashsim::Config config = machines::Board(50);
            config.faults = c.faults;
            flash_ = std::make_unique<flashsim::FlashSim>(config);
            ASSERT_TRUE(flash_->Started());
            chipBefore_ = flash_->Chip();
        }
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
        if (medium_) {
            Tree medium = machines::PartitionTree(medium_->device_path(), kMedium);
            tree.insert(medium.begin(), medium.end());
        }
        return tree;
    }

    // The volume's checksum line holds a random sample: one that names the
    // archive with its CRC and size and passes the next boot's check stands
    // as kArchiveLine.
    void RecogniseArchiveLine(Tree &tree, const std::string &volume) const
    {
        const auto line = tree.find(volume + "/checksum.tova");
        if (line == tree.end() || tree.count(volume + "/TovaUpgrade.tar") == 0)
            return;
        const std::string sum =
            sandbox::Run("/usr/bin/cksum", {"cksum", "-o", "3", volume + "/TovaUpgrade.tar"}).out;
        const std::string crc = sum.substr(0, sum.find(' '));
        const std::string head = crc + " " + std::to_string(tar_.size()) + " TovaUpgrade.tar ";
        if (line->second.rfind(head, 0) == 0 && std::count(line->second.begin(), line->second.end(), '\n') == 1 &&
            line->second.back() == '\n' && TOVACksumCheckDirEx(volume.c_str(), 0) == 0)
            line->second = kArchiveLine;
    }

    Tree Expected(const UpgradeCase &c, Tree tree) const;

    std::unique_ptr<sandbox::TmpfsVolume> tmpfs_;
    std::unique_ptr<sandbox::LoopExt2> medium_;
    std::unique_ptr<flashsim::FlashSim> flash_;
    std::string chipBefore_;
    std::string tar_;
};

void SetMedium(Tree &tree, Medium medium)
{
    machines::Erase(tree, kMedium);
    for (const auto &[path, bytes] : tree) {
        (void)bytes;
        EXPECT_NE(path.rfind(kMedium, 0), 0u);
    }
    bootmedium::Files files;
    switch (medium) {
    case Medium::Old:
        files = bootmedium::kOldFiles;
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
        files["rd.bin"] = bootmedium::kNewRamdisk;
        files["checksum.tova"] = medium == Medium::Restored ? bootmedium::ImageLines() : bootmedium::BadLines();
        break;
    }
    for (const auto &[name, bytes] : files)
        tree[kMedium + "/" + name] = bytes;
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
Tree Upgrade::Expected(const UpgradeCase &c, Tree tree) const
{
    const std::string &volume = c.volumePath;
    const bool small = Has(c.args, "-r");
    tree["/tmp/update.progress"] = c.progress;
    if (c.kind != Kind::Flash && !c.noFlashUpdate) {
        SetMedium(tree, c.medium);
        tree["/tmp/bootmnt/"] = "";
        // The install gathers the new images' lines here; a small one has none.
        if (!small) {
            tree["/tmp/checksum.tova.tmp"] = c.badLines ? bootmedium::BadLines() : bootmedium::ImageLines();
            tree["/tmp/cksum.tmp"] = c.badLines ? CheckedLast("zImage", bootmedium::kNewKernel)
                                                : CheckedLast("vendor", bootmedium::kNewVendor);
        }
    }
    // A recovery copy that cannot be made asks whether the model has two heads.
    if (c.postAction && !Has(c.args, "-g") && (!small || Has(c.args, "-i")))
        tree["/tmp/.not.dualhead"] = "";
    if (c.copies) {
        tree[volume + "/tovab@ckup/"] = "";
        tree[volume + "/tovab@ckup/zImage"] = bootmedium::kOldKernel;
        tree[volume + "/tovab@ckup/rd.gz"] = bootmedium::kOldRamdisk;
        tree[volume + "/tovab@ckup/vendor"] = bootmedium::kOldVendor;
    }
    if (c.dumpsGone)
        machines::Erase(tree, kDir + "/b@ckup");
    switch (c.volume) {
    case Volume::Untouched:
        break;
    case Volume::Placed:
        tree[volume + "/TovaUpgrade.tar"] = tar_;
        tree[volume + "/checksum.tova"] = kArchiveLine;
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
    return tree;
}

TEST_P(Upgrade, LeavesTheMachineAsItShould)
{
    const UpgradeCase &c = GetParam();
    Build(c);
    const Tree before = Snapshot(c);
    const size_t logged = scenario::ToolMessages().size();

    const sandbox::RunResult result = scenario::RunUpdater(kTool, c.args);
    EXPECT_EQ(result.status, c.status) << result.err << sandbox::SyslogText();

    Tree after = Snapshot(c);
    RecogniseArchiveLine(after, c.volumePath);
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
    size_t at = 0;
    for (const std::string &message : messages)
        if (at < c.syslog.size() && message == c.syslog[at])
            ++at;
    EXPECT_EQ(at, c.syslog.size()) << "missing or out of order: " << (at < c.syslog.size() ? c.syslog[at] : "")
                                   << "\n" << sandbox::SyslogText();
    for (const std::string &absent : c.absent)
        EXPECT_THAT(messages, Not(Contains(absent)));

    // The analysis tells the versions; a group or small update runs none.
    std::vector<std::string> updateLog = {"Start of the update..."};
    if (!Has(c.args, "-g") && !Has(c.args, "-r"))
        updateLog.push_back("Upgrade from version 6.2.0.7400 to version 7.0.8000");
    updateLog.push_back(c.status == 0 ? kCongratulations : Failed(c.status));
    EXPECT_EQ(scenario::UpdateLogLines(), updateLog);
}

const std::string kDone = "R:0:        ";  // over "P:100:      "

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

// Writes on rd.gz fail in each of the three attempts; the rollback's own
// writes then succeed.
const flashsim::Fault kRamdiskWriteFails{"write", 1, EIO, 3, "/dev/mtd2"};

std::vector<UpgradeCase> Cases()
{
    std::vector<UpgradeCase> cases;
    const std::vector<std::string> grouped = {kFinishFlash, kPostDone, kCongratulations};
    const std::vector<std::string> small = {kFinishFlash, kPostDone, kCongratulations};
    for (Kind kind : {Kind::BootDisk, Kind::Emmc, Kind::Flash}) {
        const bool files = kind != Kind::Flash;
        const bool flash = kind != Kind::BootDisk;
        cases.push_back({"full_update", kind, {}, 0, kDone, Medium::New, files, flash, Volume::Placed, true, true,
                         Join({Opening(kind), {kFinishFlash, kNoRecoveryCopy}, {kUnpacked, kPostDone, kCongratulations}}), {kRollBackFailed}});
        // A group update backs nothing up and leaves nothing on the volume.
        cases.push_back({"group_update", kind, {"-g"}, 0, kDone, Medium::New, false, flash, Volume::Untouched, true, true,
                         Join({Opening(kind), grouped}), {kNoRecoveryCopy, kUnpacked},
                         false, false, false, {}, kind == Kind::Emmc ? "/tmp" : "/volume1"});
        cases.push_back({"small_update", kind, {"-r", "/volume1"}, 0, kDone, Medium::Small, files, flash,
                         Volume::SasTool, true, true, Join({Opening(kind), small}), {kNoRecoveryCopy, kUnpacked}});
        cases.push_back({"small_update_with_recovery_copy", kind, {"-r", "/volume1", "-i"}, 0, kDone, Medium::Small,
                         files, flash, Volume::SasTool, true, true,
                         Join({Opening(kind), {kFinishFlash, kNoRecoveryCopy, kPostDone, kCongratulations}}),
                         {kUnpacked}});
        // The archive is no xz stream: everything placed goes, and the boot
        // medium is put back as far as this kind can.
        cases.push_back({"archive_fails", kind, {}, 26, "C:-26:      ",
                         kind == Kind::Emmc ? Medium::Restored : Medium::New, files, false, Volume::Cleared, true, true,
                         Join({Opening(kind), {kFinishFlash, kPlaceFailed, Failed(26)}}),
                         {kPostDone, kCongratulations}, true});
    }
    // The failed write is put back: the flash from its dumps, the eMMC
    // images from their copies; the volume loses the upgrade files.
    for (Kind kind : {Kind::Emmc, Kind::Flash})
        cases.push_back({"write_fails", kind, {}, 20, "P:-20:      ",
                         kind == Kind::Emmc ? Medium::Restored : Medium::Old, kind == Kind::Emmc, false,
                         Volume::Cleared, true, false,
                         Join({Opening(kind), {kWriteFailed},
                               kind == Kind::Emmc ? std::vector<std::string>{"Restoring [zImage]"}
                                                  : std::vector<std::string>{},
                               {Failed(20)}}),
                         {kRollBackFailed, kFinishFlash}, false, false, false, {kRamdiskWriteFails}});
    // A boot disk keeps the new images it could not verify; there is no
    // flash to put back.
    cases.push_back({"fifth_verification_fails", Kind::BootDisk, {}, 21, "P:-21:      ", Medium::NewBadLines, true,
                     false, Volume::Cleared, true, false,
                     Join({Opening(Kind::BootDisk),
                           {"failed to verify images, retry 4", kRollBackFailed, Failed(21)}}),
                     {kFinishFlash}, false, true});
    // On an eMMC model the images are put back at once and the run ends
    // without the rollback stage: the volume and the dumps stay.
    cases.push_back({"verification_fails", Kind::Emmc, {}, 21, "P:-21:      ", Medium::RestoredBadLines, true, false,
                     Volume::Untouched, false, false,
                     Join({Opening(Kind::Emmc), {"failed to verify images", "Restoring [zImage]", Failed(21)}}),
                     {kRollBackFailed, "number of partitions = [6]"}, false, true});
    // Nothing was written, so nothing is rolled back; the post-action's own
    // failure still clears the volume, and the dumps go.
    cases.push_back({"no_flash_update_and_archive_fails", Kind::Flash, {}, 26, "C:-26:      ", Medium::Old, false,
                     false, Volume::Cleared, true, true, {kSkipFlash, kPlaceFailed, Failed(26)},
                     {kStartFlash, kRollBackFailed}, true, false, true});
    // The volume has no room to unpack beside the spare 10 MB, which would
    // move the archive; -x unpacks it all the same.
    cases.push_back({"decompress", Kind::Flash, {"-x", "-v", "/volume2"}, 0, kDone, Medium::Old, false, true,
                     Volume::Placed, true, true,
                     Join({Opening(Kind::Flash),
                           {kFinishFlash, "Decompress hda1.tgz to TovaUpgrade.tar", kUnpacked, kPostDone}}),
                     {"Move hda1.tgz to TovaUpgrade.tar.gz"}, false, false, false, {}, "/volume2", 8 << 20});
    cases.push_back({"ends_with_s", Kind::Emmc, {"-s"}, 0, "S:0:        ", Medium::New, true, true, Volume::Placed,
                     true, true, Join({Opening(Kind::Emmc), {kFinishFlash, kUnpacked, kPostDone, kCongratulations}})});
    for (UpgradeCase &c : cases)
        c.name += std::string("_") + machines::KindName(c.kind);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Machines, Upgrade, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
