// The command line of the real binary: options, refusals, dispatch and the
// frame of the run, each observed through the files and logs it leaves.
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <string>

#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/machines.h"
#include "tests/updater/scenario.h"

namespace {

using scenario::Scenario;
using ::testing::Contains;
using ::testing::Not;

const std::string kStart = "Start of the updater...";
const std::string kRefused = "A:-21:      ";
// The longest value a path option takes, and one character more; absolute,
// as a volume must be.
const std::string k31 = "/" + std::string(30, 'v');
const std::string k32 = "/" + std::string(31, 'v');
const std::map<std::string, std::string> kInstalled = {{"/initrd", ""}};

class Refusal : public ::testing::TestWithParam<Scenario> {};

TEST_P(Refusal, Run)
{
    scenario::Run(GetParam());
}

Scenario Refused(const std::string &name, std::vector<std::string> args, const std::string &message)
{
    Scenario s;
    s.name = name;
    s.machine = kInstalled;
    s.args = std::move(args);
    s.status = 255;
    s.progress = kRefused;
    s.syslog = {kStart, message};
    s.updateLog = std::vector<std::string>{"Start of the update..."};
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Refusal,
    ::testing::Values(
        Refused("k_foo", {"-k", "foo"}, "updater: invalid option for -k [pre/post]"),
        Refused("k_case", {"-k", "PRE"}, "updater: invalid option for -k [pre/post]"),
        Refused("v_without_value", {"-v"}, "updater: invalid option [?]"),
        Refused("unknown_letter", {"-z"}, "updater: invalid option [?]"),
        Refused("f", {"-f", "x"}, "updater: invalid option [f]"),
        Refused("b", {"-b", "x"}, "updater: invalid option [b]"),
        Refused("v_too_long", {"-v", k32}, "updater: invalid option [v]"),
        Refused("r_too_long", {"-r", k32}, "updater: invalid option [r]"),
        Refused("d_too_long", {"-d", k32}, "updater: invalid option [d]"),
        Refused("a_too_long", {"-a", k32}, "updater: invalid option [a]"),
        // Every path of the run is built on the volume.
        Refused("v_empty", {"-v", ""}, "updater: invalid option [v]"),
        Refused("v_relative", {"-v", "volume1"}, "updater: invalid option [v]"),
        Refused("r_relative", {"-r", "./volume1"}, "updater: invalid option [r]"),
        Refused("refusal_after_valid_options", {"-g", "-x", "-l", "fre", "-k", "x"},
                "updater: invalid option for -k [pre/post]")),
    [](const auto &info) { return info.param.name; });

TEST(CommandLine, RefusalLeavesTailOfLongerProgressText)
{
    Scenario s = Refused("tail", {"-k", "foo"}, "updater: invalid option for -k [pre/post]");
    s.machine["/tmp/update.progress"] = "P:100:      tail";
    s.progress = "A:-21:      tail";
    scenario::Run(s);
}

TEST(CommandLine, UsagePrintsBannerAndSevenLines)
{
    sandbox::RunResult r = scenario::RunUpdater("/volume1/upd@te/updater", {"-h", "-k", "foo"});
    EXPECT_EQ(r.status, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex(R"(Copyright \(c\) 2000-[0-9]{4} [^\n]+\n([^]*))")))
        << r.out;
    EXPECT_EQ(m[1].str(),
              "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
              " -g: for group update\n"
              " -v: specify an avaible volume for upgrade task.\n"
              " -x: decompress hda1.tgz to TovaUpgrade.tar, default to mv hda1.tgz to TovaUpgrade.tar.gz\n"
              " -d: specify an upd@ter path and check version of system on disk.\n"
              " -a: check the recover patch is available or not.\n"
              " -k: execute pre/post hook\n");
    EXPECT_EQ(scenario::UpdateLogLines(), std::vector<std::string>{"Start of the update..."});
    EXPECT_THAT(scenario::ToolMessages(), Contains(kStart));
    EXPECT_FALSE(sandbox::Exists("/tmp/update.progress"));
}

TEST(CommandLine, MessagesCarryRepositoryRelativeSourceFile)
{
    scenario::RunUpdater("/volume1/upd@te/updater", {"-h"});
    std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
    auto start = std::find_if(lines.begin(), lines.end(), [](const sandbox::SyslogLine &l) {
        return l.message.find(kStart) != std::string::npos;
    });
    ASSERT_NE(start, lines.end()) << sandbox::SyslogText();
    EXPECT_TRUE(std::regex_match(start->message, std::regex(R"(updater/updater\.cpp:[0-9]+ Start of the updater\.\.\.)")))
        << start->message;
    EXPECT_EQ(start->priority, LOG_ERR);
}

