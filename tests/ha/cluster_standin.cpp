// The high-availability package's cluster programs in the machine sandbox,
// installed at each of their paths (cib_fixture.h). Every run appends its
// call to the sandbox's record of stand-in calls, and the descriptors it
// found open to the descriptor record, as the sandbox's own stand-in does.
//
// "cibadmin" and "crm_resource" are small wrappers: they run Debian's real
// programs on the machine's cluster information base, the file
// /var/lib/ha_test/cib.xml, naming it in CIB_file themselves, since the code
// under test may run them with no environment but PATH. The programs that
// need a live cluster ("crm", "crm_node", "corosync-objctl", the IPaddr2
// agent) act on the same file where a cluster would: "crm configure delete"
// removes the constraint, "crm_node --list" lists the file's nodes as
// members, and the node commands act as cluster_nodes.h tells.
//
// A test steers a program by the files in /run/ha_test/control, named
// "<program>@<argument>" for the calls that hold that argument, or
// "<program>" for all its calls (the first argument that has one wins):
//   "refuse"    exit 1, without effect
//   "exit N"    exit N, without effect or output
//   "after N"   calls before the Nth answer 0 without effect; from the Nth
//               on the program acts, as a cluster that takes a while
//   "answer"    the stand-in answers the query from the file itself, as the
//               real program does, without running it: a flow that asks the
//               same question a thousand times would otherwise spend its
//               test's time in them. It knows "crm_resource --resource R
//               --locate", cibadmin's query of a node's fail counts
//               (--xpath '//node_state[@id="N"]//nvpair[contains(@id,"T")]')
//               and cibadmin's query ("-Ql") and deletion ("--delete") of a
//               location constraint by its id (--xpath
//               "//rsc_location[@id='I']"); any other call so steered fails
//               with 125
// and "<name>.out", the output printed instead of the program's own.
//
// The agent records in /run/ha_test/observed.log what it saw when it ran:
// its action, OCF_ROOT and whether the restart flag stood.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/ha/cluster_nodes.h"
#include "tests/sandbox/sandbox_util.h"

namespace {

constexpr const char *kCallsLog = "/run/sandbox/calls.log";
constexpr const char *kCibFile = "/var/lib/ha_test/cib.xml";
constexpr const char *kControlDir = "/run/ha_test/control/";
constexpr const char *kObservedLog = "/run/ha_test/observed.log";
constexpr const char *kRestartFlag = "/tmp/ha/skip_change_ha_hostname";
constexpr const char *kRealPrograms = "/usr/sbin/";

std::optional<std::string> ReadIfThere(const std::string &path)
{
    sandbox::UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        if (errno != ENOENT)
            throw sandbox::SysError("open " + path);
        return std::nullopt;
    }
    return sandbox::ReadAll(in.get());
}

void WriteWhole(const std::string &path, const std::string &bytes)
{
    sandbox::UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out)
        throw sandbox::SysError("open " + path);
    sandbox::WriteAll(out.get(), bytes);
}

// The control that applies to this call: its file's name, or none.
std::optional<std::string> ControlOf(const std::string &program, const std::vector<std::string> &args)
{
    for (const std::string &arg : args) {
        const std::string name = program + "@" + arg;
        if (arg.find('/') == std::string::npos && access((kControlDir + name).c_str(), F_OK) == 0)
            return name;
    }
    if (access((kControlDir + program).c_str(), F_OK) == 0)
        return program;
    return std::nullopt;
}

std::optional<std::string> OutputOf(const std::string &program, const std::vector<std::string> &args)
{
    for (const std::string &arg : args) {
        if (arg.find('/') != std::string::npos)
            continue;
        if (std::optional<std::string> out = ReadIfThere(kControlDir + program + "@" + arg + ".out"))
            return out;
    }
    return ReadIfThere(kControlDir + program + ".out");
}

// The text of the element that starts at `at` up to the end of its start
// tag, and the value of one of its attributes there ("" when it has none).
std::string StartTag(const std::string &xml, size_t at)
{
    return xml.substr(at, xml.find('>', at) + 1 - at);
}

std::string Attribute(const std::string &tag, const std::string &name)
{
    const std::string key = " " + name + "=\"";
    const size_t at = tag.find(key);
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size();
    return tag.substr(from, tag.find('"', from) - from);
}

