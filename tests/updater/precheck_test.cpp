// The pre-check (-p) of the real binary on fixture machines: each blocking
// rule at its edges, the texts of the patch and the language that picks
// them, and the verdict file, byte for byte, with the exit status and the
// log lines. The template filler is checked on its own as well.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "disk/disk.h"
#include "fs/fs.h"
#include "tests/disk/disk_machine.h"
#include "tests/ha/lock_dir_race.h"
#include "tests/lib/name_watcher.h"
#include "tests/lib/shared_dir_user.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/scenario.h"
#include "updater/updater.h"

namespace {

using scenario::Scenario;

const std::string kStart = "Start of the updater...";
const std::string kVerdictFile = "/tmp/customized_reason";

const std::string kNote = "Read the release notes first.";
const std::string kEnu =
    "not_enough_version=Please install %s first.\n"
    "full_volume_desc=A volume with iSCSI LUNs is full.\n"
    "ldap_with_qha_desc=The directory server runs on a pair.\n"
    "not_supported_pkg_for_qha=The pair does not support %s.\n"
    "block_new_hlx_dr_desc=Disaster recovery is set up.\n"
    "HLX7_not_support_dhlx=A containerised edition is installed.\n"
    "update_to_new_reelhouse=Update the video package of %s before %s.\n"
    "must_read_description_short=" + kNote + "\n"
    "incompatible_desc=Not yet supported:\n"
    "never_support_desc=Never supported:\n"
    "update_to_office3=Update the office package to 3.\n"
    "update_to_office3_and_replace_cloud=Update the office package to 3 and replace the file sync.\n"
    "fwupgrade_upgrade_hlx_warning=Some drives are not rated for the new version.\n";
const std::string kEnuPath = "texts/enu/strings";

const std::string kContinue = "leading_note=" + kNote + "\ncan_continue=yes\nreason=\n";

// The patch's version record: its packages unpack into 1024 KB.
const std::string kPatchVersion =
    "unique=\"hlx_model_a2\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"1\"\nproductversion=\"7.0\"\n"
    "buildnumber=\"7500\"\nextractsize=\"400000\"\npackageextractsize=\"1024\"\nindexdbextractsize=\"2000\"\n"
    "tovahdpackimgextractsize=\"3000\"\n";

std::string Blocked(const std::string &reason)
{
    return "can_continue=no\nreason=" + reason + "\n";
}

// An empty file of that owner.
void Owned(const std::string &path, uid_t owner)
{
    sandbox::WriteFile(path, "");
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
}

// The installed system: major.minor and build.
std::string SysVersion(int major, int minor, int build)
{
    return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" + std::to_string(minor) +
           "\"\nbuildphase=\"1\"\nproductversion=\"" + std::to_string(major) + "." + std::to_string(minor) +
           "\"\nbuildnumber=\"" + std::to_string(build) + "\"\n";
}

const std::string kTooOld = "Version not enough";
const std::string kNoVideo = "Reelhouse INFO access failed";
const std::string kDrBlocks = "Failed to upgrade due to some reason in K7DR.";
const std::string kContainerBlocks = "Failed to upgrade because DHLX exists.";
const std::string kVideoBlocks = "Version not enough: Reelhouse";
const std::string kVideoUnparsed = "Failed to parse version to update";
const std::string kKeyMissing = "Failed to find key [0x2000 lib/key_value.cpp:";

const std::string kDirectoryBlocks = "Failed to check ldap server enable state.";
const std::string kPairPackageBlocks = "Failed to check if any conflict pkg exists.";

const std::string kContainerTool = "/var/packages/Cratewell/target/tool/dhlxctl";
const std::string kPackageTool = "/usr/tova/bin/tovapkg";
const std::string kLdapConfig = "/usr/tova/etc/tovaservice.d/ldap-server.cfg";
const std::string kLdapEnabled = R"({"auto_start": "yes", "init_job_map": {"upstart": ["slapd"]}})";
const std::string kLdapDisabled = R"({"auto_start": "no", "init_job_map": {"upstart": ["slapd"]}})";
// The markers of a running pair, and of its active node.
const std::string kPairRuns = "/tmp/.ha.running";
const std::string kActiveNode = "/tmp/ha_role_active";
const std::string kVideoInfo = "/var/packages/Reelhouse/INFO";

// One machine, one -p run and all it must leave.
struct Row {
    std::string name;
    std::vector<std::string> args = {"-p"};
    std::string sysVersion = SysVersion(6, 2, 7400);
    std::string model = "unique=\"hlx_model_a2\"\n";
    std::map<std::string, std::string> machine;              // beside the installed system
    std::map<std::string, std::optional<std::string>> patch;  // over the "enu" texts; nullopt: no such file
    std::function<void()> prepare;  // what files alone cannot set up: links, owners, stand-ins

