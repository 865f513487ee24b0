// Users, owned executables and observations shared by the tests of running
// programs and of credential switching.
#pragma once

#include <errno.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lib/tlibc.h"
#include "tests/sandbox/sandbox_test.h"

namespace procfix {

// Users the tests switch to: "tester" is also a member of "extra".
constexpr uid_t kTester = 4100;
constexpr uid_t kOther = 4101;
constexpr gid_t kExtraGroup = 4200;
// An owner that the user database does not know.
constexpr uid_t kUnknownUser = 4242;

inline void AddTestUsers()
{
    sandbox::WriteFile("/etc/passwd", sandbox::ReadFile("/etc/passwd") +
                                          "tester:x:4100:4100:tester:/:/bin/false\n"
                                          "other:x:4101:4101:other:/:/bin/false\n");
    sandbox::WriteFile("/etc/group", sandbox::ReadFile("/etc/group") +
                                         "tester:x:4100:\n"
                                         "other:x:4101:\n"
                                         "extra:x:4200:tester\n");
}

// A copy of the program at `from`, executable by all and owned by user:group.
inline void InstallOwnedCopy(const std::string &from, const std::string &to, uid_t user, gid_t group)
{
    sandbox::WriteFile(to, sandbox::ReadFile(from), 0755);
    ASSERT_EQ(chown(to.c_str(), user, group), 0) << to;
    ASSERT_EQ(chmod(to.c_str(), 0755), 0) << to;
}

inline std::string IdsText(const std::vector<std::string> &uids, const std::vector<std::string> &gids,
                           std::vector<long> groups)
{
    std::sort(groups.begin(), groups.end());
    std::string text = "uid " + uids[0] + "/" + uids[1] + "/" + uids[2];
    text += " gid " + gids[0] + "/" + gids[1] + "/" + gids[2] + " groups";
    for (size_t i = 0; i < groups.size(); ++i)
        text += (i == 0 ? " " : ",") + std::to_string(groups[i]);
    return text;
}

// "uid real/effective/saved gid real/effective/saved groups a,b" of this process.
inline std::string CurrentIds()
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    std::vector<gid_t> list(static_cast<size_t>(getgroups(0, nullptr)));
    list.resize(static_cast<size_t>(getgroups(static_cast<int>(list.size()), list.data())));
    auto text = [](unsigned id) { return std::to_string(id); };
    return IdsText({text(ruid), text(euid), text(suid)}, {text(rgid), text(egid), text(sgid)},
                   std::vector<long>(list.begin(), list.end()));
}

// The same from the text of a /proc/<pid>/status file.
inline std::string IdsFromStatus(const std::string &status)
{
    std::vector<std::string> uids, gids;
    std::vector<long> groups;
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "Uid:" || key == "Gid:") {
            std::vector<std::string> &ids = key == "Uid:" ? uids : gids;
            for (std::string id; ids.size() < 3 && words >> id;)
                ids.push_back(id);
        } else if (key == "Groups:") {
            for (long group; words >> group;)
                groups.push_back(group);
        }
    }
    if (uids.size() != 3 || gids.size() != 3)
        return "no ids in: " + status;
    return IdsText(uids, gids, groups);
}

// The contents of a file that another process writes (by rename, so whole);
// empty when it has not appeared within sandbox::kReadyLimit.
inline std::string AwaitFile(const std::string &path)
{
    return sandbox::AwaitReady([&] { return sandbox::Exists(path); }) ? sandbox::ReadFile(path) : std::string();
}

// Runs `body` in a forked child, so that what it changes (credentials, system
// call filters) stays there; the text it returns comes back through a pipe.
inline std::string InChild(const std::function<std::string()> &body)
{
    int ends[2];
    if (pipe(ends) != 0)
        return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        const std::string text = body();
        const bool written = write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(written ? 0 : 1);
    }
    close(ends[1]);
    std::string text;
    char block[512];
    for (ssize_t n; (n = read(ends[0], block, sizeof block)) > 0;)
        text.append(block, static_cast<size_t>(n));
    close(ends[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    return status == 0 ? text : "child failed: " + text;
}

// Makes system call `number` fail with `error` in this process and every
// process it starts; for use in a child of InChild.
inline bool DenySyscall(long number, int error)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace procfix