// The file's node_state elements, each whole: its start tag's attributes
// and what it holds.
std::vector<std::string> NodeStates(const std::string &cib)
{
    std::vector<std::string> states;
    for (size_t at = cib.find("<node_state "); at != std::string::npos; at = cib.find("<node_state ", at + 1)) {
        const std::string tag = StartTag(cib, at);
        const size_t end = tag.size() >= 2 && tag[tag.size() - 2] == '/' ? at + tag.size()
                                                                          : cib.find("</node_state>", at);
        states.push_back(cib.substr(at, end - at));
    }
    return states;
}

// "crm_resource --resource R --locate": R runs on each node whose record of
// it is a start that ended with 0; a resource the configuration does not
// hold is no such object.
int AnswerLocate(const std::string &cib, const std::string &resource)
{
    if (cib.find("<primitive id=\"" + resource + "\"") == std::string::npos) {
        fprintf(stderr, "crm_resource: Resource '%s' not found\nError performing operation: No such object\n",
                resource.c_str());
        return 105;
    }
    bool running = false;
    for (const std::string &state : NodeStates(cib)) {
        const size_t record = state.find("<lrm_resource id=\"" + resource + "\"");
        if (record == std::string::npos || StartTag(state, record).ends_with("/>"))
            continue;
        const size_t operation = state.find("<lrm_rsc_op ", record);
        if (operation == std::string::npos || operation > state.find("</lrm_resource>", record))
            continue;
        const std::string op = StartTag(state, operation);
        if (Attribute(op, "operation") == "start" && Attribute(op, "rc-code") == "0") {
            printf("resource %s is running on: %s\n", resource.c_str(), Attribute(StartTag(state, 0), "uname").c_str());
            running = true;
        }
    }
    if (!running)
        fprintf(stderr, "resource %s is NOT running\n", resource.c_str());
    return 0;
}

// cibadmin's query of the nvpairs of a node's state whose id holds a text:
// 0 with each of them printed, or 105 when there is none.
int AnswerNodeQuery(const std::string &cib, const std::string &node, const std::string &text)
{
    bool found = false;
    for (const std::string &state : NodeStates(cib)) {
        if (Attribute(StartTag(state, 0), "id") != node)
            continue;
        for (size_t at = state.find("<nvpair "); at != std::string::npos; at = state.find("<nvpair ", at + 1)) {
            const std::string pair = StartTag(state, at);
            if (Attribute(pair, "id").find(text) != std::string::npos) {
                printf("%s\n", pair.c_str());
                found = true;
            }
        }
    }
    if (!found)
        fprintf(stderr, "Call failed: No such device or address\n");
    return found ? 0 : 105;
}

// cibadmin's query of a location constraint by its id: the element, or 105
// when there is none. Only an element without children is known.
std::optional<int> AnswerLocationQuery(const std::string &cib, const std::string &id)
{
    const size_t at = cib.find("<rsc_location id=\"" + id + "\"");
    if (at == std::string::npos) {
        fprintf(stderr, "Call failed: No such device or address\n");
        return 105;
    }
    const std::string tag = StartTag(cib, at);
    if (!tag.ends_with("/>") || cib.find("<rsc_location id=\"" + id + "\"", at + 1) != std::string::npos)
        return std::nullopt;
    printf("%s\n", tag.c_str());
    return 0;
}

// The feature set of the installed programs: they change no file that
// declares a newer one. The comparison of the answers with the real
// programs' tells when they are another.
constexpr int kProgramsFeatureSet[] = {3, 16, 1};

bool NewerFeatureSet(const std::string &cib)
{
    int version[3] = {};
    const std::string declared = Attribute(StartTag(cib, cib.find("<cib ")), "crm_feature_set");
    if (sscanf(declared.c_str(), "%d.%d.%d", &version[0], &version[1], &version[2]) != 3)
        return false;
    return std::lexicographical_compare(std::begin(kProgramsFeatureSet), std::end(kProgramsFeatureSet),
                                        std::begin(version), std::end(version));
}

