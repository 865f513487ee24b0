// The node's own host name: the package's record of it, the system's host
// name of the sandbox's own UTS namespace, and the synchronisation log of
// each side of the pair.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ha/ha.h"
#include "tests/ha/ha_fixture.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using namespace hafix;

// The cases share one system host name and differ only in the two record files, both removed
// before each plant. The expected name shows which source answered: the record under /tmp, the
// kept record under /var/lib/ha, or the system's name up to its first dot, "sys". A missing record
// or one owned by someone else falls to the kept record. An empty record, or one starting with a
// NUL byte, goes straight to the system's name.
TEST(HAGetLocalHostname, RecordedNameFirstThenTheSystems)
{
    struct Case {
        const char *what;
        std::function<void()> plant;
        // The exact text the buffer must hold: 100 'n's come back as 63, which just fits the
        // 64-byte buffer with its terminator.
        const std::string name;
    } cases[] = {
        {"a bare name", [] { sandbox::WriteFile(kRecordedName, "nodeA"); }, "nodeA"},
        {"the line as read",
         [] {
             // The first line comes back as read, spaces and newline kept, and the kept record
             // planted beside it is not used.
             sandbox::WriteFile(kRecordedName, " nodeA \nsecond\n");
             sandbox::WriteFile(kKeptRecordedName, "kept");
         },
         " nodeA \n"},
        {"a long name is cut", [] { sandbox::WriteFile(kRecordedName, std::string(100, 'n')); }, std::string(63, 'n')},
        {"the kept record", [] { sandbox::WriteFile(kKeptRecordedName, "kept"); }, "kept"},
        {"an empty record: the system's name, not the kept one",
         [] {
             // An empty record is not treated like a missing one: the expected "sys" shows that
             // the kept record is passed over.
             sandbox::WriteFile(kRecordedName, "");
             sandbox::WriteFile(kKeptRecordedName, "kept");
         },
         "sys"},
        {"a record beginning with a NUL byte",
         [] { sandbox::WriteFile(kRecordedName, std::string("\0nodeA", 6)); }, "sys"},
        {"no record", [] {}, "sys"},
        {"another user's record",
         [] {
             // Owned by kUser rather than root, the record is ignored and the kept record answers.
             PlantAsUser(kRecordedName, "planted");
             sandbox::WriteFile(kKeptRecordedName, "kept");
         },
         "kept"},
        {"a link to root's file",
         [] {
             // The link's target belongs to root, but a link at the record's name is still
             // ignored.
             PlantLink(kRecordedName, "linked");
             sandbox::WriteFile(kKeptRecordedName, "kept");
         },
         "kept"},
    };
    // Reading the system's name takes the named host lock, which cannot be had without this
    // directory (see FailsWithoutTheHostLock).
    MakeLockDir();
    SetHostName("sys.example.lan");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kRecordedName);
        unlink(kKeptRecordedName);
        c.plant();
        // Filled with 'x' so that a buffer left unwritten or without its terminator cannot match
        // the expected name.
        char buf[64];
        memset(buf, 'x', sizeof buf);
        // Success is reported as 1, not 0.
        EXPECT_EQ(HAGetLocalHostname(buf), 1);
        EXPECT_EQ(std::string(buf), c.name);
    }
    EXPECT_EQ(HAGetLocalHostname(nullptr), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/hostname\.cpp:\d+: Bad parameter\.)")) << sandbox::SyslogText();
}

