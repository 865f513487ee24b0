#include "tests/ha/cib_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

#include "tests/sandbox/sandbox_test.h"
#include "tests/sandbox/sandbox_util.h"

namespace hacib {

namespace {

constexpr const char *kControlDir = "/run/ha_test/control/";
constexpr const char *kObservedLog = "/run/ha_test/observed.log";
constexpr const char *kCallsLog = "/run/sandbox/calls.log";
constexpr const char *kPrograms[] = {kCibadmin, kCrm, kCrmResource, kCrmNode, kCorosyncObjctl, kIPaddr2};

// Control file path: kControlDir plus "program", or "program@argument" when an argument is given.
// A '/' in the argument would reach into another directory, so it throws instead.
std::string Name(const std::string &program, const std::string &argument)
{
    if (argument.find('/') != std::string::npos)
        throw std::runtime_error("no control for an argument with '/': " + argument);
    return kControlDir + (argument.empty() ? program : program + "@" + argument);
}

// The real cibadmin on the machine's file, its output.
sandbox::RunResult RealCibadmin(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"cibadmin"};
    argv.insert(argv.end(), args.begin(), args.end());
    // CIB_file points cibadmin at the sandbox's copy, so queries never touch a live cluster.
    return sandbox::Run("/usr/sbin/cibadmin", argv, "", {std::string("CIB_file=") + kCibFile});
}

std::string BaseName(const std::string &path)
{
    // If the path has no '/', rfind gives npos and npos + 1 wraps to 0, so the whole string is
    // returned.
    return path.substr(path.rfind('/') + 1);
}

bool IsClusterProgram(const std::string &path)
{
    for (const char *program : kPrograms) {
        if (path == program)
            return true;
    }
    return false;
}

}  // namespace

CibMachine::CibMachine(const std::string &localHost)
{
    // Clears directives, agent runs and recorded calls left by an earlier machine, so each test
    // starts from nothing.
    for (const char *path : {kControlDir, kObservedLog, kCallsLog})
        std::filesystem::remove_all(path);
    sandbox::MakeDirs(kControlDir);
    std::filesystem::create_directories(std::filesystem::path(kCibFile).parent_path());
    sandbox::WriteFile(kCibFile, sandbox::ReadFile(kCibFixture));
    for (const char *program : kPrograms) {
        std::filesystem::create_directories(std::filesystem::path(program).parent_path());
        std::filesystem::remove(program);
        std::filesystem::create_symlink(HA_CLUSTER_STANDIN, program);
    }
    hafix::MakeLockDir();
    hafix::SetHostName(localHost);
}

void CibMachine::Refuse(const std::string &program, const std::string &argument) const
{
    sandbox::WriteFile(Name(program, argument), "refuse\n");
}

void CibMachine::ExitWith(const std::string &program, const std::string &argument, int status) const
{
    sandbox::WriteFile(Name(program, argument), "exit " + std::to_string(status) + "\n");
}

void CibMachine::EffectAfter(const std::string &program, const std::string &argument, int nth) const
{
    sandbox::WriteFile(Name(program, argument), "after " + std::to_string(nth) + "\n");
}

void CibMachine::Answer(const std::string &program, const std::string &argument) const
{
    sandbox::WriteFile(Name(program, argument), "answer\n");
}

// The text goes to a ".out" file beside the directive file, so setting output leaves any directive
// in place.
void CibMachine::Output(const std::string &program, const std::string &argument, const std::string &text) const
{
    sandbox::WriteFile(Name(program, argument) + ".out", text);
}

bool CibHas(const std::string &xpath)
{
    const sandbox::RunResult run = RealCibadmin({"--query", "--xpath", xpath});
    // Status 105 is read as "no match" and gives false; any other failure throws rather than
    // passing as absence.
    if (run.status != 0 && run.status != 105)
        throw std::runtime_error("cibadmin query " + xpath + ": " + std::to_string(run.status) + " " + run.err);
    return run.status == 0;
}

std::string CibAttribute(const std::string &xpath, const std::string &attribute)
{
    const sandbox::RunResult run = RealCibadmin({"--query", "--xpath", xpath});
    const std::regex value(" " + attribute + "=\"([^\"]*)\"");
    std::smatch found;
    // Only the first match in the output counts. A failed query, a missing attribute and an empty
    // value all give "".
    return run.status == 0 && std::regex_search(run.out, found, value) ? found[1].str() : "";
}

std::vector<std::vector<std::string>> ClusterCalls()
{
    std::vector<std::vector<std::string>> calls;
    for (std::vector<std::string> call : sandbox::StandinCalls()) {
        if (!IsClusterProgram(call[0]))
            continue;
        // Reduced to the base name, which is what CallsOf compares program against.
        call[0] = BaseName(call[0]);
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<std::vector<std::string>> CallsOf(const std::string &program)
{
    std::vector<std::vector<std::string>> calls;
    for (const std::vector<std::string> &call : ClusterCalls()) {
        if (call[0] == program)
            calls.emplace_back(call.begin() + 1, call.end());
    }
    return calls;
}

std::vector<std::vector<std::string>> AgentRuns()
{
    std::vector<std::vector<std::string>> runs;
    if (!sandbox::Exists(kObservedLog))
        return runs;
    std::string log = sandbox::ReadFile(kObservedLog);
    // Only lines ending in '\n' are read. Trailing text without a line feed is skipped.
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        std::vector<std::string> fields;
        std::string line = log.substr(start, end - start);
        for (size_t from = 0, tab;; from = tab + 1) {
            tab = line.find('\t', from);
            // On the last field tab is npos, so substr takes the rest of the line.
            fields.push_back(sandbox::UnescapeField(line.substr(from, tab - from)));
            if (tab == std::string::npos)
                break;
        }
        // Drops the first field: "x\ta\tb\n" gives {"a","b"}, and an empty line gives an empty
        // run.
        fields.erase(fields.begin());
        runs.push_back(std::move(fields));
    }
    return runs;
}

CallResult Call(const std::vector<std::string> &args, const std::vector<std::string> &environment)
{
    std::vector<std::string> argv = {"ha_crm_call"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = sandbox::VirtualClockEnvironment();
    env.insert(env.end(), environment.begin(), environment.end());
    const auto clock = sandbox::VirtualClockAhead();
    sandbox::RunResult run = sandbox::Run(HA_CRM_CALL, argv, "", env);
    // The last field is how far the virtual clock moved during the call, measured from the reading
    // taken just before it.
    return {run.status, run.out, run.err, sandbox::VirtualClockAhead() - clock};
}

}  // namespace hacib
