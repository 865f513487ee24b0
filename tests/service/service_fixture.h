// The services of the fixture tree, and what the tests ask of the store
// beside them: the messages logged since a mark, a JSON object as text, and
// a call of the store in a child where one kernel call fails.
#pragma once

#include <fcntl.h>
#include <seccomp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "service/service.h"
#include "tests/sandbox/sandbox_test.h"

namespace servicetest {

const std::string kDefaultDir = "/usr/tova/etc/tovaservice.d";
const std::string kOverrideDir = "/usr/tova/etc/tovaservice.override";
const std::string kRuntimeDir = "/run/tovaservice/service";
const std::string kErrorDir = kDefaultDir + "/error";

// A default file that satisfies every rule with the least it must hold.
const std::string kMinimalDefault = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})";

// Where the system log stands now; messages after it are the test's.
inline size_t LogMark()
{
    return sandbox::Syslog().size();
}

// How many messages since the mark match the pattern whole.
inline int LoggedSince(size_t mark, const std::string &pattern)
{
    const std::regex wanted(pattern);
    const std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
    int count = 0;
    for (size_t i = mark; i < lines.size(); ++i)
        count += std::regex_match(lines[i].message, wanted) ? 1 : 0;
    return count;
}

inline std::string Text(json_object *object)
{
    return object == nullptr ? "NULL" : json_object_to_json_string_ext(object, JSON_C_TO_STRING_SPACED);
}

inline std::vector<std::string> Items(SzList *list)
{
    std::vector<std::string> items;
    for (int i = 0; i < list->count; ++i)
        items.push_back(TLIBCSzListGet(list, i));
    return items;
}

// A kernel call that answers -1 with an error; with filesOnly, only the
// opens that are not of a directory do.
struct FailingCall {
    const char *name;
    int call;
    int error;
    bool filesOnly = false;
};

inline void PrintTo(const FailingCall &c, std::ostream *out)
{
    *out << c.name;
}

// Runs body in a child process with the call failing and hands back the
// text it answered; "child failed" when the filter could not be set.
inline std::string InChildWith(const FailingCall &failing, const std::function<std::string()> &body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
        if (ctx == nullptr)
            _exit(1);
        const scmp_arg_cmp notDirectory = SCMP_A2(SCMP_CMP_MASKED_EQ, O_DIRECTORY, 0);
        const int added = failing.filesOnly
                              ? seccomp_rule_add(ctx, SCMP_ACT_ERRNO(failing.error), failing.call, 1, notDirectory)
                              : seccomp_rule_add(ctx, SCMP_ACT_ERRNO(failing.error), failing.call, 0);
        if (added != 0 || seccomp_load(ctx) != 0)
            _exit(1);
        const std::string answer = body();
        const bool written = write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    std::string answer;
    char chunk[512];
    for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;)
        answer.append(chunk, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed";
    return answer;
}

// Every entry of the directory with its bytes ("/" after a directory).
inline std::map<std::string, std::string> Entries(const std::string &dir)
{
    std::map<std::string, std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory())
            entries[name + "/"] = "";
        else
            entries[name] = sandbox::ReadFile(entry.path().string());
    }
    return entries;
}

}  // namespace servicetest
