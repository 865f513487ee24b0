// The long flows of the pair's nodes against the cluster programs of
// cib_fixture.h, each run in a process of its own on the virtual clock:
// standby, online, settle and unbind, with the commands they ran in order
// and the virtual time they waited. Also the interface setter, which
// restarts the service address, and the role state of a node.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ha/ha.h"
#include "lib/unique.h"
#include "tests/ha/cib_fixture.h"
#include "tests/ha/cluster_nodes.h"
#include "tests/ha/ha_fixture.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using namespace std::chrono_literals;
using namespace hafix;
using Calls = std::vector<std::vector<std::string>>;

// Every cib that WriteCib writes declares these seven primitives, placed or not, in this order. A
// locate of one that is placed nowhere therefore finds a resource that runs nowhere, not a
// resource that is missing.
constexpr const char *kResources[] = {"IP",        "DUMMY_START",     "DUMMY_END", "INFO_SET",
                                      "CONF_SYNC", "CHECKPOINT_LAST", "DRBD"};
// A successful standby must not leave this path behind. A timed-out one, with nothing at the name,
// must leave a regular file here.
constexpr const char *kStandbyMarker = "/var/lib/ha/ha_standby_failed-nodeA";
// HAIsSafeMode answers 1 only while a regular file stands here and the pair runs. A directory at
// this path, or a stopped pair, gives 0, as the end of RoleStateByWhereTheMarkersRun shows.
constexpr const char *kSafeMode = "/var/lib/ha/ha.safemode.info";

// Where each resource runs; one not named runs nowhere.
using Placement = std::map<std::string, std::string>;

// One lrm_resource entry holding a single start operation with rc-code 0 on the node, so that the
// resource reads as running there.
std::string ResourceOn(const std::string &resource, const std::string &node)
{
    // The resource name is the entry's id and the stem of its operation keys. For "DRBD" the
    // operation id is "DRBD_last_0" and its key is "DRBD_start_0".
    return "          <lrm_resource id=\"" + resource + "\" class=\"ocf\" provider=\"heartbeat\" type=\"Dummy\">\n"
           "            <lrm_rsc_op id=\"" + resource + "_last_0\" operation_key=\"" + resource +
           "_start_0\" operation=\"start\" crm-debug-origin=\"do_update_resource\" crm_feature_set=\"3.16.2\" "
           "transition-key=\"1:1:0:6f0d7c2e-5a41-4d7e-9a39-2b8a40f1c001\" "
           "transition-magic=\"0:0;1:1:0:6f0d7c2e-5a41-4d7e-9a39-2b8a40f1c001\" exit-reason=\"\" on_node=\"" +
           node + "\" call-id=\"1\" rc-code=\"0\" op-status=\"0\" interval=\"0\" exec-time=\"1\" queue-time=\"0\"/>\n"
           "          </lrm_resource>\n";
}

// The status entry of one node that is a member and online. It holds the resources that the
// placement puts on this node, and a fail count when failed is set.
std::string NodeState(const std::string &node, const Placement &placement, bool failed)
{
    std::string state = "    <node_state id=\"" + node + "\" uname=\"" + node +
                        "\" in_ccm=\"true\" crmd=\"online\" join=\"member\" expected=\"member\">\n";
    if (failed) {
        // The nvpair's id contains "fail-count", so the xpath of kFailedOperations finds it for
        // this node. The value is 1, for DRBD's start.
        state += "      <transient_attributes id=\"" + node + "\">\n        <instance_attributes id=\"status-" + node +
                 "\">\n          <nvpair id=\"status-" + node + "-fail-count-DRBD.start_0\" name=\"fail-count-DRBD#start_0\" "
                 "value=\"1\"/>\n        </instance_attributes>\n      </transient_attributes>\n";
    }
    state += "      <lrm id=\"" + node + "\">\n        <lrm_resources>\n";
    // The placement is keyed by resource, so each resource runs on at most one node. A resource
    // that is not in the map gets no entry on either node.
    for (const auto &[resource, on] : placement) {
        if (on == node)
            state += ResourceOn(resource, node);
    }
    return state + "        </lrm_resources>\n      </lrm>\n    </node_state>\n";
}

// The machine's cluster information base: the two nodes, the pair's
// resources placed so, and a fail count on the nodes named.
void WriteCib(const Placement &placement, const std::vector<std::string> &failed = {})
{
    // Only the status section changes between calls. The header, the two nodes and the primitives
    // are the same every time.
    std::string cib =
        "<cib crm_feature_set=\"3.16.2\" validate-with=\"pacemaker-3.7\" epoch=\"5\" num_updates=\"0\" "
        "admin_epoch=\"0\">\n  <configuration>\n    <crm_config/>\n    <nodes>\n"
        "      <node id=\"nodeA\" uname=\"nodeA\"/>\n      <node id=\"nodeB\" uname=\"nodeB\"/>\n    </nodes>\n"
        "    <resources>\n";
    for (const char *resource : kResources)
        cib += "      <primitive id=\"" + std::string(resource) + "\" class=\"ocf\" provider=\"heartbeat\" type=\"Dummy\"/>\n";
    cib += "    </resources>\n    <constraints/>\n  </configuration>\n  <status>\n";
    // Only nodeA and nodeB get a state. A name in failed that is neither of them changes nothing,
    // and a name given twice is counted once.
    for (const char *node : {"nodeA", "nodeB"}) {
        bool fails = false;
        for (const std::string &name : failed)
            fails = fails || name == node;
        cib += NodeState(node, placement, fails);
    }
    // The whole file is replaced, so nothing placed by an earlier case or test carries over.
    sandbox::WriteFile(hacib::kCibFile, cib + "  </status>\n</cib>\n");
}

