// The hook tables and their runner, the helpers the hooks share, and the
// key-vault hook, in process and through the whole tool.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/unique.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/scenario.h"
#include "tests/vault/machine_identity.h"
#include "updater/updater.h"
#include "vault/vault.h"

namespace {

using ::testing::Contains;
using ::testing::Not;

// ---- Actions of the tests' own tables ---------------------------------------

// Leaves /tmp/hook.N behind, so that a test sees which rows ran.
template <int N>
void Mark()
{
    // The file is empty; only its existence matters, since RowsRun looks for it by name.
    sandbox::WriteFile("/tmp/hook." + std::to_string(N), "");
}

// Each (N, Status) pair is its own function taking no arguments, so it fits UPDT_HOOK_ACTION and a
// table can tell its rows apart by the mark each one leaves.
template <int N, int Status>
int MarkAndReturn()
{
    Mark<N>();
    return Status;
}

// The mark is written before the signal, so a row that dies still shows as run; the return is
// reached only if the signal does not end the process.
template <int N, int Signal>
int MarkAndDie()
{
    Mark<N>();
    raise(Signal);
    return 0;
}

// Scans marks 1 to 9 in ascending order, so the result is sorted whatever order the rows ran in,
// and marks above 9 are never seen.
std::vector<int> RowsRun()
{
    std::vector<int> rows;
    for (int n = 1; n <= 9; ++n) {
        if (sandbox::Exists("/tmp/hook." + std::to_string(n)))
            rows.push_back(n);
    }
    return rows;
}

// Clears the marks between cases; unlink failing on a mark that is not there is ignored.
void ForgetRows()
{
    for (int n = 1; n <= 9; ++n)
        unlink(("/tmp/hook." + std::to_string(n)).c_str());
}

// Written only by ChangeOwnProcess; it stays 0 here if that action runs in a child, whose write
// changes only the child's copy.
int gChangedByHook = 0;

int ChangeOwnProcess()
{
    gChangedByHook = 1;
    return 0;
}

// 0 when each standard stream is "/dev/null".
int StreamsOnDevNull()
{
    // Compares each of fds 0, 1 and 2 with /dev/null by device number and requires a character
    // device; it returns 1 when /dev/null cannot be stat'd and 2 at the first stream that differs.
    struct stat null, st;
    if (stat("/dev/null", &null) != 0)
        return 1;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fstat(fd, &st) != 0 || st.st_rdev != null.st_rdev || !S_ISCHR(st.st_mode))
            return 2;
    }
    return 0;
}

// The expected statuses follow shell rules: only the low 8 bits of an exit value survive, so -1
// comes back as 255, and death by signal gives 128 plus the signal number, e.g. 128 + 9 = 137 for
// SIGKILL.
TEST(HookRunInChild, ChildStatusAsAShellReportsIt)
{
    struct Case {
        const char *name;
        UPDT_HOOK_ACTION action;
        int status;
    } cases[] = {
        {"success", MarkAndReturn<1, 0>, 0},
        {"failure", MarkAndReturn<1, 3>, 3},
        {"minus_one", MarkAndReturn<1, -1>, 255},
        // A hook that a signal ends has not succeeded.
        {"killed", MarkAndDie<1, SIGKILL>, 128 + SIGKILL},
        {"terminated", MarkAndDie<1, SIGTERM>, 128 + SIGTERM},
        {"streams_on_dev_null", StreamsOnDevNull, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UPDTHookRunInChild(c.action), c.status);
    }
    // The action sets the global and returns 0; the global still being 0 afterwards shows the
    // action did not run in this process.
    EXPECT_EQ(UPDTHookRunInChild(ChangeOwnProcess), 0);
    EXPECT_EQ(gChangedByHook, 0) << "a hook runs in a process of its own";
    // A null action gives -1, a value no exit status (0 to 255) can take.
    EXPECT_EQ(UPDTHookRunInChild(nullptr), -1);
}

