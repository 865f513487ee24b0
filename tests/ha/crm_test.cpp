// The cluster-manager commands against Debian's real cibadmin and
// crm_resource on the machine's cluster information base, with the
// programs that need a live cluster standing in (cib_fixture.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ha/ha.h"
#include "lib/unique.h"
#include "tests/ha/cib_fixture.h"
#include "tests/ha/ha_fixture.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Calls = std::vector<std::vector<std::string>>;

// The package's sbin and usr/bin directories, which setup-env puts at the front of PATH when it
// does not already hold them.
constexpr const char *kPackageSbin = "/var/packages/HighAvailability/target/sbin";
constexpr const char *kPackageBin = "/var/packages/HighAvailability/target/usr/bin";
// The flag that must exist while the address restarts; it is gone once the restart ends, whether
// it failed or not.
constexpr const char *kRestartFlag = "/tmp/ha/skip_change_ha_hostname";
// Matches only while "IP" is unmanaged, that is, while its is-managed meta attribute is "false".
constexpr const char *kIPUnmanaged =
    "//nvpair[@id=\"IP-meta_attributes-is-managed\" and @name=\"is-managed\" and @value=\"false\"]";

// Counts the syslog lines at exactly this priority whose whole message matches the pattern, since
// regex_match must match it all. The tests take the count before and after a call, so only new
// lines count.
int Logged(int priority, const std::string &pattern)
{
    int count = 0;
    const std::regex expected(pattern);
    for (const sandbox::SyslogLine &line : sandbox::Syslog()) {
        if (line.priority == priority && std::regex_match(line.message, expected))
            ++count;
    }
    return count;
}

// ---- Environment ---------------------------------------------------------

