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
// its settings when started through the symlink /bin/X. A setting for the
// first argument, /run/sandbox/stdout<path>@<argument> (and status), comes
// before the one for every call, so that one program answers each question
// its own way.
//
// When /run/sandbox/later<path> exists, the stand-in also writes a file once
// the virtual clock (vclock.h) has moved on by a delay, as a peer answers a
// request some time after it: the setting's first line is the delay in
// nanoseconds, its second the file's path ("%p" stands for the process
// number of the stand-in's parent), the rest the file's bytes. A process in
// the background holds the clocks at that moment and writes the file when a
// wait would take them past it, so no program sees the moment pass without
// the file; it gives up once the stand-in's parent has ended.

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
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
#include "tests/sandbox/vclock.h"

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

// ---- The file written later ----

constexpr int64_t kPoll = 1'000'000;               // nanoseconds between looks
constexpr int64_t kGiveUp = 120'000'000'000;       // nanoseconds, real time

struct Later {
    int64_t delay;
    std::string path;
    std::string bytes;
};

Later ParseLater(const std::string &setting, pid_t parent)
{
    size_t first = setting.find('\n');
    size_t second = first == std::string::npos ? first : setting.find('\n', first + 1);
    if (second == std::string::npos)
        throw std::runtime_error("bad later setting: " + setting);
    Later later{std::stoll(setting.substr(0, first)), setting.substr(first + 1, second - first - 1),
                setting.substr(second + 1)};
    for (size_t at; (at = later.path.find("%p")) != std::string::npos;)
        later.path.replace(at, 2, std::to_string(parent));
    return later;
}

void WriteWhole(const Later &later)
{
    std::string temporary = later.path + ".later";
    UniqueFd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out)
        return;
    sandbox::WriteAll(out.get(), later.bytes);
    out.reset();
    rename(temporary.c_str(), later.path.c_str());
}

// The background process: writes the file when a wait stands at the hold.
[[noreturn]] void WriteAtHold(sandbox::VirtualClockShared *clock, int64_t at, const Later &later, pid_t parent)
{
    const pid_t self = getpid();
    for (int64_t waited = 0; waited < kGiveUp; waited += kPoll) {
        if (__atomic_load_n(&clock->waiting, __ATOMIC_SEQ_CST) == at) {
            try {
                WriteWhole(later);
            } catch (const std::exception &) {
            }
            break;
        }
        if (kill(parent, 0) != 0 && errno == ESRCH)
            break;
        // Not nanosleep: the virtual clock, preloaded into the stand-in with
        // the caller's environment, would move on with every look.
        timeval pause{0, kPoll / 1000};
        select(0, nullptr, nullptr, nullptr, &pause);
    }
    // Lets go of its own hold only: a later stand-in may have set another.
    int64_t hold = at;
    if (__atomic_compare_exchange_n(&clock->hold, &hold, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        __atomic_store_n(&clock->waiting, 0, __ATOMIC_SEQ_CST);
        int64_t holder = self;
        __atomic_compare_exchange_n(&clock->holder, &holder, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    _exit(0);
}

void ScheduleLater(const std::string &setting)
{
    const pid_t parent = getppid();
    const Later later = ParseLater(setting, parent);
    sandbox::VirtualClockShared *clock = sandbox::MapVirtualClock();
    const int64_t at = __atomic_load_n(&clock->ahead, __ATOMIC_SEQ_CST) + later.delay;
    // Held from here, before the caller goes on: no wait may pass the moment
    // first. The stand-in holds it until the writer takes over.
    __atomic_store_n(&clock->waiting, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&clock->holder, getpid(), __ATOMIC_SEQ_CST);
    __atomic_store_n(&clock->hold, at, __ATOMIC_SEQ_CST);
    const pid_t writer = fork();
    if (writer < 0)
        throw sandbox::SysError("fork");
    if (writer == 0) {
        setsid();
        UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        for (int fd = 0; fd < 3 && null; ++fd)
            dup2(null.get(), fd);
        WriteAtHold(clock, at, later, parent);
    }
    __atomic_store_n(&clock->holder, writer, __ATOMIC_SEQ_CST);
}

int Run(int argc, char **argv)
{
    const std::vector<std::string> descriptors = sandbox::InheritedDescriptors();
    std::string executed = ExecutedPath();
    std::string invoked = argv[0] != nullptr && argv[0][0] == '/' ? argv[0] : executed;
    sandbox::AppendRecord(kCallsLog, invoked, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    sandbox::AppendRecord(sandbox::kDescriptorsLog, invoked, descriptors);
    std::vector<std::string> paths;
    if (argc > 1 && argv[1][0] != '\0' && strchr(argv[1], '/') == nullptr)
        paths = {invoked + "@" + argv[1], executed + "@" + argv[1]};
    paths.insert(paths.end(), {invoked, executed});
    if (std::optional<std::string> later = Setting("later", {invoked, executed}))
        ScheduleLater(*later);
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