// A caller that ignores SIGCHLD would otherwise see every hook succeed.
TEST(HookRunInChild, FailureIsSeenWhenTheCallerIgnoresChildren)
{
    // With SIGCHLD ignored, POSIX lets finished children be reaped automatically, so their status
    // could be lost; the expectations require the real status and the signal status to come
    // through anyway.
    signal(SIGCHLD, SIG_IGN);
    EXPECT_EQ(UPDTHookRunInChild(MarkAndReturn<1, 3>), 3);
    EXPECT_EQ(UPDTHookRunInChild(MarkAndDie<1, SIGKILL>), 128 + SIGKILL);
    // Restores the default so later tests see normal child handling; the EXPECTs above never
    // return early, so this line always runs.
    signal(SIGCHLD, SIG_DFL);
}

// A row runs when the build is at or below its threshold; a threshold of 0 runs for every build,
// as the case with build 4000000000 shows.
TEST(HookExecuteAction, ThresholdIsTheLastBuildThatRunsTheRow)
{
    struct Case {
        uint32_t threshold;
        uint32_t build;
        bool runs;
    } cases[] = {
        {100, 0, true},   {100, 99, true},       {100, 100, true}, {100, 101, false},
        {0, 0, true},     {0, 4000000000, true}, {23722, 23722, true}, {23722, 23723, false},
        {4000000000, 3999999999, true},  // compared without sign
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.threshold << " build " << c.build);
        ForgetRows();
        // Fields in order: threshold, action, kind; the action returns 7, so a row that runs is
        // also a failing one.
        const UPDT_HOOK row = {c.threshold, MarkAndReturn<1, 7>, UPDT_HOOK_HARD};
        const size_t before = scenario::ToolMessages().size();
        // A row that runs returns its action's status, 7 here; one that its threshold leaves out
        // returns 0.
        EXPECT_EQ(UPDTHookExecuteAction(&row, c.build), c.runs ? 7 : 0);
        EXPECT_EQ(RowsRun(), c.runs ? std::vector<int>{1} : std::vector<int>{});
        std::vector<std::string> logged = scenario::ToolMessages();
        // ToolMessages holds every line logged so far, so the lines from before this call are
        // dropped and only this call's lines are compared.
        logged.erase(logged.begin(), logged.begin() + static_cast<long>(before));
        std::vector<std::string> expected;
        // The start line is logged only for a non-zero threshold; the threshold is shown through a
        // cast to int, so 4000000000 is expected as -294967296 (4000000000 - 2^32).
        if (c.runs && c.threshold != 0)
            expected.push_back("execute hook action for version: " + std::to_string(static_cast<int>(c.threshold)));
        // Every row that runs fails with 7, so every run adds the failure line.
        if (c.runs)
            expected.push_back("failed to execute action: " + std::to_string(static_cast<int>(c.threshold)));
        EXPECT_EQ(logged, expected);
    }
    // A null row gives -1 and logs "bad parameter" instead of running anything.
    EXPECT_EQ(UPDTHookExecuteAction(nullptr, 0), -1);
    EXPECT_THAT(scenario::ToolMessages(), Contains("bad parameter"));
}

