// What the boot-lock tests look at: the boot semaphore's value and waiters,
// the writes to the kernel's install reference count, the mount table, and
// children that take the lock beside the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "boot/boot.h"
#include "lib/unique.h"
#include "tests/lib/other_process_lock.h"
#include "tests/lib/root_sem_race.h"
#include "tests/sandbox/sandbox_test.h"

namespace bootfix {

constexpr key_t kBootSemKey = 0x09335808;
constexpr const char *kInstallRefcount = "/proc/sys/kernel/tova_install_flag";
constexpr const char *kSource = "boot/boot_lock.cpp";
constexpr const char *kBootMnt = "/tmp/bootmnt";

// A lock that is never given back blocks its next taker for good: end such a
// test with SIGALRM rather than wait for it, but only after a time that no
// test that works takes however loaded the machine.
class Watchdog : public ::testing::Test {
protected:
    void SetUp() override { alarm(static_cast<unsigned>(sandbox::kReadyLimit.count())); }
    void TearDown() override { alarm(0); }
};

// The boot semaphore's value; -1 while there is none.
inline int SemValue()
{
    const int id = semget(kBootSemKey, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// Processes blocked waiting for the boot semaphore, or for root's own lock
// that root's takers hold first.
inline int SemWaiters()
{
    const int id = semget(kBootSemKey, 1, 0);
    return (id < 0 ? 0 : semctl(id, 0, GETNCNT)) + rootsem::OwnLockWaiters(kBootSemKey);
}

inline void SetBootDisk(bool bootDisk)
{
    sandbox::WriteProcKernel("tova_dyn_module", bootDisk ? "1\n" : "0\n");
}

// Puts a FIFO in place of the install reference count, so that every write
// to it is seen, in order: "1" raises the count, "0" lowers it.
class InstallRefcount {
public:
    InstallRefcount()
    {
        unlink(kInstallRefcount);
        if (mkfifo(kInstallRefcount, 0644) != 0)
            ADD_FAILURE() << "mkfifo " << kInstallRefcount;
        // Kept open: the writes stay in the FIFO until read.
        reader_.reset(open(kInstallRefcount, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!reader_)
            ADD_FAILURE() << "open " << kInstallRefcount;
    }

    // Every write so far.
    std::string Writes()
    {
        char buffer[64];
        ssize_t got;
        while ((got = read(reader_.get(), buffer, sizeof buffer)) > 0)
            seen_.append(buffer, static_cast<size_t>(got));
        return seen_;
    }

private:
    UniqueFd reader_;
    std::string seen_;
};

// "source type" of the last mount at path, "" when nothing is mounted there.
inline std::string MountedAt(const std::string &path)
{
    std::ifstream mounts("/proc/self/mounts");
    std::string found;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream words(line);
        std::string source, target, type;
        words >> source >> target >> type;
        if (target == path)
            found = source + " " + type;
    }
    return found;
}

// How long a taker waits for a lock another process holds.
constexpr std::chrono::minutes kWaitLimit{10};

// What another user leaves in the way: a set of its own under the boot
// semaphore's key, with its mode, at value. Its id, or -1.
inline int PlantSemaphore(int value)
{
    return rootsem::PlantOtherUsersSet(kBootSemKey, value);
}

// The boot lock held by another root process.
inline OtherProcessLock OtherProcessBootLock()
{
    // The holder's release is not under test.
    return OtherProcessLock([] { return TOVABootLockAcquire() == 1; }, [] { (void)TOVABootLockRelease(); });
}

// Runs body in a child process whose exit status is body's answer.
inline pid_t Spawn(const std::function<int()> &body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

// The child's exit status, or 128 + the signal that ended it.
inline int WaitExit(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace bootfix
