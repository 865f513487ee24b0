// The analysis of the real binary on fixture machines: every refusal with its
// exit status, last progress text, message file and log lines, the order in
// which the checks run, and the small update's model check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/machines.h"
#include "tests/updater/scenario.h"

namespace {

using scenario::Scenario;

using Keys = std::vector<std::pair<std::string, std::string>>;

// The key=value text of a version file, each value quoted as the system writes it.
std::string Text(const Keys &keys)
{
    std::string text;
    for (const auto &[key, value] : keys)
        text += key + "=\"" + value + "\"\n";
    return text;
}

Keys With(Keys keys, const std::string &key, const std::string &value)
{
    for (auto &pair : keys)
        if (pair.first == key) {
            pair.second = value;
            return keys;
        }
    keys.emplace_back(key, value);
    return keys;
}

Keys Without(Keys keys, const std::string &key)
{
    std::erase_if(keys, [&](const auto &pair) { return pair.first == key; });
    return keys;
}

const Keys kSysInfo = {{"unique", "hlx_model_a2"}};
const Keys kSysVersion = {{"majorversion", "6"},     {"minorversion", "2"},   {"buildphase", "3"},
                          {"productversion", "6.2"}, {"buildnumber", "7400"}};
const Keys kPatchVersion = {{"unique", "hlx_model_a2"},     {"majorversion", "6"},
                            {"minorversion", "3"},          {"buildphase", "1"},
                            {"productversion", "6.3"},      {"buildnumber", "7500"},
                            {"extractsize", "400000"},      {"packageextractsize", "1024"},
                            {"indexdbextractsize", "2000"}, {"tovahdpackimgextractsize", "3000"}};

const std::string kSysInfoFile = "/etc.defaults/tovainfo.conf";
const std::string kSysVersionFile = "/etc.defaults/VERSION";
// The paths the messages name: the root and the file joined by a slash.
const std::string kSysInfoPath = "///etc.defaults/tovainfo.conf";
const std::string kSysVersionPath = "///etc.defaults/VERSION";
const std::string kPatchVersionPath = std::string(scenario::kPatchDir) + "/VERSION";
// A machine of neither boot kind goes on to the flash step, which finds no
// FIS directory on this machine and ends the run with 18.
const std::string kUnavailable = "fail to get partition info";
constexpr int kNoFlash = 18;
const std::string kAnalyzeFailed = "fail to analyze, error = ";
const std::string kUpgradeLine = "Upgrade from version 6.2.7400 to version 6.3.7500";
const std::string kSysPartitionTooSmall =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
    "default.";

// A system partition of this many sectors holds the patch's 400000 KB and the
// reserve of 10240 KB, and not a sector less.
constexpr long kJustLargeEnough = 2 * (400000 + 10240);

using machines::SfdiskLine;

// One machine and patch of the analysis, and what the run must leave.
struct Case {
    std::string name;
    Keys sysInfo = kSysInfo;
    Keys sysVersion = kSysVersion;
    Keys patchVersion = kPatchVersion;
    std::optional<long> sysSectors = 4980480;  // none: sfdisk has no answer
    bool networkInstall = false;
    std::string argv0 = std::string(scenario::kPatchDir) + "/updater";
    std::vector<std::string> args;

