// A kill point for a program: installed under the program's path (the real
// program moved to /run/sandbox/killpoint/real<path>), it stops a chosen
// process with SIGKILL at one call of the program, as a power cut stops a
// machine between two steps, and runs the real program for every other call.
//
// The setting /run/sandbox/killpoint/at<path> (path as the installed file's
// own, links resolved) holds TAB-separated fields on one line:
//
//   TOOL  NTH  WHEN  [ARGUMENT]
//
// TOOL is the executable of the process to stop; only calls made by it or by
// a process it started (through a shell or a forked child, say) count. With ARGUMENT, only
// calls that have it among their arguments count. The NTH call that counts
// (from 1) is the kill point; WHEN tells what happens there:
//
//   before  TOOL is killed; the program does not run
//   after   the program runs to its end, then TOOL is killed
//   torn    the program's copy is cut short: the first half of its source
//           (cp SOURCE TARGET, dd if=SOURCE of=TARGET) is written at its
//           target, then TOOL is killed
//   fail    the program does not run and exits with status 1; TOOL goes on
//
// The calls that counted so far are in /run/sandbox/killpoint/count<path>.
// Without a setting the real program runs, under the name it was called by.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox_util.h"

namespace {

using sandbox::UniqueFd;

const std::string kDir = "/run/sandbox/killpoint/";

std::string Link(const std::string &path)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

struct Setting {
    std::string tool;
    long nth = 0;
    std::string when;
    std::string argument;
};

std::optional<Setting> ReadSetting(const std::string &self)
{
    std::ifstream in(kDir + "at" + self);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');)
        fields.push_back(field);
    if (fields.size() < 3)
        throw std::runtime_error("bad kill point setting: " + line);
    return Setting{fields[0], std::stol(fields[1]), fields[2], fields.size() > 3 ? fields[3] : ""};
}

pid_t ParentOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold anything; the fields after it do not.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    char state;
    int parent = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2)
        return 0;
    return parent;
}

// True when process pid runs tool: as its executable or, under an emulator
// (whose own file the executable is), as the program the emulator was
// started for, which stands among its first arguments.
bool Runs(pid_t pid, const std::string &tool)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    if (Link(proc + "/exe") == tool)
        return true;
    std::ifstream in(proc + "/cmdline");
    std::string argument;
    for (int i = 0; i < 3 && std::getline(in, argument, '\0'); ++i)
        if (argument == tool)
            return true;
    return false;
}

// The farthest ancestor that runs tool, the tool itself rather than a child
// it forked to start the program; 0 when none does.
pid_t FindTool(const std::string &tool)
{
    pid_t found = 0;
    for (pid_t pid = getppid(); pid > 1; pid = ParentOf(pid))
        if (Runs(pid, tool))
            found = pid;
    return found;
}

// Counts this call; true when it is the nth.
bool IsNth(const std::string &self, long nth)
{
    const std::string path = kDir + "count" + self;
    sandbox::MakeDirs(path.substr(0, path.rfind('/')));
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd || flock(fd.get(), LOCK_EX) != 0)
        throw sandbox::SysError("open " + path);
    const std::string text = sandbox::ReadAll(fd.get());
    const long count = (text.empty() ? 0 : std::stol(text)) + 1;
    const std::string now = std::to_string(count);
    if (pwrite(fd.get(), now.data(), now.size(), 0) != static_cast<ssize_t>(now.size()))
        throw sandbox::SysError("write " + path);
    return count == nth;
}

// What a copy was told to copy, and where to.
std::pair<std::string, std::string> SourceAndTarget(const std::vector<std::string> &args)
{
    std::string source, target;
    std::vector<std::string> operands;
    for (const std::string &arg : args) {
        if (arg.rfind("if=", 0) == 0)
            source = arg.substr(3);
        else if (arg.rfind("of=", 0) == 0)
            target = arg.substr(3);
        else if (!arg.empty() && arg[0] != '-')
            operands.push_back(arg);
    }
    if (source.empty() && operands.size() == 2) {
        source = operands[0];
        target = operands[1];
        struct stat st;
        if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            target += "/" + source.substr(source.rfind('/') + 1);
    }
    if (source.empty() || target.empty())
        throw std::runtime_error("no source and target to tear a copy between");
    return {source, target};
}

void Tear(const std::vector<std::string> &args)
{
    const auto [source, target] = SourceAndTarget(args);
    UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        throw sandbox::SysError("open " + source);
    const std::string bytes = sandbox::ReadAll(in.get());
    UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out)
        throw sandbox::SysError("open " + target);
    sandbox::WriteAll(out.get(), bytes.substr(0, bytes.size() / 2));
}

int RunReal(const std::string &real, char **argv)
{
    const pid_t child = fork();
    if (child < 0)
        throw sandbox::SysError("fork");
    if (child == 0) {
        execv(real.c_str(), argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            throw sandbox::SysError("wait for " + real);
    return sandbox::ExitCode(status);
}

int Run(int argc, char **argv)
{
    const std::string self = Link("/proc/self/exe");
    const std::string real = kDir + "real" + self;
    const std::optional<Setting> setting = ReadSetting(self);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    pid_t tool = 0;
    if (setting && (setting->argument.empty() || std::find(args.begin(), args.end(), setting->argument) != args.end()))
        tool = FindTool(setting->tool);
    if (tool == 0 || !IsNth(self, setting->nth)) {
        execv(real.c_str(), argv);
        throw sandbox::SysError("exec " + real);
    }
    if (setting->when == "fail")
        return 1;
    int status = 0;
    if (setting->when == "after")
        status = RunReal(real, argv);
    else if (setting->when == "torn")
        Tear(args);
    else if (setting->when != "before")
        throw std::runtime_error("bad kill point: " + setting->when);
    kill(tool, SIGKILL);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "kill point %s: %s\n", argv[0], e.what());
        return 125;
    }
}
