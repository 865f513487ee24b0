/*
 * Runs the chip simulator as a child process for one test and reads back what it logged. The
 * constructor writes a config file naming the log and each chip's host, family, GPIO file and
 * state words, empties each GPIO file, starts the process and waits until every GPIO file is
 * mounted over. Events parses the whole log again on every call; Commands and Errors filter that
 * parse. TakeErrors moves errorsTaken_ forward, so the destructor reports as failures only the
 * errors no call took, then stops the process and detaches the mounts.
 */
#include "tests/ebox/eboxsim_test_helper.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "tests/ebox/ebox_fixture.h"
#include "tests/sandbox/sandbox_test.h"

namespace eboxsim {

namespace {

// Every EBoxSim instance uses these same three paths: the config the simulator reads, the log it
// appends events to, and its captured stderr.
constexpr const char *kConfigPath = "/run/eboxsim/config";
constexpr const char *kLogPath = "/run/eboxsim/events.log";
constexpr const char *kStderrPath = "/run/eboxsim/stderr";

// The host's directory is a link into the device tree, as the kernel makes
// it; the mount table names the file by its own path.
std::string GpioPath(int host)
{
    // std::filesystem::canonical throws filesystem_error when the host's directory does not exist,
    // so a chip whose host has no directory ends the constructor with an exception.
    return std::filesystem::canonical(eboxfix::HostPath(host)).string() + "/" + TOVA_EBOX_GPIO_FILE;
}

}  // namespace

// Error events print their text and all others their value in hex; for example host 2, at 150,
// kind "cmd" and value 0x305 prints "host2 @150 cmd 0x305".
std::ostream &operator<<(std::ostream &out, const Event &e)
{
    out << "host" << e.host << " @" << e.at << " " << e.kind;
    if (!e.text.empty())
        return out << " " << e.text;
    // std::dec is restored so later integers written to the same stream are not printed in hex.
    return out << " 0x" << std::hex << e.value << std::dec;
}

// The process label and stderr path are what the failure message below reports when the start
// fails.
EBoxSim::EBoxSim(const std::vector<SimChip> &chips) : process_("the chip simulator", kStderrPath)
{
    std::ostringstream config;
    config << "log " << kLogPath << "\n";
    for (const SimChip &chip : chips) {
        // hosts_ is kept for the readiness check and for the unmounts in the destructor.
        hosts_.push_back(chip.host);
        // The simulator mounts only on an empty file.
        sandbox::WriteFile(GpioPath(chip.host), "");
        // Each chip becomes one config line such as "chip 3 9705 <canonical gpio path> on=0
        // fans=0,0x4", with the state words appended in order.
        config << "chip " << chip.host << " " << (chip.is9705 ? "9705" : "3xxx") << " " << GpioPath(chip.host);
        for (const std::string &word : chip.state)
            config << " " << word;
        config << "\n";
    }
    // The config must be complete before Start, since the simulator is given its path on the
    // command line.
    sandbox::WriteFile(kConfigPath, config.str());
    // Emptying the log keeps lines from an earlier instance out of Events, Commands and Errors.
    sandbox::WriteFile(kLogPath, "");
    // The && means AwaitReady runs only when Start succeeded; readiness means every listed host's
    // GPIO file appears in the mount table.
    started_ = process_.Start(EBOXSIM_BIN, "eboxsim", kConfigPath) &&
               sandbox::AwaitReady(
                   [this] {
                       for (int host : hosts_)
                           if (!sandbox::IsMounted(GpioPath(host)))
                               return false;
                       return true;
                   },
                   process_.pid());
    // ADD_FAILURE is non-fatal, so the test goes on; callers can check Started() to stop early.
    if (!started_)
        ADD_FAILURE() << "the chip simulator did not start: " << process_.Errors();
}

EBoxSim::~EBoxSim()
{
    // Errors at index errorsTaken_ and beyond were never returned by TakeErrors, so each of them
    // becomes its own test failure.
    const std::vector<std::string> errors = Errors();
    for (size_t i = errorsTaken_; i < errors.size(); ++i)
        ADD_FAILURE() << "the chip simulator saw a protocol error: " << errors[i];
    // The callback passed to Stop detaches each GPIO mount lazily with MNT_DETACH; the result of
    // umount2 is not checked.
    process_.Stop([this] {
        for (int host : hosts_)
            umount2(GpioPath(host).c_str(), MNT_DETACH);
    });
}

std::vector<Event> EBoxSim::Events() const
{
    std::vector<Event> events;
    // The whole log is read and parsed again on each call, so every reader below sees every event
    // logged so far.
    std::istringstream lines(sandbox::ReadFile(kLogPath));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Event e{};
        std::string what;
        // Each line must hold at least "host at kind word"; a shorter line is reported as a
        // failure and skipped rather than stopping the parse.
        if (!(words >> e.host >> e.at >> e.kind >> what)) {
            ADD_FAILURE() << "unreadable simulator log line: " << line;
            continue;
        }
        std::string rest;
        // rest keeps its leading space, which is why " failed" is matched with the space and why
        // an error's text rejoins cleanly: "3 100 error bad parity" gives the text "bad parity".
        std::getline(words, rest);
        if (e.kind == "error") {
            e.text = what + rest;
        } else if (e.kind == "power") {
            // Any word other than "on" counts as off.
            e.value = what == "on" ? 1 : 0;
        } else if (what == "none") {
            // A "reply none" line becomes kind "reply-none" with value 0.
            e.kind += "-none";
        } else {
            // Base 16 accepts "0x305" as well as "305", both giving 0x305; stoul throws
            // std::invalid_argument on a word that is not hex.
            e.value = static_cast<uint32_t>(std::stoul(what, nullptr, 16));
            if (rest == " failed")
                e.kind += "-failed";
        }
        events.push_back(e);
    }
    return events;
}

std::vector<uint32_t> EBoxSim::Commands(int host) const
{
    std::vector<uint32_t> commands;
    // Failed commands are kept, so a "failcmd=N" injection still shows the command the host sent.
    for (const Event &e : Events())
        if (e.host == host && (e.kind == "cmd" || e.kind == "cmd-failed"))
            commands.push_back(e.value);
    return commands;
}

std::vector<std::string> EBoxSim::Errors() const
{
    std::vector<std::string> errors;
    for (const Event &e : Events())
        if (e.kind == "error")
            errors.push_back("host" + std::to_string(e.host) + " " + e.text);
    return errors;
}

std::vector<std::string> EBoxSim::TakeErrors()
{
    const std::vector<std::string> errors = Errors();
    // std::min keeps the begin iterator inside the vector if the log now holds fewer errors than
    // were already taken.
    const size_t from = std::min(errorsTaken_, errors.size());
    // Once recorded here, these errors are no longer reported by the destructor.
    errorsTaken_ = errors.size();
    return {errors.begin() + static_cast<std::ptrdiff_t>(from), errors.end()};
}

}  // namespace eboxsim
