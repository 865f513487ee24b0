// The tool standing in for "/sbin/reboot". Each function runs in a process
// of its own on the virtual clock (reboot_call), which copies itself where
// the tool would; the machine's reboot, poweroff and halt are files of the
// sandbox's root, the event daemon a real process named by its pid file, and
// the power-on schedule goes to the simulated "/dev/tovabios", whose recorded
// bytes are compared.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "external/external.h"
#include "tests/biossim/biossim_test_helper.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/scenario.h"

namespace {

using biossim::BiosSim;
using biossim::BytesOf;
using biossim::Request;
using ::testing::AnyOf;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace std::chrono;
using namespace std::chrono_literals;

constexpr const char *kReboot = "/sbin/reboot";
constexpr const char *kBackup = "/sbin/reboot.bak";
constexpr const char *kPoweroff = "/sbin/poweroff";
constexpr const char *kHalt = "/sbin/halt";
constexpr const char *kPidFile = "/var/run/zelkd.pid";
const std::string kMachineReboot = "the machine's reboot\n";

struct CallResult {
    int status;
    std::vector<std::string> messages;  // the tool's messages of this call
    nanoseconds waited;                 // on the virtual clock
};

// Runs one function as the tool would (-1 reads 255), under the time zone.
CallResult Call(const std::vector<std::string> &args, const std::string &zone = "UTC0")
{
    std::vector<std::string> argv = {"reboot_call"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment = sandbox::VirtualClockEnvironment();
    environment.push_back("TZ=" + zone);
    const size_t before = scenario::ToolMessages().size();
    const nanoseconds clock = sandbox::VirtualClockAhead();
    const sandbox::RunResult run = sandbox::Run(REBOOT_CALL, argv, "", environment);
    EXPECT_NE(run.status, 125) << run.err;
    std::vector<std::string> messages = scenario::ToolMessages();
    messages.erase(messages.begin(), messages.begin() + static_cast<long>(before));
    return {run.status, messages, sandbox::VirtualClockAhead() - clock};
}

// ---- Swapping the binaries -----------------------------------------------------

std::string ModeText(const struct stat &st)
{
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    return mode;
}

// Each entry of /sbin that the swap may touch (every name beginning with
// reboot, poweroff or halt, so that a leftover beside them shows too): a
// link by its target, a file by its mode and bytes, this program's own bytes
// by name.
std::map<std::string, std::string> Programs()
{
    static const std::string self = sandbox::ReadFile(REBOOT_CALL);
    std::map<std::string, std::string> programs;
    for (const auto &entry : std::filesystem::directory_iterator("/sbin/")) {
        const std::string name = entry.path().filename();
        if (name.rfind("reboot", 0) != 0 && name.rfind("poweroff", 0) != 0 && name.rfind("halt", 0) != 0)
            continue;
        struct stat st;
        if (lstat(entry.path().c_str(), &st) != 0) {
            ADD_FAILURE() << entry.path();
            continue;
        }
        std::string &description = programs[name];
        if (S_ISLNK(st.st_mode)) {
            description = "link " + std::filesystem::read_symlink(entry.path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            description = "dir";
        } else {
            const std::string bytes = sandbox::ReadFile(entry.path());
            description = "file " + ModeText(st) + " " + (bytes == self ? "<reboot_call>" : bytes);
        }
    }
    return programs;
}

void RemoveEntry(const char *path)
{
    std::filesystem::remove_all(path);
}

void MakeDirectory(const char *path)
{
    RemoveEntry(path);
    ASSERT_EQ(mkdir(path, 0755), 0) << path;
}

void Link(const char *target, const char *path)
{
    RemoveEntry(path);
    ASSERT_EQ(symlink(target, path), 0) << path;
}

// /initrd is there outside the installer's ramdisk.
void SetNetworkInstall(bool networkInstall)
{
    if (networkInstall) {
        RemoveEntry("/initrd");
    } else {
        sandbox::WriteFile("/initrd", "");
    }
}

// The machine's own programs: reboot, with poweroff and halt leading to it.
void OwnPrograms(bool networkInstall)
{
    for (const auto &[name, description] : Programs())
        RemoveEntry(("/sbin/" + name).c_str());
    sandbox::WriteFile(kReboot, kMachineReboot, 0755);
    Link(kReboot, kPoweroff);
    Link(kReboot, kHalt);
    SetNetworkInstall(networkInstall);
}

const std::map<std::string, std::string> kOwn = {
    {"halt", "link /sbin/reboot"},
    {"poweroff", "link /sbin/reboot"},
    {"reboot", "file 0755 " + kMachineReboot},
};

// The machine after the swap: outside the installer poweroff and halt are
// copies of its own reboot, as they no longer may lead to "/sbin/reboot";
// the tool's copy is root's, 0755, whatever its own file is.
std::map<std::string, std::string> Swapped(bool networkInstall)
{
    std::map<std::string, std::string> swapped = {
        {"halt", "file 0755 " + kMachineReboot},
        {"poweroff", "file 0755 " + kMachineReboot},
        {"reboot", "file 0755 <reboot_call>"},
        {"reboot.bak", "file 0755 " + kMachineReboot},
    };
    if (networkInstall) {
        swapped["halt"] = "link /sbin/reboot";
        swapped["poweroff"] = "link /sbin/reboot";
    }
    return swapped;
}

// The working directory and "/" hold a file "updater" that is not the
// program running: the copy must not be taken by that name.
class RebootSwap : public ::testing::Test {
protected:
    void SetUp() override
    {
        sandbox::WriteFile("/updater", "planted at /\n", 0755);
        sandbox::WriteFile("/tmp/work/updater", "planted in the working directory\n", 0755);
        ASSERT_EQ(chdir("/tmp/work"), 0);
    }
};

TEST_F(RebootSwap, ReplaceThenRestore)
{
    for (bool networkInstall : {false, true}) {
        SCOPED_TRACE(networkInstall ? "network install" : "installed system");
        OwnPrograms(networkInstall);
        const CallResult replaced = Call({"replace"});
        EXPECT_EQ(replaced.status, 0);
        EXPECT_THAT(replaced.messages, IsEmpty());
        EXPECT_EQ(Programs(), Swapped(networkInstall));

        const CallResult restored = Call({"restore"});
        EXPECT_EQ(restored.status, 0);
        EXPECT_THAT(restored.messages, IsEmpty());
        EXPECT_EQ(Programs(), kOwn);
    }
}

// "/sbin" read-only from here on.
void ReadOnlySbin()
{
    ASSERT_EQ(mount("/sbin", "/sbin", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, "/sbin", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
}

// "/bin/cp" answers calls whose first argument is flags with status.
std::function<void()> CopyFails(const std::string &flags, int status)
{
    return [flags, status] {
        sandbox::InstallStandin("/bin/cp");
        sandbox::SetStandinReply("/bin/cp", flags, status, "");
    };
}

// "/sbin" a file system of its own with room for the machine's programs
// but not for a copy of the tool.
void SmallSbin(bool networkInstall)
{
    ASSERT_EQ(mount("tmpfs", "/sbin", "tmpfs", 0, "size=64k,mode=0755"), 0);
    OwnPrograms(networkInstall);
}

// A step of the swap that fails, and what the machine has afterwards.
struct StepFailure {
    const char *name;
    bool networkInstall;
    std::function<void()> change;  // how the machine differs before the call
    int status;
    const char *message;
    // The entries that differ afterwards; none: removed.
    std::map<std::string, std::optional<std::string>> after = {};
};

void PrintTo(const StepFailure &c, std::ostream *out)
{
    *out << c.name;
}

class SwapStep : public RebootSwap, public ::testing::WithParamInterface<StepFailure> {
protected:
    // Changes the machine as the row says and calls function, which must
    // fail at the row's step.
    void ExpectFailure(const char *function)
    {
        const StepFailure &c = GetParam();
        c.change();
        std::map<std::string, std::string> expected = Programs();
        for (const auto &[name, description] : c.after) {
            if (description) {
                expected[name] = *description;
            } else {
                expected.erase(name);
            }
        }
        const CallResult call = Call({function});
        EXPECT_EQ(call.status, c.status);
        EXPECT_THAT(call.messages, ElementsAreArray({c.message}));
        EXPECT_EQ(Programs(), expected);
    }
};

class ReplaceFails : public SwapStep {};

// Whatever step fails, the machine keeps the programs it had: what was moved
// is back, nothing is left beside them.
TEST_P(ReplaceFails, LeavesTheMachinesProgramsAsTheyWere)
{
    OwnPrograms(GetParam().networkInstall);
    ExpectFailure("replace");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ReplaceFails,
    ::testing::Values(
        StepFailure{"no_reboot", false, [] { RemoveEntry(kReboot); }, 255, "failed to backup reboot binary."},
        StepFailure{"directory_at_backup", false, [] { MakeDirectory(kBackup); }, 255,
                    "failed to backup reboot binary."},
        StepFailure{"backup_already_there", false,
                    [] { sandbox::WriteFile(kBackup, "the reboot an earlier swap saved\n", 0755); }, 255,
                    "failed to backup reboot binary."},
        StepFailure{"read_only_sbin", false, ReadOnlySbin, 255, "failed to backup reboot binary."},
        StepFailure{"directory_at_poweroff", false, [] { MakeDirectory(kPoweroff); }, 255,
                    "failed to remove original poweroff."},
        StepFailure{"directory_at_halt", false, [] { MakeDirectory(kHalt); }, 255, "failed to remove original halt."},
        StepFailure{"copy_for_poweroff_fails", false, CopyFails("-af", 3), 3, "failed to create new poweroff."},
        StepFailure{"no_room_for_the_tool", false, [] { SmallSbin(false); }, 255, "failed to create new reboot."},
        StepFailure{"no_room_for_the_tool_on_a_network_install", true, [] { SmallSbin(true); }, 255,
                    "failed to create new reboot."}),
    [](const auto &info) { return std::string(info.param.name); });

class RestoreFails : public SwapStep {};

// A failing step stops the restore where it stands.
TEST_P(RestoreFails, StopsAtTheStepThatFailed)
{
    OwnPrograms(GetParam().networkInstall);
    ASSERT_EQ(Call({"replace"}).status, 0);
    ExpectFailure("restore");
}

void LinkFails()
{
    sandbox::InstallStandin("/bin/ln");
    sandbox::SetStandinReply("/bin/ln", "-s", 5, "");
}

const std::string kOwnReboot = "file 0755 " + kMachineReboot;

// The backup a mount point of its own, which no rename moves.
void BusyBackup()
{
    ASSERT_EQ(mount(kBackup, kBackup, nullptr, MS_BIND, nullptr), 0);
}

// The tool at "/sbin/reboot" a mount point of its own, which no removal or
// rename over it takes away.
void BusyReboot()
{
    ASSERT_EQ(mount(kReboot, kReboot, nullptr, MS_BIND, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RestoreFails,
    ::testing::Values(
        StepFailure{"no_backup", false, [] { RemoveEntry(kBackup); }, 255, "backup file does not exist."},
        // Nothing at a companion's name is a name that could not be
        // removed: the restore stops there, as it always did.
        StepFailure{"no_halt", false, [] { RemoveEntry(kHalt); }, 255, "failed to remove replaced halt.",
                    {{"reboot", kOwnReboot}, {"reboot.bak", std::nullopt}, {"poweroff", "link /sbin/reboot"}}},
        StepFailure{"read_only_sbin", false, ReadOnlySbin, 255, "failed to remove replaced reboot."},
        StepFailure{"directory_at_reboot", false, [] { MakeDirectory(kReboot); }, 255,
                    "failed to remove replaced reboot."},
        StepFailure{"directory_at_poweroff", false, [] { MakeDirectory(kPoweroff); }, 255,
                    "failed to remove replaced poweroff.", {{"reboot", kOwnReboot}, {"reboot.bak", std::nullopt}}},
        StepFailure{"directory_at_halt", false, [] { MakeDirectory(kHalt); }, 255, "failed to remove replaced halt.",
                    {{"reboot", kOwnReboot}, {"reboot.bak", std::nullopt}, {"poweroff", "link /sbin/reboot"}}},
        // The backup is put back by one rename: when it cannot move, the
        // tool stays at "/sbin/reboot" rather than nothing.
        StepFailure{"busy_backup", false, BusyBackup, 255, "failed to restore reboot binary."},
        StepFailure{"busy_reboot", false, BusyReboot, 255, "failed to remove replaced reboot."},
        StepFailure{"directory_at_backup", false, [] { MakeDirectory(kBackup); }, 255,
                    "failed to restore reboot binary."},
        // The new link goes over the old name only when made: poweroff keeps
        // the copy it had.
        StepFailure{"link_fails", false, LinkFails, 5, "failed to restore poweroff.",
                    {{"reboot", kOwnReboot}, {"reboot.bak", std::nullopt}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A swap of an earlier release, stopped between moving the machine's reboot
// to its backup and putting the tool at the name, left nothing there: the
// restore puts the machine's own back.
TEST_F(RebootSwap, RestoreAfterASwapThatLeftNothingAtTheName)
{
    OwnPrograms(false);
    ASSERT_EQ(rename(kReboot, kBackup), 0);
    const CallResult restored = Call({"restore"});
    EXPECT_EQ(restored.status, 0);
    EXPECT_THAT(restored.messages, IsEmpty());
    EXPECT_EQ(Programs(), kOwn);
}

// The swap's programs at the names the machine's programs use; what a
// stopped swap leaves under other names beside them is left out.
std::map<std::string, std::string> AtTheirNames()
{
    std::map<std::string, std::string> programs = Programs();
    std::erase_if(programs, [](const auto &entry) {
        return entry.first != "reboot" && entry.first != "reboot.bak" && entry.first != "poweroff" &&
               entry.first != "halt";
    });
    return programs;
}

// Runs the replacement with a power cut at the nth of its calls that change
// files (before it, or right after it): the exit status, 0 when the run
// ended before that call.
int ReplaceKilledAt(int nth, bool after)
{
    sandbox::SetKillCall({std::filesystem::canonical(REBOOT_CALL).string(), "any", "", 0, nth, after});
    const sandbox::RunResult run =
        sandbox::Run(REBOOT_CALL, {"reboot_call", "replace"}, "", sandbox::KillCallEnvironment());
    sandbox::ClearKillCall();
    return run.status;
}

// A swap stopped at any moment leaves a reboot at the name, and poweroff and
// halt in place; the next restore gives the machine its own programs back,
// and the next replacement ends as a whole swap does.
//
// One test for each side of the cut and each next call: every run is a
// program start, and the four together are many.
struct StoppedSwap {
    const char *name;
    bool after;        // cut right after the call, else before it
    const char *next;  // the call made then
};

void PrintTo(const StoppedSwap &c, std::ostream *out)
{
    *out << c.name;
}

class StoppedSwapTest : public RebootSwap, public ::testing::WithParamInterface<StoppedSwap> {};

TEST_P(StoppedSwapTest, LeavesARebootThatTheNextCallRestoresOrCompletes)
{
    const std::string standIn = "file 0755 <reboot_call>";
    const bool after = GetParam().after;
    const char *const next = GetParam().next;
    int nth = 1;
    for (;; ++nth) {
        SCOPED_TRACE(std::string(after ? "after" : "before") + " call " + std::to_string(nth) + ", then " +
                     next);
        OwnPrograms(false);
        const int status = ReplaceKilledAt(nth, after);
        if (status == 0)
            break;
        ASSERT_EQ(status, 128 + SIGKILL);
        const std::map<std::string, std::string> left = AtTheirNames();
        ASSERT_TRUE(left.contains("reboot"));
        EXPECT_THAT(left.at("reboot"), AnyOf(kOwnReboot, standIn));
        for (const char *companion : {"poweroff", "halt"}) {
            ASSERT_TRUE(left.contains(companion)) << companion;
            EXPECT_THAT(left.at(companion), AnyOf("link /sbin/reboot", kOwnReboot));
        }
        const bool backedUp = left.contains("reboot.bak");
        const bool swapped = left.at("reboot") == standIn;
        const CallResult call = Call({next});
        if (std::string(next) == "restore") {
            EXPECT_EQ(call.status, backedUp ? 0 : 255);
            EXPECT_EQ(call.messages, backedUp ? std::vector<std::string>{}
                                              : std::vector<std::string>{"backup file does not exist."});
            EXPECT_EQ(AtTheirNames(), kOwn);
        } else {
            // The tool already at the name: the swap was whole.
            EXPECT_EQ(call.status, swapped ? 255 : 0);
            EXPECT_EQ(call.messages, swapped ? std::vector<std::string>{"failed to backup reboot binary."}
                                             : std::vector<std::string>{});
            EXPECT_EQ(AtTheirNames(), Swapped(false));
            EXPECT_EQ(Call({"restore"}).status, 0);
            EXPECT_EQ(AtTheirNames(), kOwn);
        }
    }
    // The first call at least was reached: the kill points worked.
    EXPECT_GT(nth, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, StoppedSwapTest,
    ::testing::Values(StoppedSwap{"before_a_call_then_restore", false, "restore"},
                      StoppedSwap{"before_a_call_then_replace", false, "replace"},
                      StoppedSwap{"after_a_call_then_restore", true, "restore"},
                      StoppedSwap{"after_a_call_then_replace", true, "replace"}),
    [](const auto &info) { return std::string(info.param.name); });

// Run from a patch whose files a user owns, the swap still puts a program at
// "/sbin/reboot" that only root can change: the bytes are copied, not the
// file's owner or mode.
TEST_F(RebootSwap, TheToolAtTheNameIsRootsWhoeverOwnsItsFile)
{
    OwnPrograms(false);
    const std::string program = "/tmp/patch/reboot_call";
    sandbox::WriteFile(program, sandbox::ReadFile(REBOOT_CALL), 0777);
    ASSERT_EQ(chown(program.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(program.c_str(), 0777), 0);
    const sandbox::RunResult run =
        sandbox::Run(program, {"reboot_call", "replace"}, "", sandbox::VirtualClockEnvironment());
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat st;
    ASSERT_EQ(lstat(kReboot, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(sandbox::ReadFile(kReboot), sandbox::ReadFile(REBOOT_CALL));
}

// ---- The power-on schedule ---------------------------------------------------

constexpr uint8_t kEveryDay = 0x7f;

std::string CommandBytes(int command)
{
    TOVA_BIOS_COMMAND request{};
    request.command = command;
    return BytesOf(request);
}

// The schedule the device receives: one entry, every day, in UTC.
std::string PowerOnBytes(int minute, int hour)
{
    TOVA_POWER_ON_SCHEDULE schedule{};
    schedule.count = 1;
    schedule.enabled = 1;
    schedule.entries[0] = {static_cast<uint8_t>(minute), static_cast<uint8_t>(hour), kEveryDay};
    return BytesOf(schedule);
}

const Request kOpen = {"open", "rw", 0};
const Request kTime = {"time", std::string(sizeof(TOVA_BIOS_TIME), '\0'), 0};

// The requests that set the schedule and enable it.
std::vector<Request> Scheduled(int minute, int hour)
{
    return {kOpen, {"poweron", PowerOnBytes(minute, hour), 0}, kOpen, {"command", CommandBytes(0x5700), 0}};
}

// The simulated device, failing every request of the kind fault (when not
// null) with EIO, and telling the time of day board.
biossim::Config Device(const char *fault, seconds board = 0s)
{
    biossim::Config config;
    if (fault != nullptr)
        config.faults[fault] = EIO;
    config.time[0] = static_cast<unsigned char>((board % 1min).count());
    config.time[1] = static_cast<unsigned char>(duration_cast<minutes>(board % 1h).count());
    config.time[2] = static_cast<unsigned char>(duration_cast<hours>(board).count());
    return config;
}

// The local time of day on a day of 2031, in a zone minutesEast of UTC,
// as the programs' clocks tell it from now on.
void PinLocalTime(seconds local, int minutesEast)
{
    sandbox::SetVirtualClockAhead(0ns);
    sandbox::PinVirtualClock(sys_days(year(2031) / 5 / 6) + local - minutes(minutesEast));
}

struct PowerOnCase {
    const char *name;
    bool networkInstall;
    seconds local;                       // local time of day
    const char *zone;
    int minutesEast;
    const char *fault;                   // the kind of request the device fails, if any
    seconds board;                       // the device's time of day
    int status;
    std::vector<Request> requests;       // every request, in order
    std::vector<std::string> messages;
};

void PrintTo(const PowerOnCase &c, std::ostream *out)
{
    *out << c.name;
}

class SetNextPowerOn : public ::testing::TestWithParam<PowerOnCase> {};

TEST_P(SetNextPowerOn, SchedulesOneEntryEveryDay)
{
    const PowerOnCase &c = GetParam();
    SetNetworkInstall(c.networkInstall);
    BiosSim sim(Device(c.fault, c.board));
    PinLocalTime(c.local, c.minutesEast);
    const CallResult set = Call({"power-on"}, c.zone);
    EXPECT_EQ(set.status, c.status);
    EXPECT_EQ(sim.Requests(), c.requests);
    EXPECT_EQ(set.messages, c.messages);
}

std::vector<Request> Then(std::vector<Request> first, const std::vector<Request> &rest)
{
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

INSTANTIATE_TEST_SUITE_P(
    Times, SetNextPowerOn,
    ::testing::Values(
        // Two minutes ahead, one more for the seconds past half, and both
        // wraps: 00:02 local, 16:02 UTC eight hours east.
        PowerOnCase{"local_23_59_40", false, 23h + 59min + 40s, "CST-8", 480, nullptr, 0s, 0, Scheduled(2, 16), {}},
        PowerOnCase{"local_10_15_29", false, 10h + 15min + 29s, "IST-5:30", 330, nullptr, 0s, 0, Scheduled(47, 4), {}},
        PowerOnCase{"local_10_15_30", false, 10h + 15min + 30s, "IST-5:30", 330, nullptr, 0s, 0, Scheduled(48, 4), {}},
        // On a network install the board's 23:58:10 counts, not the local
        // 05:00:50: one minute ahead, 23:59 local an hour west.
        PowerOnCase{"board_23_58_10", true, 5h + 0min + 50s, "XST1", -60, nullptr, 23h + 58min + 10s, 0,
                    Then({kOpen, kTime}, Scheduled(59, 0)), {}},
        PowerOnCase{"board_time_fails", true, 5h, "UTC0", 0, "time", 0s, 255, {kOpen, {"time", kTime.bytes, EIO}},
                    {"Failed to get current time."}},
        PowerOnCase{"no_board", true, 5h, "UTC0", 0, "open", 0s, 255, {{"open", "rw", EIO}},
                    {"Failed to get device."}},
        PowerOnCase{"setter_fails", false, 10h, "UTC0", 0, "poweron", 0s, 255,
                    {kOpen, {"poweron", PowerOnBytes(2, 10), EIO}},
                    {"Failed to set next power-on. please do it manually."}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Standing in for reboot ----------------------------------------------------

struct EntryCase {
    const char *name;
    std::optional<std::string> path;  // none: NULL
    const char *fault;                // the kind of request the device fails, if any
    int status;
    std::vector<Request> powerOn;  // the schedules the device received
    bool poweredOff;
    std::vector<std::string> messages;
};

std::vector<std::vector<std::string>> PoweroffCalls()
{
    std::vector<std::vector<std::string>> calls;
    for (const std::vector<std::string> &call : sandbox::StandinCalls()) {
        if (call[0] == kPoweroff)
            calls.push_back(call);
    }
    return calls;
}

// Only a program named reboot powers the machine off, and only once its
// power-on is scheduled: a machine that cannot come back on by itself stays
// on, and the caller learns it.
TEST(RebootEntry, PowersOffOnlyAsRebootWithThePowerOnScheduled)
{
    // At 10:00 in UTC: 10:02 every day.
    const Request scheduled = {"poweron", PowerOnBytes(2, 10), 0};
    const Request refused = {"poweron", PowerOnBytes(2, 10), EIO};
    const EntryCase cases[] = {
        {"null", std::nullopt, nullptr, 255, {}, false, {"Invalid parameter."}},
        {"backup", "reboot.bak", nullptr, 1, {}, false, {}},
        {"prefixed", "xreboot", nullptr, 1, {}, false, {}},
        {"sbin", "/sbin/reboot", nullptr, 0, {scheduled}, true, {}},
        {"local", "/usr/local/sbin/reboot", nullptr, 0, {scheduled}, true, {}},
        {"no_power_on", "/sbin/reboot", "poweron", 255, {refused}, false,
         {"Failed to set next power-on. please do it manually."}},
    };
    SetNetworkInstall(false);
    sandbox::InstallStandin(kPoweroff);
    for (const EntryCase &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveEntry("/run/sandbox/calls.log");
        BiosSim sim(Device(c.fault));
        PinLocalTime(10h, 0);
        std::vector<std::string> args = {"entry"};
        if (c.path)
            args.push_back(*c.path);
        const CallResult entry = Call(args);
        EXPECT_EQ(entry.status, c.status);
        EXPECT_EQ(entry.messages, c.messages);
        EXPECT_EQ(sim.Requests("poweron"), c.powerOn);
        EXPECT_EQ(PoweroffCalls(), c.poweredOff ? std::vector<std::vector<std::string>>{{kPoweroff}}
                                                : std::vector<std::vector<std::string>>{});
    }
}

// ---- The event daemon -----------------------------------------------------------

// A real process named zelkd, started with SIGTERM ignored or not.
pid_t StartDaemon(const char *program, bool ignoresTerm)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (ignoresTerm)
            signal(SIGTERM, SIG_IGN);
        execl(program, program, "1000", nullptr);
        _exit(127);
    }
    const std::string name = std::filesystem::path(program).filename().string() + "\n";
    EXPECT_TRUE(sandbox::AwaitReady(
        [&] { return sandbox::ReadFile("/proc/" + std::to_string(pid) + "/comm") == name; }, pid));
    return pid;
}

struct DaemonCase {
    const char *name;
    bool named;        // the pid file's process is the daemon (else another program got its number)
    bool ignoresTerm;
    bool asked;        // the daemon is asked to end at the third wait
    std::vector<std::string> messages;
    seconds waited;
    int endedBy;       // the signal that ended the process; 0: it still runs
};

// The daemon has five seconds to end, then SIGKILL ends it and three more
// seconds pass; a process that only has its number is left alone.
TEST(SetNextPowerOnEventDaemon, WaitsThenKillsOnlyTheDaemon)
{
    const DaemonCase cases[] = {
        {"ends_when_asked", true, false, true,
         {"Waiting for zelkd terminatation --- 5", "Waiting for zelkd terminatation --- 4",
          "Waiting for zelkd terminatation --- 3"},
         3s, SIGTERM},
        {"ignores_sigterm", true, true, true,
         {"Waiting for zelkd terminatation --- 5", "Waiting for zelkd terminatation --- 4",
          "Waiting for zelkd terminatation --- 3", "Waiting for zelkd terminatation --- 2",
          "Waiting for zelkd terminatation --- 1", "Send SIGKILL to Zelkd"},
         8s, SIGKILL},
        {"number_reused", false, false, false, {}, 0s, 0},
    };
    SetNetworkInstall(false);
    sandbox::WriteFile("/usr/sbin/zelkd", sandbox::ReadFile("/bin/sleep"), 0755);
    BiosSim sim;
    for (const DaemonCase &c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t process = StartDaemon(c.named ? "/usr/sbin/zelkd" : "/bin/sleep", c.ignoresTerm);
        sandbox::WriteFile(kPidFile, std::to_string(process) + "\n");
        sandbox::SetVirtualClockAhead(0ns);
        std::optional<sandbox::VirtualClockHold> hold;
        if (c.asked)
            hold.emplace(2500ms);  // in the third wait
        CallResult set{};
        std::thread call([&] { set = Call({"power-on"}); });
        pid_t reaped = 0;
        int status = 0;
        if (c.asked) {
            EXPECT_TRUE(hold->AwaitReached());
            kill(process, SIGTERM);
            // A process that ends is reaped before the clock goes on: a
            // zombie still answers as alive.
            if (!c.ignoresTerm)
                reaped = waitpid(process, &status, 0);
            hold.reset();
        }
        call.join();
        EXPECT_EQ(set.status, 0);
        EXPECT_EQ(set.messages, c.messages);
        EXPECT_EQ(set.waited, c.waited);
        if (reaped == 0) {
            if (c.endedBy == 0) {
                EXPECT_FALSE(sandbox::Ended(process));
                kill(process, SIGKILL);
            }
            reaped = waitpid(process, &status, 0);
        }
        ASSERT_EQ(reaped, process);
        if (c.endedBy != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.endedBy) << status;
        }
    }
}

// Only a regular file at the pid file's name names the daemon: a FIFO there
// would hold the read for good (SIGALRM ends the test then), and neither it
// nor a directory means a daemon to stop.
TEST(SetNextPowerOnEventDaemon, NothingButARegularFileNamesIt)
{
    const struct {
        const char *what;
        int (*plant)();
    } cases[] = {
        {"fifo", [] { return mkfifo(kPidFile, 0644); }},
        {"directory", [] { return mkdir(kPidFile, 0755); }},
    };
    SetNetworkInstall(false);
    alarm(120);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RemoveEntry(kPidFile);
        ASSERT_EQ(c.plant(), 0);
        BiosSim sim(Device(nullptr));
        PinLocalTime(10h, 0);
        const CallResult set = Call({"power-on"});
        EXPECT_EQ(set.status, 0);
        EXPECT_THAT(set.messages, IsEmpty());
        EXPECT_EQ(set.waited, 0s);
        EXPECT_EQ(sim.Requests(), Scheduled(2, 10));
    }
    alarm(0);
}

}  // namespace