TEST(HASetupEnv, CompletesPathWithoutAnEmptyElement)
{
    // What goes in front when PATH holds none of the three. "/usr/local/bin" is appended at the
    // end when missing.
    const std::string front = std::string("/usr/bin:") + kPackageBin + ":" + kPackageSbin;
    const std::string all = front + ":/bin:/usr/local/bin";
    struct Case {
        const char *what;
        // "unset" removes PATH before the call; "" sets it empty. Both give the front and
        // "/usr/local/bin", with no empty element between colons.
        std::string path;  // "unset" takes it away
        std::string expected;
    } cases[] = {
        {"nothing there", "/bin:/sbin", front + ":/bin:/sbin:/usr/local/bin"},
        {"every piece there", all, all},
        // The package's "usr/bin:" holds "/usr/bin:" as a part of it.
        {"only the package's", std::string(kPackageSbin) + ":" + kPackageBin + ":/x",
         std::string(kPackageSbin) + ":" + kPackageBin + ":/x:/usr/local/bin"},
        // "/usr/bin:" is looked for in PATH as it was, not in what is put in
        // front of it, which holds it inside the package's "usr/bin:".
        {"the system's only", "/usr/bin:/usr/local/bin", std::string(kPackageBin) + ":" + kPackageSbin +
                                                             ":/usr/bin:/usr/local/bin"},
        {"unset", "unset", front + ":/usr/local/bin"},
        {"empty", "", front + ":/usr/local/bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const hacib::CallResult call = hacib::Call({"setup-env", c.path});
        // The output is the result, then the PATH and OCF_ROOT that were set. OCF_ROOT always ends
        // with a slash here.
        EXPECT_EQ(call.out, "0\nPATH=" + c.expected + "\nOCF_ROOT=/var/packages/HighAvailability/target/lib/ocf/\n")
            << call.err;
    }
}

// The result is 0 when the variable is set and copied, and 1 when it is unset, which also empties
// the buffer. It is -1 for an empty name or a value too long for the 4096-byte buffer; the long
// case leaves the buffer's old text.
TEST(HAGetEnv, SetUnsetAndBadKeys)
{
    char value[4096] = "stale";
    ASSERT_EQ(setenv("HA_TEST_SET", "some value", 1), 0);
    EXPECT_EQ(HAGetEnv("HA_TEST_SET", value), 0);
    EXPECT_STREQ(value, "some value");
    unsetenv("HA_TEST_UNSET");
    EXPECT_EQ(HAGetEnv("HA_TEST_UNSET", value), 1);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(HAGetEnv("", value), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: Bad parameter")) << sandbox::SyslogText();
    // 4096 characters plus a terminator do not fit in 4096 bytes.
    ASSERT_EQ(setenv("HA_TEST_LONG", std::string(4096, 'x').c_str(), 1), 0);
    strcpy(value, "kept");
    EXPECT_EQ(HAGetEnv("HA_TEST_LONG", value), -1);
    EXPECT_STREQ(value, "kept");
    EXPECT_TRUE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: Failed to do HASnprintf")) << sandbox::SyslogText();
}

// ---- The service address through its agent ----------------------------------

TEST(HACrmIPaddr2Run, GivesTheAgentItsRootAndPutsTheOldOneBack)
{
    // "stop" is "1" for stop and "0" for start, and "before" is OCF_ROOT before the call. "out" is
    // the result followed by OCF_ROOT afterwards. "run" is what the agent saw: its action, its
    // OCF_ROOT, whether the restart flag stood, and whether "IP" was managed.
    struct Case {
        const char *what;
        std::string stop;
        std::string before;  // "unset" takes it away
        bool agentFails;
        std::string out;
        std::vector<std::string> run;  // what the agent saw
    } cases[] = {
        {"start, root unset", "0", "unset", false, "1\nOCF_ROOT=(unset)\n",
         {"start", "/var/packages/HighAvailability/target/lib/ocf", "no flag", "managed"}},
        {"stop, root set", "1", "/opt/ocf", false, "1\nOCF_ROOT=/opt/ocf\n",
         {"stop", "/var/packages/HighAvailability/target/lib/ocf", "no flag", "managed"}},
        {"failing stop", "1", "/opt/ocf", true, "0\nOCF_ROOT=/opt/ocf\n",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const hacib::CibMachine machine;
        if (c.agentFails)
            machine.ExitWith("IPaddr2", "stop", 7);
        const hacib::CallResult call = hacib::Call({"ipaddr2", c.stop, c.before});
        EXPECT_EQ(call.out, c.out) << call.err;
        // The agent is called exactly once, with the requested action only.
        EXPECT_EQ(hacib::CallsOf("IPaddr2"), (Calls{{c.stop == "1" ? "stop" : "start"}}));
        if (c.agentFails) {
            EXPECT_THAT(hacib::AgentRuns(), IsEmpty());
            EXPECT_TRUE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: Failed to stop IP, funcRet = 7")) << sandbox::SyslogText();
        } else {
            EXPECT_EQ(hacib::AgentRuns(), Calls{c.run});
        }
    }
}

// The address stops and starts while "IP" is unmanaged and the flag stands;
// "IP" is managed again only when both went well.
TEST(HACrmRestartIP, StopsAndStartsTheAddressUnmanaged)
{
    // "failing" names the agent action made to exit 1. "agentCalls" is the sequence of agent
    // actions, and "managedAfter" says whether "IP" ends managed. A failed stop skips the start;
    // either failure leaves "IP" unmanaged and returns -1.
    struct Case {
        const char *what;
        const char *failing;  // the agent's action that fails, or null
        int result;
        Calls agentCalls;
        bool managedAfter;
        const char *message;
    } cases[] = {
        {"success", nullptr, 0, {{"stop"}, {"start"}}, true, nullptr},
        {"failing stop", "stop", -1, {{"stop"}}, false, "Failed to stop ip"},
        {"failing start", "start", -1, {{"stop"}, {"start"}}, false, "Failed to start ip"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removing "/tmp/ha" means each case must create the flag's directory itself.
        std::filesystem::remove_all("/tmp/ha");
        const hacib::CibMachine machine;
        if (c.failing != nullptr)
            machine.ExitWith("IPaddr2", c.failing, 1);
        const hacib::CallResult call = hacib::Call({"restart-ip"});
        EXPECT_EQ(call.out, std::to_string(c.result) + "\n") << call.err;
        EXPECT_EQ(hacib::CallsOf("IPaddr2"), c.agentCalls);
        // Every recorded agent run saw the flag in place and "IP" unmanaged.
        for (const std::vector<std::string> &run : hacib::AgentRuns()) {
            EXPECT_EQ(run[2], "flag") << "the flag stands while the agent runs";
            EXPECT_EQ(run[3], "unmanaged") << "the cluster keeps out of the agent's way";
        }
        EXPECT_FALSE(sandbox::Exists(kRestartFlag));
        EXPECT_EQ(hacib::CibHas(kIPUnmanaged), !c.managedAfter);
        // Every change of "IP" was checked once and took at once.
        EXPECT_EQ(hacib::CallsOf("crm_resource").size(), c.managedAfter ? 2u : 1u);
        // No check had to wait, since each change was seen on its first check.
        EXPECT_EQ(call.waited, 0s);
        if (c.message != nullptr) {
            EXPECT_TRUE(LoggedAt(LOG_ERR, std::string("\\[HA-ERROR\\] .*: ") + c.message)) << sandbox::SyslogText();
        }
    }
}

// Without root's own "/tmp/ha" (here a file system root mounted there open
// to all, which is not the flag's to empty or move) no flag stands where
// others may write, and the address is left as it is.
TEST(HACrmRestartIP, LeavesTheAddressWhereTheFlagHasNoDirectoryOfRoots)
{
    // "/tmp/ha" is a 64 KiB tmpfs open to all, with the sticky bit, so the flag's directory is not
    // root's own.
    const hacib::CibMachine machine;
    sandbox::TmpfsVolume held("/tmp/ha", 64 * 1024);
    ASSERT_EQ(chmod("/tmp/ha", 01777), 0);
    const hacib::CallResult call = hacib::Call({"restart-ip"});
    EXPECT_EQ(call.out, "-1\n") << call.err;
    // Neither the agent nor crm_resource is called: the restart stops before unmanaging "IP".
    EXPECT_THAT(hacib::CallsOf("IPaddr2"), IsEmpty());
    EXPECT_THAT(hacib::CallsOf("crm_resource"), IsEmpty());
    EXPECT_FALSE(sandbox::Exists(kRestartFlag));
    EXPECT_TRUE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: mkdir failed .*")) << sandbox::SyslogText();
    EXPECT_TRUE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: Failed to stop ip")) << sandbox::SyslogText();
}

// ---- Run and check ---------------------------------------------------------------

// The create takes effect at the first, the third or no call: each attempt
// is one create and one check, three seconds apart, five at most.
TEST(HACrmRunAndCheck, RunsUntilTheCheckIsMet)
{
    // "effectAt" is the attempt at which the create takes effect. Attempts are three seconds
    // apart, so the wait is 3 s times (attempts − 1): 6 s for the third, and 12 s when all five
    // fail. The answer is still 0 in that case.
    struct Case {
        const char *what;
        int effectAt;  // 0: never
        size_t attempts;
        std::chrono::nanoseconds waited;
        bool exists;
    } cases[] = {
        {"at once", 1, 1, 0s, true},
        {"at the third", 3, 3, 6s, true},
        {"never", 0, 5, 12s, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const hacib::CibMachine machine;
        if (c.effectAt == 0)
            machine.Refuse("cibadmin", "--create");
        else
            machine.EffectAfter("cibadmin", "--create", c.effectAt);
        // Counted before the call, because earlier cases may already have logged a timeout.
        const int before = Logged(LOG_ERR, "\\[HA-ERROR\\] .*: check RULE_SYNC_DONE timeout");
        // Adds rule 0, RULE_SYNC_DONE, for node type 1, which resolves to nodeA.
        const hacib::CallResult call = hacib::Call({"set-constraint", "1", "1", "0"});
        EXPECT_EQ(call.out, "0\n") << call.err;
        EXPECT_EQ(call.waited, c.waited);
        const Calls calls = hacib::CallsOf("cibadmin");
        // Each attempt is one create followed by one check, so the calls come in pairs.
        ASSERT_EQ(calls.size(), 2 * c.attempts);
        for (size_t at = 0; at < calls.size(); at += 2) {
            EXPECT_EQ(calls[at][0], "--create");
            EXPECT_THAT(calls[at + 1], ElementsAre("-Ql", "--xpath", "//rsc_location[@id='RULE_SYNC_DONE']"));
        }
        EXPECT_EQ(hacib::CibHas("//rsc_location[@id=\"RULE_SYNC_DONE\" and @node=\"nodeA\"]"), c.exists);
        // The timeout is logged once, and only when the rule never appears.
        EXPECT_EQ(Logged(LOG_ERR, "\\[HA-ERROR\\] .*: check RULE_SYNC_DONE timeout") - before, c.exists ? 0 : 1)
            << sandbox::SyslogText();
    }
}

}  // namespace

namespace {

// The live configuration file whose host1 line SetRemoteHost rewrites.
constexpr const char *kHaConf = "/usr/tova/etc/packages/HighAvailability/ha.conf";

// The configuration's host1 ("nodeB", the remote node of "nodeA") as name.
void SetRemoteHost(const std::string &name)
{
    const std::string conf = sandbox::ReadFile(kHaConf);
    // ".*" stops at the line's end, so only the host1 line is replaced, and its value is quoted.
    sandbox::WriteFile(kHaConf, std::regex_replace(conf, std::regex("host1=.*\n"), "host1=\"" + name + "\"\n"));
    // The cache would otherwise keep answering with the old host1.
    std::filesystem::remove(hafix::kCache);
}

// ---- Rule ids ----------------------------------------------------------------

TEST(HACrmRuleId, IdOfEachRule)
{
    // 64 characters are refused for the standby rule's host; 63 are accepted below.
    const std::string tooLong(64, 'n');
    struct Case {
        int type;
        const char *host;
        int result;
        const char *id;
    } cases[] = {
        {0, nullptr, 1, "RULE_SYNC_DONE"},     {1, nullptr, 1, "RULE_CONF_SYNC_DONE"},
        {2, nullptr, 1, "RULE_SPACE_SYNC"},    {3, nullptr, 1, "RULE_SERV_FAIL"},
        {4, nullptr, 1, "RULE_MEMSIZE"},       {5, nullptr, 1, "RULE_PING_SERVER"},
        {6, "nodeA", 1, "RULE_SB_nodeA"},      {7, nullptr, 1, "RULE_VER_MISMATCH"},
        {8, "nodeA", 1, "RULE_TEMP"},          {6, nullptr, 0, ""},
        {6, "", 0, ""},                        {6, "node\"A", 0, ""},
        {6, "-nodeA", 0, ""},                  {6, tooLong.c_str(), 0, ""},
        {9, "nodeA", 0, ""},                   {-1, nullptr, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + (c.host != nullptr ? c.host : "(null)"));
        char id[1024] = "";
        EXPECT_EQ(HACrmRuleId(id, static_cast<HACrmRuleType>(c.type), c.host), c.result);
        EXPECT_STREQ(id, c.id);
    }
    char id[1024] = "";
    EXPECT_EQ(HACrmRuleId(id, HA_CRM_RULE_STANDBY, std::string(63, 'n').c_str()), 1);
    EXPECT_EQ(id, "RULE_SB_" + std::string(63, 'n'));
}

// ---- Queries -----------------------------------------------------------------------

// Each query of the fixture's file, for an object that is there and one
// that is not; each runs one cibadmin query as the table of commands says.
TEST(HACrmQueries, AnswerWhatTheFileHolds)
{
    // Each case runs one query against the fixture's CIB and must make exactly the one cibadmin
    // call shown. The rules that answered 1 are then deleted with cibadmin itself, and the same
    // queries answer 0.
    const hacib::CibMachine machine;
    struct Case {
        const char *what;
        std::function<int()> query;
        int answer;
        // The cibadmin arguments expected; "cibadmin" is put in front of them before the
        // comparison.
        std::vector<std::string> call;
    } cases[] = {
        {"IP managed", [] { return HACrmIsResourceManaged("IP"); }, 1,
         {"-Ql", "--xpath",
          "//nvpair[@id=\"IP-meta_attributes-is-managed\" and @name=\"is-managed\" and @value=\"false\"]"}},
        {"DRBD unmanaged", [] { return HACrmIsResourceManaged("DRBD"); }, 0,
         {"-Ql", "--xpath",
          "//nvpair[@id=\"DRBD-meta_attributes-is-managed\" and @name=\"is-managed\" and @value=\"false\"]"}},
        {"IP not unmanaged", [] { return HACrmIsIPUnmanaged(); }, 0,
         {"-Ql", "--xpath",
          "//nvpair[@id=\"IP-meta_attributes-is-managed\" and @name=\"is-managed\" and @value=\"false\"]"}},
        {"INFO_SET target role", [] { return HACrmHasTargetRole("INFO_SET"); }, 1,
         {"-Ql", "--xpath", "//nvpair[@id=\"INFO_SET-meta_attributes-target-role\" and @name=\"target-role\"]"}},
        {"IP no target role", [] { return HACrmHasTargetRole("IP"); }, 0,
         {"-Ql", "--xpath", "//nvpair[@id=\"IP-meta_attributes-target-role\" and @name=\"target-role\"]"}},
        {"location there", [] { return HACrmLocationExists("RULE_TEMP"); }, 1,
         {"-Ql", "--xpath", "//rsc_location[@id='RULE_TEMP']"}},
        {"location absent", [] { return HACrmLocationExists("RULE_SYNC_DONE"); }, 0,
         {"-Ql", "--xpath", "//rsc_location[@id='RULE_SYNC_DONE']"}},
        {"local failed operations", [] { return HACrmHasFailedOperation(HA_NODE_TYPE_LOCAL); }, 1,
         {"--query", "--local", "--xpath", "//node_state[@id=\"nodeA\"]//nvpair[contains(@id,\"fail-count\")]"}},
        {"remote without", [] { return HACrmHasFailedOperation(HA_NODE_TYPE_REMOTE); }, 0,
         {"--query", "--local", "--xpath", "//node_state[@id=\"nodeB\"]//nvpair[contains(@id,\"fail-count\")]"}},
        {"node there", [] { return HACrmIsNodeExist(HA_NODE_TYPE_HOST1); }, 1,
         {"--query", "--local", "--xpath", "//node[@id=\"nodeB\"]"}},
        {"constraint of the node", [] { return HACrmHasConstraint(HA_NODE_TYPE_REMOTE, HA_CRM_RULE_TEMP); }, 1,
         {"--query", "--xpath", "//rsc_location[@id=\"RULE_TEMP\" and @node=\"nodeB\"]"}},
        {"constraint of the other node", [] { return HACrmHasConstraint(HA_NODE_TYPE_LOCAL, HA_CRM_RULE_TEMP); }, 0,
         {"--query", "--xpath", "//rsc_location[@id=\"RULE_TEMP\" and @node=\"nodeA\"]"}},
        {"standby constraint", [] { return HACrmHasConstraint(HA_NODE_TYPE_HOST1, HA_CRM_RULE_STANDBY); }, 1,
         {"--query", "--xpath", "//rsc_location[@id=\"RULE_SB_nodeB\" and @node=\"nodeB\"]"}},
        {"a rule of the local node", [] { return HACrmHasAnyRuleConstraint(HA_NODE_TYPE_LOCAL); }, 1,
         {"--query", "--local", "--xpath",
          "//rsc_location[(@id=\"RULE_SYNC_DONE\" or @id=\"RULE_CONF_SYNC_DONE\" or @id=\"RULE_SPACE_SYNC\" or "
          "@id=\"RULE_SERV_FAIL\" or @id=\"RULE_MEMSIZE\" or @id=\"RULE_PING_SERVER\" or "
          "@id=\"RULE_VER_MISMATCH\" or @id=\"RULE_TEMP\" or @id=\"RULE_SB_nodeA\") and (@node=\"nodeA\")]"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the record of calls, so each case sees only its own.
        std::filesystem::remove("/run/sandbox/calls.log");
        EXPECT_EQ(c.query(), c.answer);
        std::vector<std::string> call = {"cibadmin"};
        call.insert(call.end(), c.call.begin(), c.call.end());
        EXPECT_EQ(hacib::ClusterCalls(), Calls{call});
    }
    // What the queries found is gone.
    for (const char *id : {"RULE_TEMP", "RULE_MEMSIZE"})
        ASSERT_EQ(TLIBCExec(hacib::kCibadmin, "--delete", "--xpath", ("//rsc_location[@id='" + std::string(id) + "']").c_str(), nullptr), 0);
    ASSERT_EQ(TLIBCExec(hacib::kCibadmin, "--delete", "--xpath", "//node[@id='nodeB']", nullptr), 0);
    EXPECT_EQ(HACrmLocationExists("RULE_TEMP"), 0);
    EXPECT_EQ(HACrmHasConstraint(HA_NODE_TYPE_REMOTE, HA_CRM_RULE_TEMP), 0);
    // RULE_TEMP and RULE_MEMSIZE were the rules that made this answer 1 before the deletes.
    EXPECT_EQ(HACrmHasAnyRuleConstraint(HA_NODE_TYPE_LOCAL), 0);
    EXPECT_EQ(HACrmIsNodeExist(HA_NODE_TYPE_HOST1), 0);
    EXPECT_TRUE(LoggedAt(LOG_INFO, "\\[HA-INFO\\] .*: Query node existence with XPath: //node\\[@id=\"nodeB\"\\]"))
        << sandbox::SyslogText();
    EXPECT_TRUE(LoggedAt(LOG_DEBUG, "\\[HA-DEBUG\\] .*: HACrmIsNodeExist: 4")) << sandbox::SyslogText();
    EXPECT_TRUE(LoggedAt(LOG_INFO, "\\[HA-INFO\\] .*: Query failed operations with XPath: "
                                   "//node_state\\[@id=\"nodeB\"\\]//nvpair\\[contains\\(@id,\"fail-count\"\\)\\]"))
        << sandbox::SyslogText();
}

// A name from "ha.conf" that is no host name counts as none: pasted into an
// XPath, an XML text or an argument it would change what they say.
TEST(HACrmQueries, HostThatIsNoHostNameCountsAsNone)
{
    const hacib::CibMachine machine;
    // An empty name, one that would widen an XPath, one that adds an option, and one that starts
    // with a dash. For each, every node query answers 0 without calling the cluster tools and logs
    // that node type 2's name could not be had.
    for (const char *name : {"", "x\" or @node=\"nodeB", "nodeB --force", "-nodeB"}) {
        SCOPED_TRACE(name);
        SetRemoteHost(name);
        std::filesystem::remove("/run/sandbox/calls.log");
        EXPECT_EQ(HACrmHasConstraint(HA_NODE_TYPE_REMOTE, HA_CRM_RULE_TEMP), 0);
        EXPECT_EQ(HACrmHasAnyRuleConstraint(HA_NODE_TYPE_REMOTE), 0);
        EXPECT_EQ(HACrmHasFailedOperation(HA_NODE_TYPE_REMOTE), 0);
        EXPECT_EQ(HACrmIsNodeExist(HA_NODE_TYPE_REMOTE), 0);
        EXPECT_THAT(hacib::ClusterCalls(), IsEmpty());
        EXPECT_TRUE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: Failed to get host name of node type 2"))
            << sandbox::SyslogText();
    }
}

// While the pair has no passive node, the remote node has no constraint to
// ask about.
TEST(HACrmHasConstraint, NoneForTheRemoteWithoutAPassiveNode)
{
    // With only nodeA online and no host1 name, the cluster state is HA_CLUSTER_NO_PASSIVE. The
    // remote constraint query then answers 0 without looking up a name, so no error is logged.
    const hacib::CibMachine machine;
    const hafix::PairRunning pair;
    sandbox::WriteFile(hafix::kNodeStatus, "nodeA: ONLINE\n");
    SetRemoteHost("");
    ASSERT_EQ(HAGetClusterState(), HA_CLUSTER_NO_PASSIVE);
    EXPECT_EQ(HACrmHasConstraint(HA_NODE_TYPE_REMOTE, HA_CRM_RULE_TEMP), 0);
    EXPECT_THAT(hacib::ClusterCalls(), IsEmpty());
    EXPECT_FALSE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: Failed to get host name of node type 2"))
        << sandbox::SyslogText();
}

// The epoch goes from 2 to 3 through one modify call with "admin_epoch++". A failing modify's exit
// status, 76 here, is returned unchanged.
TEST(HACrmIncreaseAdminEpoch, RaisesTheEpochByOne)
{
    const hacib::CibMachine machine;
    EXPECT_EQ(hacib::CibAttribute("/cib", "admin_epoch"), "2");
    EXPECT_EQ(HACrmIncreaseAdminEpoch(), 0);
    EXPECT_EQ(hacib::CibAttribute("/cib", "admin_epoch"), "3");
    EXPECT_EQ(hacib::CallsOf("cibadmin"), (Calls{{"--modify", "--xml-text", "<cib admin_epoch=\"admin_epoch++\"/>"}}));
    machine.ExitWith("cibadmin", "--modify", 76);
    EXPECT_EQ(HACrmIncreaseAdminEpoch(), 76);
}

// ---- Constraints --------------------------------------------------------------------

TEST(HACrmSetConstraint, AddsAndRemovesEachRule)
{
    struct Case {
        int rule;
        const char *id;
    } cases[] = {
        {0, "RULE_SYNC_DONE"}, {1, "RULE_CONF_SYNC_DONE"}, {2, "RULE_SPACE_SYNC"},   {3, "RULE_SERV_FAIL"},
        {4, "RULE_MEMSIZE"},   {5, "RULE_PING_SERVER"},    {6, "RULE_SB_nodeB"},     {7, "RULE_VER_MISMATCH"},
        {8, "RULE_TEMP"},
    };
    // The loop below removes the fixture's own rules with these ids first, so an id found after
    // the add was made by the add.
    const hacib::CibMachine machine;
    // The fixture's own rules of these ids go first: what is added is seen.
    for (const Case &c : cases)
        ASSERT_EQ(hacib::Call({"set-constraint", "0", "2", std::to_string(c.rule)}).out, "0\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // The added rule names nodeB, the resource DUMMY_START and score -INFINITY.
        const std::string ofNode = std::string("//rsc_location[@id=\"") + c.id + "\" and @node=\"nodeB\" and "
                                   "@rsc=\"DUMMY_START\" and @score=\"-INFINITY\"]";
        std::filesystem::remove("/run/sandbox/calls.log");
        hacib::CallResult call = hacib::Call({"set-constraint", "1", "2", std::to_string(c.rule)});
        EXPECT_EQ(call.out, "0\n") << call.err;
        EXPECT_TRUE(hacib::CibHas(ofNode));
        // An add is one create with the full XML, then one check by id.
        EXPECT_EQ(hacib::CallsOf("cibadmin"),
                  (Calls{{"--create", "-X",
                          std::string("<configuration ><constraints ><rsc_location id=\"") + c.id +
                              "\" node=\"nodeB\" rsc=\"DUMMY_START\" score=\"-INFINITY\"/></constraints></configuration>"},
                         {"-Ql", "--xpath", std::string("//rsc_location[@id='") + c.id + "']"}}));
        EXPECT_TRUE(LoggedAt(LOG_INFO, std::string("\\[HA-INFO\\] .*: Add constraint ") + c.id + " on node nodeB"));
        EXPECT_EQ(HACrmHasConstraint(HA_NODE_TYPE_REMOTE, static_cast<HACrmRuleType>(c.rule)), 1);
        // Removing goes by id alone, and the rule must be gone from the CIB afterwards.
        call = hacib::Call({"set-constraint", "0", "2", std::to_string(c.rule)});
        EXPECT_EQ(call.out, "0\n") << call.err;
        EXPECT_FALSE(hacib::CibHas(std::string("//rsc_location[@id=\"") + c.id + "\"]"));
        EXPECT_TRUE(LoggedAt(LOG_INFO, std::string("\\[HA-INFO\\] .*: Remove constraint ") + c.id));
        EXPECT_EQ(call.waited, 0s);
    }
}

// Removing a rule other than the standby one needs no host name; adding
// any, or removing the standby one, does; and rule 9 has no id.
TEST(HACrmSetConstraint, HostNameOnlyWhereTheRuleNeedsIt)
{
    // With host1's name emptied, only removing a rule other than the standby one succeeds: one
    // delete by id and one check. Removing rule 6 needs "RULE_SB_" plus the name, and adds need
    // the node, so those return -1 without calling cibadmin.
    struct Case {
        const char *what;
        std::string add;
        std::string rule;
        std::string result;
        Calls cibadmin;
    } cases[] = {
        {"remove rule 2", "0", "2", "0\n",
         {{"--delete", "--xpath", "//rsc_location[@id='RULE_SPACE_SYNC']"},
          {"-Ql", "--xpath", "//rsc_location[@id='RULE_SPACE_SYNC']"}}},
        {"remove rule 6", "0", "6", "-1\n", {}},
        {"add rule 2", "1", "2", "-1\n", {}},
        {"add rule 8", "1", "8", "-1\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const hacib::CibMachine machine;
        SetRemoteHost("");
        const hacib::CallResult call = hacib::Call({"set-constraint", c.add, "2", c.rule});
        EXPECT_EQ(call.out, c.result) << call.err;
        EXPECT_EQ(hacib::CallsOf("cibadmin"), c.cibadmin);
        EXPECT_EQ(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: Failed to get host name of node type 2"), c.result == "-1\n")
            << sandbox::SyslogText();
    }
    const hacib::CibMachine machine;
    // Rule 9 has no id, so nothing is called and -1 comes back.
    EXPECT_EQ(hacib::Call({"set-constraint", "1", "1", "9"}).out, "-1\n");
    EXPECT_THAT(hacib::ClusterCalls(), IsEmpty());
}

// An XML text or an argument made of a name that is no host name could
// add another constraint, or an option, than the one meant.
TEST(HACrmSetConstraint, NameThatIsNoHostNameAddsNothing)
{
    const hacib::CibMachine machine;
    // Pasted into the XML, this name would close the node attribute and add a score.
    SetRemoteHost("nodeB\" score=\"INFINITY\" x=\"");
    const hacib::CallResult call = hacib::Call({"set-constraint", "1", "2", "0"});
    EXPECT_EQ(call.out, "-1\n") << call.err;
    EXPECT_THAT(hacib::ClusterCalls(), IsEmpty());
    EXPECT_FALSE(hacib::CibHas("//rsc_location[@id=\"RULE_SYNC_DONE\"]"));
}

// Every rule of the node goes by its id, whichever node it names.
TEST(HACrmRemoveAllConstraints, RemovesEveryRuleById)
{
    // For node type 2, remove-all deletes each of the nine rule ids in rule order, one by one, and
    // needs no waiting. Constraints whose ids start with "cli-" stay.
    const hacib::CibMachine machine;
    const hacib::CallResult call = hacib::Call({"remove-all", "2"});
    EXPECT_EQ(call.out, "0\n") << call.err;
    EXPECT_EQ(call.waited, 0s);
    for (const char *id : {"RULE_TEMP", "RULE_SB_nodeB", "RULE_MEMSIZE"})
        EXPECT_FALSE(hacib::CibHas(std::string("//rsc_location[@id=\"") + id + "\"]")) << id;
    for (const char *id : {"cli-standby-DUMMY_START", "cli-prefer-DUMMY_START"})
        EXPECT_TRUE(hacib::CibHas(std::string("//rsc_location[@id=\"") + id + "\"]")) << id;
    std::vector<std::string> deleted;
    for (const std::vector<std::string> &args : hacib::CallsOf("cibadmin")) {
        if (args[0] == "--delete")
            deleted.push_back(args[2]);
    }
    EXPECT_THAT(deleted, ElementsAre("//rsc_location[@id='RULE_SYNC_DONE']", "//rsc_location[@id='RULE_CONF_SYNC_DONE']",
                                     "//rsc_location[@id='RULE_SPACE_SYNC']", "//rsc_location[@id='RULE_SERV_FAIL']",
                                     "//rsc_location[@id='RULE_MEMSIZE']", "//rsc_location[@id='RULE_PING_SERVER']",
                                     "//rsc_location[@id='RULE_SB_nodeB']", "//rsc_location[@id='RULE_VER_MISMATCH']",
                                     "//rsc_location[@id='RULE_TEMP']"));
    EXPECT_TRUE(LoggedAt(LOG_NOTICE, "\\[HA-NOTICE\\] .*: crm remove constraint: 2")) << sandbox::SyslogText();
}

// ---- Clean state ----------------------------------------------------------------------

TEST(HACrmCleanState, SevenStepsInOrder)
{
    // Seven changes are each followed by one check: delete the cli-standby and cli-prefer
    // constraints, drop target-role from four resources, and drop DRBD's is-managed. Rule
    // constraints such as RULE_TEMP remain.
    const hacib::CibMachine machine;
    const hacib::CallResult call = hacib::Call({"clean-state"});
    EXPECT_EQ(call.out, "0\n") << call.err;
    EXPECT_EQ(call.waited, 0s);
    const std::string unmanaged =
        "//nvpair[@id=\"DRBD-meta_attributes-is-managed\" and @name=\"is-managed\" and @value=\"false\"]";
    Calls expected = {
        {"crm", "configure", "delete", "cli-standby-DUMMY_START"},
        {"cibadmin", "-Ql", "--xpath", "//rsc_location[@id='cli-standby-DUMMY_START']"},
        {"crm", "configure", "delete", "cli-prefer-DUMMY_START"},
        {"cibadmin", "-Ql", "--xpath", "//rsc_location[@id='cli-prefer-DUMMY_START']"},
    };
    for (const char *resource : {"INFO_SET", "CONF_SYNC", "CHECKPOINT_LAST", "DRBD"}) {
        expected.push_back({"crm_resource", "--resource", resource, "--delete-parameter", "target-role", "--meta"});
        expected.push_back({"cibadmin", "-Ql", "--xpath",
                            std::string("//nvpair[@id=\"") + resource +
                                "-meta_attributes-target-role\" and @name=\"target-role\"]"});
    }
    expected.push_back({"crm_resource", "--resource", "DRBD", "--delete-parameter", "is-managed", "--meta"});
    expected.push_back({"cibadmin", "-Ql", "--xpath", unmanaged});
    EXPECT_EQ(hacib::ClusterCalls(), expected);
    EXPECT_FALSE(hacib::CibHas("//rsc_location[starts-with(@id,\"cli-\")]"));
    EXPECT_FALSE(hacib::CibHas("//nvpair[@name=\"target-role\"]"));
    EXPECT_FALSE(hacib::CibHas(unmanaged));
    EXPECT_TRUE(hacib::CibHas("//rsc_location[@id=\"RULE_TEMP\"]"));
}

// ---- Where resources run, and the members ---------------------------------------------

TEST(HACrmResourceIsRunningOn, ReadsTheLocateLines)
{
    // "out" and "status" are what crm_resource --locate prints and its exit status. onA, onB and
    // anywhere are the three expected answers.
    struct Case {
        const char *what;
        std::string out;
        int status;
        int onA, onB, anywhere;
    } cases[] = {
        {"one host", "resource IP is running on: nodeA\n", 0, 1, 0, 1},
        {"words after the host", "resource IP is running on: nodeB Master\n", 0, 0, 1, 1},
        {"quoted and blank around", "  \"resource IP is running on: nodeA\"\t\r\n", 0, 1, 0, 1},
        {"two lines", "resource IP is running on: nodeA\nresource IP is running on: nodeB\n", 0, 1, 1, 1},
        {"no colon", "resource IP is NOT running\n", 0, 0, 0, 0},
        {"nothing after the colon", "resource IP is running on:\n", 0, 0, 0, 0},
        {"one character after it", "resource IP is running on:x\n", 0, 0, 0, 0},
        {"no name after the blank", "resource IP is running on:  nodeA\n", 0, 0, 0, 0},
        {"runs nowhere", "", 234, 0, 0, 0},
        {"runs nowhere, whatever it printed", "resource IP is running on: nodeA\n", 234, 0, 0, 0},
        {"failed", "resource IP is running on: nodeA\n", 1, 0, 0, 0},
    };
    // Outside the pair's running state the tool is never asked, as the next test shows.
    const hafix::PairRunning pair;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const hacib::CibMachine machine;
        machine.Output("crm_resource", "--locate", c.out);
        if (c.status != 0)
            machine.ExitWith("crm_resource", "--locate", c.status);
        const int failures = Logged(LOG_ERR, "\\[HA-ERROR\\] .*: Failed to get resource location of IP");
        EXPECT_EQ(HACrmResourceIsRunningOn("nodeA", "IP"), c.onA);
        EXPECT_EQ(HACrmResourceIsRunningOn("nodeB", "IP"), c.onB);
        EXPECT_EQ(HACrmResourceIsRunning("IP"), c.anywhere);
        // Each of the three answers came from exactly one locate call.
        EXPECT_EQ(hacib::CallsOf("crm_resource"), Calls(3, {"--resource", "IP", "--locate"}));
        EXPECT_EQ(Logged(LOG_ERR, "\\[HA-ERROR\\] .*: Failed to get resource location of IP") - failures,
                  c.status == 1 ? 3 : 0);
    }
}

TEST(HACrmResourceIsRunningOn, AsTheRealProgramFindsIt)
{
    const hacib::CibMachine machine;
    {
        const hafix::PairRunning pair;
        EXPECT_EQ(HACrmResourceIsRunningOn("nodeA", "IP"), 1);
        EXPECT_EQ(HACrmResourceIsRunningOn("nodeB", "IP"), 0);
        EXPECT_EQ(HACrmResourceIsRunning("DUMMY_END"), 0);
        EXPECT_EQ(HACrmResourceIsRunningOn("nodeA", nullptr), 0);
        // A null resource answers 0 and sets TLIBC_ERR_BAD_PARAMETER.
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
    // Without the cluster stack nothing runs, and nobody is asked.
    std::filesystem::remove("/run/sandbox/calls.log");
    EXPECT_EQ(HACrmResourceIsRunning("IP"), 0);
    EXPECT_THAT(hacib::ClusterCalls(), IsEmpty());
}

TEST(HACrmListNodes, MembersThatAreNotLost)
{
    const hacib::CibMachine machine;
    SzList *nodes = nullptr;
    const auto names = [&nodes] {
        std::vector<std::string> found;
        for (int i = 0; nodes != nullptr && i < nodes->count; ++i)
            found.emplace_back(TLIBCSzListGet(nodes, i));
        return found;
    };
    EXPECT_EQ(HACrmListNodes(&nodes), 2);
    EXPECT_THAT(names(), ElementsAre("nodeA", "nodeB"));
    EXPECT_EQ(hacib::CallsOf("crm_node"), Calls{{"--list"}});
    // Only lines whose third field is exactly "member" count: "lost", a missing state and "member
    // quorum" are left out. A quoted, blank-padded line and a tab-separated one still count. The
    // result is nodeA then nodeC, though nodeC comes first, and the second nodeC line adds
    // nothing.
    machine.Output("crm_node", "--list",
                   "3 nodeC member\n"
                   "2 nodeB lost\n"
                   "\n"
                   "4 nodeD member quorum\n"
                   "  \"1 nodeA member\"  \n"
                   "5 nodeE\n"
                   "6\tnodeC   member\n");
    EXPECT_EQ(HACrmListNodes(&nodes), 2);
    EXPECT_THAT(names(), ElementsAre("nodeA", "nodeC"));
    // A list that cannot be had leaves the caller's as it was.
    machine.ExitWith("crm_node", "--list", 1);
    // A failing crm_node returns -1 and leaves the caller's list as it was.
    EXPECT_EQ(HACrmListNodes(&nodes), -1);
    EXPECT_THAT(names(), ElementsAre("nodeA", "nodeC"));
    EXPECT_EQ(HACrmListNodes(nullptr), -1);
    TLIBCSzListFree(nodes);
}

}  // namespace

namespace {

// ---- The lock around changes, and checks that time out -----------------------------

// A change whose check never sees it still answers done, after five runs.
TEST(HACrmSetIPManaged, CheckThatTimesOutIsOnlyLogged)
{
    // Every check fails, so the change runs five times over 12 s and still answers 0, with only
    // the timeout logged.
    const hacib::CibMachine machine;
    machine.Refuse("crm_resource", "--set-parameter");
    const hacib::CallResult call = hacib::Call({"set-ip-managed", "0"});
    EXPECT_EQ(call.out, "0\n") << call.err;
    EXPECT_EQ(call.waited, 12s);
    EXPECT_EQ(hacib::CallsOf("crm_resource"),
              Calls(5, {"--resource", "IP", "--set-parameter", "is-managed", "--meta", "--parameter-value", "false"}));
    EXPECT_FALSE(hacib::CibHas(kIPUnmanaged));
    EXPECT_TRUE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: check IP timeout")) << sandbox::SyslogText();
}

// A peer that holds the lock of the cluster's configuration for good holds
// a change up for eleven tries; then it goes on without the lock.
TEST(HACrmSetConstraint, GoesOnWithoutTheLockAPeerKeeps)
{
    const hacib::CibMachine machine;
    ASSERT_EQ(mkdir("/tmp/ha", 0755), 0);
    // The peer's descriptor keeps the lock for the whole test. O_CLOEXEC keeps it out of the
    // programs the call starts.
    const UniqueFd peer(open("/tmp/ha/.ha.crm_operation.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // LOCK_NB makes the test fail at once, not hang, if the lock is already taken.
    ASSERT_EQ(flock(peer.get(), LOCK_EX | LOCK_NB), 0);
    const hacib::CallResult call = hacib::Call({"set-constraint", "1", "1", "5"});
    EXPECT_EQ(call.out, "0\n") << call.err;
    // Eleven tries of the lock take 10 s, and then the constraint is added anyway.
    EXPECT_EQ(call.waited, 10s);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: Failed to lock for setting constraint")) << sandbox::SyslogText();
    EXPECT_TRUE(hacib::CibHas("//rsc_location[@id=\"RULE_PING_SERVER\" and @node=\"nodeA\"]"));
}

}  // namespace
