// Whether the pair runs, which node is active, the cluster stack, each
// node's status and the pair's state, from the files the package leaves.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "ha/ha.h"
#include "tests/ha/ha_fixture.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using namespace hafix;

// HAIsRunning reads both configuration files only when neither marker settles the answer. The
// cases expect support_ha=yes in the defaults file and runha=yes in the settings file, quoted or
// not and in any letter case.
constexpr const char *kDefaults = "/etc.defaults/tovainfo.conf";
constexpr const char *kSettings = "/etc/tovainfo.conf";

TEST(HAIsRunning, MarkersAndThenTheConfiguration)
{
    // Each case plants files in a cleared sandbox and gives the answer expected both before and
    // after any marker the call makes. The ask field lets the same table drive HAIsPairRunning,
    // which must answer like HAIsRunning.
    struct Case {
        const char *what;
        std::function<void()> plant;
        int running;
        bool markerMade;  // "/tmp/.ha.not.running" made by the call
        int (*ask)() = HAIsRunning;
    } cases[] = {
        {"both markers",
         [] {
             // With both markers planted the running marker wins, so a not-running marker never
             // overrides it.
             sandbox::WriteFile(kRunning, "");
             sandbox::WriteFile(kNotRunning, "");
         },
         1, false},
        {"running marker", [] { sandbox::WriteFile(kRunning, ""); }, 1, false},
        {"not-running marker wins over the configuration",
         [] {
             // The not-running marker answers 0 before the configuration is read, even with both
             // settings on.
             sandbox::WriteFile(kNotRunning, "");
             sandbox::WriteFile(kDefaults, "support_ha=yes\n");
             sandbox::WriteFile(kSettings, "runha=yes\n");
         },
         0, false},
        {"switched on",
         [] {
             sandbox::WriteFile(kDefaults, "support_ha=\"yes\"\n");
             sandbox::WriteFile(kSettings, "runha=\"yes\"\n");
         },
         1, false},
        {"switched on in capitals",
         [] {
             sandbox::WriteFile(kDefaults, "support_ha=YES\n");
             sandbox::WriteFile(kSettings, "runha=Yes\n");
         },
         1, false},
        {"no support_ha", [] { sandbox::WriteFile(kSettings, "runha=yes\n"); }, 0, true},
        {"no support_ha, asked by the other name", [] { sandbox::WriteFile(kSettings, "runha=yes\n"); }, 0, true,
         HAIsPairRunning},
        {"switched on, asked by the other name",
         [] {
             sandbox::WriteFile(kDefaults, "support_ha=yes\n");
             sandbox::WriteFile(kSettings, "runha=yes\n");
         },
         1, false, HAIsPairRunning},
        {"runha no",
         [] {
             sandbox::WriteFile(kDefaults, "support_ha=yes\n");
             sandbox::WriteFile(kSettings, "runha=no\n");
         },
         0, true},
        {"running marker of another user", [] { PlantAsUser(kRunning, ""); }, 0, true},
        {"running marker as a link to root's file", [] { PlantLink(kRunning, ""); }, 0, true},
        {"not-running marker of another user while switched on",
         [] {
             // A not-running marker planted by PlantAsUser is ignored, so the configuration
             // decides and answers 1, and no marker is made.
             PlantAsUser(kNotRunning, "");
             sandbox::WriteFile(kDefaults, "support_ha=yes\n");
             sandbox::WriteFile(kSettings, "runha=yes\n");
         },
         1, false},
        {"not-running marker as a link", [] { PlantLink(kNotRunning, "kept\n"); }, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts without the four files, so a marker made by the previous case cannot
        // answer for this one.
        for (const char *path : {kRunning, kNotRunning, kDefaults, kSettings})
            unlink(path);
        c.plant();
        EXPECT_EQ(c.ask(), c.running);
        if (c.markerMade) {
            // The made marker must pass IsRootRegular and be empty. This holds too in the cases
            // that first planted a link or another user's file at that path.
            EXPECT_TRUE(IsRootRegular(kNotRunning));
            EXPECT_EQ(sandbox::ReadFile(kNotRunning), "");
            // The marker now answers, whatever the configuration says.
            sandbox::WriteFile(kDefaults, "support_ha=yes\n");
            sandbox::WriteFile(kSettings, "runha=yes\n");
            // With the configuration now switched on, only the made marker can produce this 0.
            EXPECT_EQ(c.ask(), 0);
        }
        // A second call repeats the case's own answer. For cases that made a marker that answer is
        // 0 anyway, and for the others nothing was written.
        EXPECT_EQ(c.ask(), c.running);
    }
    // The last case gave its link the text kept. Finding it unchanged here after the loop shows
    // the call replaced the link instead of writing through it.
    EXPECT_EQ(sandbox::ReadFile("/root/.ha.not.running.target"), "kept\n") << "a link's target is never written";
}

TEST(HAIsActive, NeedsThePairAndRootsRoleMarker)
{
    // Only a marker written by the test itself counts, and only while the running marker is
    // planted. A missing marker answers 0, and so does one from PlantAsUser or PlantLink.
    struct Case {
        bool running;
        const char *marker;  // "root", "user", "link" or nullptr
        int active;
    } cases[] = {
        {true, "root", 1}, {true, nullptr, 0}, {true, "user", 0},
        {true, "link", 0}, {false, "root", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.running ? "running, " : "not running, ") + (c.marker ? c.marker : "no marker"));
        unlink(kActive);
        unlink(kRunning);
        // kNotRunning is never removed here, but only the last case plants it, and a running
        // marker wins over it anyway.
        sandbox::WriteFile(c.running ? kRunning : kNotRunning, "");
        const std::string marker = c.marker ? c.marker : "";
        if (marker == "root")
            sandbox::WriteFile(kActive, "");
        else if (marker == "user")
            PlantAsUser(kActive, "");
        else if (marker == "link")
            PlantLink(kActive, "");
        EXPECT_EQ(HAIsActive(), c.active);
    }
}

