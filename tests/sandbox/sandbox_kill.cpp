// The kill points of sandbox_test.h: settings for killpoint.cpp, installed
// at a program's path, and for the preloaded killcall.cpp.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/sandbox/preload.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/sandbox/sandbox_util.h"

namespace sandbox {

namespace {

// Kill-point settings live in three trees under this directory, each keyed by a program's
// canonical path: "real" holds the saved original binary, "at" holds the setting line, and "count"
// holds a file that is removed whenever a setting is written.
const std::string kKillPointDir = "/run/sandbox/killpoint/";
constexpr const char *kKillCallSetting = "/run/sandbox/killcall";

// Gives the word written into a setting line for each KillWhen; "?" is returned only for a value
// outside the four enumerators.
const char *WhenName(KillWhen when)
{
    switch (when) {
    case KillWhen::Before:
        return "before";
    case KillWhen::After:
        return "after";
    case KillWhen::Torn:
        return "torn";
    case KillWhen::Fail:
        return "fail";
    }
    return "?";
}

// A missing file is not an error, so clearing a point or a call that was never set succeeds.
void RemoveIfThere(const std::string &path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        throw SysError("remove " + path);
}

}  // namespace

// The first call for a program saves it under "real", then puts the SANDBOX_KILLPOINT binary at
// its path; later calls keep that replacement. Each call then writes one TAB-separated line, for
// example "cp\t2\tafter\n" for tool "cp", nth 2, KillWhen::After and no argument.
void SetKillPoint(const std::string &path, const std::string &tool, int nth, KillWhen when,
                  const std::string &argument)
{
    RequireInside();
    // Settings go by the file the kernel runs: /bin/cp may be /usr/bin/cp.
    const std::string program = std::filesystem::canonical(path).string();
    const std::string real = kKillPointDir + "real" + program;
    // Testing for the saved copy keeps a second call from saving the replacement over the
    // original.
    if (!Exists(real)) {
        MakeDirs(std::filesystem::path(real).parent_path().string());
        std::filesystem::copy_file(program, real);
        // The new file is written beside the program and renamed over it, so a process still
        // running the old file keeps it and the path never lacks a program.
        const std::string fresh = program + ".killpoint";
        WriteFile(fresh, ReadFile(SANDBOX_KILLPOINT), 0755);
        if (rename(fresh.c_str(), program.c_str()) != 0)
            throw SysError("rename " + fresh);
    }
    RemoveIfThere(kKillPointDir + "count" + program);
    WriteFile(kKillPointDir + "at" + program, tool + "\t" + std::to_string(nth) + "\t" + WhenName(when) +
                                                  (argument.empty() ? "" : "\t" + argument) + "\n");
}

// Only the "at" setting is removed; the replacement program and the saved original stay where they
// are.
void ClearKillPoint(const std::string &path)
{
    RemoveIfThere(kKillPointDir + "at" + std::filesystem::canonical(path).string());
}

// The last field is "fail" whenever call.fail is set, whatever call.after holds; otherwise it is
// "after" or "before".
void SetKillCall(const KillCall &call)
{
    WriteFile(kKillCallSetting, call.tool + "\t" + call.function + "\t" + call.path + "\t" +
                                    std::to_string(call.request) + "\t" + std::to_string(call.nth) + "\t" +
                                    (call.fail ? "fail" : call.after ? "after" : "before") + "\n");
}

void ClearKillCall()
{
    RemoveIfThere(kKillCallSetting);
}

// The killcall library goes first in LD_PRELOAD, ahead of the clock's library and any preloads the
// caller already had.
std::vector<std::string> KillCallEnvironment()
{
#ifdef SANDBOX_HOST_KILLCALL
    const std::string preload = PreloadName("killcall", SANDBOX_KILLCALL, SANDBOX_HOST_KILLCALL);
#else
    const std::string preload = PreloadName("killcall", SANDBOX_KILLCALL, nullptr);
#endif
    std::vector<std::string> environment = VirtualClockEnvironment();
    // VirtualClockEnvironment always returns an LD_PRELOAD entry, so this insertion after its '='
    // always takes place.
    for (std::string &entry : environment)
        if (entry.rfind("LD_PRELOAD=", 0) == 0)
            entry.insert(entry.find('=') + 1, preload + ":");
    return environment;
}

}  // namespace sandbox
