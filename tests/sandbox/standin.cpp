// A recording stand-in for any program: installed under the path of the
// program it replaces, it appends its call to /run/sandbox/calls.log, prints
// what /run/sandbox/stdout<path> holds and exits with the status that
// /run/sandbox/status<path> holds (0 when absent). Each run also appends to
// /run/sandbox/descriptors.log the descriptors it was started with beyond its
// standard streams, so that a test sees what the caller let its children
// inherit.
//
// A call is one line: <path>, then each argument, TAB-separated, with
// backslash, TAB and newline inside them escaped as \\, \t and \n.
//
// <path> is the path it was started by: argv[0] when that is absolute (as an
// exec of "/bin/mount" passes), else the path of the executed file. Settings
// for the executed file apply too, so a stand-in installed at /usr/bin/X keeps
// its settings when started through the symlink /bin/X.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox_util.h"

namespace {

using sandbox::UniqueFd;

constexpr const char *kCallsLog = "/run/sandbox/calls.log";

std::string ExecutedPath()
{
    char exe[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length < 0)
        throw sandbox::SysError("readlink /proc/self/exe");
    return std::string(exe, static_cast<size_t>(length));
}

// The contents of the first of /run/sandbox/<kind><path> for paths that
// exists; nullopt when none does.
std::optional<std::string> Setting(const char *kind, const std::vector<std::string> &paths)
{
    for (const std::string &path : paths) {
        std::string file = std::string("/run/sandbox/") + kind + path;
        UniqueFd in(open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (in)
            return sandbox::ReadAll(in.get());
        if (errno != ENOENT)
            throw sandbox::SysError("open " + file);
    }
    return std::nullopt;
}

int Run(int argc, char **argv)
{
    const std::vector<std::string> descriptors = sandbox::InheritedDescriptors();
    std::string executed = ExecutedPath();
    std::string invoked = argv[0] != nullptr && argv[0][0] == '/' ? argv[0] : executed;
    sandbox::AppendRecord(kCallsLog, invoked, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    sandbox::AppendRecord(sandbox::kDescriptorsLog, invoked, descriptors);
    std::vector<std::string> paths{invoked, executed};
    if (std::optional<std::string> output = Setting("stdout", paths))
        sandbox::WriteAll(STDOUT_FILENO, *output);
    std::optional<std::string> status = Setting("status", paths);
    if (!status)
        return 0;
    char *end;
    long code = strtol(status->c_str(), &end, 10);
    if (end == status->c_str() || code < 0 || code > 255)
        throw std::runtime_error("bad exit status for " + invoked + ": " + *status);
    return static_cast<int>(code);
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "stand-in %s: %s\n", argv[0], e.what());
        return 125;
    }
}