TEST(HAIsClusterStackRunning, BothDaemonsMustLive)
{
    // kReaped writes the pid ReapedChild returns, which the daemon checks must treat as not
    // running, the same as kNone leaving the file out.
    enum class Pid { kNone, kLive, kReaped };
    struct Case {
        Pid corosync;
        Pid pacemaker;
        int stack;
    } cases[] = {
        {Pid::kLive, Pid::kLive, 1},     {Pid::kLive, Pid::kReaped, 0}, {Pid::kReaped, Pid::kLive, 0},
        {Pid::kLive, Pid::kNone, 0},     {Pid::kNone, Pid::kNone, 0},   {Pid::kReaped, Pid::kReaped, 0},
    };
    LiveChild live;
    const pid_t reaped = ReapedChild();
    // place writes the pid file a case asks for and returns what the single-daemon check must
    // answer. That is 1 only for the live child's pid.
    auto place = [&](const char *path, Pid pid) {
        unlink(path);
        if (pid != Pid::kNone)
            WritePidFile(path, pid == Pid::kLive ? live.pid() : reaped);
        return pid == Pid::kLive ? 1 : 0;
    };
    for (const Case &c : cases) {
        const int corosync = place(kCorosyncPid, c.corosync);
        const int pacemaker = place(kPacemakerPid, c.pacemaker);
        SCOPED_TRACE("corosync " + std::to_string(corosync) + ", pacemaker " + std::to_string(pacemaker));
        EXPECT_EQ(HAIsCorosyncRunning(), corosync);
        EXPECT_EQ(HAIsPacemakerRunning(), pacemaker);
        // The stack counts only when both daemons answer 1; of the six cases only the first does.
        EXPECT_EQ(HAIsClusterStackRunning(), c.stack);
        // The error line is expected exactly when the two answers differ. The syslog keeps earlier
        // lines, so a repeated mismatch also matches an older line. A pair of equal answers must
        // never have been logged.
        const std::string mismatch = R"(\[HA-ERROR\] ha/ha\.cpp:\d+: ERROR\. corosync:)" + std::to_string(corosync) +
                                     R"(\. pcmk:)" + std::to_string(pacemaker) + R"(\.)";
        EXPECT_EQ(LoggedAt(LOG_ERR, mismatch), corosync != pacemaker) << sandbox::SyslogText();
    }
}

