// One run of the real `updater` binary on a fixture machine, and what it must
// leave behind.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox_test.h"

namespace scenario {

constexpr const char *kPatchDir = "/volume1/upd@te";

// A kernel call by its number on this machine, answering -1 with error
// (0: answering success) for the tool and every program it starts; with a
// stray errno (>= 0) it answers that instead when an argument after the first
// is not zero.
struct FailingCall {
    long number;
    int error;
    int stray = -1;
};

struct Scenario {
    std::string name;
    // Files of the machine, written before the run. Without "/initrd" the
    // machine is the installer's ramdisk (a network install).
    std::map<std::string, std::string> machine;
    // Files of the patch directory, relative to the directory of argv0.
    std::map<std::string, std::string> patch;
    std::string argv0 = std::string(kPatchDir) + "/updater";
    std::vector<std::string> args;
    // When set, the flash driver's kernel call answers this errno (0: success)
    // instead of not existing.
    std::optional<int> driverCallErrno;
    // When set, this kernel call answers its errno instead; one failing call
    // per run, this or the driver's.
    std::optional<FailingCall> failingCall;

    int status = 0;
    std::optional<std::string> progress;  // the exact bytes of the progress file
    std::optional<std::string> message;   // the exact bytes of the message file
    // Messages of this run, in this order (others may come between).
    std::vector<std::string> syslog;
    std::vector<std::string> absentSyslog;  // messages this run must not log
    std::optional<std::vector<std::string>> updateLog;  // every line, time stamps removed
    std::map<std::string, std::optional<std::string>> files;  // contents; nullopt: absent
};

inline void PrintTo(const Scenario &s, std::ostream *out)
{
    *out << s.name;
}

// Runs the tool as argv0 with args, without checking anything. A tool started
// by path lies in its patch directory, as on the machine; one started by bare
// name runs from the build. It runs on the virtual clock
// (sandbox::VirtualClockEnvironment): its waits take no time of the test's.
sandbox::RunResult RunUpdater(const std::string &argv0, const std::vector<std::string> &args,
                              std::optional<int> driverCallErrno = std::nullopt);
// The same with one kernel call failing; the tool must lie in its patch directory.
sandbox::RunResult RunUpdater(const std::string &argv0, const std::vector<std::string> &args, FailingCall call);

// The tool's own messages in the system log, each without its "file:line "
// or "file:line(function) " prefix.
std::vector<std::string> ToolMessages();

// The lines of the update log, each checked for its time stamp and stripped of it.
std::vector<std::string> UpdateLogLines();

// The wanted messages stand among all in this order; others may come between.
void ExpectInOrder(const std::vector<std::string> &all, const std::vector<std::string> &wanted);

// Sets up the machine, runs the tool and checks every expectation.
void Run(const Scenario &s);

// Runs fn in a child as the local user of uid 65534, without supplementary
// groups: its exit status, or -1 when it did not exit.
int AsUser(const std::function<int()> &fn);

}  // namespace scenario