    int status = 255;                    // 255: the analysis passed, the flash step failed
    std::vector<std::string> syslog;     // in this order
    std::optional<std::string> message;  // the "extramsg" text; none: no message file
    std::vector<std::string> updateLog;  // between the start line and the end line
};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

// The run's result as main returns it, and the last progress text it leaves.
int ResultOf(int status)
{
    return status == 255 ? kNoFlash : status;
}

std::string ProgressOf(int status)
{
    // Past the analysis the stage is 'P', written over "A:10:      ".
    if (status == 255)
        return "P:-18:      ";
    return "A:" + std::to_string(-ResultOf(status)) + ":      ";
}

Scenario ScenarioOf(const Case &c)
{
    Scenario s;
    s.name = c.name;
    if (!c.networkInstall)
        s.machine["/initrd"] = "";
    s.machine[kSysInfoFile] = Text(c.sysInfo);
    s.machine[kSysVersionFile] = Text(c.sysVersion);
    if (c.sysSectors)
        s.machine["/etc/sandbox/sfdisk/sda.1"] = SfdiskLine("/dev/sda1", 2048, *c.sysSectors);
    s.machine["/etc/sandbox/sfdisk/sda.3"] = SfdiskLine("/dev/sda3", 9437184, 100000000);
    s.argv0 = c.argv0;
    s.args = c.args;
    s.patch["VERSION"] = Text(c.patchVersion);
    s.status = ResultOf(c.status);
    s.progress = ProgressOf(c.status);
    s.syslog = c.syslog;
    if (c.status == 255)
        s.syslog.push_back(kUnavailable);
    if (c.message)
        s.message = "extramsg=\"" + *c.message + "\"\n";
    else
        s.files["/tmp/update.message"] = std::nullopt;
    std::vector<std::string> log{"Start of the update..."};
    log.insert(log.end(), c.updateLog.begin(), c.updateLog.end());
    log.push_back("Failed to accomplish the update! (errno = " + std::to_string(ResultOf(c.status)) + ")");
    s.updateLog = log;
    return s;
}

// Messages logged since the count of messages `before`.
std::vector<std::string> MessagesSince(size_t before)
{
    std::vector<std::string> messages = scenario::ToolMessages();
    messages.erase(messages.begin(), messages.begin() + static_cast<long>(std::min(before, messages.size())));
    return messages;
}

bool AnyStartsWith(const std::vector<std::string> &messages, const std::string &prefix)
{
    return std::any_of(messages.begin(), messages.end(), [&](const std::string &m) { return m.starts_with(prefix); });
}

// Runs the case and checks everything it must leave. The run frame's line
// for a refusal ends in the text of whatever system error came last: only
// its beginning is fixed.
void RunCase(const Case &c)
{
    size_t before = scenario::ToolMessages().size();
    scenario::Run(ScenarioOf(c));
    std::vector<std::string> messages = MessagesSince(before);
    if (c.status == 255)
        EXPECT_FALSE(AnyStartsWith(messages, kAnalyzeFailed)) << sandbox::SyslogText();
    else
        EXPECT_TRUE(AnyStartsWith(messages, kAnalyzeFailed + std::to_string(c.status) + ", "))
            << sandbox::SyslogText();
}

class Analysis : public ::testing::TestWithParam<Case> {};

TEST_P(Analysis, Run)
{
    RunCase(GetParam());
}

Case Passes(std::string name)
{
    Case c;
    c.name = std::move(name);
    c.syslog = {"orgBuildNumber = 7400, newBuildNumber=7500"};
    c.updateLog = {kUpgradeLine};
    return c;
}

Case Refused(std::string name, int status, std::vector<std::string> syslog)
{
    Case c;
    c.name = std::move(name);
    c.status = status;
    c.syslog = std::move(syslog);
    return c;
}

Case Changed(Case c, const std::function<void(Case &)> &change)
{
    change(c);
    return c;
}

std::string NameOf(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Model, Analysis,
    ::testing::Values(Passes("same_model"),
                      Changed(Passes("model_differs_only_in_case"),
                              [](Case &c) { c.patchVersion = With(kPatchVersion, "unique", "HLX_Model_A2"); }),
                      Changed(Refused("other_model", 12, {"Org Unique = [hlx_model_a2], New Unique=[hlx_model_a3]"}),
                              [](Case &c) {
                                  c.patchVersion = With(kPatchVersion, "unique", "hlx_model_a3");
                                  c.updateLog = {kUpgradeLine};
                              })),
    NameOf);

INSTANTIATE_TEST_SUITE_P(
    Build, Analysis,
    ::testing::Values(
        Changed(Refused("equal_build", 10, {"orgBuildNumber = 7400, newBuildNumber=7400"}),
                [](Case &c) { c.patchVersion = With(kPatchVersion, "buildnumber", "7400"); }),
        Changed(Refused("older_build", 10, {"orgBuildNumber = 7400, newBuildNumber=7399"}),
                [](Case &c) { c.patchVersion = With(kPatchVersion, "buildnumber", "7399"); }),
        Changed(Refused("system_major_below_2", 13, {"orgMajorVersion=1, patch version: 6"}),
                [](Case &c) { c.sysVersion = With(With(kSysVersion, "majorversion", "1"), "minorversion", "5"); }),
        Changed(Refused("patch_major_below_2", 13, {"orgMajorVersion=6, patch version: 1"}),
                [](Case &c) {
                    c.patchVersion = With(With(kPatchVersion, "majorversion", "1"), "minorversion", "50");
                }),
        // The installer's ramdisk may put the same build again, and starts
        // from any build; it then looks at the system on disk.
        Changed(Refused("network_install_equal_build", 5,
                        {"orgBuildNumber = 7400, newBuildNumber=7400",
                         "mount root partition failed. devPath=/dev/sda1, path=/tmpRoot",
                         "fail to mount root partition at /tmpRoot"}),
                [](Case &c) {
                    c.networkInstall = true;
                    c.patchVersion = With(kPatchVersion, "buildnumber", "7400");
                    c.updateLog = {"Upgrade from version 6.2.7400 to version 6.3.7400"};
                }),
        Changed(Refused("network_install_from_build_7320", 5,
                        {"orgBuildNumber = 7320, newBuildNumber=7500", "fail to mount root partition at /tmpRoot"}),
                [](Case &c) {
                    c.networkInstall = true;
                    c.sysVersion = With(kSysVersion, "buildnumber", "7320");
                    c.updateLog = {"Upgrade from version 6.2.7320 to version 6.3.7500"};
                })),
    NameOf);

// A system up to build 7320 must first be upgraded to the release its
// version leads to.
Case TooOld(const std::string &name, const std::string &major, const std::string &minor, const std::string &build,
            const std::string &hlxVersion, const std::string &release)
{
    Case c = Refused(name, 20, {"orgHLXVersion=" + hlxVersion});
    c.sysVersion = With(With(With(kSysVersion, "majorversion", major), "minorversion", minor), "buildnumber", build);
    c.message = "Please upgrade to HLX " + release + " first.";
    return c;
}

INSTANTIATE_TEST_SUITE_P(TooOld, Analysis,
                         ::testing::Values(TooOld("v200", "2", "0", "3000", "200", "2.1"),
                                           TooOld("v201", "2", "1", "3000", "201", "4.3"),
                                           TooOld("v402", "4", "2", "4000", "402", "4.3"),
                                           TooOld("v403", "4", "3", "4000", "403", "5.0"),
                                           TooOld("v499", "4", "99", "5000", "499", "5.0"),
                                           TooOld("v500_build5564", "5", "0", "5564", "500", "5.2-5565"),
                                           TooOld("v500_build5565", "5", "0", "5565", "500", "6.0-7321"),
                                           TooOld("v600_build7320", "6", "0", "7320", "600", "6.0-7321"),
                                           // Only the last two digits of the minor version count.
                                           TooOld("minor_modulo_100", "4", "103", "4000", "403", "5.0")),
                         NameOf);

INSTANTIATE_TEST_SUITE_P(
    SystemPartition, Analysis,
    ::testing::Values(Changed(Passes("just_large_enough"), [](Case &c) { c.sysSectors = kJustLargeEnough; }),
                      Changed(Refused("one_sector_too_small", 16,
                                      {"System Partition is not sufficient. (410239 < 410240)"}),
                              [](Case &c) {
                                  c.sysSectors = kJustLargeEnough - 1;
                                  c.message = kSysPartitionTooSmall;
                              }),
                      Changed(Refused("partition_size_unknown", 16, {"RCPartitionConfigs(/dev/sda1) failed"}),
                              [](Case &c) {
                                  c.sysSectors = std::nullopt;
                                  c.message = kSysPartitionTooSmall;
                              })),
    NameOf);

// Each key the patch cannot do without, and the line that says it is missing.
std::vector<Case> PatchKeyCases()
{
    const std::pair<const char *, const char *> keys[] = {
        {"majorversion", "Fail to read new major version"},
        {"minorversion", "Fail to read new minor version"},
        {"buildphase", "Fail to read new build phase"},
        {"buildnumber", "Fail to read new build number"},
        {"extractsize", "Fail to get patch size"},
        {"packageextractsize", "Fail to get package size"},
        {"indexdbextractsize", "Fail to get indexdb size"},
        {"tovahdpackimgextractsize", "Fail to get tovahdpack size"},
    };
    std::vector<Case> cases;
    for (const auto &[key, line] : keys)
        cases.push_back(Changed(Refused(std::string("without_") + key, 7, {line}),
                                [key = key](Case &c) { c.patchVersion = Without(kPatchVersion, key); }));
    // A value longer than its buffer reads as no value.
    cases.push_back(Changed(Refused("major_too_long", 7, {"Fail to read new major version"}),
                            [](Case &c) { c.patchVersion = With(kPatchVersion, "majorversion", "12345"); }));
    cases.push_back(Changed(Refused("without_unique", 9, {}),
                            [](Case &c) { c.patchVersion = Without(kPatchVersion, "unique"); }));
    cases.push_back(Changed(Refused("empty_unique", 9, {}),
                            [](Case &c) { c.patchVersion = With(kPatchVersion, "unique", ""); }));
    const std::string bad = "bad buildnumber or version of patch in [" + kPatchVersionPath + "]: ";
    cases.push_back(Changed(Refused("build_0", 7, {bad + "0, 6, 3"}),
                            [](Case &c) { c.patchVersion = With(kPatchVersion, "buildnumber", "0"); }));
    cases.push_back(Changed(Refused("build_not_a_number", 7, {bad + "GM, 6, 3"}),
                            [](Case &c) { c.patchVersion = With(kPatchVersion, "buildnumber", "GM"); }));
    cases.push_back(Changed(Refused("version_99", 7, {bad + "7500, 0, 99"}), [](Case &c) {
        c.patchVersion = With(With(kPatchVersion, "majorversion", "0"), "minorversion", "99");
    }));
    // The product version may be missing, or too long to be read.
    cases.push_back(Changed(Passes("without_product_version"), [](Case &c) {
        c.patchVersion = Without(kPatchVersion, "productversion");
        c.updateLog = {"Upgrade from version 6.2.7400 to version .7500"};
    }));
    cases.push_back(Changed(Passes("product_version_too_long"), [](Case &c) {
        c.patchVersion = With(kPatchVersion, "productversion", std::string(33, '6'));
        c.syslog.insert(c.syslog.begin(), "Fail to read new product version");
        c.updateLog = {"Upgrade from version 6.2.7400 to version .7500"};
    }));
    return cases;
}

INSTANTIATE_TEST_SUITE_P(PatchRecord, Analysis, ::testing::ValuesIn(PatchKeyCases()), NameOf);

std::vector<Case> SystemKeyCases()
{
    const std::pair<const char *, const char *> keys[] = {
        {"majorversion", "fail to read major version in "},
        {"minorversion", "fail to read minor version in "},
        {"buildphase", "fail to read buildphase in "},
        {"buildnumber", "fail to read buildnumber in "},
    };
    std::vector<Case> cases;
    for (const auto &[key, line] : keys)
        cases.push_back(Changed(Refused(std::string("without_") + key, 6, {line + kSysVersionPath}),
                                [key = key](Case &c) { c.sysVersion = Without(kSysVersion, key); }));
    cases.push_back(Changed(Refused("build_too_long", 6, {"fail to read buildnumber in " + kSysVersionPath}),
                            [](Case &c) { c.sysVersion = With(kSysVersion, "buildnumber", "123456789"); }));
    cases.push_back(Changed(Refused("without_version_file", 6, {"fail to read major version in " + kSysVersionPath}),
                            [](Case &c) { c.sysVersion = {}; }));
    cases.push_back(Changed(Refused("without_unique", 8, {"fail to read company in " + kSysInfoPath}),
                            [](Case &c) { c.sysInfo = {}; }));
    cases.push_back(Changed(Refused("empty_unique", 8, {"fail to read company in " + kSysInfoPath}),
                            [](Case &c) { c.sysInfo = {{"unique", ""}}; }));
    cases.push_back(Changed(Refused("build_0", 6, {"bad buildnumber or version of system in [/]: 0, 6, 2"}),
                            [](Case &c) { c.sysVersion = With(kSysVersion, "buildnumber", "0"); }));
    // Without a product version the update log spells the version out.
    cases.push_back(Changed(Passes("without_product_version"), [](Case &c) {
        c.sysVersion = Without(kSysVersion, "productversion");
        c.updateLog = {"Upgrade from version 6.2.3.7400 to version 6.3.7500"};
    }));
    cases.push_back(Changed(Passes("product_version_too_long"), [](Case &c) {
        c.sysVersion = With(kSysVersion, "productversion", std::string(33, '6'));
        c.syslog.insert(c.syslog.begin(), "fail to read porduct version in " + kSysVersionPath);
        c.updateLog = {"Upgrade from version 6.2.3.7400 to version 6.3.7500"};
    }));
    return cases;
}

INSTANTIATE_TEST_SUITE_P(SystemRecord, Analysis, ::testing::ValuesIn(SystemKeyCases()), NameOf);

void WriteMachine(const Case &c)
{
    Scenario s = ScenarioOf(c);
    for (const auto &[path, bytes] : s.machine)
        sandbox::WriteFile(path, bytes);
    std::string dir = s.argv0.substr(0, s.argv0.rfind('/'));
    for (const auto &[name, bytes] : s.patch)
        sandbox::WriteFile(dir + "/" + name, bytes);
}

// The patch's "VERSION" must be a readable, non-empty regular file of the
// patch itself: a link, even to such a file, is refused, and a FIFO cannot
// hold the run.
TEST(PatchVersionFile, MustBeNonEmptyRegularFileItsOwnerCanRead)
{
    struct FileCase {
        const char *name;
        std::function<void()> place;
        int status;
    } cases[] = {
        {"missing", [] {}, 7},
        {"empty", [] { sandbox::WriteFile(kPatchVersionPath, ""); }, 7},
        {"directory", [] { mkdir(kPatchVersionPath.c_str(), 0755); }, 7},
        {"owner_cannot_read", [] { sandbox::WriteFile(kPatchVersionPath, Text(kPatchVersion), 0244); }, 7},
        {"dangling_link", [] { symlink("/tmp/nothing", kPatchVersionPath.c_str()); }, 7},
        {"link_to_file",
         [] {
             sandbox::WriteFile("/tmp/real_version", Text(kPatchVersion));
             symlink("/tmp/real_version", kPatchVersionPath.c_str());
         },
         7},
        {"fifo", [] { mkfifo(kPatchVersionPath.c_str(), 0644); }, 7},
    };
    WriteMachine(Passes("machine"));
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(kPatchVersionPath);
        c.place();
        size_t before = scenario::ToolMessages().size();
        EXPECT_EQ(scenario::RunUpdater(std::string(scenario::kPatchDir) + "/updater", {}).status, ResultOf(c.status));
        std::vector<std::string> messages = MessagesSince(before);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "the file [" + kPatchVersionPath + "]"),
                  c.status == 7 ? 1 : 0);
    }
}