    int status = 0;
    std::optional<std::string> verdict = kContinue;  // nullopt: no verdict file
    std::vector<std::string> syslog;                 // this run's lines, in this order
    std::vector<std::string> beginnings;             // lines that begin so (file and line vary)
    std::vector<std::string> matching;               // patterns of lines, each matching one whole
    std::vector<std::string> absent;
    std::optional<std::vector<std::vector<std::string>>> calls;  // every stand-in call
};

void PrintTo(const Row &r, std::ostream *out)
{
    *out << r.name;
}

std::vector<std::string> MessagesSince(size_t before)
{
    std::vector<std::string> messages = scenario::ToolMessages();
    messages.erase(messages.begin(), messages.begin() + static_cast<long>(std::min(before, messages.size())));
    return messages;
}

void RunRow(const Row &r, const std::string &argv0 = std::string(scenario::kPatchDir) + "/updater")
{
    Scenario s;
    s.name = r.name;
    s.machine = {{"/initrd", ""}, {"/etc.defaults/VERSION", r.sysVersion}, {"/etc.defaults/tovainfo.conf", r.model}};
    s.machine.insert(r.machine.begin(), r.machine.end());
    std::map<std::string, std::optional<std::string>> patch = {{kEnuPath, kEnu}, {"VERSION", kPatchVersion}};
    for (const auto &[name, bytes] : r.patch)
        patch[name] = bytes;
    for (const auto &[name, bytes] : patch)
        if (bytes)
            s.patch[name] = *bytes;
    s.argv0 = argv0;
    s.args = r.args;
    s.status = r.status;
    s.syslog = {kStart};
    s.syslog.insert(s.syslog.end(), r.syslog.begin(), r.syslog.end());
    s.absentSyslog = r.absent;
    s.updateLog = std::vector<std::string>{"Start of the update..."};
    // The check writes its verdict and nothing of an upgrade.
    s.files = {{kVerdictFile, r.verdict},
               {"/tmp/update.progress", std::nullopt},
               {"/tmp/update.message", std::nullopt}};
    // One machine may serve several runs: each leaves its own log and calls.
    unlink("/var/log/tovaupdate.log");
    unlink("/run/sandbox/calls.log");
    if (r.prepare)
        r.prepare();
    const size_t before = scenario::ToolMessages().size();
    scenario::Run(s);
    const std::vector<std::string> messages = MessagesSince(before);
    for (const std::string &beginning : r.beginnings)
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [&](const std::string &m) { return m.starts_with(beginning); }))
            << "no line begins with: " << beginning << "\n" << sandbox::SyslogText();
    for (const std::string &pattern : r.matching)
        EXPECT_THAT(messages, ::testing::Contains(::testing::MatchesRegex(pattern))) << sandbox::SyslogText();
    if (r.calls) {
        EXPECT_EQ(sandbox::StandinCalls(), *r.calls);
    }
    if (r.verdict) {
        struct stat st;
        ASSERT_EQ(lstat(kVerdictFile.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
    }
}

class PreCheck : public ::testing::TestWithParam<Row> {};

TEST_P(PreCheck, Run)
{
    RunRow(GetParam());
}

// ---- Rows

Row Passes(std::string name)
{
    Row r;
    r.name = std::move(name);
    r.syslog = {kNoVideo};
    return r;
}

// A system up to build 7320 is sent to the release of its tier first.
Row TooOld(std::string name, int major, int minor, int build, const std::string &release)
{
    Row r;
    r.name = std::move(name);
    r.sysVersion = SysVersion(major, minor, build);
    r.status = 62;
    r.verdict = Blocked("Please install " + release + " first.");
    r.syslog = {"orgHLXVersion=" + std::to_string(major * 100 + minor), kTooOld};
    r.absent = {kNoVideo};
    return r;
}

Row Template(std::string name, const std::string &text, const std::string &reason)
{
    Row r = TooOld(std::move(name), 6, 0, 7320, "");
    r.patch[kEnuPath] = "not_enough_version=" + text + "\n";
    r.verdict = Blocked(reason);
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Version, PreCheck,
    ::testing::Values(TooOld("v600_build7320", 6, 0, 7320, "HLX 6.0-7321"),
                      Passes("v600_build7321"),
                      TooOld("v502_build5564", 5, 2, 5564, "HLX 5.2-5565"),
                      TooOld("v502_build5565", 5, 2, 5565, "HLX 6.0-7321"),
                      TooOld("v500_build4000", 5, 0, 4000, "HLX 5.2-5565"),
                      TooOld("v499_build7000", 4, 99, 7000, "HLX 5.0"),
                      TooOld("v403_build3000", 4, 3, 3000, "HLX 5.0"),
                      TooOld("v402_build3000", 4, 2, 3000, "HLX 4.3"),
                      TooOld("v201_build2000", 2, 1, 2000, "HLX 4.3"),
                      TooOld("v200_build2000", 2, 0, 2000, "HLX 2.1"),
                      [] {
                          // The model names its system.
                          Row r = TooOld("os_name_of_the_model", 6, 0, 7000, "QLX 6.0-7321");
                          r.model += "os_name=\"QLX\"\n";
                          return r;
                      }(),
                      // Texts are filled in, never a printf format.
                      Template("template_with_printf_conversions", "%n%d%x %s 100%% %", "%n%d%x HLX 6.0-7321 100% %"),
                      Template("template_with_two_places", "%s then %s", "HLX 6.0-7321 then %s"),
                      Template("template_without_place", "Upgrade step by step.", "Upgrade step by step."),
                      Template("template_filling_its_buffer", std::string(509, 'x') + "%s",
                               std::string(509, 'x') + "HLX 6.0-7321"),
                      [] {
                          // A text longer than its buffer is missing, as far as the rule can tell.
                          Row r = Passes("template_longer_than_its_buffer");
                          r.sysVersion = SysVersion(6, 0, 7320);
                          r.patch[kEnuPath] = "not_enough_version=" + std::string(510, 'x') + "%s\n" +
                                              "must_read_description_short=" + kNote + "\n";
                          r.verdict = "can_continue=yes\nreason=\nleading_note=" + kNote + "\n";
                          r.syslog = {"orgHLXVersion=600", kNoVideo};
                          r.beginnings = {"Failed to find key [0x0100 lib/key_value.cpp:"};
                          r.absent = {kTooOld};
                          return r;
                      }(),
                      [] {
                          // Without its text the rule has nothing to tell: the
                          // check goes on, and its "no" is overwritten in place.
                          Row r = Passes("text_missing_goes_on");
                          r.sysVersion = SysVersion(6, 0, 7320);
                          r.patch[kEnuPath] = "must_read_description_short=" + kNote + "\n";
                          r.verdict = "can_continue=yes\nreason=\nleading_note=" + kNote + "\n";
                          r.syslog = {"orgHLXVersion=600", kNoVideo};
                          r.beginnings = {kKeyMissing};
                          r.absent = {kTooOld};
                          return r;
                      }(),
                      [] {
                          Row r = Passes("system_version_unreadable");
                          r.sysVersion = "majorversion=\"6\"\n";
                          r.status = 62;
                          r.verdict = std::nullopt;
                          r.syslog = {"Failed to get system info, errorNum = 6", "Failed to parse version to update"};
                          return r;
                      }()),
    [](const auto &info) { return info.param.name; });

// ---- Texts and the language that picks them

Row Language(std::string name, std::vector<std::string> args, std::map<std::string, std::string> texts,
             const std::string &note)
{
    Row r = Passes(std::move(name));
    r.args = std::move(args);
    for (const auto &[path, bytes] : texts)
        r.patch[path] = bytes;
    r.verdict = "leading_note=" + note + "\ncan_continue=yes\nreason=\n";
    return r;
}

// The texts reached through something a user put in the patch's texts path:
// the check ends before it reads a text, and no verdict shows the root-only
// texts elsewhere ("/etc/hlx_private", the secret note).
Row PlantedInTexts(std::string name, std::function<void()> plant, const std::string &logged)
{
    Row r = Passes(std::move(name));
    r.patch[kEnuPath] = std::nullopt;
    r.prepare = [plant] {
        for (const char *secret : {"/etc/hlx_private/enu/strings", "/etc/hlx_private/strings"})
            sandbox::WriteFile(secret, "must_read_description_short=secret\n");
        ASSERT_EQ(chmod("/etc/hlx_private", 0700), 0);
        sandbox::WriteFile("/volume1/upd@te/.present", "");
        plant();
    };
    r.status = 62;
    r.verdict = std::nullopt;
    r.syslog = logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{logged};
    r.beginnings = {"Failed to get strings! /volume1/upd@te/texts/enu/strings["};
    r.absent = {kNoVideo};
    return r;
}

Row OutsideLanguage(std::string name, const std::string &language)
{
    // What a path built from the value would reach: "/volume1/x/strings".
    Row r = Language(std::move(name), {"-p", "-l", language}, {}, kNote);
    r.machine["/volume1/x/strings"] = "must_read_description_short=outside the patch\n";
    r.machine["/volume1/upd@te/x/strings"] = "must_read_description_short=outside the texts\n";
    r.syslog = {"updater: invalid language [" + language + "], use enu", kNoVideo};
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PreCheck,
    ::testing::Values(
        Language("other_language", {"-p", "-l", "fre"}, {{"texts/fre/strings", "must_read_description_short=Lisez.\n"}},
                 "Lisez."),
        Language("language_before_p", {"-l", "ger", "-p"},
                 {{"texts/ger/strings", "must_read_description_short=Lies.\n"}}, "Lies."),
        Language("language_with_underscore", {"-p", "-l", "zh_TW"},
                 {{"texts/zh_TW/strings", "must_read_description_short=note\n"}}, "note"),
        // At most seven characters of a plain name are kept.
        Language("language_cut_to_seven", {"-p", "-l", "abcdefgh"},
                 {{"texts/abcdefg/strings", "must_read_description_short=cut\n"}}, "cut"),
        Language("empty_language_keeps_enu", {"-p", "-l", ""}, {}, kNote),
        OutsideLanguage("language_leaving_the_patch", "../../x"),
        OutsideLanguage("language_with_slash", "../x"),
        OutsideLanguage("language_with_dot", "x.y"),
        [] {
            Row r = Passes("texts_missing");
            r.patch[kEnuPath] = std::nullopt;
            r.status = 62;
            r.verdict = std::nullopt;
            r.beginnings = {"Failed to get strings! /volume1/upd@te/texts/enu/strings["};
            r.syslog = {};
            r.absent = {kNoVideo};
            // An old verdict does not outlive the check.
            r.machine[kVerdictFile] = "can_continue=yes\nreason=\n";
            return r;
        }(),
        [] {
            Row r = Passes("language_without_texts");
            r.args = {"-p", "-l", "jpn"};
            r.status = 62;
            r.verdict = std::nullopt;
            r.beginnings = {"Failed to get strings! /volume1/upd@te/texts/jpn/strings["};
            r.syslog = {};
            return r;
        }(),
        [] {
            // A link in the patch is not followed to a file elsewhere.
            Row r = Passes("texts_are_a_link");
            r.patch[kEnuPath] = std::nullopt;
            r.machine["/etc/hlx_strings"] = kEnu;
            r.prepare = [] {
                sandbox::WriteFile("/volume1/upd@te/texts/enu/.present", "");
                ASSERT_EQ(symlink("/etc/hlx_strings", "/volume1/upd@te/texts/enu/strings"), 0);
            };
            r.status = 62;
            r.verdict = std::nullopt;
            r.syslog = {"/volume1/upd@te/texts/enu/strings is not a regular file"};
            r.beginnings = {"Failed to get strings! /volume1/upd@te/texts/enu/strings["};
            return r;
        }(),
        PlantedInTexts(
            "language_directory_a_link",
            [] {
                sandbox::WriteFile("/volume1/upd@te/texts/.present", "");
                ASSERT_EQ(symlink("/etc/hlx_private", "/volume1/upd@te/texts/enu"), 0);
            },
            "/volume1/upd@te/texts/enu/strings is not a regular file"),
        PlantedInTexts(
            "texts_directory_a_link",
            [] { ASSERT_EQ(symlink("/etc/hlx_private", "/volume1/upd@te/texts"), 0); },
            "/volume1/upd@te/texts/enu/strings is not a regular file"),
        PlantedInTexts(
            "texts_a_fifo",
            [] {
                sandbox::WriteFile("/volume1/upd@te/texts/enu/.present", "");
                ASSERT_EQ(mkfifo("/volume1/upd@te/texts/enu/strings", 0666), 0);
            },
            "/volume1/upd@te/texts/enu/strings is not a regular file"),
        PlantedInTexts(
            "language_directory_a_fifo",
            [] {
                sandbox::WriteFile("/volume1/upd@te/texts/.present", "");
                ASSERT_EQ(mkfifo("/volume1/upd@te/texts/enu", 0666), 0);
            },
            "/volume1/upd@te/texts/enu/strings is not a regular file"),
        [] {
            Row r = Passes("note_missing");
            r.patch[kEnuPath] = "not_enough_version=%s\n";
            r.verdict = "leading_note=\ncan_continue=yes\nreason=\n";
            r.beginnings = {kKeyMissing};
            return r;
        }(),
        [] {
            // Whatever an earlier check or anyone else left there is replaced whole.
            Row r = Passes("old_verdict_replaced");
            r.machine[kVerdictFile] = "can_continue=no\nreason=old\nextra=kept?\n";
            return r;
        }(),
        [] {
            // -p takes no part of the upgrade's options: nothing of a run is written.
            Row r = Passes("upgrade_options_around_p");
            r.args = {"-g", "-x", "-s", "-v", "/volume2", "-p"};
            return r;
        }()),
    [](const auto &info) { return info.param.name; });

// A rule that blocks: its reason is the verdict and its line the last, so the
// check never says that the video package is missing.
Row BlockedBy(Row r, const std::string &reason, const std::string &closing)
{
    r.status = 62;
    r.verdict = Blocked(reason);
    r.syslog = {closing};
    r.absent = {kNoVideo};
    return r;
}

// ---- A high-availability pair

// The machine as one node of a running pair, the package tool answering
// with toolStatus.
Row Pair(std::string name, bool active, int toolStatus = 1)
{
    Row r = Passes(std::move(name));
    r.machine[kPairRuns] = "";
    if (active)
        r.machine[kActiveNode] = "";
    r.prepare = [toolStatus] { sandbox::InstallStandin(kPackageTool, toolStatus); };
    r.calls = std::vector<std::vector<std::string>>{{kPackageTool, "version", "Hypervale"}};
    return r;
}

Row DirectoryServer(std::string name, int build, const std::string &config, bool pair, bool blocks)
{
    Row r = pair ? Pair(std::move(name), true) : Passes(std::move(name));
    r.sysVersion = SysVersion(6, 2, build);
    r.machine[kLdapConfig] = config;
    if (blocks) {
        r = BlockedBy(r, "The directory server runs on a pair.<br>", kDirectoryBlocks);
        r.calls = std::vector<std::vector<std::string>>{};
    }
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Pair, PreCheck,
    ::testing::Values(
        [] {
            // The passive node leaves the check to the active one: it reads
            // and writes nothing, not even what would block on the active node.
            Row r = Pair("passive_node", false, 0);
            r.sysVersion = SysVersion(6, 0, 7320);
            r.patch[kEnuPath] = std::nullopt;
            r.machine[kVerdictFile] = "can_continue=no\nreason=the active node's\n";
            r.machine[kLdapConfig] = kLdapEnabled;
            r.verdict = "can_continue=no\nreason=the active node's\n";
            r.syslog = {};
            r.absent = {kTooOld, kNoVideo};
            r.calls = std::vector<std::vector<std::string>>{};
            return r;
        }(),
        Pair("active_node", true),
        [] {
            // Only root's markers tell that the pair runs.
            Row r = Passes("pair_markers_of_a_user");
            r.sysVersion = SysVersion(6, 2, 15016);
            r.machine[kLdapConfig] = kLdapEnabled;
            r.prepare = [] {
                sandbox::InstallStandin(kPackageTool, 0);
                Owned(kPairRuns, 1000);
            };
            r.calls = std::vector<std::vector<std::string>>{};
            return r;
        }(),
        DirectoryServer("directory_server_build_15016", 15016, kLdapEnabled, true, true),
        DirectoryServer("directory_server_build_7321", 7321, kLdapEnabled, true, true),
        DirectoryServer("directory_server_build_15017", 15017, kLdapEnabled, true, false),
        DirectoryServer("directory_server_disabled", 15016, kLdapDisabled, true, false),
        DirectoryServer("directory_server_without_pair", 15016, kLdapEnabled, false, false),
        BlockedBy(Pair("unsupported_package", true, 0), "The pair does not support Hypervale.", kPairPackageBlocks),
        [] {
            Row r = BlockedBy(Pair("unsupported_package_template", true, 0), "Hypervale%n%s%d 5%",
                                  kPairPackageBlocks);
            r.patch[kEnuPath] = "not_supported_pkg_for_qha=%s%n%s%d 5%%\n";
            return r;
        }(),
        [] {
            // Without its text the rule still blocks, with an empty reason.
            Row r = BlockedBy(Pair("unsupported_package_text_missing", true, 0), "", kPairPackageBlocks);
            r.patch[kEnuPath] = "must_read_description_short=" + kNote + "\n";
            r.beginnings = {kKeyMissing};
            return r;
        }(),
        [] {
            Row r = Passes("unsupported_package_without_pair");
            r.prepare = [] { sandbox::InstallStandin(kPackageTool, 0); };
            r.calls = std::vector<std::vector<std::string>>{};
            return r;
        }()),
    [](const auto &info) { return info.param.name; });

// ---- Disaster recovery, the containerised edition, the video package

Row DisasterRecovery(std::string name, std::function<void()> prepare, bool blocks)
{
    Row r = Passes(std::move(name));
    r.prepare = std::move(prepare);
    return blocks ? BlockedBy(r, "Disaster recovery is set up.<br>", kDrBlocks) : r;
}

Row Container(std::string name, int toolStatus, bool blocks)
{
    Row r = Passes(std::move(name));
    r.prepare = [toolStatus] { sandbox::InstallStandin(kContainerTool, toolStatus); };
    r.calls = std::vector<std::vector<std::string>>{{kContainerTool, "--check-dhlx-exist"}};
    return blocks ? BlockedBy(r, "A containerised edition is installed.", kContainerBlocks) : r;
}

Row Video(std::string name, const std::string &info, bool blocks)
{
    Row r;
    r.name = std::move(name);
    r.machine[kVideoInfo] = info;
    r.absent = {kNoVideo};
    return blocks ? BlockedBy(r, "Update the video package of HLX before HLX.", kVideoBlocks) : r;
}

Row VideoUnparsed(std::string name, const std::string &info, std::vector<std::string> syslog,
                  std::vector<std::string> beginnings = {})
{
    Row r = Video(std::move(name), info, false);
    r.status = 62;
    r.verdict = std::nullopt;
    r.syslog = std::move(syslog);
    r.syslog.push_back(kVideoUnparsed);
    r.beginnings = std::move(beginnings);
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Packages, PreCheck,
    ::testing::Values(
        DisasterRecovery("dr_running", [] { Owned("/tmp/.systemdr.running", 0); }, true),
        DisasterRecovery("dr_running_by_setting",
                         [] { sandbox::WriteFile("/etc/tovainfo.conf", "runsystemdr=\"yes\"\n"); }, true),
        DisasterRecovery("dr_running_check_skipped",
                         [] {
                             Owned("/tmp/.systemdr.running", 0);
                             Owned("/tmp/.skip_dr_upgrade_check", 0);
                         },
                         false),
        // Anyone can make a file in /tmp: only root's marker skips the rule.
        DisasterRecovery("dr_skip_marker_of_a_user",
                         [] {
                             Owned("/tmp/.systemdr.running", 0);
                             Owned("/tmp/.skip_dr_upgrade_check", 1000);
                         },
                         true),
        // Root's own lock file, one name, moved onto the marker by a user who
        // kept making "/tmp/ha" while root took its locks, would pass for it.
        DisasterRecovery("dr_skip_marker_moved_from_a_lock_of_roots",
                         [] {
                             Owned("/tmp/.systemdr.running", 0);
                             const std::string lock = "/tmp/ha/.ha.upgrade.lock";
                             shareddir::KeepingUser user("/tmp/ha", {{lock, "/tmp/.skip_dr_upgrade_check"}});
                             (void)hafix::LocksInRootsOwnDir(
                                 200, {{HA_LOCK_UPGRADE, lock}}, [](int, const char *) {},
                                 [&user] { EXPECT_TRUE(user.AwaitTurns(2)) << "the user's loop stopped"; });
                             EXPECT_TRUE(user.Stop()) << "the user's loop ended by itself";
                         },
                         true),
        DisasterRecovery("dr_not_running", [] { Owned("/tmp/.skip_dr_upgrade_check", 1000); }, false),
        Container("container_edition_exists", 0, true),
        Container("no_container_edition", 1, false),
        [] {
            Row r = Passes("container_tool_not_a_file");
            r.prepare = [] { sandbox::WriteFile(kContainerTool + "/x", ""); };
            return r;
        }(),
        Video("video_build_1554", "version=\"2.0-1554\"\n", true),
        Video("video_build_1555", "version=\"2.0-1555\"\n", false),
        Video("video_without_build", "version=\"2.0\"\n", true),
        Video("video_build_not_a_number", "version=\"2.0-beta\"\n", true),
        Video("video_empty_pieces_dropped", "version=\"--2.0--1555-\"\n", false),
        [] {
            Row r = Video("video_template_with_printf_conversions", "version=\"1.0-100\"\n", true);
            r.model += "os_name=\"QLX\"\n";
            r.patch[kEnuPath] = "update_to_new_reelhouse=%s%n%s%s %d%%\n";
            r.verdict = Blocked("QLX%nQLX%s %d%");
            return r;
        }(),
        VideoUnparsed("video_version_missing", "name=\"Reelhouse\"\n", {},
                      {"Failed to get Reelhouse's version [0x2000 lib/key_value.cpp:"}),
        VideoUnparsed("video_version_too_long", "version=\"" + std::string(40, '1') + "\"\n", {},
                      {"Failed to get Reelhouse's version [0x0100 lib/key_value.cpp:"}),
        VideoUnparsed("video_version_only_hyphens", "version=\"---\"\n", {"Failed to get Reelhouse version from ---"})),
    [](const auto &info) { return info.param.name; });

// ---- A link planted at the verdict's name

// Whatever stands at the name when the check starts is removed, never
// followed, and the verdict is made afresh: neither the link's target is
// written nor its lines read into the verdict.
TEST(PreCheckVerdictFile, PlantedLinkIsNeitherFollowedNorRead)
{
    const std::string target = "/etc/hlx_victim";
    const std::string victim = "can_continue=yes\nreason=secret\nroot_password=hunter2\n";
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "blocked" : "passed");
        Row r = blocked ? TooOld("blocked", 6, 0, 7320, "HLX 6.0-7321") : Passes("passed");
        r.machine[target] = victim;
        r.prepare = [&] {
            unlink(kVerdictFile.c_str());
            ASSERT_EQ(symlink(target.c_str(), kVerdictFile.c_str()), 0);
        };
        RunRow(r);
        EXPECT_EQ(sandbox::ReadFile(target), victim);
    }
}