// Pre-upgrade tables run at build 150. In the last case row 1's threshold 100 is below 150, so it
// is skipped; row 2 (threshold 200) runs, returns 6 and, being hard, stops the table before row 3.
TEST(HookTable, PreUpgradeStopsAtTheFirstFailingHardRow)
{
    struct Case {
        const char *name;
        std::vector<UPDT_HOOK> rows;  // the table's end row is added
        int status;
        std::vector<int> ran;
    } cases[] = {
        {"all_succeed",
         {{0, MarkAndReturn<1, 0>, UPDT_HOOK_HARD}, {0, MarkAndReturn<2, 0>, UPDT_HOOK_SOFT}},
         0,
         {1, 2}},
        {"soft_failures_only_logged",
         {{0, MarkAndReturn<1, -1>, UPDT_HOOK_SOFT}, {0, MarkAndDie<2, SIGKILL>, UPDT_HOOK_SOFT},
          {0, MarkAndReturn<3, 0>, UPDT_HOOK_HARD}},
         0,
         {1, 2, 3}},
        {"hard_minus_one",
         {{0, MarkAndReturn<1, 0>, UPDT_HOOK_HARD}, {0, MarkAndReturn<2, -1>, UPDT_HOOK_HARD},
          {0, MarkAndReturn<3, 0>, UPDT_HOOK_HARD}},
         255,
         {1, 2}},
        {"hard_killed",
         {{0, MarkAndReturn<1, 4>, UPDT_HOOK_SOFT}, {0, MarkAndDie<2, SIGKILL>, UPDT_HOOK_HARD},
          {0, MarkAndReturn<3, 0>, UPDT_HOOK_HARD}},
         128 + SIGKILL,
         {1, 2}},
        {"hard_row_left_out_by_its_threshold",
         {{100, MarkAndReturn<1, 5>, UPDT_HOOK_HARD}, {200, MarkAndReturn<2, 6>, UPDT_HOOK_HARD},
          {0, MarkAndReturn<3, 0>, UPDT_HOOK_HARD}},
         6,
         {2}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        ForgetRows();
        // The row with a null action ends the table; appending it changes c.rows, which is why the
        // loop reference is not const.
        c.rows.push_back({0, nullptr, 0});
        const size_t before = scenario::ToolMessages().size();
        // The second argument 1 selects pre-upgrade behaviour, in which the first failing hard
        // row's status is returned and the table stops there.
        EXPECT_EQ(UPDTRunHookTable(c.rows.data(), 1, 150), c.status);
        EXPECT_EQ(RowsRun(), c.ran);
        std::vector<std::string> logged = scenario::ToolMessages();
        logged.erase(logged.begin(), logged.begin() + static_cast<long>(before));
        // The spelling matches the tool's log line exactly; it must be the last line logged, so no
        // row runs after the stop.
        const std::string stopped = "upgrade flow is interruptted by hard type pre-hook, err=" + std::to_string(c.status);
        if (c.status != 0) {
            ASSERT_FALSE(logged.empty());
            EXPECT_EQ(logged.back(), stopped);
        } else {
            EXPECT_THAT(logged, Not(Contains(::testing::StartsWith("upgrade flow is interruptted"))));
        }
    }
}

// The second argument 0 gives post-upgrade behaviour: hard and soft failures are logged with the
// row's threshold and status (137 = 128 + SIGKILL), every row up to the end row runs, and the
// result is 0.
TEST(HookTable, PostUpgradeRunsEveryRowAndEndsWithZero)
{
    const UPDT_HOOK rows[] = {
        {0, MarkAndReturn<1, 3>, UPDT_HOOK_HARD},
        {25, MarkAndDie<2, SIGKILL>, UPDT_HOOK_HARD},
        {0, MarkAndReturn<3, -1>, UPDT_HOOK_SOFT},
        {0, MarkAndReturn<4, 0>, UPDT_HOOK_HARD},
        {0, nullptr, 0},
        {0, MarkAndReturn<5, 0>, UPDT_HOOK_HARD},  // behind the end
    };
    const size_t before = scenario::ToolMessages().size();
    // Build 7 is at or below 25, so row 2 runs too; row 5 sits behind the end row and is never
    // reached.
    EXPECT_EQ(UPDTRunHookTable(rows, 0, 7), 0);
    EXPECT_EQ(RowsRun(), (std::vector<int>{1, 2, 3, 4}));
    std::vector<std::string> logged = scenario::ToolMessages();
    logged.erase(logged.begin(), logged.begin() + static_cast<long>(before));
    scenario::ExpectInOrder(logged, {"post-hook of version 0 failed, err=3", "post-hook of version 25 failed, err=137",
                                     "post-hook of version 0 failed, err=255"});
}

// The rows of the tool's own pre-upgrade table that the installed build lets
// run show by their log lines; the key-vault hook finds no vault here, fails,
// and, being soft, leaves the result 0; the KPTI hook finds no pair running.
TEST(RunHooks, InstalledBuildChoosesTheRowsOfTheTable)
{
    struct Case {
        const char *name;
        const char *version;  // NULL: no version file
        bool vaultHookRuns;
        bool kptiHookRuns;
        bool buildUnread;
    } cases[] = {
        {"build_23722", "buildnumber=\"23722\"\n", true, true, false},
        {"build_23723", "buildnumber=\"23723\"\n", false, true, false},
        {"build_25000", "buildnumber=\"25000\"\n", false, true, false},
        {"build_25001", "buildnumber=\"25001\"\n", false, false, false},
        {"build_7321", "majorversion=\"6\"\nbuildnumber=\"7321\"\n", true, true, false},
        {"no_version_file", nullptr, true, true, true},
        {"no_build_number", "majorversion=\"6\"\n", true, true, true},
    };
    // The pair's package says it does not run here.
    sandbox::WriteFile("/tmp/.ha.not.running", "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no version file, so a case without one truly has none.
        unlink("/etc.defaults/VERSION");
        if (c.version != nullptr)
            sandbox::WriteFile("/etc.defaults/VERSION", c.version);
        size_t before = scenario::ToolMessages().size();
        // Pre-upgrade runs return 0 in every case here, even when the key-vault row fails, because
        // that row is soft.
        EXPECT_EQ(UPDTRunHooks(1), 0);
        std::vector<std::string> logged = scenario::ToolMessages();
        logged.erase(logged.begin(), logged.begin() + static_cast<long>(before));
        std::vector<std::string> expected;
        // A build that cannot be read is logged, and then both rows run, as they would for a build
        // at or below 23722.
        if (c.buildUnread)
            expected.push_back("Failed to get buildnum from /etc.defaults/VERSION");
        if (c.vaultHookRuns) {
            expected.push_back("execute hook action for version: 23722");
            // This test installs no vault, so the key-vault hook fails at its load step, and the
            // runner's failure line follows.
            expected.push_back("UpdateTovaPKIVaultKey fail (load)");
            expected.push_back("failed to execute action: 23722");
        }
        if (c.kptiHookRuns)
            expected.push_back("execute hook action for version: 25000");
        EXPECT_EQ(logged, expected);

        // The post-upgrade table, also for any value of pre but 1.
        for (int pre : {0, 2}) {
            before = scenario::ToolMessages().size();
            EXPECT_EQ(UPDTRunHooks(pre), 0);
            logged = scenario::ToolMessages();
            logged.erase(logged.begin(), logged.begin() + static_cast<long>(before));
            EXPECT_EQ(logged, c.buildUnread ? std::vector<std::string>{"Failed to get buildnum from /etc.defaults/VERSION"}
                                            : std::vector<std::string>{});
        }
    }
}

// ---- Helpers the hooks share ------------------------------------------------

TEST(ReadAllFromStream, WholeStreamInOneBuffer)
{
    // Lengths lie around multiples of 1024, along with an empty and a longer stream; the result
    // counts the bytes plus the terminating NUL, so 5000 bytes return 5001 and an empty stream
    // returns 1.
    for (size_t length : {0, 1, 1023, 1024, 1025, 2048, 5000}) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<char>('a' + i % 26);
        UniqueFile stream(tmpfile());
        ASSERT_TRUE(stream);
        ASSERT_EQ(fwrite(bytes.data(), 1, length, stream.get()), length);
        // The stream's position is at its end after fwrite; without rewinding, the read would find
        // nothing.
        rewind(stream.get());
        char *out = nullptr;
        EXPECT_EQ(UPDTReadAllFromStream(stream.get(), &out), length + 1);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out, length), bytes);
        EXPECT_EQ(out[length], '\0');
        // The buffer belongs to the caller and is released with free.
        free(out);
    }
}

