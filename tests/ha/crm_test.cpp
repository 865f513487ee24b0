// The cluster-manager commands against Debian's real cibadmin and
// crm_resource on the machine's cluster information base, with the
// programs that need a live cluster standing in (cib_fixture.h).
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ha/ha.h"
#include "tests/ha/cib_fixture.h"
#include "tests/ha/ha_fixture.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Calls = std::vector<std::vector<std::string>>;

constexpr const char *kPackageSbin = "/var/packages/HighAvailability/target/sbin";
constexpr const char *kPackageBin = "/var/packages/HighAvailability/target/usr/bin";
constexpr const char *kRestartFlag = "/tmp/ha/skip_change_ha_hostname";
constexpr const char *kIPUnmanaged =
    "//nvpair[@id=\"IP-meta_attributes-is-managed\" and @name=\"is-managed\" and @value=\"false\"]";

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
    const std::string front = std::string("/usr/bin:") + kPackageBin + ":" + kPackageSbin;
    const std::string all = front + ":/bin:/usr/local/bin";
    struct Case {
        const char *what;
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
        EXPECT_EQ(call.out, "0\nPATH=" + c.expected + "\nOCF_ROOT=/var/packages/HighAvailability/target/lib/ocf/\n")
            << call.err;
    }
}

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
    ASSERT_EQ(setenv("HA_TEST_LONG", std::string(4096, 'x').c_str(), 1), 0);
    strcpy(value, "kept");
    EXPECT_EQ(HAGetEnv("HA_TEST_LONG", value), -1);
    EXPECT_STREQ(value, "kept");
    EXPECT_TRUE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: Failed to do HASnprintf")) << sandbox::SyslogText();
}

// ---- The service address through its agent ----------------------------------

TEST(HACrmIPaddr2Run, GivesTheAgentItsRootAndPutsTheOldOneBack)
{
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
        EXPECT_EQ(hacib::CallsOf("IPaddr2"), Calls{{c.stop == "1" ? "stop" : "start"}});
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
        std::filesystem::remove_all("/tmp/ha");
        const hacib::CibMachine machine;
        if (c.failing != nullptr)
            machine.ExitWith("IPaddr2", c.failing, 1);
        const hacib::CallResult call = hacib::Call({"restart-ip"});
        EXPECT_EQ(call.out, std::to_string(c.result) + "\n") << call.err;
        EXPECT_EQ(hacib::CallsOf("IPaddr2"), c.agentCalls);
        for (const std::vector<std::string> &run : hacib::AgentRuns()) {
            EXPECT_EQ(run[2], "flag") << "the flag stands while the agent runs";
            EXPECT_EQ(run[3], "unmanaged") << "the cluster keeps out of the agent's way";
        }
        EXPECT_FALSE(sandbox::Exists(kRestartFlag));
        EXPECT_EQ(hacib::CibHas(kIPUnmanaged), !c.managedAfter);
        // Every change of "IP" was checked once and took at once.
        EXPECT_EQ(hacib::CallsOf("crm_resource").size(), c.managedAfter ? 2u : 1u);
        EXPECT_EQ(call.waited, 0s);
        if (c.message != nullptr) {
            EXPECT_TRUE(LoggedAt(LOG_ERR, std::string("\\[HA-ERROR\\] .*: ") + c.message)) << sandbox::SyslogText();
        }
    }
}

// ---- Run and check ---------------------------------------------------------------

// The create takes effect at the first, the third or no call: each attempt
// is one create and one check, three seconds apart, five at most.
TEST(HACrmRunAndCheck, RunsUntilTheCheckIsMet)
{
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
        const int before = Logged(LOG_ERR, "\\[HA-ERROR\\] .*: check RULE_SYNC_DONE timeout");
        const hacib::CallResult call = hacib::Call({"set-constraint", "1", "1", "0"});
        EXPECT_EQ(call.out, "0\n") << call.err;
        EXPECT_EQ(call.waited, c.waited);
        const Calls calls = hacib::CallsOf("cibadmin");
        ASSERT_EQ(calls.size(), 2 * c.attempts);
        for (size_t at = 0; at < calls.size(); at += 2) {
            EXPECT_EQ(calls[at][0], "--create");
            EXPECT_THAT(calls[at + 1], ElementsAre("-Ql", "--xpath", "//rsc_location[@id='RULE_SYNC_DONE']"));
        }
        EXPECT_EQ(hacib::CibHas("//rsc_location[@id=\"RULE_SYNC_DONE\" and @node=\"nodeA\"]"), c.exists);
        EXPECT_EQ(Logged(LOG_ERR, "\\[HA-ERROR\\] .*: check RULE_SYNC_DONE timeout") - before, c.exists ? 0 : 1)
            << sandbox::SyslogText();
    }
}

}  // namespace