// Each value is used whole: the volume and the copy's root show in the paths
// the run reaches, a volume by the patch directory a tool started by name
// enters there.
TEST(CommandLine, LongestAcceptedValuesAreNotRefused)
{
    const std::string failed = "Failed to accomplish the update! (errno = ";
    struct Case {
        const char *option;
        bool installed;
        int status;
        std::optional<std::string> progress;  // none: no progress file
        std::vector<std::string> syslog;
        std::vector<std::string> updateLog;  // after "Start of the update..."
    } cases[] = {
        {"-v", true, 7, "A:-7:      ",
         {"the file [" + k31 + "/upd@te/VERSION]", "fail to analyze, error = 7, No such file or directory",
          failed + "7)"},
         {failed + "7)"}},
        // A small update checks the model before anything else.
        {"-r", true, 12, "A:-12:      ", {"fail to analyze smallupdate Unique", failed + "12)"}, {failed + "12)"}},
        {"-a", true, 255, std::nullopt, {"fail to verify recover patch at " + k31 + "/.tova/patch"}, {}},
        {"-d", false, 5, std::nullopt, {"fail to mount root partition at /tmpRoot"}, {}},
    };
    for (const Case &c : cases) {
        unlink("/initrd");
        unlink("/tmp/update.progress");
        unlink("/var/log/tovaupdate.log");
        Scenario s;
        s.name = c.option;
        if (c.installed)
            s.machine = kInstalled;
        s.machine[k31 + "/upd@te/.present"] = "";
        s.argv0 = "updater";
        s.args = {c.option, k31};
        s.status = c.status;
        s.progress = c.progress;
        if (!c.progress)
            s.files = {{"/tmp/update.progress", std::nullopt}};
        s.syslog = {kStart};
        s.syslog.insert(s.syslog.end(), c.syslog.begin(), c.syslog.end());
        s.absentSyslog = {std::string("updater: invalid option [") + c.option[1] + "]"};
        s.updateLog = std::vector<std::string>{"Start of the update..."};
        s.updateLog->insert(s.updateLog->end(), c.updateLog.begin(), c.updateLog.end());
        scenario::Run(s);
    }
}

// Runs the tool, which must end with 0 after logging exactly `syslog` and
// starting its update log, and must leave no progress, no message and the
// root file system as they were, and under /tmp only `written` beside what
// stood there.
void ExpectOnlyLogsAndTmp(const std::vector<std::string> &args, const std::vector<std::string> &syslog,
                          const machines::Tree &written)
{
    SCOPED_TRACE(::testing::PrintToString(args));
    unlink("/var/log/tovaupdate.log");
    const std::map<std::string, std::string> changes = sandbox::RootChanges();
    machines::Tree tmp = machines::FilesUnder("/tmp");
    const size_t logged = scenario::ToolMessages().size();
    Scenario s;
    s.name = args[0];
    s.args = args;
    s.status = 0;
    s.syslog = syslog;
    s.updateLog = std::vector<std::string>{"Start of the update..."};
    s.files = {{"/tmp/update.progress", std::nullopt}, {"/tmp/update.message", std::nullopt}};
    scenario::Run(s);
    const std::vector<std::string> messages = scenario::ToolMessages();
    EXPECT_EQ(std::vector<std::string>(messages.begin() + static_cast<long>(logged), messages.end()), s.syslog);
    EXPECT_EQ(sandbox::RootChanges(), changes);
    for (const auto &[path, bytes] : written)
        tmp[path] = bytes;
    machines::ExpectSameTree(machines::FilesUnder("/tmp"), tmp);
}