// cibadmin's deletion of a location constraint by its id: the element's line
// gone from the file and the configuration's epoch one higher, as the real
// program writes the file back; nothing changes when there is no such
// element.
int AnswerLocationDelete(const std::string &cib, const std::string &id)
{
    if (NewerFeatureSet(cib)) {
        fprintf(stderr, "Call failed: Protocol not supported\n");
        return 76;
    }
    const size_t at = cib.find("<rsc_location id=\"" + id + "\"");
    if (at == std::string::npos)
        return 0;
    const size_t lineStart = cib.rfind('\n', at) + 1;
    std::string changed = cib.substr(0, lineStart) + cib.substr(cib.find('\n', at) + 1);
    const size_t epoch = changed.find(" epoch=\"") + std::strlen(" epoch=\"");
    const size_t epochEnd = changed.find('"', epoch);
    changed.replace(epoch, epochEnd - epoch, std::to_string(std::atoi(changed.substr(epoch).c_str()) + 1));
    WriteWhole(kCibFile, changed);
    return 0;
}

// The text between `prefix` and `suffix` when `text` is exactly the one
// around the other; none when it is not, or when that text is empty or holds
// `stop` (the character that would end it in the XPath).
std::optional<std::string> Between(const std::string &text, std::string_view prefix, std::string_view suffix,
                                   char stop)
{
    if (text.size() <= prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix))
        return std::nullopt;
    std::string inner = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    if (inner.find(stop) != std::string::npos)
        return std::nullopt;
    return inner;
}

// The node and the text of '//node_state[@id="N"]//nvpair[contains(@id,"T")]'.
std::optional<std::pair<std::string, std::string>> NodeQuery(const std::string &xpath)
{
    constexpr std::string_view kMiddle = "\"]//nvpair[contains(@id,\"";
    const size_t middle = xpath.find(kMiddle);
    if (middle == std::string::npos)
        return std::nullopt;
    std::optional<std::string> node =
        Between(xpath.substr(0, middle) + "\"]", "//node_state[@id=\"", "\"]", '"');
    std::optional<std::string> text = Between("\"" + xpath.substr(middle + kMiddle.size()), "\"", "\")]", '"');
    if (!node || !text)
        return std::nullopt;
    return std::make_pair(*node, *text);
}

// The answer of the call, from the file, for the queries the stand-in knows.
// The calls are told apart by plain comparisons: the stand-in starts
// thousands of times a test, and a pattern compiled at each start would cost
// it more than its answer.
int Answer(const std::string &program, const std::vector<std::string> &args)
{
    const std::string cib = sandbox::ReadAll(sandbox::UniqueFd(open(kCibFile, O_RDONLY | O_CLOEXEC)).get());
    if (program == "crm_resource" && args.size() == 3 && args[0] == "--resource" && args[2] == "--locate")
        return AnswerLocate(cib, args[1]);
    const std::vector<std::string> local = {"--query", "--local", "--xpath"};
    const std::vector<std::string> shortLocal = {"-Ql", "--xpath"};
    if (program == "cibadmin" && !args.empty() &&
        (std::vector<std::string>(args.begin(), args.end() - 1) == local ||
         std::vector<std::string>(args.begin(), args.end() - 1) == shortLocal)) {
        if (const auto query = NodeQuery(args.back()))
            return AnswerNodeQuery(cib, query->first, query->second);
    }
    if (program == "cibadmin" && args.size() == 3 && args[1] == "--xpath") {
        if (const std::optional<std::string> id = Between(args[2], "//rsc_location[@id='", "']", '\'')) {
            if (args[0] == "-Ql") {
                if (std::optional<int> status = AnswerLocationQuery(cib, *id))
                    return *status;
            } else if (args[0] == "--delete") {
                return AnswerLocationDelete(cib, *id);
            }
        }
    }
    fprintf(stderr, "cluster stand-in: no answer of its own for this call of %s\n", program.c_str());
    return 125;
}

// The exit status the control makes this call end with, or none when the
// program goes on to act. An exit status comes with the output set for the
// call, if any.
std::optional<int> Steered(const std::string &control, const std::optional<std::string> &out,
                           const std::string &program, const std::vector<std::string> &args)
{
    const std::string setting = *ReadIfThere(kControlDir + control);
    int number = 0;
    if (setting.rfind("refuse", 0) == 0)
        return 1;
    if (setting.rfind("answer", 0) == 0)
        return Answer(program, args);
    if (sscanf(setting.c_str(), "exit %d", &number) == 1) {
        if (out)
            sandbox::WriteAll(STDOUT_FILENO, *out);
        return number;
    }
    if (sscanf(setting.c_str(), "after %d", &number) == 1) {
        const std::string counter = kControlDir + control + ".count";
        const int calls = std::atoi(ReadIfThere(counter).value_or("0").c_str()) + 1;
        WriteWhole(counter, std::to_string(calls));
        if (calls < number)
            return 0;
        return std::nullopt;
    }
    throw std::runtime_error("bad control " + control + ": " + setting);
}

