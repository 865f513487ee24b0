// The high-availability hooks on the active node of a pair, with a real rsync
// daemon as the passive node (its module "tovaha_root" rooted at kPeerRoot)
// and stand-ins for the pair's management tool and crm_node. Each hook runs
// in a process of its own on the virtual clock (ha_hook_call), as the hook
// runner's child would; the whole tool runs once with -k pre.
//
// Runs with the fixture testdata/ha_peer: /etc/ha_test holds the event
// script the package ships (cut down to its dispatch), and small programs of
// the passive node's side for the run of the patched script.
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/ha/ha_fixture.h"
#include "tests/lib/name_watcher.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/scenario.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char *kPeerRoot = "/srv/peer";
constexpr const char *kArrived = "/srv/peer/tmp/ha/handle_ais.sh";
constexpr const char *kWorkingCopy = "/tmp/ha/handle_ais.sh";
constexpr const char *kPassword = "c0nfSync";
constexpr int kRsyncPort = 874;
constexpr const char *kFixtureScript = "/etc/ha_test/handle_ais.sh";
constexpr const char *kPackageInfo = "/var/packages/HighAvailability/INFO";
constexpr const char *kWebApi = "/usr/tova/bin/tovawebapi";
constexpr const char *kVendorConf = "/etc.defaults/tovainfo.conf";

// Where one generation of the pair's software keeps what the hooks use.
struct Generation {
    const char *name;
    const char *hook;  // ha_hook_call's name of its event-script hook
    const char *otherHook;
    const char *tool;
    const char *kptiTool;
    const char *script;
    const char *passwordFile;
    const char *messenger;  // null: the hook sends no message
    const char *kptiMessenger;
    const char *prefix;     // the event script's $HA_PREFIX
    const char *expected;   // the patched script the peer must receive
};

const Generation kPackage = {
    "package",
    "patch-ais-pkg",
    "patch-ais",
    "/var/packages/HighAvailability/target/sbin/tovaha",
    "/usr/local/bin/tovaha",
    "/var/packages/HighAvailability/target/sbin/handle_ais.sh",
    "/var/packages/HighAvailability/etc/confsync/rsync.pw",
    nullptr,
    "/usr/local/bin/crm_node",
    "/var/packages/HighAvailability/target",
    "/etc/ha_test/handle_ais.package.sh",
};

const Generation kBuiltIn = {
    "built_in",
    "patch-ais",
    "patch-ais-pkg",
    "/usr/tova/tovaha/sbin/tovaha",
    "/usr/tova/tovaha/sbin/tovaha",
    "/usr/tova/tovaha/sbin/handle_ais.sh",
    "/usr/tova/tovaha/etc/confsync/rsync.pw",
    "/bin/crm_node",
    "/usr/bin/crm_node",
    "/usr/tova/tovaha",
    "/etc/ha_test/handle_ais.built_in.sh",
};

void RemoveAll(const std::string &path)
{
    std::filesystem::remove_all(path);
}

// A program of the machine that a stand-in replaced is itself again.
void Restore(const std::string &path, const std::string &real)
{
    RemoveAll(path);
    ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0) << path;
}

// The active node of a running pair whose healthy peer is 127.0.0.1, with
// the generation's software installed; everything a case before left is
// gone.
void ActiveNode(const Generation &g)
{
    for (const char *path : {"/tmp/ha", hafix::kNotRunning, kPackageInfo, kPeerRoot, "/run/sandbox/calls.log",
                             "/var/lib/ha", kVendorConf})
        RemoveAll(path);
    sandbox::WriteFile(hafix::kRunning, "");
    sandbox::WriteFile(hafix::kActive, "");
    // The pair's switches, which tell a pair that runs only without the
    // package's marker.
    sandbox::WriteFile(kVendorConf, "support_ha=\"yes\"\n");
    sandbox::WriteFile("/etc/tovainfo.conf", "runha=\"no\"\n");
    ASSERT_EQ(mkdir("/tmp/ha", 0755), 0);
    ASSERT_EQ(mkdir(kPeerRoot, 0755), 0);
    ASSERT_EQ(mkdir("/var/lib/ha", 0755), 0);
    if (&g == &kPackage)
        sandbox::WriteFile(kPackageInfo, "package=\"HighAvailability\"\nversion=\"2.0.4-0556\"\n");
    for (const char *tool : {g.tool, g.kptiTool}) {
        sandbox::InstallStandin(tool);
        sandbox::SetStandinReply(tool, "--status", 0, "healthy\n");
        sandbox::SetStandinReply(tool, "--remote-name", 0, "nodeB\n");
        sandbox::SetStandinReply(tool, "--remote-drbdip", 0, &g == &kPackage ? "127.0.0.1\n" : "127.0.0.1\r\n");
    }
    for (const char *messenger : {g.messenger, g.kptiMessenger}) {
        if (messenger != nullptr)
            sandbox::InstallStandin(messenger);
    }
    sandbox::WriteFile(g.script, sandbox::ReadFile(kFixtureScript), 0755);
    sandbox::WriteFile(g.passwordFile, std::string(kPassword) + "\n", 0600);
}

struct HookRun {
    int status;
    std::vector<std::string> messages;  // the tool's messages of this run
    std::chrono::nanoseconds waited;    // on the virtual clock
};

HookRun CallHook(const std::string &hook, const std::optional<std::string> &staleAnswer = std::nullopt)
{
    std::vector<std::string> argv = {"ha_hook_call", hook};
    if (staleAnswer)
        argv.push_back(*staleAnswer);
    const size_t before = scenario::ToolMessages().size();
    const auto clock = sandbox::VirtualClockAhead();
    sandbox::RunResult run = sandbox::Run(HA_HOOK_CALL, argv, "", sandbox::VirtualClockEnvironment());
    EXPECT_NE(run.status, 125) << run.err;
    std::vector<std::string> messages = scenario::ToolMessages();
    messages.erase(messages.begin(), messages.begin() + static_cast<long>(before));
    return {run.status, messages, sandbox::VirtualClockAhead() - clock};
}