// ---- iSCSI LUNs on a full volume

constexpr uint64_t kPage = 4096;
constexpr uint64_t kFullEdge = 104857600;  // this much room or less is full for LUNs
const std::string kLuns = "[lun_1]\nname=lun1\n[lun_2]\nname=lun2\n";
const std::string kNoSection = "name=lun1\nsize=1024\n";
const std::string kTrgFile = "@iSCSITrg/iscsi_lun.conf";
const std::string kLunFile = "@iSCSI/LUN/iscsi_lun.conf";

struct Volume {
    std::string mountPoint;
    uint64_t avail;                                // free bytes once its files are written
    std::map<std::string, std::string> files;      // relative to the mount point
    std::string location = "loc-internal";
};

std::string TableLine(const Volume &v, size_t index)
{
    return "/dev/md" + std::to_string(index + 1) + " " + v.mountPoint + " normal none " + v.location +
           " cnr-internal\n";
}

TEST(PreCheckIscsi, FullVolumeWithLunsBlocks)
{
    const std::string blocks = "Failed to pass free volume space hard check for iSCSI LUN updater.";
    const auto outOfSpace = [](const std::string &mountPoint) {
        return "Out of free space for iSCSI LUN updater. root path: " + mountPoint;
    };
    struct Case {
        std::string name;
        std::vector<Volume> volumes;
        std::optional<std::string> blockedBy;  // the mount point named in the reason
    } cases[] = {
        {"edge_with_target_luns", {{"/volume1", kFullEdge, {{kTrgFile, kLuns}}}}, "/volume1"},
        {"a_page_more", {{"/volume1", kFullEdge + kPage, {{kTrgFile, kLuns}}}}, std::nullopt},
        {"a_page_less", {{"/volume1", kFullEdge - kPage, {{kTrgFile, kLuns}}}}, "/volume1"},
        {"edge_with_lun_dir_luns", {{"/volume1", kFullEdge, {{kLunFile, kLuns}}}}, "/volume1"},
        {"lun_dir_a_page_more", {{"/volume1", kFullEdge + kPage, {{kLunFile, kLuns}}}}, std::nullopt},
        {"edge_without_sections", {{"/volume1", kFullEdge, {{kTrgFile, kNoSection}, {kLunFile, kNoSection}}}},
         std::nullopt},
        {"edge_without_lun_files", {{"/volume1", kFullEdge, {{"share/file", "data"}}}}, std::nullopt},
        {"sections_only_in_second_place",
         {{"/volume1", kFullEdge, {{kTrgFile, kNoSection}, {kLunFile, kLuns}}}},
         "/volume1"},
        {"second_full_volume",
         {{"/volume1", kFullEdge, {{"share/file", "data"}}}, {"/volume2", kPage, {{kLunFile, kLuns}}}},
         "/volume2"},
        {"room_on_one_does_not_help",
         {{"/volume1", 4 * kFullEdge, {{kTrgFile, kLuns}}}, {"/volume3", kFullEdge, {{kTrgFile, kLuns}}}},
         "/volume3"},
        {"expansion_unit_volume",
         {{"/volume2", kFullEdge, {{kTrgFile, kLuns}}, "loc-eunit"}},
         "/volume2"},
        // Only the internal and expansion-unit volumes are looked at.
        {"usb_volume", {{"/volumeUSB1/usbshare", kPage, {{kTrgFile, kLuns}}, "loc-usb"}}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<sandbox::TmpfsVolume>> mounted;
        std::string table;
        for (const Volume &v : c.volumes) {
            // Each file takes one page of the volume.
            mounted.push_back(std::make_unique<sandbox::TmpfsVolume>(v.mountPoint, v.avail + v.files.size() * kPage));
            for (const auto &[name, bytes] : v.files)
                sandbox::WriteFile(v.mountPoint + "/" + name, bytes);
            ASSERT_EQ(TOVAFSGetFSAvailSize(v.mountPoint.c_str()), v.avail) << v.mountPoint;
            table += TableLine(v, mounted.size());
        }
        Row r = Passes(c.name);
        r.machine["/run/tovastorage/volumetab"] = table;
        if (c.blockedBy) {
            r.status = 62;
            r.verdict = Blocked("A volume with iSCSI LUNs is full.<br>[" + *c.blockedBy + "]");
            r.syslog = {outOfSpace(*c.blockedBy), blocks};
            r.absent = {kNoVideo};
        } else {
            r.absent = {blocks};
        }
        // The patch lies outside the volumes, so as not to take their room.
        RunRow(r, "/patch/upd@te/updater");
    }
}

// ---- The rules' order: the first that blocks decides

TEST(PreCheckOrder, FirstBlockingRuleDecides)
{
    const std::string lunBlocks = "Failed to pass free volume space hard check for iSCSI LUN updater.";
    const std::vector<std::string> closings = {kTooOld,   lunBlocks,        kDirectoryBlocks, kPairPackageBlocks,
                                               kDrBlocks, kContainerBlocks, kVideoBlocks};
    struct Rung {
        std::string closing;         // the line of the rule that blocks; none for a check that passes
        std::function<void()> mend;  // what lets the next run past it
    };
    // The patch lies outside the volume, so as not to take its room.
    const std::string patch = "/patch/upd@te";
    sandbox::WriteFile("/initrd", "");
    sandbox::WriteFile("/etc.defaults/tovainfo.conf", "unique=\"hlx_model_a2\"\n");
    sandbox::WriteFile("/etc.defaults/VERSION", SysVersion(6, 2, 7000));
    sandbox::WriteFile(patch + "/" + kEnuPath, kEnu);
    // Packages that need no room: the small volume has what the rules need.
    std::string version = kPatchVersion;
    version.replace(version.find("packageextractsize=\"1024\""), 25, "packageextractsize=\"0\"");
    sandbox::WriteFile(patch + "/VERSION", version);
    sandbox::WriteFile(patch + "/updater", sandbox::ReadFile(UPDATER_BIN), 0755);
    sandbox::TmpfsVolume volume("/volume1", 2 * kPage);
    sandbox::WriteFile("/volume1/" + kTrgFile, kLuns);
    sandbox::WriteFile("/run/tovastorage/volumetab", "/dev/md1 /volume1 normal none loc-internal cnr-internal\n");
    sandbox::WriteFile(kPairRuns, "");
    sandbox::WriteFile(kActiveNode, "");
    sandbox::WriteFile(kLdapConfig, kLdapEnabled);
    sandbox::InstallStandin(kPackageTool, 0);
    Owned("/tmp/.systemdr.running", 0);
    sandbox::InstallStandin(kContainerTool, 0);
    sandbox::WriteFile(kVideoInfo, "version=\"1.0-1\"\n");
    const std::vector<Rung> rungs = {
        {kTooOld, [] { sandbox::WriteFile("/etc.defaults/VERSION", SysVersion(6, 2, 7400)); }},
        {lunBlocks, [] { unlink(("/volume1/" + kTrgFile).c_str()); }},
        {kDirectoryBlocks, [] { sandbox::WriteFile(kLdapConfig, kLdapDisabled); }},
        {kPairPackageBlocks, [] { sandbox::InstallStandin(kPackageTool, 1); }},
        {kDrBlocks, [] { unlink("/tmp/.systemdr.running"); }},
        {kContainerBlocks, [] { sandbox::InstallStandin(kContainerTool, 1); }},
        {kVideoBlocks, [] { unlink(kVideoInfo.c_str()); }},
        {"", [] {}},
    };
    for (const Rung &rung : rungs) {
        SCOPED_TRACE(rung.closing);
        const size_t before = scenario::ToolMessages().size();
        EXPECT_EQ(scenario::RunUpdater(patch + "/updater", {"-p"}).status, rung.closing.empty() ? 0 : 62);
        const std::vector<std::string> messages = MessagesSince(before);
        for (const std::string &closing : closings)
            EXPECT_EQ(std::count(messages.begin(), messages.end(), closing), closing == rung.closing ? 1 : 0)
                << closing << "\n" << sandbox::SyslogText();
        rung.mend();
    }
    EXPECT_EQ(sandbox::ReadFile(kVerdictFile), kContinue);
}

// ---- The rules that only inform

const std::string kInforms = "Inform user or block update flow";

std::string Informed(const std::string &reason)
{
    return "leading_note=" + kNote + "\ncan_continue=yes\nreason=" + reason + "\n";
}

std::string Item(const std::string &name)
{
    return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

Row Informs(std::string name, std::map<std::string, std::string> machine, const std::string &reason)
{
    Row r = Passes(std::move(name));
    r.machine = std::move(machine);
    r.status = 62;
    r.verdict = Informed(reason);
    r.syslog = {kNoVideo, kInforms};
    return r;
}

Row InformsNothing(std::string name, std::map<std::string, std::string> machine)
{
    Row r = Passes(std::move(name));
    r.machine = std::move(machine);
    r.absent = {kInforms};
    return r;
}

const std::string kOfficeInfo = "/var/packages/Gridleaf/INFO";
const std::string kFileSyncInfo = "/var/packages/Nimbusfold/INFO";

INSTANTIATE_TEST_SUITE_P(
    Inform, PreCheck,
    ::testing::Values(
        Informs("never_supported_package", {{"/var/packages/Sablecam/enabled", ""}},
                "Never supported:" + Item("Sable Camera") + "<br>"),
        Informs("incompatible_package", {{"/var/packages/Loomcast/enabled", ""}},
                "Not yet supported:" + Item("Loomcast Media Server") + "<br>"),
        Informs("both_tables",
                {{"/var/packages/Loomcast/enabled", ""},
                 {"/var/packages/Umberdocs/enabled", ""},
                 {"/var/packages/Driftmail/enabled", ""}},
                "Not yet supported:" + Item("Driftmail Server") + Item("Loomcast Media Server") +
                    "<br>Never supported:" + Item("Umber Documents") + "<br>"),
        // Installed but not enabled, or "enabled" that is no file.
        InformsNothing("package_not_enabled",
                       {{"/var/packages/Sablecam/INFO", ""}, {"/var/packages/Tidewire/enabled/x", ""}}),
        Informs("office_2_with_file_sync", {{kOfficeInfo, "version=\"2.1.0-1003\"\n"}, {kFileSyncInfo, ""}},
                "Update the office package to 3 and replace the file sync.<br>"),
        Informs("office_1", {{kOfficeInfo, "version=\"1.4\"\n"}}, "Update the office package to 3.<br>"),
        InformsNothing("office_3", {{kOfficeInfo, "version=\"3.0.1\"\n"}, {kFileSyncInfo, ""}}),
        InformsNothing("office_12", {{kOfficeInfo, "version=\"12.0\"\n"}}),
        [] {
            Row r = InformsNothing("office_version_missing", {{kOfficeInfo, "name=Gridleaf\n"}});
            r.beginnings = {"Failed to get Office version [0x2000 lib/key_value.cpp:"};
            return r;
        }(),
        [] {
            Row r = InformsNothing("office_version_without_piece", {{kOfficeInfo, "version=\"...\"\n"}});
            r.syslog = {kNoVideo, "Failed to get Office version from ..."};
            return r;
        }(),
        [] {
            // The parts in their order: packages, then office.
            Row r = Informs("packages_and_office",
                            {{kOfficeInfo, "version=\"2.0\"\n"}, {"/var/packages/Pebblechat/enabled", ""}},
                            "Never supported:" + Item("Pebble Chat") + "<br>Update the office package to 3.<br>");
            r.syslog = {kNoVideo, "CheckPackageSizeFullVolume, err=0",
                        "/volume1/upd@te/DiskCompatibilityDB.tar does not exist", kInforms};
            return r;
        }(),
        [] {
            // Without its texts a rule still fires, with an empty part.
            Row r = InformsNothing("package_text_missing", {{"/var/packages/Sablecam/enabled", ""}});
            r.patch[kEnuPath] = "must_read_description_short=" + kNote + "\n";
            r.verdict = Informed(Item("Sable Camera") + "<br>");
            r.status = 62;
            r.absent = {};
            r.beginnings = {kKeyMissing};
            return r;
        }(),
        [] {
            Row r = Passes("patch_version_missing");
            r.patch["VERSION"] = std::nullopt;
            r.status = 62;
            r.verdict = std::nullopt;
            r.syslog = {kNoVideo, "Failed to get patch info, errorNum = 7", "soft check failed"};
            return r;
        }()),
    [](const auto &info) { return info.param.name; });

// Room for twice the patch's packages (1024 KB) on an internal volume.
TEST(PreCheckInform, RoomForPackages)
{
    constexpr uint64_t kNeed = 2 * 1024 * 1024;
    const std::string internal = "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]";
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, uint64_t>> volumes;  // mount point, free bytes
        bool room;
        std::string found;  // the line about the volumes, if any
    } cases[] = {
        {"exactly_twice", {{"/volume1", kNeed}}, false, internal},
        {"a_page_more", {{"/volume1", kNeed + kPage}}, true, internal},
        {"only_external", {{"/volumeUSB1/usbshare", kPage}}, true, ""},
        {"second_internal_has_room",
         {{"/volumeUSB1/usbshare", kPage}, {"/volume1", kPage}, {"/volume2", 2 * kNeed}},
         true,
         "[CheckPackageSizeFullVolume] Find [3] internal volume, external volume count= [1]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<sandbox::TmpfsVolume>> mounted;
        for (const auto &[mountPoint, avail] : c.volumes) {
            mounted.push_back(std::make_unique<sandbox::TmpfsVolume>(mountPoint, avail));
            ASSERT_EQ(TOVAFSGetFSAvailSize(mountPoint.c_str()), avail);
        }
        Row r = c.room ? InformsNothing(c.name, {}) : Informs(c.name, {}, "A volume with iSCSI LUNs is full.<br>");
        r.syslog = {kNoVideo};
        if (!c.found.empty())
            r.syslog.push_back(c.found);
        r.syslog.push_back(std::string("CheckPackageSizeFullVolume, err=") + (c.room ? "0" : "-1"));
        if (!c.room)
            r.syslog.push_back(kInforms);
        // The patch lies outside the volumes, so as not to take their room.
        RunRow(r, "/patch/upd@te/updater");
    }
}

const std::string kInstalledDbs = "/var/lib/disk-compatibility";

// Each regular file in the directory with its bytes; anything else by its kind.
std::map<std::string, std::string> DirectoryFiles(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        struct stat st;
        EXPECT_EQ(lstat(entry.path().c_str(), &st), 0);
        files[name] = S_ISREG(st.st_mode) ? sandbox::ReadFile(entry.path()) : "not a regular file";
    }
    return files;
}

// Where the databases are unpacked: a directory of the run's own in the
// patch directory, as a pattern of the paths logged.
const std::string kUnpacked = "/volume1/upd@te/\\.disk-compatibility\\.[A-Za-z0-9]{6}/disk-compatibility/";

// The names in the patch directory.
std::vector<std::string> PatchEntries()
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(scenario::kPatchDir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The patch's databases replace older installed ones: the database first,
// its version only once the database is in place; a link is never taken.
TEST(PreCheckInform, CompatibilityDatabaseUpdate)
{
    const std::string installed = "/var/lib/disk-compatibility/";
    const std::string source = "/tmp/dbsource/disk-compatibility/";
    const std::map<std::string, std::string> offered = {
        {"same.version", "20\n"}, {"same.db", "{\"new\": 1}"},  {"newer.version", "21\n"}, {"newer.db", "{\"new\": 2}"},
        {"fresh.version", "1\n"}, {"fresh.db", "{\"new\": 3}"}, {"linked.version", "5\n"},
        {"bad.version", "x\n"},   {"bad.db", "{\"new\": 4}"},
    };
    for (const auto &[name, bytes] : offered)
        sandbox::WriteFile(source + name, bytes);
    ASSERT_EQ(symlink("/etc.defaults/VERSION", (source + "linked.db").c_str()), 0);
    const sandbox::RunResult tar =
        sandbox::Run("/bin/tar", {"tar", "-cf", "/tmp/db.tar", "-C", "/tmp/dbsource", "disk-compatibility"});
    ASSERT_EQ(tar.status, 0) << tar.err;

    Row r = InformsNothing("database_update", {{installed + "same.version", "20\n"},
                                               {installed + "same.db", "old"},
                                               {installed + "newer.version", "20\n"},
                                               {installed + "newer.db", "old"},
                                               {installed + "bad.version", "3\n"},
                                               {installed + "bad.db", "old"}});
    r.patch["DiskCompatibilityDB.tar"] = sandbox::ReadFile("/tmp/db.tar");
    r.syslog = {kNoVideo};
    r.matching = {"Fail to fscanf from " + kUnpacked + "bad\\.version",
                  kUnpacked + "linked\\.db is not a regular file"};
    RunRow(r);
    EXPECT_EQ(sandbox::ReadFile(installed + "same.db"), "old");
    EXPECT_EQ(sandbox::ReadFile(installed + "same.version"), "20\n");
    EXPECT_EQ(sandbox::ReadFile(installed + "newer.db"), "{\"new\": 2}");
    EXPECT_EQ(sandbox::ReadFile(installed + "newer.version"), "21\n");
    EXPECT_EQ(sandbox::ReadFile(installed + "fresh.db"), "{\"new\": 3}");
    EXPECT_EQ(sandbox::ReadFile(installed + "fresh.version"), "1\n");
    EXPECT_EQ(sandbox::ReadFile(installed + "bad.db"), "old");
    EXPECT_FALSE(sandbox::Exists(installed + "linked.db"));
    EXPECT_FALSE(sandbox::Exists(installed + "linked.version"));
    EXPECT_THAT(PatchEntries(), ::testing::Not(::testing::Contains(::testing::StartsWith(".disk-compatibility"))));

    // Without the archive nothing is unpacked or moved.
    Row none = Passes("no_database_archive");
    none.prepare = [] { unlink("/volume1/upd@te/DiskCompatibilityDB.tar"); };
    none.syslog = {kNoVideo, "/volume1/upd@te/DiskCompatibilityDB.tar does not exist"};
    none.calls = std::vector<std::vector<std::string>>{};
    RunRow(none);
}

// A name too long for its buffer is never cut into another pair's name, and a
// version beyond the range of its number stands at the end of the range: as
// new as a version can be, so taken over any smaller one, never over another
// at the end.
TEST(PreCheckInform, CompatibilityDatabaseEdges)
{
    const std::string installed = "/var/lib/disk-compatibility/";
    const std::string source = "/tmp/dbsource/disk-compatibility/";
    const std::string huge = "99999999999999999999";
    const std::string longMax = "9223372036854775807";
    const std::string fits(127, 'f');
    const std::string tooLong(128, 'c');
    const std::string cut(127, 'c');
    struct Case {
        std::string name;
        std::string offered;                   // the patch's version
        std::optional<std::string> installed;  // the system's, none: no such pair
        bool taken;
    } cases[] = {
        {fits, "1", std::nullopt, true},
        {tooLong, "1", std::nullopt, false},
        {"huge_over_small", huge, "20", true},
        {"small_over_huge", "21", huge, false},
        {"huge_over_huge", huge, huge, false},
        {"huge_over_largest", huge, longMax, false},
        {"largest_over_huge", longMax, huge, false},
        {"over_huge_below_zero", "1", "-" + huge, true},
    };
    std::map<std::string, std::string> machine;
    for (const Case &c : cases) {
        sandbox::WriteFile(source + c.name + ".version", c.offered + "\n");
        sandbox::WriteFile(source + c.name + ".db", "{\"new\": \"" + c.name + "\"}");
        if (c.installed) {
            machine[installed + c.name + ".version"] = *c.installed + "\n";
            machine[installed + c.name + ".db"] = "old";
        }
    }
    // What a cut name would take: another member of the archive.
    sandbox::WriteFile(source + cut + ".db", "another database");
    const sandbox::RunResult tar =
        sandbox::Run("/bin/tar", {"tar", "-cf", "/tmp/db.tar", "-C", "/tmp/dbsource", "disk-compatibility"});
    ASSERT_EQ(tar.status, 0) << tar.err;

    Row r = InformsNothing("database_edges", machine);
    r.patch["DiskCompatibilityDB.tar"] = sandbox::ReadFile("/tmp/db.tar");
    r.syslog = {kNoVideo};
    RunRow(r);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.taken) {
            EXPECT_EQ(sandbox::ReadFile(installed + c.name + ".db"), "{\"new\": \"" + c.name + "\"}");
            EXPECT_EQ(sandbox::ReadFile(installed + c.name + ".version"), c.offered + "\n");
        } else if (c.installed) {
            EXPECT_EQ(sandbox::ReadFile(installed + c.name + ".db"), "old");
            EXPECT_EQ(sandbox::ReadFile(installed + c.name + ".version"), *c.installed + "\n");
        } else {
            EXPECT_FALSE(sandbox::Exists(installed + c.name + ".db"));
            EXPECT_FALSE(sandbox::Exists(installed + c.name + ".version"));
        }
    }
    EXPECT_FALSE(sandbox::Exists(installed + cut + ".db"));
    EXPECT_FALSE(sandbox::Exists(installed + cut + ".version"));
}