// Writes the whole node status file as lines of the form "node: WORDS". Every flow and role query
// here reads each node's online state from it.
void WriteNodeStatus(const std::string &lines)
{
    sandbox::WriteFile(hacluster::kNodeStatusFile, lines);
}

// answer is the integer that the flow printed. waited is how far the virtual clock moved while it
// ran.
struct FlowResult {
    int answer;
    std::chrono::nanoseconds waited;
};

// One flow in a process of its own on the virtual clock.
FlowResult Flow(const std::vector<std::string> &args)
{
    // The flow program takes its own name first, then the flow's name and its arguments.
    std::vector<std::string> argv = {"ha_flow_call"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The clock is read before and after the run. For 1202 checks a second apart, the difference
    // is 1201s.
    const auto clock = sandbox::VirtualClockAhead();
    const sandbox::RunResult run = sandbox::Run(HA_FLOW_CALL, argv, "", sandbox::VirtualClockEnvironment());
    // The check does not stop the test, so a failed run still returns its parsed answer.
    EXPECT_EQ(run.status, 0) << run.err;
    // atoi reads the leading integer of the output. Output with no number in front gives 0.
    return {std::atoi(run.out.c_str()), sandbox::VirtualClockAhead() - clock};
}

// A machine of the pair, nodeA here, both nodes online and the cluster's
// resources placed so.
class NodeFlow : public ::testing::Test {
protected:
    // Both nodes start online. Tests that need another state rewrite the whole file.
    void SetUp() override { WriteNodeStatus("nodeA: ONLINE\nnodeB: ONLINE\n"); }

    // StandbyTimeout sets its refusals and answers on this member. The tests that loop over cases
    // build a local CibMachine in each iteration instead.
    hacib::CibMachine machine_;
    // The tests that need the pair stopped unlink kRunning and write kNotRunning themselves.
    PairRunning pair_;
};

// The argument list of a locate query, as ClusterCalls records it.
std::vector<std::string> Locate(const char *resource)
{
    return {"crm_resource", "--resource", resource, "--locate"};
}

// The query for nodeA's fail counts. It is the last call of a standby that succeeded, and it is
// where a standby with a local failure stops.
const std::vector<std::string> kFailedOperations = {
    "cibadmin", "--query", "--local", "--xpath", "//node_state[@id=\"nodeA\"]//nvpair[contains(@id,\"fail-count\")]"};
const std::vector<std::string> kStandby = {"crm", "node", "standby", "nodeA"};
// The checks that follow once DUMMY_START is found gone, in the order they are recorded. Its first
// entry is the locate that finds DUMMY_START gone.
const std::vector<std::string> kStandbyLocates[] = {Locate("DUMMY_START"), Locate("CHECKPOINT_LAST"),
                                                   Locate("CONF_SYNC"), Locate("DRBD"), Locate("INFO_SET")};

// The calls of standby checks that found DUMMY_START still there.
Calls StandbyRounds(int rounds)
{
    // For rounds 3 this gives standby, locate, standby, locate, standby. Each locate after the
    // first standby found DUMMY_START still on nodeA, so the command was sent again.
    Calls calls = {kStandby};
    for (int round = 1; round < rounds; ++round) {
        calls.push_back(Locate("DUMMY_START"));
        calls.push_back(kStandby);
    }
    return calls;
}

TEST_F(NodeFlow, StandbyWaitsUntilTheServicesLeftTheNode)
{
    // DUMMY_START and DRBD start on nodeA, so standby has something to move. DUMMY_END sits on
    // nodeB.
    const Placement onA = {{"DUMMY_START", "nodeA"}, {"DRBD", "nodeA"}, {"DUMMY_END", "nodeB"}};
    struct Case {
        const char *what;
        Placement placement;
        // With 5, the first four standby calls change nothing. The flow makes four checks a second
        // apart, so it waits 4s and sends five standby calls.
        int effectAfter;  // the standby command's call that takes effect
        std::chrono::nanoseconds waited;
        int rounds;
    } cases[] = {
        {"the services are gone at once", {{"DUMMY_START", "nodeB"}, {"DRBD", "nodeB"}}, 1, 0s, 1},
        {"they leave at the first command", onA, 1, 0s, 1},
        {"they leave at the fifth command", onA, 5, 4s, 5},
    };
    // The CibMachine is made inside the loop, so each case starts from its own and records its own
    // calls.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const hacib::CibMachine machine;
        WriteCib(c.placement);
        machine.EffectAfter("crm", "standby", c.effectAfter);
        const FlowResult result = Flow({"standby", "1"});
        EXPECT_EQ(result.answer, 1);
        // The wait is one second for each check that still found DUMMY_START: 0s for one round, 4s
        // for five.
        EXPECT_EQ(result.waited, c.waited);
        Calls expected = StandbyRounds(c.rounds);
        expected.insert(expected.end(), std::begin(kStandbyLocates), std::end(kStandbyLocates));
        expected.push_back(kFailedOperations);
        EXPECT_EQ(hacib::ClusterCalls(), expected);
        EXPECT_FALSE(sandbox::Exists(kStandbyMarker));
    }
}

TEST_F(NodeFlow, StandbyStopsAtALocalFailedOperation)
{
    // DUMMY_START is still on nodeA and nodeA has a fail count.
    WriteCib({{"DUMMY_START", "nodeA"}}, {"nodeA"});
    const FlowResult result = Flow({"standby", "1"});
    // The flow gives up as soon as it sees the local failure, with answer 0 and no wait.
    EXPECT_EQ(result.answer, 0);
    EXPECT_EQ(result.waited, 0s);
    // Only the last call is checked: the fail-count query is where the flow stopped.
    EXPECT_EQ(hacib::ClusterCalls().back(), kFailedOperations);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/node_flow\.cpp:\d+: Local has failed CRM operation)"))
        << sandbox::SyslogText();
}