// ---- Runs of one machine after another

// Runs the case on the machine as the earlier runs left it, with fresh
// progress, message and update-log files.
void RunAgain(const Case &c)
{
    for (const char *file : {"/tmp/update.progress", "/tmp/update.message", "/var/log/tovaupdate.log"})
        unlink(file);
    RunCase(c);
}

// The system partition: an ext2 file system at the device, holding an
// installed system's version files when given.
std::unique_ptr<sandbox::LoopExt2> SystemDisk(const std::string &device, const std::optional<Keys> &version,
                                              const Keys &info = kSysInfo, size_t bytes = 8 << 20)
{
    const std::string dir = "/tmp/system_disk";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (version) {
        sandbox::WriteFile(dir + "/etc.defaults/VERSION", Text(*version));
        sandbox::WriteFile(dir + "/etc.defaults/tovainfo.conf", Text(info));
    }
    return std::make_unique<sandbox::LoopExt2>(device, bytes, dir);
}

Case NetworkInstall(std::string name)
{
    Case c = Passes(std::move(name));
    c.networkInstall = true;
    return c;
}

// The installer's ramdisk replaces the system on disk: that system must not
// be newer than the patch, and nothing stays mounted afterwards.
TEST(NetworkInstall, SystemOnDiskMustNotBeNewer)
{
    const std::string diskInfo = "/tmpRoot//etc.defaults/tovainfo.conf";
    struct DiskCase {
        std::optional<Keys> disk;
        Keys info;
        Case run;
    } cases[] = {
        {std::nullopt, kSysInfo,
         Changed(NetworkInstall("empty_disk"),
                 [&](Case &c) { c.syslog.push_back("fail to read company in " + diskInfo); })},
        {With(kSysVersion, "buildnumber", "7500"), kSysInfo,
         Changed(NetworkInstall("same_build_on_disk"),
                 [](Case &c) {
                     c.syslog.push_back("orgBuildNumber = 7500, newBuildNumber=7500");
                     c.updateLog.push_back("Upgrade from version 6.2.7500 to version 6.3.7500");
                 })},
        {With(kSysVersion, "buildnumber", "7501"), kSysInfo,
         Changed(Refused("newer_build_on_disk", 10, {"orgBuildNumber = 7501, newBuildNumber=7500"}),
                 [](Case &c) {
                     c.networkInstall = true;
                     c.updateLog = {kUpgradeLine};
                 })},
        {With(kSysVersion, "majorversion", "1"), kSysInfo,
         Changed(Refused("major_1_on_disk", 13, {"orgMajorVersion=1, patch version: 6"}),
                 [](Case &c) {
                     c.networkInstall = true;
                     c.updateLog = {kUpgradeLine};
                 })},
        // Another model's system on disk is no reason to refuse.
        {kSysVersion, {{"unique", "hlx_model_b1"}},
         Changed(NetworkInstall("other_model_on_disk"), [](Case &c) {
             c.updateLog.push_back("Upgrade from version 6.2.7400 to version 6.3.7500");
         })},
    };
    for (const DiskCase &d : cases) {
        SCOPED_TRACE(d.run.name);
        auto disk = SystemDisk("/dev/sda1", d.disk, d.info);
        RunAgain(d.run);
        EXPECT_FALSE(sandbox::IsMounted("/tmpRoot"));
    }
}