// nodeA is host0 in the fixture's configuration, and this node.
class NodeStatus : public ::testing::Test {
protected:
    // With the recorded name nodeA, the HOST0 and LOCAL queries read the same line, so each case
    // expects one status for both.
    void SetUp() override { sandbox::WriteFile(kRecordedName, "nodeA"); }
    PairRunning pair;
};

TEST_F(NodeStatus, WordsOfTheNodesLastLine)
{
    // The bits follow from the words on nodeA's line: ONLINE 0x04, OFFLINE 0x08, with UNCLEAN
    // adding 0x02, STANDBY 0x10, ONFAIL 0x20 and PENDING 0x40. For example, UNCLEAN ONLINE PENDING
    // gives 0x02|0x04|0x40 = 0x46 and maps to WARNING_ONLINE, while PENDING alone maps to UNKNOWN.
    struct Case {
        const char *lines;  // nullptr: no file
        int bits;
        HANodeStatus status;
    } cases[] = {
        {"nodeA: ONLINE\nnodeB: ONLINE\n", 0x04, HA_NODE_STATUS_ONLINE},
        {"nodeA: OFFLINE\n", 0x08, HA_NODE_STATUS_OFFLINE},
        {"nodeA: OFFLINE UNCLEAN\n", 0x0A, HA_NODE_STATUS_OFFLINE},
        {"nodeA: ONLINE STANDBY\n", 0x14, HA_NODE_STATUS_WARNING_ONLINE},
        {"nodeA: OFFLINE STANDBY\n", 0x18, HA_NODE_STATUS_WARNING_OFFLINE},
        {"nodeA: ONLINE ONFAIL\n", 0x24, HA_NODE_STATUS_ERROR},
        {"nodeA: PENDING\n", 0x40, HA_NODE_STATUS_UNKNOWN},
        {"nodeA: UNCLEAN ONLINE PENDING\n", 0x46, HA_NODE_STATUS_WARNING_ONLINE},
        {"nodeA:\n", 0, HA_NODE_STATUS_UNKNOWN},
        {"nodeA ONLINE\n", 0, HA_NODE_STATUS_UNKNOWN},  // no colon: no line of a node
        {"nodeA : ONLINE\n", 0, HA_NODE_STATUS_UNKNOWN},  // the blank belongs to the name
        {"nodeA: OFFLINE\nnodeB: ONLINE\nnodeA: ONLINE\n", 0x04, HA_NODE_STATUS_ONLINE},
        {"nodeB: ONLINE\nnodea: ONLINE\n", 0, HA_NODE_STATUS_UNKNOWN},
        {"nodeA: online:OFFLINE", 0x08, HA_NODE_STATUS_OFFLINE},  // the text after the first colon
        {nullptr, 0, HA_NODE_STATUS_UNKNOWN},
    };
    // Only the last line whose name before the first colon is exactly nodeA counts. A later nodeA
    // line overrides an earlier one, and nodea is another name. In the online:OFFLINE case only
    // OFFLINE is recognised, giving 0x08.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines ? c.lines : "(no file)");
        unlink(kNodeStatus);
        if (c.lines != nullptr)
            sandbox::WriteFile(kNodeStatus, c.lines);
        EXPECT_EQ(HANodeCrmStateGet("nodeA"), c.bits);
        EXPECT_EQ(HANodeStatusGet(HA_NODE_TYPE_HOST0), c.status);
        EXPECT_EQ(HANodeStatusGet(HA_NODE_TYPE_LOCAL), c.status);
        // Each case must leave an info line with node:3 and the bits in lower-case unpadded hex,
        // such as crmst:0x0 for no words. Because the syslog accumulates, a value seen earlier
        // also satisfies a later case.
        char bits[16];
        snprintf(bits, sizeof bits, "%x", c.bits);
        EXPECT_TRUE(LoggedAt(LOG_INFO, R"(\[HA-INFO\] ha/node\.cpp:\d+: node:3\. crmst:0x)" + std::string(bits)))
            << sandbox::SyslogText();
    }
    // Only the case without a file can log this open failure, so it is checked once after the
    // loop.
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/node\.cpp:\d+: Failed to open /tmp/ha/ha_node_status: No such file or directory)"))
        << sandbox::SyslogText();
}