// The patch's databases as an archive of the files given, name and bytes.
std::string DbArchive(const std::map<std::string, std::string> &files)
{
    std::filesystem::remove_all("/tmp/dbsource");
    for (const auto &[name, bytes] : files)
        sandbox::WriteFile("/tmp/dbsource/disk-compatibility/" + name, bytes);
    const sandbox::RunResult tar =
        sandbox::Run("/bin/tar", {"tar", "-cf", "/tmp/db.tar", "-C", "/tmp/dbsource", "disk-compatibility"});
    EXPECT_EQ(tar.status, 0) << tar.err;
    return sandbox::ReadFile("/tmp/db.tar");
}

// A database of about `bytes` bytes that the readers take.
std::string LargeDb(size_t bytes, char fill)
{
    return "{\"pad\": \"" + std::string(bytes, fill) + "\"}";
}

// An installed version that holds no number, as a cut while it was written
// leaves it, is older than any offered one; a patch's database that is no
// JSON object never replaces the installed one.
TEST(PreCheckInform, CompatibilityDatabaseNumbersAndShapes)
{
    const std::string installed = kInstalledDbs + "/";
    struct Case {
        std::string name;
        std::string installedVersion;
        std::string offeredDb;
        bool taken;
    } cases[] = {
        {"empty_version", "", "{\"new\": 1}", true},
        {"zeroed_version", std::string(4, '\0'), "{\"new\": 2}", true},
        {"truncated_db", "1\n", "{\"disk_compatbility_info\": {\"ST4000", false},
        {"binary_db", "1\n", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), false},
        {"array_db", "1\n", "[{\"new\": 3}]", false},
        {"empty_db", "1\n", "", false},
    };
    std::map<std::string, std::string> offered;
    Row r = InformsNothing("database_numbers_and_shapes", {});
    r.syslog = {kNoVideo};
    for (const Case &c : cases) {
        offered[c.name + ".version"] = "2\n";
        offered[c.name + ".db"] = c.offeredDb;
        r.machine[installed + c.name + ".version"] = c.installedVersion;
        r.machine[installed + c.name + ".db"] = "{\"old\": 1}";
        const std::string db = "/var/lib/disk-compatibility/" + c.name + "\\.";
        r.matching.push_back(c.taken ? "Fail to fscanf from " + db + "version"
                                     : kUnpacked + c.name + "\\.db is not a JSON object, " + db + "db is kept");
    }
    r.patch["DiskCompatibilityDB.tar"] = DbArchive(offered);
    RunRow(r);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sandbox::ReadFile(installed + c.name + ".db"), c.taken ? c.offeredDb : "{\"old\": 1}");
        EXPECT_EQ(sandbox::ReadFile(installed + c.name + ".version"), c.taken ? "2\n" : c.installedVersion);
    }
}