[[noreturn]] void ExecReal(const std::string &program, const std::vector<std::string> &args)
{
    setenv("CIB_file", kCibFile, 1);
    // Off the virtual clock: a wait of the package's own programs is no
    // pause of the code under test.
    unsetenv("LD_PRELOAD");
    const std::string path = kRealPrograms + program;
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    throw sandbox::SysError("exec " + path);
}

// Runs the real program to its end: its exit status.
int RunReal(const std::string &program, const std::vector<std::string> &args)
{
    const pid_t pid = fork();
    if (pid < 0)
        throw sandbox::SysError("fork");
    if (pid == 0) {
        sandbox::UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
        dup2(null.get(), STDOUT_FILENO);
        dup2(null.get(), STDERR_FILENO);
        try {
            ExecReal(program, args);
        } catch (const std::exception &) {
            _exit(127);
        }
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        throw sandbox::SysError("waitpid");
    return sandbox::ExitCode(status);
}

// "crm": what the cluster would make of the command, on the file.
int Crm(const std::vector<std::string> &args)
{
    if (args.size() == 3 && args[0] == "configure" && args[1] == "delete")
        return RunReal("cibadmin", {"--delete", "--xpath", "//rsc_location[@id='" + args[2] + "']"});
    const size_t node = args.size() >= 1 && args[0] == "-F" ? 1 : 0;
    if (args.size() > node && args[node] == "node")
        return hacluster::CrmNodeCommand(kCibFile, std::vector<std::string>(args.begin() + node + 1, args.end()));
    return 0;
}

// "crm_node --list": every node of the file, a member.
int CrmNode(const std::vector<std::string> &args)
{
    if (!args.empty() && args[0] == "--node")
        return hacluster::CrmNodeMessage(args);
    if (args.empty() || args[0] != "--list")
        return 0;
    const std::string cib = sandbox::ReadAll(sandbox::UniqueFd(open(kCibFile, O_RDONLY | O_CLOEXEC)).get());
    int id = 1;
    for (size_t at = cib.find("<node id=\""); at != std::string::npos; at = cib.find("<node id=\"", at + 1)) {
        const std::string tag = StartTag(cib, at);
        const size_t idEnd = tag.find('"', std::strlen("<node id=\""));
        if (idEnd == std::string::npos || tag.compare(idEnd, std::strlen("\" uname=\""), "\" uname=\"") != 0)
            continue;
        printf("%d %s member\n", id++, Attribute(tag, "uname").c_str());
    }
    return 0;
}

int Agent(const std::vector<std::string> &args)
{
    const char *root = getenv("OCF_ROOT");
    const bool managed = RunReal("cibadmin", {"-Ql", "--xpath",
                                              "//nvpair[@id=\"IP-meta_attributes-is-managed\" and "
                                              "@value=\"false\"]"}) != 0;
    sandbox::AppendRecord(kObservedLog, "IPaddr2",
                          {args.empty() ? "" : args[0], root != nullptr ? root : "(unset)",
                           access(kRestartFlag, F_OK) == 0 ? "flag" : "no flag",
                           managed ? "managed" : "unmanaged"});
    return 0;
}

int Run(int argc, char **argv)
{
    const std::vector<std::string> descriptors = sandbox::InheritedDescriptors();
    const std::string invoked = argv[0];
    const std::vector<std::string> args(argv + 1, argv + argc);
    sandbox::AppendRecord(kCallsLog, invoked, args);
    sandbox::AppendRecord(sandbox::kDescriptorsLog, invoked, descriptors);
    const std::string program = invoked.substr(invoked.rfind('/') + 1);
    const std::optional<std::string> out = OutputOf(program, args);
    if (std::optional<std::string> control = ControlOf(program, args)) {
        if (std::optional<int> status = Steered(*control, out, program, args))
            return *status;
    }
    if (out) {
        sandbox::WriteAll(STDOUT_FILENO, *out);
        return 0;
    }
    fflush(stdout);
    if (program == "cibadmin" || program == "crm_resource")
        ExecReal(program, args);
    if (program == "crm")
        return Crm(args);
    if (program == "crm_node")
        return CrmNode(args);
    if (program == "IPaddr2")
        return Agent(args);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "cluster stand-in %s: %s\n", argv[0], e.what());
        return 125;
    }
}
