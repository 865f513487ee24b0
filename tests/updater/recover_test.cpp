// The recovery copy of the patch on the system partition: what it takes,
// the checksum lines it carries, and what a failure leaves.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/boot_medium.h"
#include "tests/updater/machines.h"
#include "tests/updater/scenario.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using bootmedium::ChecksumLine;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Key;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

const std::string kDir = bootmedium::kPatchDir;
const std::string kRecoveryOnMount = "/mnt/.tova/patch";

// The patch's files that the copy takes, by path inside the patch.
const std::map<std::string, std::string> kTaken = {
    {"VERSION", "unique=\"hlx_model_a2\"\n"},
    {"updater", "the tool\n"},
    {"zImage", "new kernel image\n"},
    {"a;touch${IFS}injected", "a file with a shell command in its name\n"},
    {"sas_fw_upgrade_tool/tool", "firmware tool\n"},
    {"sas_fw_upgrade_tool/lib/part", "part of the tool\n"},
};
// Files it leaves: the archives and auxiliary programs, and other directories.
const std::map<std::string, std::string> kLeft = {
    {"hda1.tgz", "archive"},
    {"updater_manutil", "helper"},
    {"RedBoot.msys", "boot loader"},
    {"packages/VendorTools.spk", "package"},
};

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    return lines;
}

// The taken files as the copy must hold them, with their directories.
machines::Tree TakenTree()
{
    machines::Tree tree = {{"/sas_fw_upgrade_tool/", ""}, {"/sas_fw_upgrade_tool/lib/", ""}};
    for (const auto &[path, content] : kTaken)
        tree["/" + path] = content;
    return tree;
}

class RecoveryCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kDir.c_str());
        sandbox::WriteFile("/tmp/system/.tova/patch/stale", "from an earlier upgrade\n");
        disk_ = std::make_unique<sandbox::LoopExt2>("/dev/sda1", diskBytes_, "/tmp/system");
        for (const auto *files : {&kTaken, &kLeft})
            for (const auto &[path, content] : *files) {
                sandbox::WriteFile(kDir + "/" + path, content);
                checksum_ += ChecksumLine(path, content);
            }
    }

    // The patch's checksum file as written, ready for the run.
    void WriteChecksum() { sandbox::WriteFile(kDir + "/checksum.tova", checksum_); }

    // The recovery directory as the partition holds it after the run.
    machines::Tree Copied(const char *device = "/dev/sda1")
    {
        EXPECT_FALSE(sandbox::IsMounted("/tmpRoot")) << "the copy must not stay mounted";
        fs::create_directories("/mnt");
        EXPECT_EQ(mount(device, "/mnt", fsType_, 0, nullptr), 0);
        return machines::FilesUnder(kRecoveryOnMount);
    }

    std::string checksum_;
    size_t diskBytes_ = 4 << 20;
    const char *fsType_ = "ext2";
    std::unique_ptr<sandbox::LoopExt2> disk_;
};

// The line of path as the checksum format may also write it, "./path".
std::string DottedLine(const std::string &path, const std::string &content)
{
    std::string line = ChecksumLine(path, content);
    const size_t at = line.find(" " + path + " ");
    return line.replace(at, path.size() + 2, " ./" + path + " ");
}