// With no room on the root file system for a newer database, the installed
// pair stays byte for byte as it was and nothing of the install is left
// beside it; the check still only informs.
TEST(PreCheckInform, CompatibilityDatabaseWithoutRoomStaysAsItWas)
{
    const sandbox::TmpfsVolume full(kInstalledDbs, 64 * 1024);
    const std::map<std::string, std::string> before = {{"full.version", "1\n"}, {"full.db", "{\"old\": 1}"}};
    for (const auto &[name, bytes] : before)
        sandbox::WriteFile(kInstalledDbs + "/" + name, bytes);
    Row r = InformsNothing("database_without_room", {});
    r.patch["DiskCompatibilityDB.tar"] = DbArchive({{"full.version", "2\n"}, {"full.db", LargeDb(200000, 'n')}});
    r.syslog = {kNoVideo};
    r.matching = {"mv " + kUnpacked + "full\\.db /var/lib/disk-compatibility/full\\.db failed",
                  "Fail to update /var/lib/disk-compatibility/full\\.db with " + kUnpacked + "full\\.db"};
    RunRow(r);
    EXPECT_EQ(DirectoryFiles(kInstalledDbs), before);
}

// A program that reads the database while a newer one is installed finds
// the old one or the new one whole, never none or a part. The patch lies on
// a data volume, the databases on the root file system.
TEST(PreCheckInform, ReadersNeverMeetAPartialDatabase)
{
    const sandbox::TmpfsVolume dataVolume("/volume1", 64 << 20);
    const std::string db = kInstalledDbs + "/watched.db";
    const std::string old = LargeDb(100000, 'o');
    const std::string offered = LargeDb(8 << 20, 'n');
    sandbox::WriteFile(kInstalledDbs + "/watched.version", "1\n");
    sandbox::WriteFile(db, old);
    Row r = InformsNothing("database_watched", {});
    r.patch["DiskCompatibilityDB.tar"] = DbArchive({{"watched.version", "2\n"}, {"watched.db", offered}});
    r.syslog = {kNoVideo};
    NameWatcher reader(db, {static_cast<off_t>(old.size()), static_cast<off_t>(offered.size())});
    RunRow(r);
    EXPECT_THAT(reader.Stop(), ::testing::IsEmpty());
    EXPECT_EQ(sandbox::ReadFile(db), offered);
    EXPECT_EQ(sandbox::ReadFile(kInstalledDbs + "/watched.version"), "2\n");
}