TEST_F(NodeStatus, OnlyRootsStatusFileCounts)
{
    // Neither another user's file nor a link is read, although its line would give ONLINE. Each
    // open must fail with some reason logged.
    for (auto plant : {PlantAsUser, PlantLink}) {
        unlink(kNodeStatus);
        plant(kNodeStatus, "nodeA: ONLINE\n");
        EXPECT_EQ(HANodeCrmStateGet("nodeA"), 0);
        EXPECT_EQ(HANodeStatusGet(HA_NODE_TYPE_HOST0), HA_NODE_STATUS_UNKNOWN);
    }
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/node\.cpp:\d+: Failed to open /tmp/ha/ha_node_status: .+)"));
    // A null node name answers 0 bits and logs an invalid-argument error instead of reading the
    // file.
    EXPECT_EQ(HANodeCrmStateGet(nullptr), 0);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/node\.cpp:\d+: Invalid argument)")) << sandbox::SyslogText();
}

TEST(HANodeStatusName, NamesEveryStatus)
{
    const char *names[] = {"unknown", "standalone", "none", "online", "warning_online", "warning_offline",
                           "offline", "error"};
    // Values 0 to 7 map to their names in order, while 8 and -1 fall back to the same unknown as
    // 0.
    for (int status = 0; status < 8; ++status)
        EXPECT_STREQ(HANodeStatusName(static_cast<HANodeStatus>(status)), names[status]);
    EXPECT_STREQ(HANodeStatusName(static_cast<HANodeStatus>(8)), "unknown");
    EXPECT_STREQ(HANodeStatusName(static_cast<HANodeStatus>(-1)), "unknown");
}

