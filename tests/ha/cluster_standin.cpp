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
// and "<name>.out", the output printed instead of the program's own.
//
// The agent records in /run/ha_test/observed.log what it saw when it ran:
// its action, OCF_ROOT and whether the restart flag stood.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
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

// The exit status the control makes this call end with, or none when the
// program goes on to act. An exit status comes with the output set for the
// call, if any.
std::optional<int> Steered(const std::string &control, const std::optional<std::string> &out)
{
    const std::string setting = *ReadIfThere(kControlDir + control);
    int number = 0;
    if (setting.rfind("refuse", 0) == 0)
        return 1;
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
    const std::regex node("<node id=\"([^\"]*)\" uname=\"([^\"]*)\"");
    int id = 1;
    for (std::sregex_iterator at(cib.begin(), cib.end(), node), end; at != end; ++at, ++id)
        printf("%d %s member\n", id, (*at)[2].str().c_str());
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
        if (std::optional<int> status = Steered(*control, out))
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