// On an installed system the pre-check writes its verdict and nothing else:
// no progress, no message, nothing on the root file system, whatever options
// of the upgrade come with -p.
TEST(CommandLine, PreCheckWritesOnlyItsVerdict)
{
    const std::string verdict = "leading_note=Read the notes.\ncan_continue=yes\nreason=\n";
    sandbox::WriteFile("/initrd", "");
    sandbox::WriteFile("/etc.defaults/VERSION",
                       "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"1\"\nbuildnumber=\"7400\"\n");
    sandbox::WriteFile("/etc.defaults/tovainfo.conf", "unique=\"hlx_model_a2\"\n");
    sandbox::WriteFile("/etc/tovainfo.conf", "runsystemdr=\"no\"\n");
    // What a run would act on: the tool in its patch directory and a patch.
    sandbox::WriteFile(scenario::kPatchDir + std::string("/updater"), sandbox::ReadFile(UPDATER_BIN), 0755);
    sandbox::WriteFile(scenario::kPatchDir + std::string("/VERSION"),
                       "unique=\"hlx_model_a2\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"1\"\n"
                       "buildnumber=\"7500\"\nextractsize=\"4\"\npackageextractsize=\"4\"\nindexdbextractsize=\"4\"\n"
                       "tovahdpackimgextractsize=\"4\"\n");
    sandbox::WriteFile(scenario::kPatchDir + std::string("/texts/enu/strings"),
                       "must_read_description_short=Read the notes.\n");
    sandbox::WriteFile("/tmp/kept", "kept\n");
    // The verdict, and what the first answers of the libraries leave for the
    // next: the pair and disaster recovery do not run.
    const machines::Tree written = {
        {"/customized_reason", verdict}, {"/.ha.not.running", ""}, {"/.systemdr.not.running", ""}};
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-p"}, std::vector<std::string>{"-g", "-x", "-s", "-v", "/volume2", "-p"}})
        ExpectOnlyLogsAndTmp(args,
                             {kStart, "Reelhouse INFO access failed", "CheckPackageSizeFullVolume, err=0",
                              std::string(scenario::kPatchDir) + "/DiskCompatibilityDB.tar does not exist"},
                             written);
}

// The hooks of a machine without a key vault and without a running
// high-availability pair: the pre-upgrade table's vault hook fails, softly,
// the pair's hooks find nothing to do, and nothing is written but the logs,
// whatever other options come with -k.
TEST(CommandLine, HookModesEndWithZeroWithoutWritingAnything)
{
    const std::vector<std::string> pre = {kStart, "Failed to get buildnum from /etc.defaults/VERSION",
                                          "execute hook action for version: 23722",
                                          "UpdateTovaPKIVaultKey fail (load)", "failed to execute action: 23722",
                                          "execute hook action for version: 25000"};
    const std::vector<std::string> post = {kStart, "Failed to get buildnum from /etc.defaults/VERSION"};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> syslog;
    } cases[] = {
        {{"-k", "pre"}, pre},
        {{"-k", "post"}, post},
        {{"-g", "-x", "-s", "-v", "/volume2", "-k", "pre"}, pre},
        {{"-k", "post", "-r", "/volume1", "-i"}, post},
    };
    sandbox::WriteFile("/initrd", "");
    sandbox::WriteFile(scenario::kPatchDir + std::string("/updater"), sandbox::ReadFile(UPDATER_BIN), 0755);
    sandbox::WriteFile(scenario::kPatchDir + std::string("/VERSION"), "unique=\"hlx_model_a2\"\n");
    sandbox::WriteFile("/tmp/kept", "kept\n");
    // The pair's package says it does not run here.
    sandbox::WriteFile("/tmp/.ha.not.running", "");
    for (const Case &c : cases)
        ExpectOnlyLogsAndTmp(c.args, c.syslog, {});
}

TEST(CommandLine, DiskCheckNeedsNetworkInstall)
{
    Scenario s;
    s.name = "d_installed";
    s.machine = kInstalled;
    s.args = {"-d", "/volume1/upd@te"};
    s.status = 255;
    s.syslog = {kStart, "Bad parameters: is network install: 0"};
    s.files = {{"/tmp/update.progress", std::nullopt}};
    scenario::Run(s);
}

TEST(CommandLine, GroupUpdateOnEmmcModelUsesTmpUnlessVolumeFollows)
{
    // The volume shows in where a tool started by name looks for its patch.
    struct Case {
        std::vector<std::string> args;
        bool emmc;
        bool entersTmp;
    } cases[] = {
        {{"-v", "/volume2", "-g"}, true, true},
        {{"-g", "-v", "/volume2"}, true, false},
        {{"-v", "/volume2", "-g"}, false, false},
    };
    sandbox::WriteFile("/initrd", "");
    sandbox::WriteFile("/tmp/upd@te/.present", "");
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + (c.emmc ? " emmc" : ""));
        sandbox::WriteFile("/etc.defaults/tovainfo.conf", c.emmc ? "support_emmc_boot=\"yes\"\n" : "");
        sandbox::RunResult r = scenario::RunUpdater("updater", c.args);
        EXPECT_EQ(r.status == 3, !c.entersTmp);
    }
}