// Only the text before the first dot is returned. A name that starts with a dot leaves an empty
// part, which gives 0 and an empty buffer rather than -1. A 63-character name without dots comes
// back whole.
TEST(HANetLnxGetHostname, PartBeforeTheFirstDot)
{
    struct Case {
        const char *system;
        int result;
        const char *name;
    } cases[] = {
        {"plain", 1, "plain"},
        {"node7.example.lan", 1, "node7"},
        {".hidden", 0, ""},
        {"sixty-three-characters-long-name-abcdefghijklmnopqrstuvwxyz0123", 1,
         "sixty-three-characters-long-name-abcdefghijklmnopqrstuvwxyz0123"},
    };
    MakeLockDir();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.system);
        SetHostName(c.system);
        // Starting from "untouched" shows that even the result-0 case overwrites the buffer, with
        // an empty string.
        char buf[64] = "untouched";
        EXPECT_EQ(HANetLnxGetHostname(buf), c.result);
        EXPECT_STREQ(buf, c.name);
    }
    // The lock was given back each time: an exclusive holder gets it at once.
    EXPECT_EQ(TLIBCFileLock(TLIBC_LOCK_HOST | 0x6, 0), 0);
    // The test took the lock itself, so it hands it back before the null-buffer check.
    EXPECT_EQ(TLIBCFileUnlock(TLIBC_LOCK_HOST), 0);

    // MarkRecord comes right before each call whose TLIBCErrGet code is checked.
    MarkRecord();
    EXPECT_EQ(HANetLnxGetHostname(nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

TEST(HANetLnxGetHostname, FailsWithoutTheHostLock)
{
    // Without the lock directory the named lock cannot be had.
    std::filesystem::remove_all("/run/tovasdk");
    SetHostName("sys");
    char buf[64] = "untouched";
    MarkRecord();
    // The lock fails before anything is copied, so the buffer keeps its old text.
    EXPECT_EQ(HANetLnxGetHostname(buf), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_LOCK_FAILED);
    EXPECT_STREQ(buf, "untouched");

    // With no record file the call falls back to the system's name and fails too. Its log line
    // carries, in brackets, the code and place of the underlying failure.
    EXPECT_EQ(HAGetLocalHostname(buf), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/hostname\.cpp:\d+: Failed to get hostname\.\[0x0400 ha/hostname\.cpp:\d+\])"))
        << sandbox::SyslogText();
    // The string form reports the same failure as an empty string, not as an error result.
    EXPECT_STREQ(HAGetLocalHostnameString().str, "");
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/hostname\.cpp:\d+: Failed to get hostname\.)"));

    // Once a record exists the name comes from it, so the string form succeeds even though the
    // lock directory is still gone.
    sandbox::WriteFile(kRecordedName, "nodeB");
    EXPECT_STREQ(HAGetLocalHostnameString().str, "nodeB");
}

// Kind 0 selects the "tovaha" log and kind 1 the "tovalogset" log; host0 maps to "left" and host1
// to "right". LOCAL and REMOTE are first mapped to host0 or host1 by matching the recorded name
// against ha.conf's nodeA and nodeB. For example, REMOTE with nodeA recorded becomes host1, giving
// tovaha_right.log. With nodeC, which matches neither node, HOST0 and HOST1 still work, but LOCAL
// fails.
TEST(HASyncLogPathGet, EachSideHasItsLog)
{
    struct Case {
        HANodeType type;
        int kind;
        const char *local;
        int result;
        const char *path;
    } cases[] = {
        {HA_NODE_TYPE_LOCAL, 0, "nodeA", 0, "/var/lib/ha/sync/tovaha_left.log"},
        {HA_NODE_TYPE_LOCAL, 1, "nodeB", 0, "/var/lib/ha/sync/tovalogset_right.log"},
        {HA_NODE_TYPE_REMOTE, 0, "nodeA", 0, "/var/lib/ha/sync/tovaha_right.log"},
        {HA_NODE_TYPE_REMOTE, 1, "nodeB", 0, "/var/lib/ha/sync/tovalogset_left.log"},
        {HA_NODE_TYPE_HOST0, 0, "nodeC", 0, "/var/lib/ha/sync/tovaha_left.log"},
        {HA_NODE_TYPE_HOST1, 1, "nodeC", 0, "/var/lib/ha/sync/tovalogset_right.log"},
        {HA_NODE_TYPE_LOCAL, 0, "nodeC", -1, ""},
        {HA_NODE_TYPE_HOST0, 2, "nodeA", -1, ""},
        {static_cast<HANodeType>(5), 0, "nodeA", -1, ""},
    };
    // Sets the running marker, live daemon pids and the lock directory, which every successful
    // case here relies on.
    const PairRunning pair;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.kind) + " " + c.local);
        // The recorded name decides which configured node is the local one.
        sandbox::WriteFile(kRecordedName, c.local);
        char buf[64] = "";
        EXPECT_EQ(HASyncLogPathGet(c.type, c.kind, buf, sizeof buf), c.result);
        EXPECT_STREQ(buf, c.path);
    }
    // The unmatched nodeC case logs node type 0, and the cast value 5 logs itself; kind 2 logs the
    // prefix failure.
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/node\.cpp:\d+: Unknown node type: 0)")) << sandbox::SyslogText();
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/node\.cpp:\d+: Unknown node type: 5)"));
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/node\.cpp:\d+: Failed to get log prefix)"));

    // 20 bytes cannot hold even the shortest path, "/var/lib/ha/sync/tovaha_left.log", which is 32
    // characters.
    char small[20];
    EXPECT_EQ(HASyncLogPathGet(HA_NODE_TYPE_HOST0, 0, small, sizeof small), -1) << "the path does not fit";
    // HA_NODE_TYPE_NONE is reported as a warning, not at LOG_ERR like the other unknown types.
    EXPECT_EQ(HASyncLogPathGet(HA_NODE_TYPE_NONE, 0, small, sizeof small), -1);
    EXPECT_TRUE(LoggedAt(LOG_WARNING, R"(\[HA-WARN\] ha/node\.cpp:\d+: Unknown node type)"));

    // Without its host name the node is of no side.
    sandbox::WriteFile(kRecordedName, "");
    // With an empty record and no lock directory, neither the record nor the system's name can
    // supply a host name.
    std::filesystem::remove_all("/run/tovasdk");
    char buf[64] = "";
    EXPECT_EQ(HASyncLogPathGet(HA_NODE_TYPE_HOST0, 0, buf, sizeof buf), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/node\.cpp:\d+: Failed to get host name)"));

    unlink(kRunning);
    sandbox::WriteFile(kNotRunning, "");
    // With the running marker swapped for the not-running one, the call fails with a warning
    // instead.
    EXPECT_EQ(HASyncLogPathGet(HA_NODE_TYPE_HOST0, 0, buf, sizeof buf), -1);
    EXPECT_TRUE(LoggedAt(LOG_WARNING, R"(\[HA-WARN\] ha/node\.cpp:\d+: HA is not running)"));
}

}  // namespace