// ---- Links on the way of the patch's databases

// One member of a hand-made archive: a file of that mode and owner, or a
// symbolic link when linkTo is set. No member stands for the directories on
// its way, so that tar takes whatever it finds at their names.
struct Member {
    std::string path;
    std::string bytes;
    std::string linkTo;
    mode_t mode = 0644;
    uid_t owner = 0;
};

Member File(std::string path, std::string bytes, mode_t mode = 0644, uid_t owner = 0)
{
    return {std::move(path), std::move(bytes), "", mode, owner};
}

Member Link(std::string path, std::string target)
{
    return {std::move(path), "", std::move(target)};
}

// The members in this order: a link may come before a file reached through it.
std::string Archive(const std::vector<Member> &members)
{
    const std::string archive = "/tmp/hostile.tar";
    unlink(archive.c_str());
    for (size_t i = 0; i < members.size(); ++i) {
        const Member &m = members[i];
        const std::string scratch = "/tmp/member" + std::to_string(i);
        const std::string path = scratch + "/" + m.path;
        if (m.linkTo.empty()) {
            sandbox::WriteFile(path, m.bytes);
            EXPECT_EQ(chown(path.c_str(), m.owner, m.owner), 0);
            EXPECT_EQ(chmod(path.c_str(), m.mode), 0);  // past the umask, and after chown
        } else {
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            EXPECT_EQ(symlink(m.linkTo.c_str(), path.c_str()), 0);
        }
        const sandbox::RunResult tar =
            sandbox::Run("/bin/tar", {"tar", "-rf", archive, "-C", scratch, "--no-recursion", m.path});
        EXPECT_EQ(tar.status, 0) << tar.err;
    }
    return sandbox::ReadFile(archive);
}