bool UpgradeRan()
{
    for (const std::string &line : scenario::UpdateLogLines())
        if (line.starts_with("Failed to accomplish the update!") || line.starts_with("Congratulations!!"))
            return true;
    return false;
}

TEST(Dispatch, PreCheckAndHooksOnlyOutsideNetworkInstall)
{
    struct Case {
        std::vector<std::string> args;
        bool networkInstall;
        bool upgrade;
    } cases[] = {
        {{"-p"}, false, false},
        {{"-k", "pre"}, false, false},
        {{"-k", "post"}, false, false},
        {{"-p"}, true, true},
        {{"-k", "pre"}, true, true},
        {{"-k", "post"}, true, true},
        {{}, false, true},
        {{}, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + (c.networkInstall ? " network" : " installed"));
        unlink("/var/log/tovaupdate.log");
        if (c.networkInstall)
            unlink("/initrd");
        else
            sandbox::WriteFile("/initrd", "");
        sandbox::WriteFile("/volume1/upd@te/.present", "");
        scenario::RunUpdater("/volume1/upd@te/updater", c.args);
        EXPECT_EQ(UpgradeRan(), c.upgrade);
    }
}

TEST(NetworkInstall, DisablesNcqWhenScriptExists)
{
    const std::string script = "/usr/tova/etc/rc.d/J30DisableNCQ.sh";
    struct Case {
        bool networkInstall;
        int scriptStatus;
        bool called;
        bool done;
    } cases[] = {
        {true, 0, true, true},
        {true, 1, true, false},
        {false, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "network " << c.networkInstall << " status " << c.scriptStatus);
        unlink("/run/sandbox/calls.log");
        if (c.networkInstall)
            unlink("/initrd");
        else
            sandbox::WriteFile("/initrd", "");
        sandbox::InstallStandin(script, c.scriptStatus);
        size_t before = scenario::ToolMessages().size();
        scenario::RunUpdater("/volume1/upd@te/updater", {"-d", "/x"});
        std::vector<std::string> messages = scenario::ToolMessages();
        messages.erase(messages.begin(), messages.begin() + static_cast<long>(before));
        bool called = false;
        for (const auto &call : sandbox::StandinCalls())
            called = called || call.at(0) == script;
        EXPECT_EQ(called, c.called);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "Disable NCQ done"), c.done ? 1 : 0);
    }
}

TEST(PatchDirectory, NameWithoutDirectoryUsesUpdateDirOfVolume)
{
    Scenario s;
    s.name = "bare_name";
    s.machine = kInstalled;
    s.argv0 = "updater";
    s.args = {"-v", "/volume2"};
    s.status = 3;
    s.progress = "A:-3:      ";
    s.syslog = {kStart, "fail to chdir, errno = 2, No such file or directory",
                "Failed to accomplish the update! (errno = 3)"};
    s.updateLog = std::vector<std::string>{"Start of the update...", "Failed to accomplish the update! (errno = 3)"};
    scenario::Run(s);

    // Once the volume holds the directory, the run gets past it and looks
    // for the patch there.
    sandbox::WriteFile("/volume2/upd@te/.present", "");
    EXPECT_EQ(scenario::RunUpdater("updater", {"-v", "/volume2"}).status, 7);
    std::vector<std::string> messages = scenario::ToolMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "fail to chdir, errno = 2, No such file or directory"), 1);
    EXPECT_THAT(messages, Contains("the file [/volume2/upd@te/VERSION]"));
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "A:-7:      ");
}

TEST(PatchDirectory, DirectoryTooLongForItsFieldIsNotCut)
{
    // A cut path would name another directory; the run ends as if the patch
    // directory could not be entered.
    std::string dir = "/volume1/" + std::string(250, 'p');
    Scenario s;
    s.name = "long_dir";
    s.machine = kInstalled;
    s.machine[dir + "/VERSION"] = "";
    s.machine[dir.substr(0, 255) + "/x"] = "";  // what a cut path would enter
    s.argv0 = dir + "/updater";
    s.status = 3;
    s.progress = "A:-3:      ";
    s.syslog = {kStart, "fail to chdir, errno = 36, File name too long"};
    scenario::Run(s);
}