TEST(NetworkInstall, RaidSystemPartitionIsSizedAndMountedFromMd0)
{
    // 16 MiB hold an archive of 6144 KB and the reserve, and not a KB more.
    auto md0 = SystemDisk("/dev/md0", kSysVersion, kSysInfo, 16 << 20);
    Case c = NetworkInstall("raid_just_large_enough");
    c.sysInfo = With(kSysInfo, "supportraid", "yes");
    c.sysSectors = std::nullopt;
    c.patchVersion = With(kPatchVersion, "extractsize", "6144");
    c.syslog.push_back("orgBuildNumber = 7400, newBuildNumber=7500");
    c.updateLog.push_back(kUpgradeLine);
    RunAgain(c);

    c = Refused("raid_a_kb_too_small", 16, {"System Partition is not sufficient. (16384 < 16385)"});
    c.networkInstall = true;
    c.sysInfo = With(kSysInfo, "supportraid", "yes");
    c.patchVersion = With(kPatchVersion, "extractsize", "6145");
    c.message = kSysPartitionTooSmall;
    RunAgain(c);
    EXPECT_FALSE(sandbox::IsMounted("/tmpRoot"));
}

// Below build 7278 the packages are unpacked on an internal data volume at
// the next boot: one of them must have room for twice their size. Only the
// installer's ramdisk reaches the rule: an installed system that old is
// refused before it.
TEST(NetworkInstall, PackagesNeedRoomOnAnInternalVolumeBelowBuild7278)
{
    constexpr size_t kTwicePackages = 3000 * 1024;  // the patch's 1500 KB, twice
    constexpr size_t kPage = 4096;
    const std::string noRoom =
        "Insufficient capacity for update. Please make sure the volume has at least 3.00 MB available.";
    const std::string passed = "CheckPackageSize, err=0";
    const std::string failed = "CheckPackageSize, err=-1";
    auto found = [](int listed, int external) {
        return "[CheckPackageSize] Find [" + std::to_string(listed) + "] internal volume, external volume count= [" +
               std::to_string(external) + "]";
    };
    struct RoomCase {
        const char *name;
        std::vector<std::pair<std::string, size_t>> volumes;  // mounted in this order
        const char *build;
        int status;
        std::vector<std::string> syslog;
    } cases[] = {
        {"no_volume", {}, "7277", 255, {passed}},
        {"exactly_twice", {{"/volume1", kTwicePackages}}, "7277", 16, {found(1, 0), failed}},
        {"a_page_more", {{"/volume1", kTwicePackages + kPage}}, "7277", 255, {found(1, 0), passed}},
        {"external_only", {{"/volumeUSB1", kPage}}, "7277", 255, {passed}},
        {"external_room_does_not_count",
         {{"/volumeUSB1", 4 * kTwicePackages}, {"/volume1", kPage}},
         "7277",
         16,
         {found(2, 1), failed}},
        {"second_internal_has_room",
         {{"/volume1", kPage}, {"/volume2", 2 * kTwicePackages}},
         "7277",
         255,
         {found(2, 0), passed}},
        {"build_7278_not_tested", {{"/volume1", kPage}}, "7278", 255, {}},
    };
    auto disk = SystemDisk("/dev/sda1", std::nullopt);
    for (const RoomCase &r : cases) {
        SCOPED_TRACE(r.name);
        std::vector<std::unique_ptr<sandbox::TmpfsVolume>> volumes;
        for (const auto &[mountPoint, bytes] : r.volumes)
            volumes.push_back(std::make_unique<sandbox::TmpfsVolume>(mountPoint, bytes));
        Case c = Refused(r.name, r.status, r.syslog);
        c.networkInstall = true;
        // The patch lies outside the volumes, so as not to take their room.
        c.argv0 = "/patch/upd@te/updater";
        c.sysVersion = With(kSysVersion, "buildnumber", r.build);
        c.patchVersion = With(kPatchVersion, "packageextractsize", "1500");
        c.updateLog = {"Upgrade from version 6.2." + std::string(r.build) + " to version 6.3.7500"};
        if (r.status != 255)
            c.message = noRoom;
        size_t before = scenario::ToolMessages().size();
        RunAgain(c);
        std::vector<std::string> messages = MessagesSince(before);
        EXPECT_EQ(AnyStartsWith(messages, "CheckPackageSize"), std::string(r.build) == "7277");
        EXPECT_EQ(AnyStartsWith(messages, "[CheckPackageSize] Find"),
                  std::any_of(r.syslog.begin(), r.syslog.end(),
                              [](const std::string &m) { return m.starts_with("[CheckPackageSize] Find"); }));
    }
}