TEST_F(RecoveryCopy, ReplacesTheCopyWithThePatchsOwnFilesAndTheirLines)
{
    // Lines for other files, whose names begin with a taken one's.
    checksum_ += ChecksumLine("updater.old", "x") + ChecksumLine("zImage2", "y") + DottedLine("zImage2", "y");
    // The kernel's line names it "./zImage": the same file.
    const std::string kernelLine = ChecksumLine("zImage", kTaken.at("zImage"));
    const std::string dottedKernelLine = DottedLine("zImage", kTaken.at("zImage"));
    checksum_.replace(checksum_.find(kernelLine), kernelLine.size(), dottedKernelLine);
    WriteChecksum();
    ASSERT_EQ(chdir(kDir.c_str()), 0);  // where the tool runs

    ASSERT_EQ(UPDTRecoveryCopy(), 0);

    machines::Tree copied = Copied();
    ASSERT_EQ(copied.count("/checksum.tova"), 1u);
    std::vector<std::string> expectedLines;
    for (const auto &[path, content] : kTaken)
        expectedLines.push_back(path == "zImage" ? dottedKernelLine : ChecksumLine(path, content));
    EXPECT_THAT(Lines(copied["/checksum.tova"]), UnorderedElementsAreArray(expectedLines));
    copied.erase("/checksum.tova");
    // The old copy goes; archives, helpers and other directories are not taken.
    machines::ExpectSameTree(copied, TakenTree());
    EXPECT_EQ(UPDTCheckRecoveryCopy("/mnt"), 0);
    EXPECT_FALSE(sandbox::Exists(kDir + "/injected")) << "a file name ran as a command";
    EXPECT_THAT(scenario::ToolMessages(),
                Contains("successfully backup image for System Migration in path (/tmpRoot/.tova/patch)."));
}