// The random part of each set-aside name as "XXXXXX".
std::vector<std::string> WithSetAsideNamesMasked(std::vector<std::string> messages)
{
    const std::regex name(R"(\.set-aside\.[A-Za-z0-9]{6})");
    for (std::string &message : messages)
        message = std::regex_replace(message, name, ".set-aside.XXXXXX");
    return messages;
}

std::vector<std::string> Called(const std::string &program)
{
    std::vector<std::string> firsts;
    for (const std::vector<std::string> &call : sandbox::StandinCalls()) {
        if (call[0] == program)
            firsts.push_back(call.size() > 1 ? call[1] : "");
    }
    return firsts;
}

// ---- The event-script hooks ---------------------------------------------

struct ScriptCase {
    const char *name;
    std::function<void(const Generation &)> change;  // how the node differs from ActiveNode's
    int status;
    std::vector<std::string> messages;  // all of the hook's own, in order
    bool arrives;
};

void Reply(const Generation &g, const char *question, const std::string &answer)
{
    sandbox::SetStandinReply(g.tool, question, 0, answer);
}

// The fixture's event script without the line of one case label.
void DropLabel(const Generation &g)
{
    std::string script = sandbox::ReadFile(kFixtureScript);
    const std::string label = &g == &kPackage ? "\"START   \")" : "\"STRUCT  \")";
    script.replace(script.find(label), label.size(), "\"OTHER   \")");
    sandbox::WriteFile(g.script, script, 0755);
}

const ScriptCase kScriptCases[] = {
    {"not_running", [](const Generation &) { RemoveAll(hafix::kRunning); }, 0, {}, false},
    {"passive_node", [](const Generation &) { RemoveAll(hafix::kActive); }, 0, {}, false},
    {"not_healthy", [](const Generation &g) { Reply(g, "--status", "degraded\n"); }, 0,
     {"HA is not healthy(degraded), skip run pre hook"}, false},
    {"no_status", [](const Generation &g) { Reply(g, "--status", ""); }, 255, {"Failed to get HA status"}, false},
    {"no_remote_name", [](const Generation &g) { Reply(g, "--remote-name", " \n"); }, 255,
     {"Failed to get remote host name"}, false},
    {"no_drbd_ip", [](const Generation &g) { Reply(g, "--remote-drbdip", "\n"); }, 255,
     {"Failed to get remote drbd ip"}, false},
    {"no_event_script", [](const Generation &g) { RemoveAll(g.script); }, 255,
     {"Failed to recover file: /tmp/ha/handle_ais.sh"}, false},
    {"sed_fails", [](const Generation &) { sandbox::InstallStandin("/bin/sed", 4); }, 255,
     {"Failed to sed file: /tmp/ha/handle_ais.sh"}, false},
    {"no_case_label", DropLabel, 255, {"Failed to sed file: /tmp/ha/handle_ais.sh"}, false},
    {"wrong_password", [](const Generation &g) { sandbox::WriteFile(g.passwordFile, "guess\n", 0600); }, 255,
     {"Failed to sync the updated handle ais file to remote"}, false},
    {"sent", [](const Generation &) {}, 0, {}, true},
    // The working copy's name in /tmp/ha is root's: a link found there is
    // removed, not written through, and a directory of another user there
    // is set aside whole for root's own.
    {"link_at_working_copy",
     [](const Generation &) {
         sandbox::WriteFile("/etc/victim", "precious\n");
         ASSERT_EQ(symlink("/etc/victim", kWorkingCopy), 0);
     },
     0, {}, true},
    {"users_ha_directory",
     [](const Generation &) {
         ASSERT_EQ(chown("/tmp/ha", 4100, 4100), 0);
         ASSERT_EQ(symlink("/etc/victim", kWorkingCopy), 0);
     },
     0, {"/tmp/ha: a directory of uid 4100 (mode 0755), set aside as ha.set-aside.XXXXXX rather than removed"}, true},
};