// ---- The order of the checks

struct Rung {
    int status;                        // the refusal, 255 when the analysis passes
    std::function<void(Case &)> mend;  // what lets the next run past this refusal
};

// Each rung runs the machine, expects its refusal, then mends its cause: the
// first check in the analysis's order that refuses decides the result.
void ClimbLadder(Case c, const std::vector<Rung> &rungs)
{
    for (const Rung &rung : rungs) {
        SCOPED_TRACE(rung.status);
        WriteMachine(c);
        for (const char *file : {"/tmp/update.progress", "/tmp/update.message"})
            unlink(file);
        EXPECT_EQ(scenario::RunUpdater(c.argv0, {}).status, ResultOf(rung.status));
        EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), ProgressOf(rung.status));
        rung.mend(c);
    }
}

TEST(Order, InstalledSystem)
{
    Case c;
    c.patchVersion = With(With(Without(kPatchVersion, "extractsize"), "unique", "hlx_model_b1"), "buildnumber", "7300");
    c.sysVersion = With(Without(kSysVersion, "buildnumber"), "majorversion", "1");
    c.sysSectors = kJustLargeEnough - 1;
    ClimbLadder(c, {
                       {7, [](Case &c) { c.patchVersion = With(c.patchVersion, "extractsize", "400000"); }},
                       {16, [](Case &c) { c.sysSectors = kJustLargeEnough; }},
                       {6, [](Case &c) { c.sysVersion = With(c.sysVersion, "buildnumber", "7000"); }},
                       {13, [](Case &c) { c.sysVersion = With(c.sysVersion, "majorversion", "6"); }},
                       {20, [](Case &c) { c.sysVersion = With(c.sysVersion, "buildnumber", "7400"); }},
                       {10, [](Case &c) { c.patchVersion = With(c.patchVersion, "buildnumber", "7500"); }},
                       {12, [](Case &c) { c.patchVersion = With(c.patchVersion, "unique", "hlx_model_a2"); }},
                       {255, [](Case &) {}},
                   });
}

