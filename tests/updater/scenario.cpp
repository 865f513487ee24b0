/*
 * Runs the updater in the sandbox and checks what it leaves behind. The tool runs under a virtual
 * clock, and it can be wrapped in a program that makes one kernel call fail. Run is the main entry
 * point. It writes the machine's files and the patch, runs the tool, then compares the exit
 * status, the progress and message files, the system log, the update log and any listed files
 * against the Scenario. The tool's system log lines are recognised by their source-file prefix,
 * which is stripped before comparison.
 */
#include "tests/updater/scenario.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <sstream>

#include "tests/lib/shared_dir_user.h"

namespace scenario {

namespace {

constexpr long kDriverCall = 405;
// What the driver's call answers when the tool leaves an argument after the
// first to chance: on a standard ARM kernel 405 would adjust the clock.
constexpr int kDriverCallStray = EDOM;

std::string DirName(const std::string &path)
{
    // "/a/b" gives "/a", while "updater" and "/x" both give an empty string.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Puts the tool at `path` when its directory exists; a missing patch
// directory is a case of its own.
std::string PlaceTool(const std::string &path)
{
    // With no directory in argv0, or a directory that does not exist, the built tool runs from
    // where it was built. Otherwise its bytes are copied to argv0 with mode 0755, so the tool runs
    // from that path.
    if (path.find('/') == std::string::npos || !sandbox::Exists(DirName(path)))
        return UPDATER_BIN;
    sandbox::WriteFile(path, sandbox::ReadFile(UPDATER_BIN), 0755);
    return path;
}

}  // namespace

sandbox::RunResult RunUpdater(const std::string &argv0, const std::vector<std::string> &args,
                              std::optional<int> driverCallErrno)
{
    // An errno for the driver's call becomes a FailingCall on kDriverCall, with kDriverCallStray
    // as the answer when a later argument is left to chance.
    if (driverCallErrno)
        return RunUpdater(argv0, args, FailingCall{kDriverCall, *driverCallErrno, kDriverCallStray});
    std::vector<std::string> argv{argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    // The tool's pauses and polls cost the test nothing; the tool still sees
    // the time pass.
    return sandbox::Run(PlaceTool(argv0), argv, "", sandbox::VirtualClockEnvironment());
}

sandbox::RunResult RunUpdater(const std::string &argv0, const std::vector<std::string> &args, FailingCall call)
{
    // The wrapped command line carries argv0 as it stands, so the tool has to have been placed at
    // exactly that path.
    if (PlaceTool(argv0) != argv0)
        throw std::logic_error("a failing kernel call needs the tool in its patch directory");
    std::vector<std::string> wrapped{SYSCALL_FAIL_BIN, std::to_string(call.number), std::to_string(call.error)};
    // A negative stray means no stray answer is passed to the wrapper.
    if (call.stray >= 0)
        wrapped.push_back(std::to_string(call.stray));
    wrapped.push_back("--");
    wrapped.push_back(argv0);
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return sandbox::Run(SYSCALL_FAIL_BIN, wrapped, "", sandbox::VirtualClockEnvironment());
}

std::vector<std::string> ToolMessages()
{
    // A line such as "updater/foo.cpp:12(Func) text" yields "text". Lines without such a prefix
    // are skipped.
    static const std::regex prefix(R"(^[a-z_/]+\.cpp:[0-9]+(\([A-Za-z_]+\))? )");
    std::vector<std::string> messages;
    for (const sandbox::SyslogLine &line : sandbox::Syslog()) {
        std::smatch match;
        if (std::regex_search(line.message, match, prefix))
            messages.push_back(match.suffix());
    }
    return messages;
}

std::vector<std::string> UpdateLogLines()
{
    // Each line must start with a "YYYY/MM/DD HH:MM:SS" stamp and a tab, and only the text after
    // them is kept. A line without the stamp fails the test, but the lines after it are still
    // read.
    static const std::regex stamped(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t(.*)$)");
    std::vector<std::string> lines;
    std::istringstream log(sandbox::ReadFile("/var/log/tovaupdate.log"));
    for (std::string line; std::getline(log, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, stamped)) {
            ADD_FAILURE() << "update log line without its time stamp: " << line;
            continue;
        }
        lines.push_back(match[1]);
    }
    return lines;
}

void ExpectInOrder(const std::vector<std::string> &all, const std::vector<std::string> &wanted)
{
    // Wanted messages need only appear in order, not side by side. For example, all = {a, x, b}
    // and wanted = {a, b} end with at = 2, so the check passes.
    size_t at = 0;
    for (const std::string &message : all)
        if (at < wanted.size() && message == wanted[at])
            ++at;
    EXPECT_EQ(at, wanted.size()) << "missing or out of order: "
                                 << (at < wanted.size() ? wanted[at] : "") << "\nsystem log:\n"
                                 << sandbox::SyslogText();
}

void Run(const Scenario &s)
{
    SCOPED_TRACE(s.name);
    for (const auto &[path, bytes] : s.machine)
        sandbox::WriteFile(path, bytes);
    std::string patchDir = DirName(s.argv0);
    if (!patchDir.empty())
        std::filesystem::create_directories(patchDir);
    for (const auto &[name, bytes] : s.patch)
        sandbox::WriteFile(patchDir + "/" + name, bytes);

    // Only this run's messages count, so that one machine can serve several runs.
    const size_t before = ToolMessages().size();
    if (s.driverCallErrno && s.failingCall)
        throw std::logic_error("one failing kernel call per run");
    sandbox::RunResult result =
        s.failingCall ? RunUpdater(s.argv0, s.args, *s.failingCall) : RunUpdater(s.argv0, s.args, s.driverCallErrno);
    EXPECT_EQ(result.status, s.status) << result.err;

    if (s.progress) {
        EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), *s.progress);
    }
    if (s.message) {
        EXPECT_EQ(sandbox::ReadFile("/tmp/update.message"), *s.message);
    }
    std::vector<std::string> messages = ToolMessages();
    // Taking the minimum keeps the erase in range if the log has fewer messages than were counted
    // before the run.
    messages.erase(messages.begin(), messages.begin() + static_cast<long>(std::min(before, messages.size())));
    ExpectInOrder(messages, s.syslog);
    for (const std::string &absent : s.absentSyslog)
        EXPECT_THAT(messages, ::testing::Not(::testing::Contains(absent)));
    if (s.updateLog) {
        EXPECT_EQ(UpdateLogLines(), *s.updateLog);
    }
    // An entry without bytes means the file must not exist after the run.
    for (const auto &[path, bytes] : s.files) {
        if (bytes) {
            EXPECT_EQ(sandbox::ReadFile(path), *bytes) << path;
        } else {
            EXPECT_FALSE(sandbox::Exists(path)) << path;
        }
    }
}

int AsUser(const std::function<int()> &fn)
{
    return shareddir::AsOtherUser(fn);
}

}  // namespace scenario