TEST(HaEventScriptHook, SendsThePatchedScriptToThePeerOrFailsWithTheStep)
{
    sandbox::RsyncDaemon peer("tovaha_root", kPeerRoot, "root", kPassword, kRsyncPort);
    for (const Generation *g : {&kPackage, &kBuiltIn}) {
        for (const ScriptCase &c : kScriptCases) {
            SCOPED_TRACE(std::string(g->name) + " " + c.name);
            ActiveNode(*g);
            sandbox::WriteFile("/etc/victim", "precious\n");
            c.change(*g);
            const HookRun run = CallHook(g->hook);
            Restore("/bin/sed", "/usr/bin/sed");
            EXPECT_EQ(run.status, c.status);
            EXPECT_EQ(WithSetAsideNamesMasked(run.messages), c.messages);
            EXPECT_EQ(sandbox::ReadFile("/etc/victim"), "precious\n");
            if (!c.arrives) {
                EXPECT_FALSE(sandbox::Exists(kArrived));
                continue;
            }
            EXPECT_EQ(sandbox::ReadFile(kArrived), sandbox::ReadFile(g->expected));
            struct stat st;
            ASSERT_EQ(lstat(kWorkingCopy, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            ASSERT_EQ(lstat("/tmp/ha", &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            if (g == &kPackage) {
                EXPECT_THAT(sandbox::StandinCalls(),
                            Contains(ElementsAre(g->tool, "--send-webapi-to-remote", "TOVA.Core.Upgrade", "status", "1")));
            } else {
                EXPECT_THAT(sandbox::StandinCalls(), Contains(ElementsAre(g->messenger, "--node=nodeB", "--mesg=UPDT_PRE")));
            }
        }
    }
}

// On an active node exactly one of the two event-script hooks works: the one
// of the generation installed.
TEST(HaEventScriptHook, TheOtherGenerationsHookDoesNothing)
{
    for (const Generation *g : {&kPackage, &kBuiltIn}) {
        SCOPED_TRACE(g->name);
        ActiveNode(*g);
        const HookRun run = CallHook(g->otherHook);
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.messages, IsEmpty());
        EXPECT_THAT(sandbox::StandinCalls(), IsEmpty());
        EXPECT_FALSE(sandbox::Exists(kWorkingCopy));
    }
}

// ---- The patched event script on the passive node -------------------------

// Runs the script that arrived at the peer with the shell against a received
// message, as the cluster runs it, and waits for the work it starts in the
// background.
void Deliver(const Generation &g, const std::string &message)
{
    sandbox::WriteFile("/tmp/ha/message", message);
    std::vector<std::string> environment = sandbox::VirtualClockEnvironment();
    environment.push_back(std::string("HA_PREFIX=") + g.prefix);
    sandbox::RunResult run =
        sandbox::Run("/bin/sh", {"sh", "-c", ". \"$0\"; wait", kArrived, "/tmp/ha/message"}, "", environment);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
}

std::string Events()
{
    return sandbox::Exists("/var/log/ha_events.log") ? sandbox::ReadFile("/var/log/ha_events.log") : "";
}

void PassiveNodePrograms()
{
    sandbox::WriteFile("/usr/tova/bin/tovagetkeyvalue", sandbox::ReadFile("/etc/ha_test/tovagetkeyvalue"), 0755);
    sandbox::WriteFile("/usr/local/bin/crm_node", sandbox::ReadFile("/etc/ha_test/crm_node"), 0755);
    sandbox::InstallStandin(kWebApi, 0, R"({ "data": { "allow_upgrade": true }, "success": true })" "\n");
    sandbox::InstallStandin("/usr/tova/sbin/tovaupgrade", 1);
    sandbox::InstallStandin("/sbin/initctl");
    sandbox::InstallStandin("/usr/tova/bin/tovasetkeyvalue");
}

// The passive node once the active node's hook has sent it the package
// generation's patched event script (kArrived), with the programs that its
// patch check runs.
void PatchCheckNode()
{
    ActiveNode(kPackage);
    ASSERT_EQ(CallHook(kPackage.hook).status, 0);
    PassiveNodePrograms();
    sandbox::WriteFile("/etc.defaults/VERSION", "productversion=\"6.2\"\n");
}

// The patched event script run on a received message, on the virtual clock,
// until the handler it started in the background has ended.
sandbox::RunResult HandleMessage(const std::string &message)
{
    std::vector<std::string> environment = sandbox::VirtualClockEnvironment();
    environment.push_back(std::string("HA_PREFIX=") + kPackage.prefix);
    return sandbox::Run("/bin/sh", {"sh", "-c", ". \"$0\"; wait", kArrived, message}, "", environment);
}

TEST(HaEventScriptHook, EachNewBranchDoesItsWorkOnThePassiveNode)
{
    sandbox::RsyncDaemon peer("tovaha_root", kPeerRoot, "root", kPassword, kRsyncPort);

    // Package generation: the patch check and the passive start.
    ASSERT_NO_FATAL_FAILURE(PatchCheckNode());
    sandbox::WriteFile("/user@example.com", "patch bytes");
    sandbox::WriteFile("/srv/victim", "precious\n");

    // A check that fails moves the patch under /run, checks it there again,
    // then removes it and answers 3 to the requester's node.
    Deliver(kPackage, "P_CHKREQ   12345/user@example.com\n");
    EXPECT_THAT(Events(), StartsWith("log: [check patch_new]\n"
                                     "tovaha_log: check patch failed\ntovaha_log: \n"
                                     "log: move patch and try again\n"
                                     "tovaha_log: check patch failed\ntovaha_log: \n"
                                     "tovaha_log: check-pat failed: tovaupgrade --check-pat fail\n"
                                     "tovaha_log: Filesystem"));
    EXPECT_EQ(sandbox::ReadFile("/tmp/crm_node.sent"), "P_CHKRES\n12345\n3");
    EXPECT_THAT(sandbox::ReadFile("/tmp/crm_node.args"), MatchesRegex("--node=nodeA\n--mesg=-fIlE-:/tmp/ha/.ha.patch.check.[0-9]+\n"));
    EXPECT_EQ(Called("/usr/tova/sbin/tovaupgrade"), (std::vector<std::string>{"--check-pat", "--check-pat"}));
    EXPECT_THAT(sandbox::StandinCalls(), Contains(ElementsAre("/usr/tova/sbin/tovaupgrade", "--check-pat", "/run/user@example.com")));
    for (const char *gone : {"/user@example.com", "/run/user@example.com", "/tmp/server.pat.size", "/tmp/ha/message"})
        EXPECT_FALSE(sandbox::Exists(gone)) << gone;

    // A request that names any other file is refused without touching it;
    // one without a process number gets no answer.
    const struct {
        const char *message;
        const char *answer;  // nullptr: none sent
    } crafted[] = {
        {"P_CHKREQ   12345/srv/victim", "P_CHKRES\n12345\n3"},
        {"P_CHKREQ   12345/run/../srv/victim", "P_CHKRES\n12345\n3"},
        {"P_CHKREQ   12345srv/victim", "P_CHKRES\n12345\n3"},
        {"P_CHKREQ 1;rm -r/srv/victim", nullptr},
    };
    for (const auto &c : crafted) {
        SCOPED_TRACE(c.message);
        RemoveAll("/tmp/crm_node.sent");
        RemoveAll("/run/sandbox/calls.log");
        Deliver(kPackage, c.message);
        EXPECT_EQ(sandbox::ReadFile("/srv/victim"), "precious\n");
        EXPECT_THAT(Called("/usr/tova/sbin/tovaupgrade"), IsEmpty());
        if (c.answer != nullptr) {
            EXPECT_EQ(sandbox::ReadFile("/tmp/crm_node.sent"), c.answer);
        } else {
            EXPECT_FALSE(sandbox::Exists("/tmp/crm_node.sent"));
        }
        EXPECT_FALSE(sandbox::Exists("/tmp/ha/message"));
    }

    // The passive start of a package up to 556 upgrades by the patch for a
    // hybrid pair, and unbinds the node when that fails.
    RemoveAll("/var/log/ha_events.log");
    RemoveAll("/run/sandbox/calls.log");
    sandbox::WriteFile("/tmp/.ha.conf", "is_hybrid=\"true\"\n");
    sandbox::WriteFile("/var/lib/ha/ha.upg", "role=\"active\"\n");
    sandbox::WriteFile("/var/lib/ha/upg.passive.constraint", "");
    Deliver(kPackage, "START   ");
    EXPECT_EQ(Events(), "log: [upg start for passive_hlx]\nlog: upgrade passive by modified ais\n"
                        "tovaha_log: fail to tovaupgrade --patch /upd@te_passv.pat\n");
    EXPECT_THAT(sandbox::StandinCalls(),
                ElementsAre(ElementsAre("/sbin/initctl", "stop", "pkg-tovaha-upgrade-passive-prestart"),
                            ElementsAre("/usr/tova/bin/tovasetkeyvalue", "/var/lib/ha/ha.upg", "role", "passive"),
                            ElementsAre("/usr/tova/sbin/tovaupgrade", "--patch", "/run/upd@te_passv.pat"),
                            ElementsAre(kPackage.tool, "--unbind-local")));
    EXPECT_FALSE(sandbox::Exists("/var/lib/ha/ha.upg"));
    EXPECT_FALSE(sandbox::Exists("/var/lib/ha/upg.passive.constraint"));

    // Built-in generation: the node waits for its standby with the patch
    // there, then keeps the busy marker away for ten rounds until it is
    // online again.
    ActiveNode(kBuiltIn);
    ASSERT_EQ(CallHook(kBuiltIn.hook).status, 0);
    RemoveAll("/var/log/ha_events.log");
    RemoveAll("/run/sandbox/calls.log");
    sandbox::WriteFile("/user@example.com", "patch bytes");
    sandbox::WriteFile("/tmp/ha/ha_remote_busy", "");

    // The local name is matched as a fixed string and a whole word: standby
    // lines of other names keep the node waiting. The shell is stopped after
    // a while; the busy marker shows it never went on.
    sandbox::SetStandinReply(kBuiltIn.tool, "--local-name", 0, "node.B\n");
    sandbox::InstallStandin("/bin/crm", 0, "Node nodexB: standby\nNode node.Bx: standby\nNode xnode.B: online\n");
    sandbox::WriteFile("/tmp/ha/message", "UPDT_PRE");
    std::vector<std::string> environment = sandbox::VirtualClockEnvironment();
    environment.push_back(std::string("HA_PREFIX=") + kBuiltIn.prefix);
    sandbox::RunResult stopped = sandbox::Run(
        "/usr/bin/timeout", {"timeout", "3", "/bin/sh", "-c", ". \"$0\"; wait", kArrived, "/tmp/ha/message"}, "",
        environment);
    EXPECT_EQ(stopped.status, 124) << stopped.err;
    EXPECT_EQ(Events(), "log: [UPDT_PRE]\n");
    EXPECT_THAT(Called("/bin/crm"), Not(IsEmpty()));
    EXPECT_TRUE(sandbox::Exists("/tmp/ha/ha_remote_busy"));

    RemoveAll("/var/log/ha_events.log");
    RemoveAll("/run/sandbox/calls.log");
    sandbox::SetStandinReply(kBuiltIn.tool, "--local-name", 0, "nodeB\n");
    sandbox::InstallStandin("/bin/crm", 0, "Node nodeA: online\nNode nodeB: standby\nOnline: [ nodeA nodeB ]\n");
    const auto clock = sandbox::VirtualClockAhead();
    Deliver(kBuiltIn, "UPDT_PRE");
    EXPECT_EQ(Events(), "log: [UPDT_PRE]\n");
    EXPECT_EQ(sandbox::VirtualClockAhead() - clock, 9s);
    EXPECT_EQ(Called("/bin/crm"), (std::vector<std::string>{"status", "status"}));
    EXPECT_FALSE(sandbox::Exists("/tmp/ha/ha_remote_busy"));
    EXPECT_TRUE(sandbox::Exists("/user@example.com"));
}

// A user's loop that does step over and over, as uid 65534; it ends with
// the object.
class UserLoop {
public:
    explicit UserLoop(const std::function<void()> &step)
    {
        process_ = fork();
        if (process_ == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                _exit(1);
            for (;;)
                step();
        }
        EXPECT_GT(process_, 0);
    }
    ~UserLoop()
    {
        if (process_ <= 0)
            return;
        kill(process_, SIGKILL);
        int status = 0;
        waitpid(process_, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the user's loop ended by itself: " << status;
    }
    UserLoop(const UserLoop &) = delete;
    UserLoop &operator=(const UserLoop &) = delete;

private:
    pid_t process_ = -1;
};

// The patch check writes the patch's size to "/tmp/server.pat.size" by a
// file made new and renamed onto the name: a link that a user keeps there,
// to a device, a FIFO or a file only root may write, is replaced, never
// opened. The shell is stopped after two minutes, for a FIFO opened through
// the link would hold it for good.
TEST(HaEventScriptHook, ThePatchCheckOpensNothingThroughAUsersLink)
{
    sandbox::RsyncDaemon peer("tovaha_root", kPeerRoot, "root", kPassword, kRsyncPort);
    ASSERT_NO_FATAL_FAILURE(PatchCheckNode());
    const struct {
        const char *what;
        const char *target;
        std::function<void()> make;
    } cases[] = {
        {"device", "/srv/null", [] { ASSERT_EQ(mknod("/srv/null", S_IFCHR | 0666, makedev(1, 3)), 0); }},
        {"root's file", "/srv/roots", [] { sandbox::WriteFile("/srv/roots", "root's\n", 0600); }},
        {"fifo", "/srv/fifo", [] { ASSERT_EQ(mkfifo("/srv/fifo", 0666), 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, c.target, IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE), 0);
        const UserLoop link([&c] { (void)symlink(c.target, "/tmp/server.pat.size"); });
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            RemoveAll("/tmp/crm_node.sent");
            sandbox::WriteFile("/user@example.com", "patch bytes");
            sandbox::WriteFile("/tmp/ha/message", "P_CHKREQ   12345/user@example.com\n");
            const sandbox::RunResult run = sandbox::Run(
                "/usr/bin/timeout", {"timeout", "120", "/bin/sh", "-c", ". \"$0\"; wait", kArrived, "/tmp/ha/message"},
                "", {std::string("HA_PREFIX=") + kPackage.prefix});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(sandbox::ReadFile("/tmp/crm_node.sent"), "P_CHKRES\n12345\n3");
            char event[sizeof(struct inotify_event) + NAME_MAX + 1];
            EXPECT_EQ(read(watch, event, sizeof event), -1) << "opened through the link";
        }
        close(watch);
        if (std::string(c.what) == "root's file") {
            EXPECT_EQ(sandbox::ReadFile(c.target), "root's\n");
        }
    }
}

// The answer is made in a "/tmp/ha" of root's own that others cannot write:
// a user's directory or link at that name is taken away first. Root's own
// directory that others may write is left as it is, and no answer is made
// there, where a user could swap it before it is sent.
TEST(HaEventScriptHook, ThePatchCheckAnswersFromRootsOwnDirectory)
{
    sandbox::RsyncDaemon peer("tovaha_root", kPeerRoot, "root", kPassword, kRsyncPort);
    const struct {
        const char *what;
        std::function<void()> plant;
        bool answered;
    } cases[] = {
        {"user's directory", [] { ASSERT_EQ(chown("/tmp/ha", 65534, 65534), 0); }, true},
        {"link to a user's directory",
         [] {
             ASSERT_EQ(mkdir("/tmp/theirs", 0755), 0);
             ASSERT_EQ(chown("/tmp/theirs", 65534, 65534), 0);
             ASSERT_EQ(rename("/tmp/ha/message", "/tmp/theirs/message"), 0);
             RemoveAll("/tmp/ha");
             ASSERT_EQ(symlink("/tmp/theirs", "/tmp/ha"), 0);
         },
         true},
        {"root's directory open to all", [] { ASSERT_EQ(chmod("/tmp/ha", 0777), 0); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RemoveAll("/tmp/theirs");
        ASSERT_NO_FATAL_FAILURE(PatchCheckNode());
        sandbox::WriteFile("/user@example.com", "patch bytes");
        RemoveAll("/tmp/crm_node.sent");
        RemoveAll("/var/log/ha_events.log");
        sandbox::WriteFile("/tmp/ha/message", "P_CHKREQ   12345/user@example.com\n");
        c.plant();
        const sandbox::RunResult run = HandleMessage("/tmp/ha/message");
        EXPECT_EQ(run.status, 0) << run.err;
        struct stat st;
        ASSERT_EQ(lstat("/tmp/ha", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        if (!c.answered) {
            EXPECT_FALSE(sandbox::Exists("/tmp/crm_node.sent"));
            EXPECT_EQ(Events(), "log: [check patch_new]\ntovaha_log: [check patch_new] no place for the answer\n");
            continue;
        }
        EXPECT_EQ(st.st_mode & 022, 0u);
        ASSERT_TRUE(sandbox::Exists("/tmp/crm_node.sent"));
        EXPECT_EQ(sandbox::ReadFile("/tmp/crm_node.sent"), "P_CHKRES\n12345\n3");
        EXPECT_THAT(sandbox::ReadFile("/tmp/crm_node.args"),
                    MatchesRegex("--node=nodeA\n--mesg=-fIlE-:/tmp/ha/.ha.patch.check.[0-9]+\n"));
    }
}

// A user who keeps making "/tmp/ha" whenever it is not there, before the
// peer's handler makes its own, does not stop the answer: root's directory
// takes the place of theirs.
TEST(HaEventScriptHook, ThePatchCheckAnswersWhileAUserKeepsMakingItsDirectory)
{
    sandbox::RsyncDaemon peer("tovaha_root", kPeerRoot, "root", kPassword, kRsyncPort);
    ASSERT_NO_FATAL_FAILURE(PatchCheckNode());
    const UserLoop user([] { (void)mkdir("/tmp/ha", 0777); });
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RemoveAll("/tmp/ha");
        ASSERT_TRUE(sandbox::AwaitReady([] {
            struct stat st {};
            return lstat("/tmp/ha", &st) == 0 && st.st_uid == 65534;
        })) << "the user made no directory";
        RemoveAll("/tmp/crm_node.sent");
        RemoveAll("/var/log/ha_events.log");
        sandbox::WriteFile("/user@example.com", "patch bytes");
        sandbox::WriteFile("/tmp/message", "P_CHKREQ   12345/user@example.com\n");
        const sandbox::RunResult run = HandleMessage("/tmp/message");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(Events(), Not(HasSubstr("no place for the answer")));
        ASSERT_TRUE(sandbox::Exists("/tmp/crm_node.sent"));
        EXPECT_EQ(sandbox::ReadFile("/tmp/crm_node.sent"), "P_CHKRES\n12345\n3");
        EXPECT_THAT(sandbox::ReadFile("/tmp/crm_node.args"),
                    MatchesRegex("--node=nodeA\n--mesg=-fIlE-:/tmp/ha/.ha.patch.check.[0-9]+\n"));
        struct stat st {};
        ASSERT_EQ(lstat("/tmp/ha", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

// ---- The peer's disk information -------------------------------------------

TEST(HaRemoteDiskInfoHook, CopiesRootsFileOnARunningPairAndAlwaysPasses)
{
    const struct Case {
        const char *name;
        bool running;
        const char *content;  // nullptr: no file
        bool usersFile;
        bool copied;
    } cases[] = {
        {"copied", true, "disk info\n", false, true},
        {"not_running", false, "disk info\n", false, false},
        {"missing", true, nullptr, false, false},
        {"users_file", true, "planted\n", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ActiveNode(kBuiltIn);
        if (!c.running)
            RemoveAll(hafix::kRunning);
        if (c.content != nullptr)
            sandbox::WriteFile("/tmp/ha/info_hd.remote", c.content);
        if (c.usersFile) {
            ASSERT_EQ(chown("/tmp/ha/info_hd.remote", 4100, 4100), 0);
        }
        const HookRun run = CallHook("copy-disk-info");
        EXPECT_EQ(run.status, 0);
        if (c.copied) {
            EXPECT_EQ(sandbox::ReadFile("/var/lib/ha/info_hd.remote"), c.content);
            EXPECT_THAT(run.messages, IsEmpty());
        } else {
            EXPECT_FALSE(sandbox::Exists("/var/lib/ha/info_hd.remote"));
            EXPECT_EQ(run.messages, std::vector<std::string>(c.running ? 1 : 0, "Failed to copy /tmp/ha/info_hd.remote"));
        }
    }
}

// The peer's information takes the place of the one in place only whole:
// with no room for it the old one stays, and a reader never meets the file
// missing or cut short. The file keeps its owner and mode.
TEST(HaRemoteDiskInfoHook, ReplacesTheInformationOnlyWhole)
{
    constexpr const char *kTarget = "/var/lib/ha/info_hd.remote";
    ActiveNode(kBuiltIn);
    const std::string old = "disk1=\"model=OLD\"\n" + std::string(2000, 'o') + "\n";
    {
        const sandbox::TmpfsVolume full("/var/lib/ha", 64 * 1024);
        sandbox::WriteFile(kTarget, old);
        sandbox::WriteFile("/tmp/ha/info_hd.remote", "disk47=\"model=NEW\"\n" + std::string(200000, 'n') + "\n");
        const HookRun run = CallHook("copy-disk-info");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.messages, std::vector<std::string>{"Failed to copy /tmp/ha/info_hd.remote"});
        EXPECT_EQ(sandbox::ReadFile(kTarget), old);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/var/lib/ha"), {}), 1)
            << "no temporary file is left";
    }

    const std::string versions[] = {"disk47=\"model=NEW\"\n" + std::string(500000, 'n') + "\n", old};
    sandbox::WriteFile(kTarget, old, 0640);
    ASSERT_EQ(chown(kTarget, 0, 4100), 0);
    NameWatcher reader(kTarget, {static_cast<off_t>(versions[0].size()), static_cast<off_t>(versions[1].size())});
    for (int i = 0; i < 40; ++i) {
        sandbox::WriteFile("/tmp/ha/info_hd.remote", versions[i % 2]);
        const HookRun run = CallHook("copy-disk-info");
        ASSERT_EQ(run.status, 0);
        ASSERT_THAT(run.messages, IsEmpty());
    }
    EXPECT_THAT(reader.Stop(), IsEmpty());
    EXPECT_EQ(sandbox::ReadFile(kTarget), versions[1]);
    struct stat st {};
    ASSERT_EQ(lstat(kTarget, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, 4100u);
}

// ---- The KPTI setting --------------------------------------------------------

constexpr const char *kLocalOn = R"({"data":{"enable_spectre_meltdown_mitigation":true},"success":true})";
constexpr const char *kLocalOff = R"({"data":{"enable_spectre_meltdown_mitigation":false},"success":true})";
constexpr const char *kConfirmed = R"({"success":true})";

// The pair's state files for a node whose peer is paired (nodeA and nodeB
// both online) or missing (host1 not configured).
void PairState(bool paired)
{
    sandbox::WriteFile(hafix::kLiveConf, paired ? "host0=\"nodeA\"\nhost1=\"nodeB\"\n" : "host0=\"nodeA\"\n");
    RemoveAll(hafix::kCache);
    sandbox::WriteFile(hafix::kRecordedName, "nodeA");
    sandbox::WriteFile(hafix::kNodeStatus, paired ? "nodeA:ONLINE\nnodeB:ONLINE\n" : "nodeA:ONLINE\n");
}

// The cluster daemons, alive while the object lives; Record() writes their
// pid files again after a case removed one.
class ClusterDaemons {
public:
    void Record() const
    {
        hafix::WritePidFile(hafix::kCorosyncPid, corosync_.pid());
        hafix::WritePidFile(hafix::kPacemakerPid, pacemaker_.pid());
    }

private:
    hafix::LiveChild corosync_;
    hafix::LiveChild pacemaker_;
};

struct KptiCase {
    const char *name;
    std::function<void(const Generation &)> change;
    int status;
    std::vector<std::string> messages;  // all of the hook's own, in order
    const char *requested;              // the value sent to the peer; nullptr: none sent
};

void PeerAnswers(const Generation &g, std::chrono::nanoseconds after, const char *answer)
{
    sandbox::SetStandinWritesLater(g.kptiMessenger, after, "/tmp/ha/ha.webapi.return.%p", answer);
}

const std::vector<std::string> kSynchronized = {
    "Start synchronizing KPTI setting", "Retrieving KPTI setting", "KPTI setting: enabled", "Setting remote KPTI",
    "Succeeded in synchronizing KPTI setting"};

std::vector<std::string> LocalFailure(const char *why)
{
    return {"Start synchronizing KPTI setting", "Retrieving KPTI setting", why, "Failed to get local KPTI setting"};
}

std::vector<std::string> RemoteFailure(const std::string &why)
{
    return {"Start synchronizing KPTI setting", "Retrieving KPTI setting", "KPTI setting: enabled",
            "Setting remote KPTI", why, "Failed to set remote KPTI"};
}

const KptiCase kKptiCases[] = {
    {"not_running", [](const Generation &) { RemoveAll(hafix::kRunning); }, 0, {}, nullptr},
    {"passive_node", [](const Generation &) { RemoveAll(hafix::kActive); }, 0, {}, nullptr},
    {"no_passive_server", [](const Generation &) { PairState(false); }, 0,
     {"Start synchronizing KPTI setting", "Cluster without passive server, skip synchronizing KPTI setting"}, nullptr},
    {"no_mitigation", [](const Generation &) { sandbox::WriteFile(kVendorConf, "support_spectre_meltdown_mitigation=\"no\"\n"); },
     0, {"Start synchronizing KPTI setting", "Do not support KPTI"}, nullptr},
    {"no_mitigation_key", [](const Generation &) { sandbox::WriteFile(kVendorConf, "support_ha=\"yes\"\n"); }, 0,
     {"Start synchronizing KPTI setting", "Do not support KPTI"}, nullptr},
    {"local_answer_missing", [](const Generation &) { sandbox::InstallStandin(kWebApi, 1, ""); }, 255,
     LocalFailure("Failed to check KPTI resposne"), nullptr},
    {"local_answer_not_boolean",
     [](const Generation &) {
         sandbox::InstallStandin(kWebApi, 0, R"({"data":{"enable_spectre_meltdown_mitigation":"true"}})");
     },
     255, LocalFailure("Failed to check KPTI resposne"), nullptr},
    {"local_answer_without_data",
     [](const Generation &) { sandbox::InstallStandin(kWebApi, 0, R"({"enable_spectre_meltdown_mitigation":true})"); },
     255, LocalFailure("Failed to check KPTI resposne"), nullptr},
    {"peer_confirms", [](const Generation &g) { PeerAnswers(g, 1s, kConfirmed); }, 0, kSynchronized, "true"},
    {"peer_confirms_at_once", [](const Generation &g) { PeerAnswers(g, 0s, kConfirmed); }, 0, kSynchronized, "true"},
    // Without the cluster stack the pair's state is unknown, which does not
    // stop the hook.
    {"state_unknown",
     [](const Generation &g) {
         RemoveAll(hafix::kCorosyncPid);
         PeerAnswers(g, 1s, kConfirmed);
     },
     0, kSynchronized, "true"},
    {"setting_off",
     [](const Generation &g) {
         sandbox::InstallStandin(kWebApi, 0, kLocalOff);
         PeerAnswers(g, 1s, kConfirmed);
     },
     0,
     {"Start synchronizing KPTI setting", "Retrieving KPTI setting", "KPTI setting: disabled", "Setting remote KPTI",
      "Succeeded in synchronizing KPTI setting"},
     "false"},
    {"peer_silent_until_the_last_look", [](const Generation &g) { PeerAnswers(g, 10s, kConfirmed); }, 0, kSynchronized,
     "true"},
    {"peer_too_late", [](const Generation &g) { PeerAnswers(g, 10250ms, kConfirmed); }, 255,
     RemoteFailure("No response: /tmp/ha/ha.webapi.return.PID"), "true"},
    {"peer_refuses", [](const Generation &g) { PeerAnswers(g, 1s, R"({"success":false})"); }, 255,
     RemoteFailure("WebAPI failure: /tmp/ha/ha.webapi.return.PID"), "true"},
    {"peer_success_as_text", [](const Generation &g) { PeerAnswers(g, 1s, R"({"success":"true"})"); }, 255,
     RemoteFailure("WebAPI failure: /tmp/ha/ha.webapi.return.PID"), "true"},
    {"peer_answer_not_json", [](const Generation &g) { PeerAnswers(g, 1s, "success"); }, 255,
     RemoteFailure("WebAPI failure: /tmp/ha/ha.webapi.return.PID"), "true"},
    {"no_remote_name", [](const Generation &g) { sandbox::SetStandinReply(g.kptiTool, "--remote-name", 0, "\r\n"); },
     255,
     {"Start synchronizing KPTI setting", "Retrieving KPTI setting", "KPTI setting: enabled", "Setting remote KPTI",
      "Failed to get remote host name", "Failed to get remote hostname", "Failed to set remote KPTI"},
     nullptr},
};

// The tool's messages with the hook process's number in the answer path
// written as PID.
std::vector<std::string> WithoutPid(std::vector<std::string> messages)
{
    for (std::string &m : messages) {
        const size_t at = m.find("/tmp/ha/ha.webapi.return.");
        if (at != std::string::npos)
            m = m.substr(0, at) + "/tmp/ha/ha.webapi.return.PID";
    }
    return messages;
}

// The request crm_node carried, with the process number's eight columns
// checked and left out.
std::vector<std::string> Requests(const Generation &g)
{
    std::vector<std::string> requests;
    for (const std::vector<std::string> &call : sandbox::StandinCalls()) {
        if (call[0] != g.kptiMessenger)
            continue;
        EXPECT_EQ(call.size(), 5u);
        EXPECT_EQ(call[1], "--node");
        EXPECT_EQ(call[2], "nodeB");
        EXPECT_EQ(call[3], "--mesg");
        EXPECT_THAT(call[4], MatchesRegex("API_REQ  *[0-9]+--exec .*"));
        requests.push_back(call[4].substr(0, 8) + call[4].substr(16));
    }
    return requests;
}

TEST(HaKptiHook, CarriesTheSettingToThePeerAndWaitsForItsAnswer)
{
    ClusterDaemons daemons;
    for (const Generation *g : {&kPackage, &kBuiltIn}) {
        for (const KptiCase &c : kKptiCases) {
            SCOPED_TRACE(std::string(g->name) + " " + c.name);
            ActiveNode(*g);
            daemons.Record();
            PairState(true);
            sandbox::WriteFile(kVendorConf, "support_ha=\"yes\"\nsupport_spectre_meltdown_mitigation=\"yes\"\n");
            sandbox::InstallStandin(kWebApi, 0, kLocalOn);
            RemoveAll(std::string("/run/sandbox/later") + g->kptiMessenger);
            c.change(*g);
            const HookRun run = CallHook("sync-kpti");
            EXPECT_EQ(run.status, c.status);
            EXPECT_EQ(WithoutPid(run.messages), c.messages);
            if (c.requested == nullptr) {
                EXPECT_THAT(Requests(*g), IsEmpty());
                continue;
            }
            EXPECT_THAT(Requests(*g), ElementsAre(std::string("API_REQ --exec api=TOVA.Core.Hardware.SpectreMeltdown "
                                                              "method=set version=1 enable_spectre_meltdown_mitigation=") +
                                                  c.requested));
            EXPECT_THAT(sandbox::StandinCalls(), Contains(ElementsAre(kWebApi, "--exec", "api=TOVA.Core.Hardware.SpectreMeltdown",
                                                                      "method=get", "version=1")));
            // 42 looks for the answer, a quarter of a second apart, the last
            // one at 10.25 s.
            if (c.status != 0 && c.messages[4].starts_with("No response")) {
                EXPECT_EQ(run.waited, 10250ms);
            }
        }
    }
}

// The peer's name loses only its line end; an answer an earlier process of
// the same number left is removed before the request goes, so it is never
// taken for the peer's.
TEST(HaKptiHook, SetRemoteTakesTheNameAsItIsAndNoStaleAnswer)
{
    const struct Case {
        const char *name;
        const char *remoteName;
        const char *node;  // nullptr: no request
        const char *stale;
        bool peerAnswers;
        int result;
    } cases[] = {
        {"line_end", "nodeB\n", "nodeB", nullptr, true, 1},
        {"windows_line_end", "nodeB\r\n", "nodeB", nullptr, true, 1},
        {"no_line_end", "nodeB", "nodeB", nullptr, true, 1},
        {"only_a_line_end", "\n", nullptr, nullptr, false, 0},
        {"stale_answer_peer_silent", "nodeB\n", "nodeB", kConfirmed, false, 0},
        {"stale_refusal_peer_confirms", "nodeB\n", "nodeB", R"({"success":false})", true, 1},
    };
    for (const Generation *g : {&kPackage, &kBuiltIn}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(g->name) + " " + c.name);
            ActiveNode(*g);
            sandbox::SetStandinReply(g->kptiTool, "--remote-name", 0, c.remoteName);
            RemoveAll(std::string("/run/sandbox/later") + g->kptiMessenger);
            if (c.peerAnswers)
                PeerAnswers(*g, 2s, kConfirmed);
            const HookRun run = CallHook("remote-kpti-off", c.stale ? std::optional<std::string>(c.stale) : std::nullopt);
            EXPECT_EQ(run.status, c.result);
            std::vector<std::string> nodes;
            for (const std::vector<std::string> &call : sandbox::StandinCalls()) {
                if (call[0] == g->kptiMessenger)
                    nodes.push_back(call.at(2));
            }
            EXPECT_EQ(nodes, std::vector<std::string>(c.node ? 1 : 0, c.node ? c.node : ""));
            if (c.stale != nullptr && !c.peerAnswers) {
                EXPECT_THAT(WithoutPid(run.messages), ElementsAre("No response: /tmp/ha/ha.webapi.return.PID"));
            }
        }
    }
}

// ---- The whole tool ------------------------------------------------------------

// updater -k pre on the active node of a healthy pair of the package
// generation: every hook of the table does its work and the run ends with 0.
TEST(HaHooks, PreUpgradeRunPreparesThePassiveNode)
{
    sandbox::RsyncDaemon peer("tovaha_root", kPeerRoot, "root", kPassword, kRsyncPort);
    ClusterDaemons daemons;
    daemons.Record();
    ActiveNode(kPackage);
    PairState(true);
    sandbox::WriteFile("/initrd", "");
    sandbox::WriteFile("/etc.defaults/VERSION", "buildnumber=\"24000\"\n");
    sandbox::WriteFile(kVendorConf, "support_spectre_meltdown_mitigation=\"yes\"\n");
    sandbox::WriteFile("/tmp/ha/info_hd.remote", "disk info\n");
    sandbox::InstallStandin(kWebApi, 0, kLocalOn);
    PeerAnswers(kPackage, 5s, kConfirmed);

    const size_t before = scenario::ToolMessages().size();
    sandbox::RunResult run = scenario::RunUpdater("updater", {"-k", "pre"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> messages = scenario::ToolMessages();
    messages.erase(messages.begin(), messages.begin() + static_cast<long>(before));
    scenario::ExpectInOrder(messages, kSynchronized);
    EXPECT_THAT(messages, Not(Contains(HasSubstr("Failed"))));
    EXPECT_EQ(sandbox::ReadFile(kArrived), sandbox::ReadFile(kPackage.expected));
    EXPECT_EQ(sandbox::ReadFile("/var/lib/ha/info_hd.remote"), "disk info\n");
    EXPECT_EQ(Requests(kPackage).size(), 1u);
}

}  // namespace