TEST(Order, NetworkInstall)
{
    std::optional<sandbox::TmpfsVolume> volume;
    volume.emplace("/volume1", 4096);
    std::unique_ptr<sandbox::LoopExt2> disk;
    Case c;
    c.networkInstall = true;
    c.argv0 = "/patch/upd@te/updater";
    c.patchVersion = With(With(Without(kPatchVersion, "extractsize"), "unique", "hlx_model_b1"), "buildnumber", "7200");
    c.sysVersion = With(Without(kSysVersion, "buildnumber"), "majorversion", "1");
    c.sysSectors = kJustLargeEnough - 1;
    ClimbLadder(c, {
                       {7, [](Case &c) { c.patchVersion = With(c.patchVersion, "extractsize", "400000"); }},
                       {16, [](Case &c) { c.sysSectors = kJustLargeEnough; }},
                       {6, [](Case &c) { c.sysVersion = With(c.sysVersion, "buildnumber", "7277"); }},
                       {13, [](Case &c) { c.sysVersion = With(c.sysVersion, "majorversion", "6"); }},
                       {10, [](Case &c) { c.patchVersion = With(c.patchVersion, "buildnumber", "7500"); }},
                       {12, [](Case &c) { c.patchVersion = With(c.patchVersion, "unique", "hlx_model_a2"); }},
                       {16, [&](Case &) {
                            volume.reset();
                            volume.emplace("/volume1", 64 << 20);
                        }},
                       {5, [&](Case &) { disk = SystemDisk("/dev/sda1", With(kSysVersion, "buildnumber", "7600")); }},
                       {10, [&](Case &) {
                            disk.reset();
                            disk = SystemDisk("/dev/sda1", kSysVersion);
                        }},
                       {255, [](Case &) {}},
                   });
}

