// The states of a machine in a high-availability pair, as the package
// leaves them in files: markers, pid files of the cluster daemons, the
// node-status lines and the recorded host names. The configuration
// "ha.conf" of the fixture tree names the nodes "nodeA" (host0) and
// "nodeB" (host1).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "ha/ha.h"
#include "lib/tlibc.h"
#include "tests/sandbox/sandbox_test.h"

namespace hafix {

constexpr const char *kLiveConf = "/usr/tova/etc/packages/HighAvailability/ha.conf";
constexpr const char *kCache = "/tmp/.ha.conf";
constexpr const char *kDefaultsConf = "/var/packages/HighAvailability/target/etc/ha.conf";
constexpr const char *kRunning = "/tmp/.ha.running";
constexpr const char *kNotRunning = "/tmp/.ha.not.running";
constexpr const char *kActive = "/tmp/ha_role_active";
constexpr const char *kNodeStatus = "/tmp/ha/ha_node_status";
constexpr const char *kCorosyncPid = "/var/run/corosync.pid";
constexpr const char *kPacemakerPid = "/var/run/pacemaker.pid";
constexpr const char *kRecordedName = "/tmp/.ha.hostname.original";
constexpr const char *kKeptRecordedName = "/var/lib/ha/ha.hostname.original";
// A user other than root, who can leave files and links in "/tmp".
constexpr uid_t kUser = 4100;

inline bool IsRootRegular(const char *path)
{
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

// The key's value as HAConfGet reads it, or "(failed)".
inline std::string Get(HAConfType type, int index = 0)
{
    char buf[1024] = {};
    if (HAConfGet(type, index, buf, sizeof buf) != 0)
        return "(failed)";
    return buf;
}

// A child that lives until the object goes.
class LiveChild {
public:
    LiveChild() : pid_(fork())
    {
        if (pid_ == 0) {
            pause();
            _exit(0);
        }
    }
    ~LiveChild()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    LiveChild(const LiveChild &) = delete;
    LiveChild &operator=(const LiveChild &) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// The number of a child that has ended and been reaped.
inline pid_t ReapedChild()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

inline void WritePidFile(const char *path, pid_t pid)
{
    sandbox::WriteFile(path, std::to_string(pid) + "\n");
}

// A file of another user at the name, or a link there to root's own file
// with the same content: neither may count.
inline void PlantAsUser(const std::string &path, const std::string &bytes)
{
    sandbox::WriteFile(path, bytes);
    ASSERT_EQ(chown(path.c_str(), kUser, kUser), 0) << path;
}
inline void PlantLink(const std::string &path, const std::string &bytes)
{
    const std::string target = "/root/" + std::filesystem::path(path).filename().string() + ".target";
    sandbox::WriteFile(target, bytes);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// The directory of the named locks, which the host-name lock needs.
inline void MakeLockDir()
{
    std::filesystem::create_directories("/run/tovasdk/lock");
}

inline void SetHostName(const std::string &name)
{
    ASSERT_EQ(sethostname(name.data(), name.size()), 0) << name;
}

// The pair runs here with both daemons alive.
class PairRunning {
public:
    PairRunning()
    {
        sandbox::WriteFile(kRunning, "");
        WritePidFile(kCorosyncPid, corosync_.pid());
        WritePidFile(kPacemakerPid, pacemaker_.pid());
        MakeLockDir();
    }

private:
    LiveChild corosync_;
    LiveChild pacemaker_;
};

}  // namespace hafix