TEST_F(RecoveryCopy, NeverWritesThroughWhatStandsAtTheCollectionFile)
{
    WriteChecksum();
    sandbox::WriteFile("/etc/victim", "precious\n");
    ASSERT_EQ(symlink("/etc/victim", "/tmp/checksum.tova.recover"), 0);

    ASSERT_EQ(UPDTRecoveryCopy(), 0);

    EXPECT_EQ(sandbox::ReadFile("/etc/victim"), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat("/tmp/checksum.tova.recover", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(UPDTCheckRecoveryCopy("/mnt"), -1) << "not mounted yet";
    Copied();
    EXPECT_EQ(UPDTCheckRecoveryCopy("/mnt"), 0);
}

struct FailureCase {
    const char *name;
    std::function<void(std::string &checksum)> breakIt;
    std::vector<std::string> syslog;  // in this order
    const char *device = "/dev/sda1";  // where the partition is after breakIt
};

void PrintTo(const FailureCase &c, std::ostream *out)
{
    *out << c.name;
}

class RecoveryCopyFails : public RecoveryCopy, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RecoveryCopyFails, KeepsTheEarlierCopyAsItWas)
{
    const FailureCase &c = GetParam();
    c.breakIt(checksum_);
    WriteChecksum();
    ASSERT_EQ(chdir(kDir.c_str()), 0);  // where the tool runs

    EXPECT_EQ(UPDTRecoveryCopy(), -1);

    std::vector<std::string> messages;
    for (const std::string &text : scenario::ToolMessages())
        if (std::find(c.syslog.begin(), c.syslog.end(), text) != c.syslog.end())
            messages.push_back(text);
    EXPECT_THAT(messages, ElementsAreArray(c.syslog));
    machines::ExpectSameTree(Copied(c.device), {{"/stale", "from an earlier upgrade\n"}});
    EXPECT_THAT(machines::FilesUnder("/mnt/.tova"), Not(Contains(Key("/patch.new/")))) << "a half-made copy stays";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryCopyFails,
    ::testing::Values(
        FailureCase{"a_file_without_its_line",
                    [](std::string &checksum) {
                        const std::string line = ChecksumLine("zImage", kTaken.at("zImage"));
                        checksum.erase(checksum.find(line), line.size());
                    },
                    {"failed to get checksum, file(zImage), Error[1]", "fail to back up image to /tmpRoot/.tova/patch"}},
        FailureCase{"too_many_files",
                    [](std::string &) {
                        for (int i = 0; i < 32; ++i)
                            sandbox::WriteFile(kDir + "/extra" + std::to_string(i), "x");
                    },
                    {"not enough space for rgszPathInfo[][]", "fail to get system patch file names"}},
        FailureCase{"no_system_partition",
                    [](std::string &) { ASSERT_EQ(rename("/dev/sda1", "/dev/sda9"), 0); },
                    {"fail to mount root partition at /tmpRoot"},
                    "/dev/sda9"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// ---- The earlier copy stays whole until a whole new one takes its place ----

const std::string kOldKernel = machines::Pattern(1 << 20, 3);
const std::string kNewImage = machines::Pattern(2 << 20, 5);  // in the patch only

// A whole earlier copy, with the checksum file that vouches for it.
const machines::Tree kOldCopy = {
    {"/zImage", kOldKernel},
    {"/VERSION", "unique=\"hlx_model_a2\" old\n"},
    {"/checksum.tova", ChecksumLine("zImage", kOldKernel) + ChecksumLine("VERSION", "unique=\"hlx_model_a2\" old\n")},
};

void WriteTree(const std::string &root, const machines::Tree &tree)
{
    for (const auto &[path, bytes] : tree)
        if (path.back() != '/')
            sandbox::WriteFile(root + path, bytes);
}

// A system partition with room for more than one copy, an earlier copy on
// it, and a patch whose copy is twice as large as that one.
class RecoveryCopyBeside : public RecoveryCopy {
protected:
    void SetUp() override
    {
        diskBytes_ = 8 << 20;
        fs::remove_all("/tmp/system");
        WriteTree("/tmp/system/.tova/patch", kOldCopy);
        WriteTree("/tmp/system/.tova", earlier_);
        RecoveryCopy::SetUp();
        sandbox::WriteFile(kDir + "/bigimage", kNewImage);
        checksum_ += ChecksumLine("bigimage", kNewImage);
        WriteChecksum();
        ASSERT_EQ(chdir(kDir.c_str()), 0);  // where the tool runs
    }

    // Fills the partition up to `left` bytes of room, beside the copy.
    static void LeaveRoom(uint64_t left) { machines::LeaveRoom("/dev/sda1", left); }

    // The new copy as it must stand: the patch's files and their lines.
    machines::Tree NewCopy() const
    {
        machines::Tree tree = TakenTree();
        tree["/bigimage"] = kNewImage;
        return tree;
    }

    // What stands beside the copy in "/.tova" after the run: only the copy.
    static void ExpectNothingBeside()
    {
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator("/mnt/.tova"))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"patch"});
    }

    machines::Tree earlier_;  // what an earlier run left in "/.tova"
};

struct KeptCase {
    const char *name;
    uint64_t roomLeft;                     // on the partition; 0: /tmp is full instead
    std::vector<std::string> syslog;       // in this order
};

void PrintTo(const KeptCase &c, std::ostream *out)
{
    *out << c.name;
}

class RecoveryCopyWithoutRoom : public RecoveryCopyBeside, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(RecoveryCopyWithoutRoom, KeepsTheEarlierCopyWholeAndFails)
{
    const KeptCase &c = GetParam();
    std::unique_ptr<sandbox::TmpfsVolume> fullTmp;
    if (c.roomLeft != 0)
        LeaveRoom(c.roomLeft);
    else
        fullTmp = machines::FullTmp();

    EXPECT_EQ(UPDTRecoveryCopy(), -1);

    EXPECT_THAT(scenario::ToolMessages(), Not(Contains(::testing::HasSubstr("successfully backup image"))));
    std::vector<std::string> messages;
    for (const std::string &text : scenario::ToolMessages())
        if (std::find(c.syslog.begin(), c.syslog.end(), text) != c.syslog.end())
            messages.push_back(text);
    EXPECT_THAT(messages, ElementsAreArray(c.syslog));
    fullTmp.reset();  // the check works in /tmp itself
    machines::Tree copied = Copied();
    copied.erase("/stale");
    machines::ExpectSameTree(copied, kOldCopy);
    EXPECT_EQ(UPDTCheckRecoveryCopy("/mnt"), 0);
    ExpectNothingBeside();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryCopyWithoutRoom,
    ::testing::Values(
        // Not even the old copy's room makes enough: the copy is not begun.
        KeptCase{"no_room_in_place_of_the_old_copy", 512 << 10,
                 {"not enough space."}},
        // Room in place of the old copy, not beside it: the copy runs out.
        KeptCase{"no_room_beside_the_old_copy", 1280 << 10,
                 {"fail to back up image to /tmpRoot/.tova/patch"}},
        // The checksum lines cannot be gathered in /tmp.
        KeptCase{"no_room_in_tmp_for_the_lines", 0, {"fail to back up image to /tmpRoot/.tova/patch"}}),
    [](const ::testing::TestParamInfo<KeptCase> &info) { return std::string(info.param.name); });

// A cut run leaves a half-made copy beside the earlier one, which the next
// run clears before it puts its own whole copy in place: on a file system
// that exchanges two names in one step, and on one that cannot.
class RecoveryCopyAfterACut : public RecoveryCopyBeside, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override
    {
        earlier_ = {{"/patch.new/zImage", "half a kern"}, {"/patch.new/sas_fw_upgrade_tool/tool", "x"}};
        RecoveryCopyBeside::SetUp();
        fsType_ = GetParam();
        if (std::string(fsType_) == "ext2")
            return;
        // The same files on a file system of that type.
        ASSERT_EQ(sandbox::Run("/sbin/mkfs." + std::string(fsType_), {"mkfs", "-q", "-F", "/dev/sda1"}).status, 0);
        fs::create_directories("/run/fill");
        ASSERT_EQ(mount("/dev/sda1", "/run/fill", fsType_, 0, nullptr), 0);
        WriteTree("/run/fill/.tova/patch", kOldCopy);
        WriteTree("/run/fill/.tova", earlier_);
        ASSERT_EQ(umount("/run/fill"), 0);
    }
};