// ---- The small update and the group update

class SmallUpdate : public ::testing::TestWithParam<Case> {};

// A small update checks the model alone: none of the analysis's other rules
// and none of its lines.
TEST_P(SmallUpdate, Run)
{
    scenario::Run(ScenarioOf(GetParam()));
    std::vector<std::string> messages = scenario::ToolMessages();
    for (const std::string &line : {kAnalyzeFailed, std::string("orgBuildNumber"), std::string("RCPartitionConfigs")})
        EXPECT_FALSE(AnyStartsWith(messages, line)) << line;
}

// A machine that every rule but the model's would refuse.
Case Small(std::string name, int status, std::vector<std::string> syslog)
{
    Case c = Refused(std::move(name), status, std::move(syslog));
    c.args = {"-r", "/volume1"};
    c.sysVersion = With(kSysVersion, "buildnumber", "5000");
    c.patchVersion = With(Without(kPatchVersion, "extractsize"), "buildnumber", "4000");
    c.sysSectors = std::nullopt;
    if (status != 255)
        c.syslog.push_back("fail to analyze smallupdate Unique");
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Model, SmallUpdate,
    ::testing::Values(
        Changed(Small("same_model", 255, {}),
                [](Case &c) { c.patchVersion = With(c.patchVersion, "unique", "HLX_MODEL_A2"); }),
        Changed(Small("other_model", 12, {"Org Unique = [hlx_model_a2], New Unique=[hlx_model_b1]"}),
                [](Case &c) { c.patchVersion = With(c.patchVersion, "unique", "hlx_model_b1"); }),
        Changed(Small("group_and_other_model", 12, {"Org Unique = [hlx_model_a2], New Unique=[hlx_model_b1]"}),
                [](Case &c) {
                    c.args = {"-g", "-r", "/volume1"};
                    c.patchVersion = With(c.patchVersion, "unique", "hlx_model_b1");
                }),
        Changed(Small("patch_without_unique", 12, {"Fail to Read Patch Unique"}),
                [](Case &c) { c.patchVersion = Without(c.patchVersion, "unique"); }),
        Changed(Small("empty_patch_version", 12, {"the file [" + kPatchVersionPath + "] is not exist"}),
                [](Case &c) { c.patchVersion = {}; }),
        Changed(Small("system_version_unreadable", 12, {"fail to read buildnumber in " + kSysVersionPath}),
                [](Case &c) { c.sysVersion = Without(c.sysVersion, "buildnumber"); }),
        // A group update without -r leaves the checks to whoever started it.
        Changed(Small("group_update", 255, {}),
                [](Case &c) {
                    c.args = {"-g"};
                    c.patchVersion = {};
                    c.sysVersion = {};
                })),
    NameOf);

}  // namespace