// Each node's status by its type, and what the pair's state makes of them.
TEST(HAClusterState, FromTheStatusesOfBothNodes)
{
    // kPairOff plants the not-running marker. kPacemakerDown keeps the pair running but gives
    // pacemaker a reaped pid, so only corosync answers 1.
    enum class Stack { kUp, kPairOff, kPacemakerDown };
    struct Case {
        const char *what;
        const char *local;  // the recorded host name
        const char *hosts;  // the host lines of "ha.conf"
        const char *lines;  // "/tmp/ha/ha_node_status"
        Stack stack;
        // While the stack runs, types 1 and 2 follow the recorded local name and the other host,
        // and types 3 and 4 follow host0 and host1. With local nodeC, types 1 and 2 are unknown
        // while 3 and 4 still read ONLINE. Otherwise types 1 and 3 are standalone and 2 and 4
        // none. Type 0 is always unknown.
        HANodeStatus statuses[5];  // by node type 0..4
        HAClusterState state;
        // In these cases HAIsPaired answers 1 for both online and other. It answers 0 when host1
        // is empty, and -1 for a node in error or a pair that is not clustered.
        int paired;
    } cases[] = {
        {"both online", "nodeA", "host0=nodeA\nhost1=nodeB\n", "nodeA: ONLINE\nnodeB: ONLINE\n", Stack::kUp,
         {HA_NODE_STATUS_UNKNOWN, HA_NODE_STATUS_ONLINE, HA_NODE_STATUS_ONLINE, HA_NODE_STATUS_ONLINE,
          HA_NODE_STATUS_ONLINE},
         HA_CLUSTER_BOTH_ONLINE, 1},
        {"local is host1", "nodeB", "host0=nodeA\nhost1=nodeB\n", "nodeA: ONLINE\nnodeB: OFFLINE\n", Stack::kUp,
         {HA_NODE_STATUS_UNKNOWN, HA_NODE_STATUS_OFFLINE, HA_NODE_STATUS_ONLINE, HA_NODE_STATUS_ONLINE,
          HA_NODE_STATUS_OFFLINE},
         HA_CLUSTER_OTHER, 1},
        {"a node in error", "nodeA", "host0=nodeA\nhost1=nodeB\n", "nodeA: ONLINE\nnodeB: ONLINE ONFAIL\n",
         Stack::kUp,
         {HA_NODE_STATUS_UNKNOWN, HA_NODE_STATUS_ONLINE, HA_NODE_STATUS_ERROR, HA_NODE_STATUS_ONLINE,
          HA_NODE_STATUS_ERROR},
         HA_CLUSTER_NODE_ERROR, -1},
        {"no passive server", "nodeA", "host0=nodeA\nhost1=\"\"\n", "nodeA: ONLINE\n", Stack::kUp,
         {HA_NODE_STATUS_UNKNOWN, HA_NODE_STATUS_ONLINE, HA_NODE_STATUS_NONE, HA_NODE_STATUS_ONLINE,
          HA_NODE_STATUS_NONE},
         HA_CLUSTER_NO_PASSIVE, 0},
        {"local name matches neither host", "nodeC", "host0=nodeA\nhost1=nodeB\n", "nodeA: ONLINE\nnodeB: ONLINE\n",
         Stack::kUp,
         {HA_NODE_STATUS_UNKNOWN, HA_NODE_STATUS_UNKNOWN, HA_NODE_STATUS_UNKNOWN, HA_NODE_STATUS_ONLINE,
          HA_NODE_STATUS_ONLINE},
         HA_CLUSTER_BOTH_ONLINE, 1},
        {"no node lines", "nodeA", "host0=nodeA\nhost1=nodeB\n", "", Stack::kUp,
         {HA_NODE_STATUS_UNKNOWN, HA_NODE_STATUS_UNKNOWN, HA_NODE_STATUS_UNKNOWN, HA_NODE_STATUS_UNKNOWN,
          HA_NODE_STATUS_UNKNOWN},
         HA_CLUSTER_OTHER, 1},
        {"pair off", "nodeA", "host0=nodeA\nhost1=nodeB\n", "nodeA: ONLINE\nnodeB: ONLINE\n", Stack::kPairOff,
         {HA_NODE_STATUS_UNKNOWN, HA_NODE_STATUS_STANDALONE, HA_NODE_STATUS_NONE, HA_NODE_STATUS_STANDALONE,
          HA_NODE_STATUS_NONE},
         HA_CLUSTER_NOT_CLUSTERED, -1},
        {"pacemaker down", "nodeA", "host0=nodeA\nhost1=nodeB\n", "nodeA: ONLINE\nnodeB: ONLINE\n",
         Stack::kPacemakerDown,
         {HA_NODE_STATUS_UNKNOWN, HA_NODE_STATUS_STANDALONE, HA_NODE_STATUS_NONE, HA_NODE_STATUS_STANDALONE,
          HA_NODE_STATUS_NONE},
         HA_CLUSTER_NOT_CLUSTERED, -1},
    };
    LiveChild corosync;
    LiveChild pacemaker;
    const pid_t reaped = ReapedChild();
    MakeLockDir();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // kCache and both markers go before each case plants its files, so nothing from an earlier
        // case's files carries over.
        unlink(kCache);
        unlink(kRunning);
        unlink(kNotRunning);
        sandbox::WriteFile(c.stack == Stack::kPairOff ? kNotRunning : kRunning, "");
        WritePidFile(kCorosyncPid, corosync.pid());
        WritePidFile(kPacemakerPid, c.stack == Stack::kPacemakerDown ? reaped : pacemaker.pid());
        sandbox::WriteFile(kRecordedName, c.local);
        sandbox::WriteFile(kLiveConf, c.hosts);
        sandbox::WriteFile(kNodeStatus, c.lines);
        for (int type = 0; type < 5; ++type)
            EXPECT_EQ(HANodeStatusGet(static_cast<HANodeType>(type)), c.statuses[type]) << "node type " << type;
        EXPECT_EQ(HAGetClusterState(), c.state);
        EXPECT_EQ(HAIsPaired(), c.paired);
    }
    // These lines are expected somewhere in the whole run; the corosync:1 pcmk:0 error comes from
    // the pacemaker-down case.
    EXPECT_TRUE(LoggedAt(LOG_INFO, R"(\[HA-INFO\] ha/node\.cpp:\d+: Failed to check node 1)")) << sandbox::SyslogText();
    EXPECT_TRUE(LoggedAt(LOG_INFO, R"(\[HA-INFO\] ha/node\.cpp:\d+: Failed to check node 2)"));
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/ha\.cpp:\d+: ERROR\. corosync:1\. pcmk:0\.)"));
}

}  // namespace
