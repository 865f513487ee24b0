// The recovery copy of the patch on the system partition: what it takes,
// the checksum lines it carries, and what a failure leaves.
#include <sys/mount.h>
#include <sys/stat.h>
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
        disk_ = std::make_unique<sandbox::LoopExt2>("/dev/sda1", 4 << 20, "/tmp/system");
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
        EXPECT_EQ(mount(device, "/mnt", "ext2", 0, nullptr), 0);
        return machines::FilesUnder(kRecoveryOnMount);
    }

    std::string checksum_;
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
    bool oldCopyKept;                 // the failure came before the copy was cleared
    const char *device = "/dev/sda1";  // where the partition is after breakIt
};

void PrintTo(const FailureCase &c, std::ostream *out)
{
    *out << c.name;
}

class RecoveryCopyFails : public RecoveryCopy, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RecoveryCopyFails, LeavesNoCopyThatPassesTheCheck)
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
    const machines::Tree copied = Copied(c.device);
    if (c.oldCopyKept) {
        machines::ExpectSameTree(copied, {{"/stale", "from an earlier upgrade\n"}});
    } else {
        EXPECT_EQ(copied.count("/checksum.tova"), 0u);
        EXPECT_EQ(UPDTCheckRecoveryCopy("/mnt"), -1);
        EXPECT_THAT(scenario::ToolMessages(), Contains("fail to verify recover patch at /mnt/.tova/patch"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryCopyFails,
    ::testing::Values(
        FailureCase{"a_file_without_its_line",
                    [](std::string &checksum) {
                        const std::string line = ChecksumLine("zImage", kTaken.at("zImage"));
                        checksum.erase(checksum.find(line), line.size());
                    },
                    {"failed to get checksum, file(zImage), Error[1]", "fail to back up image to /tmpRoot/.tova/patch"},
                    false},
        FailureCase{"too_many_files",
                    [](std::string &) {
                        for (int i = 0; i < 32; ++i)
                            sandbox::WriteFile(kDir + "/extra" + std::to_string(i), "x");
                    },
                    {"not enough space for rgszPathInfo[][]", "fail to get system patch file names"},
                    true},
        FailureCase{"no_system_partition",
                    [](std::string &) { ASSERT_EQ(rename("/dev/sda1", "/dev/sda9"), 0); },
                    {"fail to mount root partition at /tmpRoot"},
                    true,
                    "/dev/sda9"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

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