TEST(ReadAllFromStream, RefusesBadParametersAndReportsReadErrors)
{
    UniqueFile stream(tmpfile());
    char held[] = "held";
    char *out = held;
    // A non-null *out counts as a bad parameter: the call returns 0 and leaves the caller's
    // pointer alone.
    EXPECT_EQ(UPDTReadAllFromStream(stream.get(), &out), 0u);
    EXPECT_EQ(out, held) << "a buffer already there is not replaced";
    EXPECT_EQ(UPDTReadAllFromStream(stream.get(), nullptr), 0u);
    out = nullptr;
    EXPECT_EQ(UPDTReadAllFromStream(nullptr, &out), 0u);
    EXPECT_THAT(scenario::ToolMessages(), Contains("Bad parameters"));

    // A stream that cannot be read from.
    UniqueFile writeOnly(fopen("/tmp/write-only", "w"));
    ASSERT_TRUE(writeOnly);
    EXPECT_EQ(UPDTReadAllFromStream(writeOnly.get(), &out), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_THAT(scenario::ToolMessages(), Contains("Can't read from pipe: Bad file descriptor"));
}

// The result is the length written, or -1 when the output needs the whole buffer: "abcdefg" (7
// bytes plus NUL) fits in 8, "abcdefgh" needs 9, and "API_REQ %8d" needs 16.
TEST(SnprintfChecked, LengthOrMinusOneWhenCut)
{
    char buf[8];
    EXPECT_EQ(UPDTSnprintfChecked(buf, sizeof(buf), "%s", "abcdefg"), 7);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(UPDTSnprintfChecked(buf, sizeof(buf), "%d%s", 12, "3456"), 6);
    EXPECT_STREQ(buf, "123456");
    EXPECT_EQ(UPDTSnprintfChecked(buf, sizeof(buf), "%s", "abcdefgh"), -1);
    EXPECT_EQ(UPDTSnprintfChecked(buf, sizeof(buf), "API_REQ %8d", 1), -1);
    EXPECT_EQ(UPDTSnprintfChecked(buf, sizeof(buf), "%s", ""), 0);
}

// ---- The key-vault hook -------------------------------------------------------

constexpr const char *kPackages[] = {"Cratewell", "Twinmoor", "Quillroost", "Ferryhold"};

// Two paths per package, in package order: eight in all, so OldLibraries()[0..2] are Cratewell's
// two and Twinmoor's libtovapki.so.
std::vector<std::string> OldLibraries()
{
    std::vector<std::string> paths;
    for (const char *package : kPackages) {
        paths.push_back(std::string("/var/packages/") + package + "/target/lib/libtovapki.so");
        paths.push_back(std::string("/var/packages/") + package + "/target/lib/libtovapki.so.6");
    }
    return paths;
}

// The old libraries, beside a library of the package's own.
void InstallOldLibraries()
{
    for (const std::string &path : OldLibraries())
        sandbox::WriteFile(path, "old library\n");
    // A library that is not one of the old ones; the tests check that the hook keeps it.
    sandbox::WriteFile("/var/packages/Quillroost/target/lib/libmail.so", "kept\n");
}

// Keeps OldLibraries' order, so the result can be compared directly with OldLibraries().
std::vector<std::string> OldLibrariesLeft()
{
    std::vector<std::string> left;
    for (const std::string &path : OldLibraries()) {
        if (sandbox::Exists(path))
            left.push_back(path);
    }
    return left;
}

// Returns 0 when the path is missing; an unchanged inode shows the file was neither replaced nor
// rewritten.
ino_t InodeOf(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class VaultHook : public ::testing::Test {
protected:
    void SetUp() override
    {
        // sodium_init returns 0, or 1 when already initialised, and -1 on failure.
        ASSERT_GE(sodium_init(), 0);
        vaultfx::Install(identity);
        InstallOldLibraries();
    }
    // The same key and nonce give the same bytes, so tests can compare the vault file with an
    // expected sealed string exactly.
    std::string Sealed(const std::string &key) const { return vaultfx::Seal(payload, key, vaultfx::Nonce(identity)); }

    vaultfx::Identity identity;
    const std::string payload = vaultfx::Payload(3);
};

TEST_F(VaultHook, LegacyVaultMovesToTheCurrentKeyAndTheOldLibrariesGo)
{
    vaultfx::WriteVault(Sealed(vaultfx::LegacyKey(identity)));
    unlink("/var/packages/Virtualization/target/lib/libtovapki.so");  // one already gone is passed over
    EXPECT_EQ(UpdateTovaPKIVaultKey(), 0);
    // After the hook, the same payload is sealed under the current key in place of the legacy one.
    EXPECT_EQ(sandbox::ReadFile(TOVA_PKI_VAULT_PATH), Sealed(vaultfx::CurrentKey(identity)));
    struct stat st;
    ASSERT_EQ(stat(TOVA_PKI_VAULT_PATH, &st), 0);
    // The re-sealed vault is readable only by its owner, root.
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(OldLibrariesLeft(), std::vector<std::string>{});
    EXPECT_EQ(sandbox::ReadFile("/var/packages/Quillroost/target/lib/libmail.so"), "kept\n");
    EXPECT_THAT(scenario::ToolMessages(), Not(Contains(::testing::HasSubstr("UpdateTovaPKIVaultKey fail"))));
}

// A current vault is what a run stopped after the flush leaves, with all or
// some of the old libraries still there: they go, the vault stays as it is.
TEST_F(VaultHook, CurrentVaultIsLeftUntouchedAndTheOldLibrariesGo)
{
    const std::string current = Sealed(vaultfx::CurrentKey(identity));
    struct Case {
        const char *name;
        std::vector<std::string> removedBefore;
    } cases[] = {
        {"stopped before the first removal", {}},
        {"stopped among the removals", {OldLibraries()[0], OldLibraries()[1], OldLibraries()[2]}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InstallOldLibraries();
        for (const std::string &path : c.removedBefore)
            ASSERT_EQ(unlink(path.c_str()), 0);
        vaultfx::WriteVault(current);
        const ino_t inode = InodeOf(TOVA_PKI_VAULT_PATH);
        const size_t before = scenario::ToolMessages().size();
        EXPECT_EQ(UpdateTovaPKIVaultKey(), 0);
        std::vector<std::string> logged = scenario::ToolMessages();
        logged.erase(logged.begin(), logged.begin() + static_cast<long>(before));
        // A vault already under the current key logs just this line, and the hook still returns 0.
        EXPECT_EQ(logged, std::vector<std::string>{"new vault, skip update"});
        EXPECT_EQ(sandbox::ReadFile(TOVA_PKI_VAULT_PATH), current);
        EXPECT_EQ(InodeOf(TOVA_PKI_VAULT_PATH), inode) << "not even rewritten";
        EXPECT_EQ(OldLibrariesLeft(), std::vector<std::string>{});
        EXPECT_EQ(sandbox::ReadFile("/var/packages/Quillroost/target/lib/libmail.so"), "kept\n");
    }
}

TEST_F(VaultHook, VaultThatDoesNotOpenIsLeftAsItIs)
{
    vaultfx::Identity other;
    // Different MACs make a different identity, so its legacy key cannot open a vault meant for
    // this machine.
    other.macs = {"001132a1b2c5", "001132a1b2c4"};
    struct Case {
        const char *name;
        std::optional<std::string> vault;  // none: no vault
    } cases[] = {
        {"no_vault", std::nullopt},
        {"sealed_on_another_machine", vaultfx::Seal(payload, vaultfx::LegacyKey(other), vaultfx::Nonce(other))},
        {"wrong_size", std::string(511, 'v')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all clears whatever the last case left, even when nothing is there.
        std::filesystem::remove_all(TOVA_PKI_VAULT_PATH);
        if (c.vault)
            vaultfx::WriteVault(*c.vault);
        const size_t before = scenario::ToolMessages().size();
        EXPECT_EQ(UpdateTovaPKIVaultKey(), -1);
        std::vector<std::string> logged = scenario::ToolMessages();
        logged.erase(logged.begin(), logged.begin() + static_cast<long>(before));
        EXPECT_EQ(logged, std::vector<std::string>{"UpdateTovaPKIVaultKey fail (load)"});
        if (c.vault)
            EXPECT_EQ(sandbox::ReadFile(TOVA_PKI_VAULT_PATH), *c.vault);
        else
            EXPECT_FALSE(sandbox::Exists(TOVA_PKI_VAULT_PATH));
        // When the vault does not load, every old library stays.
        EXPECT_EQ(OldLibrariesLeft(), OldLibraries());
    }
}

// The old libraries are all that reads a legacy vault: when the new one
// cannot be written, both stay.
TEST_F(VaultHook, FailedFlushKeepsTheLegacyVaultAndTheOldLibraries)
{
    const std::string legacy = Sealed(vaultfx::LegacyKey(identity));
    // The volume holds two 4096-byte blocks; with the legacy vault and the filler on it, writing
    // the re-sealed vault fails at the flush step.
    sandbox::TmpfsVolume volume("/.system_info", 2 * 4096);
    vaultfx::WriteVault(legacy);
    sandbox::WriteFile("/.system_info/filler", std::string(4096, 'f'));
    EXPECT_EQ(UpdateTovaPKIVaultKey(), -1);
    EXPECT_THAT(scenario::ToolMessages(), Contains("UpdateTovaPKIVaultKey fail (flush)"));
    // The legacy vault stays intact, so the old libraries can still read it.
    EXPECT_EQ(sandbox::ReadFile(TOVA_PKI_VAULT_PATH), legacy);
    EXPECT_EQ(OldLibrariesLeft(), OldLibraries());
}

// ---- The whole tool -------------------------------------------------------------

const std::string kStart = "Start of the updater...";

// Builds one run of the tool in hook mode ("-k" and the table type) on a machine whose version
// file holds the given build; the progress and message files are expected to be absent afterwards.
scenario::Scenario HookRun(const std::string &name, const char *type, const std::string &build)
{
    scenario::Scenario s;
    s.name = name;
    s.machine = {{"/initrd", ""}, {"/etc.defaults/VERSION", "buildnumber=\"" + build + "\"\n"}};
    s.args = {"-k", type};
    s.updateLog = std::vector<std::string>{"Start of the update..."};
    s.files = {{"/tmp/update.progress", std::nullopt}, {"/tmp/update.message", std::nullopt}};
    return s;
}

TEST_F(VaultHook, PreUpgradeRunOfTheToolReSealsTheVault)
{
    vaultfx::WriteVault(Sealed(vaultfx::LegacyKey(identity)));
    // Build 23722 is the key-vault row's own threshold, so the pre-upgrade run includes it, and it
    // succeeds.
    scenario::Scenario s = HookRun("pre", "pre", "23722");
    s.syslog = {kStart, "execute hook action for version: 23722"};
    s.absentSyslog = {"UpdateTovaPKIVaultKey fail (load)", "UpdateTovaPKIVaultKey fail (flush)",
                      "failed to execute action: 23722"};
    scenario::Run(s);
    EXPECT_EQ(sandbox::ReadFile(TOVA_PKI_VAULT_PATH), Sealed(vaultfx::CurrentKey(identity)));
    EXPECT_EQ(OldLibrariesLeft(), std::vector<std::string>{});
}

TEST_F(VaultHook, ToolLeavesTheVaultAloneAboveTheHooksBuildAndAfterTheUpgrade)
{
    const std::string legacy = Sealed(vaultfx::LegacyKey(identity));
    vaultfx::WriteVault(legacy);
    struct Case {
        const char *type;
        const char *build;
    } cases[] = {{"pre", "23723"}, {"post", "23722"}, {"post", "1"}};
    for (const Case &c : cases) {
        // Removing the update log lets each case's run check its log from scratch.
        unlink("/var/log/tovaupdate.log");
        scenario::Scenario s = HookRun(std::string(c.type) + " " + c.build, c.type, c.build);
        s.syslog = {kStart};
        // Pre at 23723 is above the row's threshold, and neither post-upgrade run logs the
        // key-vault row.
        s.absentSyslog = {"execute hook action for version: 23722", "is not available in this build"};
        scenario::Run(s);
        EXPECT_EQ(sandbox::ReadFile(TOVA_PKI_VAULT_PATH), legacy);
        EXPECT_EQ(OldLibrariesLeft(), OldLibraries());
    }
}

// A failing soft hook leaves the exit status 0; nothing but the logs is
// written.
TEST(HookMode, FailingVaultHookLeavesExitStatusZero)
{
    // Build 23000 is below the key-vault row's threshold, so the hook runs; no vault is installed
    // here, so it fails at load.
    scenario::Scenario s = HookRun("pre without vault", "pre", "23000");
    s.syslog = {kStart, "execute hook action for version: 23722", "UpdateTovaPKIVaultKey fail (load)",
                "failed to execute action: 23722"};
    s.absentSyslog = {"upgrade flow is interruptted by hard type pre-hook, err=255"};
    scenario::Run(s);
}

}  // namespace