// The flow run while a reader of the marker's name stands by: one that
// neither ends nor moves the virtual clock on for a whole wait hangs in its
// open of the marker, and is released by opening the pipe at that name. A
// flow still in its checks, a second apart, is never taken for hung, however
// slow the machine.
FlowResult FlowBesideAPipe(const std::vector<std::string> &args)
{
    // ended lets this thread see the flow finish without joining it first. result is read only
    // after the join.
    std::atomic<bool> ended = false;
    FlowResult result{};
    std::thread flow([&] {
        result = Flow(args);
        ended = true;
    });
    bool hung = false;
    // Each pass takes the current clock and waits until the flow ends or the clock moves. A flow
    // that is still checking moves the clock once per check, so only a flow that does neither
    // within a whole wait counts as hung.
    for (auto clock = sandbox::VirtualClockAhead(); !ended && !hung; clock = sandbox::VirtualClockAhead())
        hung = !sandbox::AwaitReady([&] { return ended.load() || sandbox::VirtualClockAhead() != clock; });
    EXPECT_FALSE(hung) << "the flow hung on the pipe";
    // Declared before the join, so the reading end stays open until the flow has finished.
    UniqueFd reader;
    if (!ended)
        reader.reset(open(kStandbyMarker, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // The thread is joined on every path, including after a hang has been reported.
    flow.join();
    return result;
}

// What stands at the marker's name when the standby times out.
enum class AtName { kNothing, kLink, kPipe };

// A flow of twelve hundred checks is a test of its own, in a row of this
// table: each starts two thousand four hundred programs.
class StandbyTimeout : public NodeFlow, public ::testing::WithParamInterface<AtName> {};

// 1202 checks a second apart: the marker, the node's state cleared, 0. The
// marker is made at its name only; a link there is not followed, and a pipe
// there, which no one reads, does not hold the flow.
TEST_P(StandbyTimeout, LeavesTheMarker)
{
    const AtName atName = GetParam();
    // DUMMY_START stays on nodeA for the whole run, because the next line refuses every standby
    // command.
    WriteCib({{"DUMMY_START", "nodeA"}});
    machine_.Refuse("crm", "standby");
    // Twelve hundred questions of the same place, each answered from the
    // file by the stand-in itself.
    machine_.Answer("crm_resource", "DUMMY_START");
    // An empty directory, so that nothing left by an earlier row stands at the marker's name
    // except what this row plants.
    std::filesystem::remove_all("/var/lib/ha");
    std::filesystem::create_directories("/var/lib/ha");
    if (atName == AtName::kLink) {
        // A dangling link to a root path. If the flow followed it, the target would exist
        // afterwards.
        ASSERT_EQ(symlink("/root/planted", kStandbyMarker), 0);
    }
    if (atName == AtName::kPipe) {
        // A FIFO that no one reads. A writer that opens it without care would block, and
        // FlowBesideAPipe reports that case.
        ASSERT_EQ(mkfifo(kStandbyMarker, 0644), 0);
    }
    // Only the pipe row needs the watcher thread. The other rows cannot block on the name.
    const FlowResult result = atName == AtName::kPipe ? FlowBesideAPipe({"standby", "1"}) : Flow({"standby", "1"});
    EXPECT_EQ(result.answer, 0);
    // 1202 checks a second apart, the first at the start, span 1201s.
    EXPECT_EQ(result.waited, 1201s);
    // StandbyRounds(1202) gives 1202 standby calls and 1201 locates. The locate pushed next is the
    // 1202nd check, which still finds DUMMY_START, and clearstate follows it.
    Calls expected = StandbyRounds(1202);
    expected.push_back(Locate("DUMMY_START"));
    expected.push_back({"crm", "-F", "node", "clearstate", "nodeA"});
    EXPECT_EQ(hacib::ClusterCalls(), expected);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/node_flow\.cpp:\d+: crm standby timeout \(host: nodeA\))"));
    // The link row checks only that the target was not created. The pipe row checks only that the
    // flow did not hang and made the same calls.
    if (atName == AtName::kLink) {
        EXPECT_FALSE(sandbox::Exists("/root/planted"));
    } else if (atName == AtName::kNothing) {
        EXPECT_TRUE(IsRootRegular(kStandbyMarker));
    }
}

// Gives the suffix of each test's name. googletest accepts only letters, digits and underscores
// there.
std::string NameOf(AtName atName)
{
    switch (atName) {
    case AtName::kNothing:
        return "the_marker_made";
    case AtName::kLink:
        return "a_link_at_its_name";
    case AtName::kPipe:
        return "a_pipe_at_its_name";
    }
    return "";
}

// googletest prints a parameter in its failure messages through PrintTo, so an AtName prints as
// its name and not as raw bytes.
void PrintTo(AtName atName, std::ostream *out)
{
    *out << NameOf(atName);
}

// The tests are named AtName/StandbyTimeout.LeavesTheMarker/ followed by NameOf's word for each
// parameter.
INSTANTIATE_TEST_SUITE_P(AtName, StandbyTimeout, ::testing::Values(AtName::kNothing, AtName::kLink, AtName::kPipe),
                         [](const ::testing::TestParamInfo<AtName> &info) { return NameOf(info.param); });

// A configured name that is no host name never reaches a command, nor the
// marker's path.
TEST_F(NodeFlow, StandbyOfANameThatIsNoHostName)
{
    WriteCib({});
    // A path that climbs out of its directory, a name with an option after a space, and a name
    // that starts with a dash.
    for (const char *name : {"../../../tmp/x", "nodeB -F", "-nodeB"}) {
        SCOPED_TRACE(name);
        // Each bad name is stored as HA_CONF_HOST1. Both flows given 2 must then refuse without
        // any cluster call: standby answers 0 and online answers 1.
        ASSERT_EQ(HAConfSet(HA_CONF_HOST1, 0, name), 0);
        EXPECT_EQ(Flow({"standby", "2"}).answer, 0);
        EXPECT_EQ(Flow({"online", "2"}).answer, 1);
        EXPECT_EQ(hacib::ClusterCalls(), Calls{});
    }
}

const std::vector<std::string> kClearB = {"crm", "-F", "node", "clearstate", "nodeB"};
const std::vector<std::string> kOnlineB = {"crm", "node", "online", "nodeB"};

TEST_F(NodeFlow, OnlineByTheNodesStatus)
{
    struct Case {
        const char *what;
        // The words after "nodeB: " in the status file. Empty leaves nodeB's state undetermined.
        const char *status;  // nodeB's words
        int effectAfter;     // the online command's call that takes effect; 0 never
        std::chrono::nanoseconds waited;
        // -1 means no cluster call at all, not even the clearstate. Otherwise the count of online
        // commands that follow one clearstate.
        int onlineCalls;
        const char *message;
    } cases[] = {
        {"undetermined: nothing to do", "", 0, 0s, -1, "Remote node is online"},
        {"online: nothing to do", "ONLINE", 0, 0s, -1, "Remote node is online"},
        {"online in standby: online at once", "ONLINE STANDBY", 1, 10s, 1, nullptr},
        {"offline: online at the third command", "OFFLINE", 3, 30s, 3, nullptr},
        {"offline for good", "OFFLINE", 0, 40s, 5, R"(node online timeout: 6)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const hacib::CibMachine machine;
        WriteCib({});
        WriteNodeStatus(std::string("nodeA: ONLINE\nnodeB: ") + c.status + "\n");
        // A row with no effect count refuses every online command, so nodeB never comes online.
        if (c.effectAfter > 0)
            machine.EffectAfter("crm", "online", c.effectAfter);
        else
            machine.Refuse("crm", "online");
        const FlowResult result = Flow({"online", "2"});
        EXPECT_EQ(result.answer, 1);
        EXPECT_EQ(result.waited, c.waited);
        Calls expected;
        // Each row that acts clears nodeB's state once, then sends its online commands.
        if (c.onlineCalls >= 0) {
            expected.push_back(kClearB);
            expected.insert(expected.end(), static_cast<size_t>(c.onlineCalls), kOnlineB);
        }
        EXPECT_EQ(hacib::ClusterCalls(), expected);
        if (c.message != nullptr) {
            // "Nothing to do" is logged at debug level and the timeout at error level. \w+ in the
            // pattern matches the tag of either.
            EXPECT_TRUE(LoggedAt(c.onlineCalls < 0 ? LOG_DEBUG : LOG_ERR,
                                 R"(\[HA-\w+\] ha/node_flow\.cpp:\d+: )" + std::string(c.message)))
                << sandbox::SyslogText();
        }
    }
}

// Online after each command, and gone again before the check ten seconds
// later, four times: the fourth retry runs the command once more and the
// last attempt finds the node online for good.
TEST_F(NodeFlow, OnlineThroughTheRetries)
{
    WriteCib({});
    WriteNodeStatus("nodeA: ONLINE\nnodeB: OFFLINE\n");
    // Every hold and the expected 90s are measured from this reading.
    const auto start = sandbox::VirtualClockAhead();
    FlowResult result{};
    std::atomic<bool> ended{false};
    {
        // The flow starts under a hold at 5s. Each later hold, at 25s, 45s and 65s, falls between
        // an online command and the check that comes ten seconds after it.
        auto hold = std::make_unique<sandbox::VirtualClockHold>(start + 5s);
        std::thread flow([&] {
            result = Flow({"online", "2"});
            ended = true;
        });
        // Three more holds, then 0s, which puts none in place and lets the flow run to its end.
        for (const auto flap : {25s, 45s, 65s, 0s}) {
            // A flow that ended here, before a hold was reached, fails the next check.
            EXPECT_TRUE(sandbox::AwaitReady([&] { return hold->Reached() || ended; }));
            EXPECT_FALSE(ended);
            // The command has just set nodeB online. Putting it back OFFLINE before the check
            // makes that check fail and starts the next retry.
            sandbox::WriteFile(hacluster::kNodeStatusFile, "nodeA: ONLINE\nnodeB: OFFLINE\n");
            // The new hold is built before the assignment drops the old one, so there is no moment
            // with no hold in place.
            hold = flap > 0s ? std::make_unique<sandbox::VirtualClockHold>(start + flap) : nullptr;
        }
        // Joined inside the block, after the last hold has been dropped.
        flow.join();
    }
    EXPECT_EQ(result.answer, 1);
    // Six online commands, with the retries, take 90s of virtual time.
    EXPECT_EQ(result.waited, 90s);
    Calls expected = {kClearB};
    expected.insert(expected.end(), 6, kOnlineB);
    EXPECT_EQ(hacib::ClusterCalls(), expected);
    // Retries 0 to 3 are each logged at notice. No timeout error follows them.
    for (int attempt = 0; attempt < 4; ++attempt) {
        EXPECT_TRUE(LoggedAt(LOG_NOTICE, R"(\[HA-NOTICE\] ha/node_flow\.cpp:\d+: node online retry: )" +
                                             std::to_string(attempt)))
            << attempt;
    }
    EXPECT_FALSE(LoggedAt(LOG_ERR, R"(.*node online timeout.*)"));
}

// The four services. With DUMMY_END away from nodeA, wait-all-end checks these next.
const Placement kServicesOnA = {
    {"CONF_SYNC", "nodeA"}, {"INFO_SET", "nodeA"}, {"CHECKPOINT_LAST", "nodeA"}, {"DRBD", "nodeA"}};

// Takes the placement by value and returns the changed copy. Nesting two calls moves two
// resources.
Placement With(Placement placement, const std::string &resource, const std::string &node)
{
    placement[resource] = node;
    return placement;
}

// The calls of rounds, one after the other.
Calls Joined(const std::vector<std::pair<int, Calls>> &rounds)
{
    Calls calls;
    for (const auto &[times, round] : rounds) {
        for (int time = 0; time < times; ++time)
            calls.insert(calls.end(), round.begin(), round.end());
    }
    return calls;
}

TEST_F(NodeFlow, WaitAllEndUntilTheServicesSettled)
{
    const Calls end = {Locate("DUMMY_END")};
    const Calls services = {Locate("CONF_SYNC"), Locate("INFO_SET"), Locate("CHECKPOINT_LAST"), Locate("DRBD")};
    const Calls failed = {kFailedOperations};
    // A row fixes the placement, the fail counts and the expected answer, wait, calls and error.
    struct Case {
        const char *what;
        Placement placement;
        std::vector<std::string> failed;
        // Set for the long rows, whose many queries are answered from the file instead of running
        // the programs. The next test holds those answers equal to the programs'.
        bool answered;  // the queries answered by the stand-in, for a long loop
        int answer;
        // The checks come 30s apart. Twelve service rounds span 11 gaps, 330s, and 162 DUMMY_END
        // rounds span 161 gaps, 4830s.
        std::chrono::nanoseconds waited;
        Calls calls;
        const char *message;
    } cases[] = {
        {"DUMMY_END here", {{"DUMMY_END", "nodeA"}}, {}, false, 1, 0s, Joined({{2, end}}), nullptr},
        {"DUMMY_END there, the services here", With(kServicesOnA, "DUMMY_END", "nodeB"), {}, false, 1, 0s,
         Joined({{2, end}, {1, services}}), nullptr},
        {"DUMMY_END there, DRBD too", With(With(kServicesOnA, "DUMMY_END", "nodeB"), "DRBD", "nodeB"), {}, true, 0,
         330s, Joined({{2, end}, {12, Joined({{1, services}, {1, failed}})}}),
         R"(Timed out on checking all end, try to online again)"},
        {"DUMMY_END nowhere", kServicesOnA, {}, true, 1, 4830s,
         Joined({{162, Joined({{1, end}, {1, failed}})}, {1, end}, {1, services}}), R"(Timed out on checking DUMMY_END)"},
        {"DUMMY_END nowhere, a failed operation here", kServicesOnA, {"nodeA"}, false, 0, 0s,
         Joined({{1, end}, {1, failed}}), R"(Local has failed operation)"},
        {"DUMMY_END there, a failed operation here", {{"DUMMY_END", "nodeB"}}, {"nodeA"}, false, 0, 0s,
         Joined({{2, end}, {1, {Locate("CONF_SYNC")}}, {1, failed}}), R"(Local has failed operation)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const hacib::CibMachine machine;
        WriteCib(c.placement, c.failed);
        if (c.answered) {
            machine.Answer("crm_resource", "");
            machine.Answer("cibadmin", "--local");
        }
        const FlowResult result = Flow({"wait-all-end"});
        EXPECT_EQ(result.answer, c.answer);
        EXPECT_EQ(result.waited, c.waited);
        EXPECT_EQ(hacib::ClusterCalls(), c.calls);
        if (c.message != nullptr) {
            // Every row that logs a message logs it at error level.
            EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/node_flow\.cpp:\d+: )" + std::string(c.message)))
                << sandbox::SyslogText();
        }
    }
}

// The answers that the stand-in gives a long loop from the file are the
// real programs' on the files the flows run on, the fixture's own among
// them: the same exit status and output, where a resource runs or nowhere,
// a resource that is not there, a node's fail counts or none, a location
// constraint or none, and a constraint's deletion, which leaves the file as
// the real program leaves it.
TEST_F(NodeFlow, TheStandInsAnswersAreTheRealPrograms)
{
    // Four cib files: the fixture's own, left as it is, and three written here with different
    // placements and fail counts.
    const std::vector<std::function<void()>> files = {
        [] {},  // the fixture's
        [] { WriteCib({{"DUMMY_START", "nodeA"}}); },
        [] { WriteCib(With(kServicesOnA, "DUMMY_END", "nodeB"), {"nodeA"}); },
        [] { WriteCib({{"DRBD", "nodeB"}, {"IP", "nodeA"}}, {"nodeA", "nodeB"}); },
    };
    std::vector<std::vector<std::string>> queries;
    // NO_SUCH is not in any of the files, so it covers the query for a missing resource.
    for (const char *resource : {"IP", "DUMMY_START", "DUMMY_END", "CONF_SYNC", "DRBD", "NO_SUCH"})
        queries.push_back({hacib::kCrmResource, "--resource", resource, "--locate"});
    // nodeC has no node_state, so it covers the case with no fail counts. Each node is queried
    // with both the long and the short spelling.
    for (const std::string node : {"nodeA", "nodeB", "nodeC"}) {
        const std::string xpath = "//node_state[@id=\"" + node + "\"]//nvpair[contains(@id,\"fail-count\")]";
        queries.push_back({hacib::kCibadmin, "--query", "--local", "--xpath", xpath});
        queries.push_back({hacib::kCibadmin, "-Ql", "--xpath", xpath});
    }
    // Each constraint is queried, deleted and queried again, so the second query must see the
    // deletion.
    for (const std::string id : {"RULE_TEMP", "RULE_SYNC_DONE"}) {
        const std::string xpath = "//rsc_location[@id='" + id + "']";
        queries.push_back({hacib::kCibadmin, "-Ql", "--xpath", xpath});
        queries.push_back({hacib::kCibadmin, "--delete", "--xpath", xpath});
        queries.push_back({hacib::kCibadmin, "-Ql", "--xpath", xpath});
    }
    for (size_t file = 0; file < files.size(); ++file) {
        SCOPED_TRACE("file " + std::to_string(file));
        const hacib::CibMachine machine;
        files[file]();
        // The real programs' deletions change the file. It is restored before the answered run,
        // and the file left afterwards must equal the one the programs left.
        const std::string before = sandbox::ReadFile(hacib::kCibFile);
        std::vector<sandbox::RunResult> real;
        for (const std::vector<std::string> &query : queries)
            real.push_back(sandbox::Run(query[0], query));
        const std::string afterReal = sandbox::ReadFile(hacib::kCibFile);
        sandbox::WriteFile(hacib::kCibFile, before);
        machine.Answer("crm_resource", "");
        machine.Answer("cibadmin", "");
        for (size_t query = 0; query < queries.size(); ++query) {
            // For a locate, the label is "--locate" and the resource. For a cibadmin query, it is
            // the xpath and the option after the program.
            SCOPED_TRACE(queries[query].back() + " " + queries[query][2]);
            const sandbox::RunResult answered = sandbox::Run(queries[query][0], queries[query]);
            EXPECT_EQ(answered.status, real[query].status);
            EXPECT_EQ(answered.out, real[query].out);
            EXPECT_EQ(answered.err, real[query].err);
        }
        EXPECT_EQ(sandbox::ReadFile(hacib::kCibFile), afterReal);
        // A query it does not know is no answer at all.
        EXPECT_EQ(sandbox::Run(hacib::kCibadmin, {hacib::kCibadmin, "--query", "--xpath", "//node"}).status, 125);
    }
}

// The unbind's commands up to its deletion passes, for the remote nodeB.
Calls UnbindCalls(const std::string &message, const std::string &nodeId, int lostChecks, int passes)
{
    // The message goes first, then lostChecks node lists, then passes of eight calls each. Each
    // pass ends with the list check that looks for nodeB.
    Calls calls = {{"crm_node", "--node", "nodeB", "--mesg", message}};
    calls.insert(calls.end(), static_cast<size_t>(lostChecks), {"crm_node", "--list"});
    for (int pass = 0; pass < passes; ++pass) {
        // One deletion pass: fence, clearstate, delete, removal by node id, the two cibadmin
        // deletions and corosync-objctl, in this order.
        const Calls round = {
            {"crm", "-F", "node", "fence", "nodeB"},
            {"crm", "-F", "node", "clearstate", "nodeB"},
            {"crm", "node", "delete", "nodeB"},
            {"crm_node", "-R", nodeId, "--force"},
            {"cibadmin", "--delete", "--obj_type", "nodes", "--crm_xml", "<node uname=\"nodeB\"/>"},
            {"cibadmin", "--delete", "--obj_type", "status", "--crm_xml", "<node_state uname=\"nodeB\"/>"},
            {"corosync-objctl", "-d", "runtime.totem.pg.mrp.srp.members.nodeB"},
            {"crm_node", "--list"},
        };
        calls.insert(calls.end(), round.begin(), round.end());
    }
    return calls;
}

// The remote's rule constraints that were removed, by id.
std::vector<std::string> RemovedConstraints(const Calls &calls)
{
    // Only four-word "cibadmin --delete --xpath" calls are counted. The node deletions use
    // --obj_type and are not.
    std::vector<std::string> removed;
    for (const auto &call : calls) {
        if (call.size() == 4 && call[0] == "cibadmin" && call[1] == "--delete" && call[2] == "--xpath")
            removed.push_back(call[3]);
    }
    return removed;
}

// Nine xpaths, in the order they are removed. RULE_SB_nodeB is left out unless withStandby is set,
// which leaves eight.
std::vector<std::string> RuleConstraints(bool withStandby)
{
    std::vector<std::string> ids;
    for (const char *id : {"RULE_SYNC_DONE", "RULE_CONF_SYNC_DONE", "RULE_SPACE_SYNC", "RULE_SERV_FAIL",
                           "RULE_MEMSIZE", "RULE_PING_SERVER", "RULE_SB_nodeB", "RULE_VER_MISMATCH", "RULE_TEMP"}) {
        if (withStandby || std::string(id) != "RULE_SB_nodeB")
            ids.push_back("//rsc_location[@id='" + std::string(id) + "']");
    }
    return ids;
}

Calls Prefix(const Calls &calls, size_t size)
{
    // std::min keeps the cut inside the list. A shorter list comes back whole and then fails on
    // its size.
    return Calls(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(size, calls.size())));
}

TEST_F(NodeFlow, UnbindTellsWaitsAndDeletesTheRemote)
{
    struct Case {
        const char *what;
        const char *heartbeat;  // the remote's address
        bool goesOffline;
        bool deleted;
        std::chrono::nanoseconds waited;
        const char *nodeId;
        int passes;
    } cases[] = {
        {"gone in the first pass", "169.254.1.2", true, true, 301s + 30s, "33685161", 1},
        {"the other heartbeat address", "169.254.1.1", true, true, 301s + 30s, "16907945", 1},
        {"never offline, never gone", "169.254.1.2", false, false, 301s + 301s + 11 * 30s, "33685161", 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const hacib::CibMachine machine;
        WriteCib({});
        ASSERT_EQ(HAConfSet(HA_CONF_DRBD_IP1, 0, c.heartbeat), 0);
        WriteNodeStatus("nodeA: ONLINE\nnodeB: ONLINE\n");
        // The remote never goes offline, so the wait for that runs to its end.
        if (!c.goesOffline)
            machine.Refuse("crm_node", "--mesg");
        // Both kinds of deletion are refused, so nodeB never leaves the list and all twelve passes
        // run.
        if (!c.deleted) {
            machine.Refuse("crm", "delete");
            machine.Refuse("cibadmin", "--obj_type");
        }
        // Each row waits three hundred checks: the constraints' removals
        // and checks are answered by the stand-in, and go to the real
        // programs in the short flows of the test below.
        machine.Answer("cibadmin", "--xpath");
        // The text holds a command substitution and quotes. The expected message carries them
        // verbatim after "UNBIND  ".
        const FlowResult result = Flow({"unbind", "to the end; $(id) \"x\""});
        EXPECT_EQ(result.answer, 0);
        EXPECT_EQ(result.waited, c.waited);
        const Calls calls = hacib::ClusterCalls();
        Calls expected = UnbindCalls("UNBIND  to the end; $(id) \"x\"", c.nodeId, 302, c.passes);
        // A remote that is gone gets one more list check, which finds it missing.
        if (c.deleted)
            expected.push_back({"crm_node", "--list"});
        // Only the prefix is compared, because the constraint removals come after it.
        EXPECT_EQ(Prefix(calls, expected.size()), expected);
        EXPECT_EQ(RemovedConstraints(calls), RuleConstraints(true));
        // Eleven offline-wait notices when the remote never goes offline, none otherwise.
        const int offlineLogs = c.goesOffline ? 0 : 11;
        int told = 0;
        for (const sandbox::SyslogLine &line : sandbox::Syslog())
            told += line.message.find("waiting remote offline:nodeB:3....") != std::string::npos;
        EXPECT_EQ(told, offlineLogs);
        EXPECT_EQ(LoggedAt(LOG_ERR, R"(.*Timed out on waiting remote info deleted: nodeB)"), !c.deleted);
    }
}

TEST_F(NodeFlow, UnbindWithoutARemoteStillRemovesItsConstraints)
{
    struct Case {
        const char *what;
        const char *host1;
        std::string text;
        int priority;
        const char *message;
        bool standbyRule;
        bool answered;  // the constraints' removals and checks answered by the stand-in
    } cases[] = {
        {"no remote name", "", "x", LOG_WARNING, R"(\[HA-WARN\] ha/node_flow\.cpp:\d+: No remote already)", false,
         false},
        {"a remote name that is no host name", "nodeB --force", "x", LOG_WARNING,
         R"(\[HA-WARN\] ha/node_flow\.cpp:\d+: No remote already)", false, true},
        {"a message one character too long", "nodeB", std::string(1016, 'm'), LOG_ERR,
         R"(\[HA-ERROR\] ha/node_flow\.cpp:\d+: Failed to prepare ais msg \[m{1016}\])", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const hacib::CibMachine machine;
        WriteCib({});
        if (c.answered)
            machine.Answer("cibadmin", "--xpath");
        ASSERT_EQ(HAConfSet(HA_CONF_HOST1, 0, c.host1), 0);
        const FlowResult result = Flow({"unbind", c.text});
        // Without a remote, each row answers -1 at once, yet its constraints are still removed.
        EXPECT_EQ(result.answer, -1);
        EXPECT_EQ(result.waited, 0s);
        EXPECT_EQ(RemovedConstraints(hacib::ClusterCalls()), RuleConstraints(c.standbyRule));
        EXPECT_TRUE(hacib::CallsOf("crm_node").empty());
        EXPECT_TRUE(LoggedAt(c.priority, c.message)) << sandbox::SyslogText();
    }
    // The longest message that fits goes as it is.
    const hacib::CibMachine machine;
    WriteCib({});
    machine.Answer("cibadmin", "--xpath");
    ASSERT_EQ(HAConfSet(HA_CONF_HOST1, 0, "nodeB"), 0);
    // The longest text that fits is 1015 characters.
    const std::string longest(1015, 'm');
    Flow({"unbind", longest});
    const Calls told = hacib::CallsOf("crm_node");
    ASSERT_FALSE(told.empty());
    // CallsOf gives the arguments without the program's name. The message is "UNBIND  " followed
    // by the text, unchanged.
    EXPECT_EQ(told.front(), (std::vector<std::string>{"--node", "nodeB", "--mesg", "UNBIND  " + longest}));
}

TEST_F(NodeFlow, SetInterfaceWritesItsKeysAndRestartsTheAddress)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool restartFails;
        int answer;
        // Each line must appear whole in the config file afterwards, each followed by a newline.
        std::vector<std::string> lines;  // in "ha.conf" afterwards
    } cases[] = {
        {"enabled", {"ovs_eth1", "10.0.0.9", "255.255.0.0", "1"}, false, 0,
         {"ha_if1=\"ovs_eth1\"", "ha_ip1=\"10.0.0.9\"", "ha_netmask1=\"255.255.0.0\"", "ha_if_enabled1=\"true\""}},
        {"bonded", {"bond2", "10.0.1.9", "255.0.0.0", "1"}, false, 0,
         {"ha_bond_if2=\"bond2\"", "ha_bond_ip2=\"10.0.1.9\"", "ha_bond_netmask2=\"255.0.0.0\"",
          "ha_bond_if_enabled2=\"true\""}},
        {"disabled: only the enabled key", {"eth0", "10.9.9.9", "255.255.255.255", "0"}, false, 0,
         {"ha_if0=\"eth0\"", "ha_ip0=\"192.168.10.10\"", "ha_netmask0=\"255.255.255.0\"",
          "ha_if_enabled0=\"false\""}},
        {"the restart fails", {"eth0", "10.9.9.9", "255.0.0.0", "1"}, true, -1,
         {"ha_ip0=\"10.9.9.9\"", "ha_if_enabled0=\"true\""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const hacib::CibMachine machine;
        WriteCib({});
        if (c.restartFails)
            machine.Refuse("IPaddr2", "start");
        std::vector<std::string> args = {"set-interface"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(Flow(args).answer, c.answer);
        const std::string conf = sandbox::ReadFile(kLiveConf);
        for (const std::string &line : c.lines)
            EXPECT_NE(conf.find(line + "\n"), std::string::npos) << line << "\n" << conf;
        // The address is stopped and started in every row, the disabled one included.
        EXPECT_EQ(hacib::CallsOf("IPaddr2"), (Calls{{"stop"}, {"start"}}));
    }
    // The failed restart's error comes from the last row.
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/interface\.cpp:\d+: Failed to restart ip\.)"));
}

TEST_F(NodeFlow, SetInterfaceNeedsThePairAndAnInterfaceName)
{
    WriteCib({});
    const std::string conf = sandbox::ReadFile(kLiveConf);
    // wlan0 cannot be parsed as an interface, so nothing is written.
    EXPECT_EQ(Flow({"set-interface", "wlan0", "10.0.0.1", "255.0.0.0", "1"}).answer, -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/interface\.cpp:\d+: Failed to parse interface wlan0)"));
    // With the pair stopped, even a valid interface is refused.
    unlink(kRunning);
    sandbox::WriteFile(kNotRunning, "");
    EXPECT_EQ(Flow({"set-interface", "eth0", "10.0.0.1", "255.0.0.0", "1"}).answer, -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/interface\.cpp:\d+: ha not runnign)"));
    // Neither refusal touched the config file or ran a cluster command.
    EXPECT_EQ(sandbox::ReadFile(kLiveConf), conf);
    EXPECT_EQ(hacib::ClusterCalls(), Calls{});
}

TEST_F(NodeFlow, RoleStateByWhereTheMarkersRun)
{
    struct Case {
        const char *what;
        HANodeType type;
        Placement placement;
        // The words after "nodeA: ". Only plain ONLINE lets the placement decide the role.
        const char *status;  // nodeA's words
        bool safeMode;
        HANodeRoleState state;
    } cases[] = {
        {"DUMMY_END", HA_NODE_TYPE_LOCAL, {{"DUMMY_END", "nodeA"}, {"DUMMY_START", "nodeA"}}, "ONLINE", false,
         HA_ROLE_STATE_END},
        {"the services", HA_NODE_TYPE_LOCAL, kServicesOnA, "ONLINE", false, HA_ROLE_STATE_SERVICES},
        {"three of the services", HA_NODE_TYPE_LOCAL, With(kServicesOnA, "DRBD", "nodeB"), "ONLINE", false,
         HA_ROLE_STATE_OTHER},
        {"DUMMY_START", HA_NODE_TYPE_LOCAL, With(kServicesOnA, "DUMMY_START", "nodeA"), "ONLINE", false,
         HA_ROLE_STATE_START},
        {"the remote node", HA_NODE_TYPE_REMOTE, {{"DUMMY_END", "nodeB"}}, "ONLINE", false, HA_ROLE_STATE_END},
        {"not online", HA_NODE_TYPE_LOCAL, {{"DUMMY_END", "nodeA"}}, "ONLINE STANDBY", false, HA_ROLE_STATE_NONE},
        {"host0 is no question", HA_NODE_TYPE_HOST0, {{"DUMMY_END", "nodeA"}}, "ONLINE", false, HA_ROLE_STATE_NONE},
        {"safe mode wins", HA_NODE_TYPE_LOCAL, {{"DUMMY_END", "nodeA"}}, "ONLINE", true, HA_ROLE_STATE_SAFE_MODE},
        {"even offline", HA_NODE_TYPE_LOCAL, {}, "OFFLINE", true, HA_ROLE_STATE_SAFE_MODE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteCib(c.placement);
        WriteNodeStatus(std::string("nodeA: ") + c.status + "\nnodeB: ONLINE\n");
        // The marker is removed before every row, so only the rows that want safe mode have it.
        std::filesystem::remove_all(kSafeMode);
        if (c.safeMode)
            sandbox::WriteFile(kSafeMode, "");
        // The safe-mode rows win even with nodeA offline and nothing placed.
        EXPECT_EQ(HANodeRoleStateGet(c.type), c.state);
        EXPECT_EQ(HAIsSafeMode(), c.safeMode ? 1 : 0);
        if (c.type == HA_NODE_TYPE_LOCAL) {
            // The local query must agree with the general query for a local node.
            EXPECT_EQ(HALocalRoleStateGet(), c.state);
        }
    }
    std::filesystem::remove_all(kSafeMode);
    // A directory at the marker's path does not turn safe mode on.
    std::filesystem::create_directories(kSafeMode);
    EXPECT_EQ(HAIsSafeMode(), 0) << "a directory is no marker";
    std::filesystem::remove_all(kSafeMode);
    sandbox::WriteFile(kSafeMode, "");
    // A marker file with the pair stopped gives 0 for safe mode, and the local role is NONE.
    unlink(kRunning);
    sandbox::WriteFile(kNotRunning, "");
    EXPECT_EQ(HAIsSafeMode(), 0) << "the pair does not run";
    EXPECT_EQ(HANodeRoleStateGet(HA_NODE_TYPE_LOCAL), HA_ROLE_STATE_NONE);
}

}  // namespace