TEST(EndSequence, ReleasesDriverBufferAndSyncs)
{
    // On this machine the driver's call does not exist: that is tolerated,
    // logged, and does not change the result.
    Scenario s;
    s.name = "end";
    s.machine = kInstalled;
    s.patch = {{"VERSION", ""}};
    s.status = 7;
    s.progress = "A:-7:      ";
    s.syslog = {kStart, "the file [/volume1/upd@te/VERSION]",
                "fail to malloc mtd driver buffer, error = 38, Function not implemented",
                "Failed to accomplish the update! (errno = 7)"};
    s.absentSyslog = {"Failed to flush root fs"};
    s.files = {{"/tmp/update.message", std::nullopt}};
    scenario::Run(s);
}

// The root file system is flushed at the end of every run, failed or not; a
// flush that fails is logged and changes neither the result nor the progress.
TEST(EndSequence, FailedSyncIsLoggedAndKeepsTheResult)
{
    const std::vector<std::string> syncFailed = {"Failed syncfs: Input/output error", "Failed to flush root fs"};
    Scenario failed;
    failed.name = "failed_run";
    failed.patch = {{"VERSION", ""}};
    failed.status = 7;
    failed.progress = "A:-7:      ";
    failed.syslog = {kStart, "Failed to accomplish the update! (errno = 7)"};
    // Nothing to write and nothing to place: the run ends well at once.
    Scenario succeeded;
    succeeded.name = "successful_run";
    succeeded.patch = {{"noflashupdate", ""}};
    succeeded.args = {"-g"};
    succeeded.progress = "R:0:        ";
    succeeded.syslog = {kStart, "==== Skip flash update ====",
                        "Congratulations!! The update has been completed!! Do configupdate when next bootup."};
    for (Scenario s : {failed, succeeded}) {
        s.machine = kInstalled;
        s.failingCall = scenario::FailingCall{SYS_syncfs, EIO};
        s.syslog.insert(s.syslog.end(), syncFailed.begin(), syncFailed.end());
        scenario::Run(s);
    }
}

TEST(EndSequence, DriverBufferThatCannotBeReleasedEndsWith23)
{
    Scenario s;
    s.name = "release_fails";
    s.machine = kInstalled;
    s.machine["/tmp/update.message"] = "other=\"kept\"\nextramsg=\"old\"\n";
    s.driverCallErrno = EIO;
    s.status = 23;
    s.progress = "A:-23:      ";
    s.message = "other=\"kept\"\nextramsg=\"Please reboot the system and upgrade immediately.\"\n";
    s.syslog = {kStart, "fail to malloc mtd driver buffer, error = 5, Input/output error",
                "Failed to accomplish the update! (errno = 23)"};
    scenario::Run(s);
}

TEST(EndSequence, ReleasedDriverBufferKeepsTheResult)
{
    Scenario s;
    s.name = "release_succeeds";
    s.machine = kInstalled;
    s.driverCallErrno = 0;
    s.status = 7;
    s.progress = "A:-7:      ";
    s.syslog = {kStart, "Failed to accomplish the update! (errno = 7)"};
    s.absentSyslog = {"fail to malloc mtd driver buffer, error = 0, Success"};
    s.files = {{"/tmp/update.message", std::nullopt}};
    scenario::Run(s);
}

TEST(EndSequence, FailureLooksAtInstalledBuild)
{
    struct Case {
        const char *version;  // nullptr: no version file
        std::string logged;
    } cases[] = {
        {"buildnumber=\"7400\"\n", "No need to reset reason for v.7400 "},
        {"buildnumber=\"7135\"\n", "Start reset reason for v.7135 "},
        {"majorversion=\"6\"\n", "Failed to get build number [0x2000 lib/key_value.cpp:"},
        {nullptr, "Failed to get build number [0x0900 lib/key_value.cpp:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        sandbox::WriteFile("/initrd", "");
        unlink("/etc.defaults/VERSION");
        if (c.version)
            sandbox::WriteFile("/etc.defaults/VERSION", c.version);
        size_t before = scenario::ToolMessages().size();
        scenario::RunUpdater("/volume1/upd@te/updater", {});
        std::vector<std::string> messages = scenario::ToolMessages();
        messages.erase(messages.begin(), messages.begin() + static_cast<long>(before));
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [&](const std::string &m) { return m.starts_with(c.logged); }),
                  1)
            << sandbox::SyslogText();
    }
}

}  // namespace