TEST_P(RecoveryCopyAfterACut, PutsAWholeNewCopyInPlaceOfTheEarlierOne)
{
    ASSERT_EQ(UPDTRecoveryCopy(), 0);

    machines::Tree copied = Copied();
    ASSERT_EQ(copied.count("/checksum.tova"), 1u);
    copied.erase("/checksum.tova");
    machines::ExpectSameTree(copied, NewCopy());
    EXPECT_EQ(UPDTCheckRecoveryCopy("/mnt"), 0);
    ExpectNothingBeside();
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RecoveryCopyAfterACut, ::testing::Values("ext2", "ext4"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// A cut between the two renames that swap the copies leaves the earlier one
// aside and none in place; the next run puts it back even when it cannot
// make its own.
class RecoveryCopyLeftAside : public RecoveryCopyBeside {
protected:
    void SetUp() override
    {
        earlier_["/patch.new/zImage"] = "a whole new kernel, or half of one";
        RecoveryCopyBeside::SetUp();
    }
};

TEST_F(RecoveryCopyLeftAside, PutsTheEarlierCopyBackWhenNoNewOneCanBeMade)
{
    // The partition was made with the copy in place: take it aside.
    fs::create_directories("/run/cut");
    ASSERT_EQ(mount("/dev/sda1", "/run/cut", "ext2", 0, nullptr), 0);
    ASSERT_EQ(rename("/run/cut/.tova/patch", "/run/cut/.tova/patch.old"), 0);
    ASSERT_EQ(umount("/run/cut"), 0);
    LeaveRoom(512 << 10);

    EXPECT_EQ(UPDTRecoveryCopy(), -1);

    machines::Tree copied = Copied();
    copied.erase("/stale");
    machines::ExpectSameTree(copied, kOldCopy);
    EXPECT_EQ(UPDTCheckRecoveryCopy("/mnt"), 0);
    ExpectNothingBeside();
}

// The copy's program killed in the middle of the copy, as by a power cut:
// the earlier copy still passes the check, and the next run replaces it.
TEST_F(RecoveryCopyBeside, AKillInTheMiddleOfTheCopyLeavesAWholeCopy)
{
    // The third copy program kills the tool.
    const std::string realCp = std::string(UPDT_PROG_CP) + ".real";
    ASSERT_EQ(rename(UPDT_PROG_CP, realCp.c_str()), 0);
    sandbox::WriteFile("/run/cp-calls", "0\n");
    sandbox::WriteFile(UPDT_PROG_CP,
                       "#!/bin/sh\n"
                       "read n < /run/cp-calls\n"
                       "n=$((n + 1))\n"
                       "echo \"$n\" > /run/cp-calls\n"
                       "if [ \"$n\" -eq 3 ]; then kill -KILL \"$PPID\"; exit 1; fi\n"
                       "exec " + realCp + " \"$@\"\n",
                       0755);
    const pid_t tool = fork();
    ASSERT_GE(tool, 0);
    if (tool == 0)
        _exit(UPDTRecoveryCopy() == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copy ran to its end";
    ASSERT_EQ(umount("/tmpRoot"), 0);

    machines::Tree copied = Copied();
    copied.erase("/stale");
    machines::ExpectSameTree(copied, kOldCopy);
    EXPECT_EQ(UPDTCheckRecoveryCopy("/mnt"), 0);
    ASSERT_EQ(umount("/mnt"), 0);

    ASSERT_EQ(UPDTRecoveryCopy(), 0);
    copied = Copied();
    copied.erase("/checksum.tova");
    machines::ExpectSameTree(copied, NewCopy());
    EXPECT_EQ(UPDTCheckRecoveryCopy("/mnt"), 0);
    ExpectNothingBeside();
}

TEST(ListSysPatchFiles, TakesRegularFilesAndTheFirmwareToolOnly)
{
    const std::string dir = "/tmp/patch";
    const std::vector<std::string> excluded = {
        "hda1.tgz",        "indexdb.txz",    "tovahdpack_img.txz", "checksum.tova",         "Quorvane.sig",
        "updater_manutil", "createvolume",   "SkipCheckPackingMatch", "RedBoot.msys",     "configupdate",
    };
    for (const std::string &name : excluded)
        sandbox::WriteFile(dir + "/" + name, "x");
    for (const char *name : {"VERSION", "updater", "Checksum.tova", "updater_manutil.sh"})
        sandbox::WriteFile(dir + "/" + name, "x");
    sandbox::WriteFile(dir + "/sas_fw_upgrade_tool/tool", "x");
    sandbox::WriteFile(dir + "/packages/p.spk", "x");
    ASSERT_EQ(symlink("VERSION", (dir + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);

    char names[32][256];
    int count = -1;
    ASSERT_EQ(UPDTListSysPatchFiles(dir.c_str(), names, sizeof(names), &count), 0);
    EXPECT_THAT(std::vector<std::string>(names, names + count),
                UnorderedElementsAreArray(
                    {"VERSION", "updater", "Checksum.tova", "updater_manutil.sh", "sas_fw_upgrade_tool"}));
}

TEST(ListSysPatchFiles, RefusesWhatItCannotList)
{
    char names[2][256];
    int count = 0;
    EXPECT_EQ(UPDTListSysPatchFiles(nullptr, names, sizeof(names), &count), -1);
    EXPECT_EQ(UPDTListSysPatchFiles("/tmp", names, sizeof(names), nullptr), -1);
    EXPECT_EQ(UPDTListSysPatchFiles("/tmp/none", names, sizeof(names), &count), -5);
    EXPECT_THAT(scenario::ToolMessages(), Contains("failed to open /tmp/none directory"));

    // The buffer's size decides, row by row: two rows hold two names.
    for (const char *name : {"a", "b"})
        sandbox::WriteFile(std::string("/tmp/two/") + name, "x");
    ASSERT_EQ(UPDTListSysPatchFiles("/tmp/two", names, sizeof(names), &count), 0);
    EXPECT_EQ(count, 2);
    sandbox::WriteFile("/tmp/two/c", "x");
    EXPECT_EQ(UPDTListSysPatchFiles("/tmp/two", names, sizeof(names), &count), -7);
    EXPECT_EQ(count, 2);
}

}  // namespace