const std::string kVictimDir = "/etc/cron.d";
const std::string kVictimJob = "/etc/cron.d/hlx_job";

// What changed on the root file system, less the patch directory, the
// installed databases and the files every run of the check writes: what
// stays must be what the test itself wrote.
std::map<std::string, std::string> ChangesOutsidePatch()
{
    std::map<std::string, std::string> changes = sandbox::RootChanges();
    std::erase_if(changes, [](const auto &entry) {
        for (const std::string &place : {std::string(scenario::kPatchDir), kInstalledDbs, std::string("/initrd"),
                                         std::string("/etc.defaults")})
            if (entry.first == place || entry.first.starts_with(place + "/"))
                return true;
        return false;
    });
    return changes;
}

struct HostileDbCase {
    std::string name;
    std::vector<Member> members;
    std::map<std::string, std::string> links;  // planted in the patch directory: name, target
    bool unpacks;                              // false: tar fails and nothing is installed
};

void PrintTo(const HostileDbCase &c, std::ostream *out)
{
    *out << c.name;
}

class PreCheckHostileDb : public ::testing::TestWithParam<HostileDbCase> {};

// Whatever links the patch directory or the archive holds, the check writes
// nothing outside the patch directory and installs only the archive's own
// regular files; its unpacked files are gone when it ends.
TEST_P(PreCheckHostileDb, WritesNothingOutsideThePatch)
{
    const HostileDbCase &c = GetParam();
    sandbox::WriteFile(kVictimJob, "0 3 * * * root /usr/bin/true\n");
    const std::map<std::string, std::string> installedBefore = {{"old.version", "1\n"}, {"old.db", "old"}};
    for (const auto &[name, bytes] : installedBefore)
        sandbox::WriteFile(kInstalledDbs + "/" + name, bytes);
    const std::string archive = Archive(c.members);
    std::filesystem::create_directories(scenario::kPatchDir);
    for (const auto &[name, target] : c.links)
        ASSERT_EQ(symlink(target.c_str(), (std::string(scenario::kPatchDir) + "/" + name).c_str()), 0);
    const std::map<std::string, std::string> changesBefore = ChangesOutsidePatch();
    const std::map<std::string, std::string> victimBefore = DirectoryFiles(kVictimDir);

    Row r = InformsNothing(c.name, {});
    r.patch["DiskCompatibilityDB.tar"] = archive;
    if (!c.unpacks)
        r.syslog = {kNoVideo, "untar fail: 2"};
    RunRow(r);

    EXPECT_EQ(ChangesOutsidePatch(), changesBefore);
    EXPECT_EQ(DirectoryFiles(kVictimDir), victimBefore);
    std::map<std::string, std::string> installed = installedBefore;
    if (c.unpacks)
        installed.insert({{"fresh.version", "2\n"}, {"fresh.db", "{\"fresh\": 1}"}});
    EXPECT_EQ(DirectoryFiles(kInstalledDbs), installed);
    std::vector<std::string> left = {"DiskCompatibilityDB.tar", "VERSION", "texts", "updater"};
    for (const auto &[name, target] : c.links) {
        left.push_back(name);
        EXPECT_EQ(std::filesystem::read_symlink(std::string(scenario::kPatchDir) + "/" + name), target);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(PatchEntries(), left);
}

const std::vector<Member> kFreshPair = {File("disk-compatibility/fresh.version", "2\n"),
                                        File("disk-compatibility/fresh.db", "{\"fresh\": 1}")};

std::vector<Member> FreshPairAnd(std::vector<Member> more)
{
    std::vector<Member> members = kFreshPair;
    members.insert(members.end(), more.begin(), more.end());
    return members;
}

// A link to a directory outside, made by the archive itself, and files
// through it.
std::vector<Member> ThroughLink(const std::string &link, const std::string &target)
{
    return {Link(link, target), File(link + "/evil.version", "9\n"), File(link + "/evil.db", "evil")};
}

INSTANTIATE_TEST_SUITE_P(
    Links, PreCheckHostileDb,
    ::testing::Values(
        HostileDbCase{"link_at_the_archives_directory", kFreshPair, {{"disk-compatibility", kVictimDir}}, true},
        HostileDbCase{"link_at_another_members_directory",
                      FreshPairAnd({File("notes/evil", "* * * * * root /tmp/evil\n")}),
                      {{"notes", kVictimDir}},
                      true},
        // tar itself refuses to write through a link that the archive made
        // and fails; the link it leaves behind goes with the unpacked files.
        HostileDbCase{"member_links_a_directory_outside",
                      FreshPairAnd(ThroughLink("disk-compatibility/out", kVictimDir)), {}, false},
        HostileDbCase{"member_links_outside_by_parents",
                      FreshPairAnd(ThroughLink("disk-compatibility/out", "../../../../../../etc/cron.d")), {}, false},
        HostileDbCase{"archives_directory_links_outside", ThroughLink("disk-compatibility", kVictimDir), {}, false}),
    [](const auto &info) { return info.param.name; });

// A database is installed as a plain file of root's, mode 0644, whatever
// owner and mode the archive gives it and whatever umask the tool inherits:
// a set-user-ID program of root's, or a file that any user could rewrite,
// would stay on the system long after the check.
TEST(PreCheckInform, DatabasesAreInstalledAsRootsPlainFiles)
{
    struct Case {
        const char *name;
        std::string bytes;
        mode_t mode;
        uid_t owner;
    } cases[] = {
        {"fresh.db", "{\"fresh\": 1}", 06755, 0},
        {"fresh.version", "2\n", 01666, 65534},
    };
    std::vector<Member> members;
    for (const Case &c : cases)
        members.push_back(File(std::string("disk-compatibility/") + c.name, c.bytes, c.mode, c.owner));
    Row r = InformsNothing("database_modes", {{kInstalledDbs + "/old.version", "1\n"}});
    r.patch["DiskCompatibilityDB.tar"] = Archive(members);
    const mode_t mask = umask(0);  // the tool's, which it inherits
    RunRow(r);
    umask(mask);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = kInstalledDbs + "/" + c.name;
        EXPECT_EQ(sandbox::ReadFile(path), c.bytes);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

// The maker's drives are rated once the patch's databases are unpacked: the
// drives come from the daemon's cache while it runs, else from the machine.
// The tool cannot read a drive's firmware here, so every drive of the
// maker's brand rates as unknown: the warning tells which drives were rated.
TEST(PreCheckInform, DriveWarning)
{
    const std::string warned = "Some drives are not rated for the new version.<br>";
    const std::string model = "unique=\"hlx_model_a2\"\n" + std::string(diskmachine::kPorts) + "upnpmodelname=TS-877\n";
    const std::string source = "/tmp/dbsource/disk-compatibility/";
    sandbox::WriteFile(source + "ts-877_host_v7.version", "1\n");
    sandbox::WriteFile(source + "ts-877_host_v7.db", R"({"disk_compatbility_info": {}})");
    const sandbox::RunResult tar =
        sandbox::Run("/bin/tar", {"tar", "-cf", "/tmp/db.tar", "-C", "/tmp/dbsource", "disk-compatibility"});
    ASSERT_EQ(tar.status, 0) << tar.err;
    const std::string archive = sandbox::ReadFile("/tmp/db.tar");
    diskmachine::AddDisk("sda", 0);

    struct Case {
        std::string name;
        const char *vendor;  // of sda, on the machine
        bool archive;
        bool daemon;          // the hardware daemon runs, its cache holding sdx of the maker
        const char *state;    // of sda
        bool warns;
    } cases[] = {
        {"own_drive", "Quorvane", true, false, "running", true},
        {"own_drive_not_running", "Quorvane", true, false, "offline", true},
        {"other_drive", "Other", true, false, "running", false},
        {"cache_while_the_daemon_runs", "Other", true, true, "running", true},
        {"no_database_archive", "Quorvane", false, false, "running", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::WriteFile("/sys/block/sda/device/vendor", std::string(c.vendor) + "\n");
        sandbox::WriteFile("/sys/block/sda/device/state", std::string(c.state) + "\n");
        sandbox::WriteFile("/sys/block/sdx/device/vendor", "Quorvane\n");
        unlink("/tmp/enumlist_det");
        pid_t daemon = 0;
        if (c.daemon) {
            TOVADiskInfoCacheRecord record{};
            record.index = 24;
            record.slot = -1;
            record.container = TOVA_DISK_CONTAINER_INTERNAL;
            snprintf(record.name, sizeof record.name, "sdx");
            snprintf(record.path, sizeof record.path, "/dev/sdx");
            const char *bytes = reinterpret_cast<const char *>(&record);
            sandbox::WriteFile("/tmp/enumlist_det", std::string(bytes, sizeof record));
            sandbox::WriteFile("/usr/sbin/zelkd", sandbox::ReadFile("/bin/sleep"), 0755);
            daemon = fork();
            if (daemon == 0) {
                execl("/usr/sbin/zelkd", "zelkd", "3600", static_cast<char *>(nullptr));
                _exit(127);
            }
            ASSERT_TRUE(sandbox::AwaitReady([] { return TLIBCProcIsProcAlive("zelkd") == 1; }));
        }
        Row r = c.warns ? Informs(c.name, {}, warned) : InformsNothing(c.name, {});
        r.model = model;
        if (c.archive)
            r.patch["DiskCompatibilityDB.tar"] = archive;
        else
            r.prepare = [] { unlink("/volume1/upd@te/DiskCompatibilityDB.tar"); };
        if (!c.archive)
            r.syslog = {kNoVideo, "/volume1/upd@te/DiskCompatibilityDB.tar does not exist"};
        RunRow(r);
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            waitpid(daemon, nullptr, 0);
        }
    }
}

// ---- The template filler

TEST(FillText, ReplacesPlacesLiterallyWithinTheLimit)
{
    struct Case {
        std::string text;
        std::vector<std::string> args;
        size_t limit;
        std::string filled;
    } cases[] = {
        {"Install %s first.", {"HLX 6.0-7321"}, 8191, "Install HLX 6.0-7321 first."},
        {"%s and %s", {"a", "b"}, 8191, "a and b"},
        {"%s and %s", {"a"}, 8191, "a and %s"},
        {"no place", {"a"}, 8191, "no place"},
        {"100%% of %s", {"x"}, 8191, "100% of x"},
        {"%%s", {"x"}, 8191, "%s"},
        {"%n %d %x %p %s", {"v"}, 8191, "%n %d %x %p v"},
        {"ends in %", {}, 8191, "ends in %"},
        {"%", {"x"}, 8191, "%"},
        // An argument is taken as it stands, conversions and all.
        {"[%s]", {"%s %n %%"}, 8191, "[%s %n %%]"},
        {"%s<br>[%s]", {"text", "/volume1"}, 511, "text<br>[/volume1]"},
        {"abcdef", {}, 3, "abc"},
        {"ab%%cd", {}, 3, "ab%"},
        {"<%s>", {std::string(20, 'y')}, 8, "<yyyyyyy"},
        {"", {"x"}, 10, ""},
        {"%s", {""}, 10, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string filled;
        if (c.args.empty())
            filled = UPDTFillText(c.text, {}, c.limit);
        else if (c.args.size() == 1)
            filled = UPDTFillText(c.text, {c.args[0]}, c.limit);
        else
            filled = UPDTFillText(c.text, {c.args[0], c.args[1]}, c.limit);
        EXPECT_EQ(filled, c.filled);
    }
}

}  // namespace
