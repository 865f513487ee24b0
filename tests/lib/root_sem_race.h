// What the users of shared System V semaphore sets are checked against:
// another user's set planted under the key, and root processes that all ask
// for the set at the same moment.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lib/root_sem.h"

namespace rootsem {

// A user the sandbox maps, for what users other than root do.
constexpr uid_t kOtherUser = 65534;

// The file of root's own lock of the shared set under key.
inline std::string OwnLockPath(key_t key)
{
    char name[32];
    snprintf(name, sizeof name, "/sem_0x%08x", static_cast<unsigned>(key));
    return kRootSemLockDir + std::string(name);
}

// Processes that wait for root's own lock of key: each watches its file
// while it waits.
inline int OwnLockWaiters(key_t key)
{
    struct stat lock {};
    if (stat(OwnLockPath(key).c_str(), &lock) != 0)
        return 0;
    char inode[32];
    snprintf(inode, sizeof inode, " ino:%llx ", static_cast<unsigned long long>(lock.st_ino));
    std::set<std::string> waiters;
    std::error_code error;
    for (const auto &process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        for (const auto &fd : std::filesystem::directory_iterator(process.path() / "fdinfo", error)) {
            std::ifstream info(fd.path());
            for (std::string line; std::getline(info, line);) {
                if (line.rfind("inotify ", 0) == 0 && (line + " ").find(inode) != std::string::npos)
                    waiters.insert(pid);
            }
        }
    }
    return static_cast<int>(waiters.size());
}

// The pid written into root's own lock of key while a process holds it; 0
// while none does.
inline pid_t OwnLockHolder(key_t key)
{
    const int fd = open(OwnLockPath(key).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    pid_t holder = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char text[24] = {};
        if (pread(fd, text, sizeof text - 1, 0) > 0)
            holder = static_cast<pid_t>(atoi(text));
    }
    close(fd);
    return holder;
}

// The set of one semaphore under key, made by that user with the open mode
// at value: its id, or -1.
inline int PlantOtherUsersSet(key_t key, int value)
{
    const pid_t user = fork();
    if (user == 0) {
        if (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            _exit(1);
        const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
        _exit(id >= 0 && semctl(id, 0, SETVAL, value) == 0 ? 0 : 1);
    }
    int status = 0;
    if (user < 0 || waitpid(user, &status, 0) != user || status != 0)
        return -1;
    return semget(key, 1, 0);
}

// Root processes that find another user's set at the same moment each remove
// it and make the set afresh; whichever makes it second must open the
// first's. get runs in each of them and answers the id it uses, or -1.
// Afterwards the one set they share is root's and at freeValue.
inline void ExpectRootProcessesShareOneFreshSet(key_t key, int freeValue, const std::function<int()> &get)
{
    const int theirs = PlantOtherUsersSet(key, 0);
    ASSERT_GE(theirs, 0);
    int start[2], ids[2];
    ASSERT_EQ(pipe(start), 0);
    ASSERT_EQ(pipe(ids), 0);
    constexpr int kProcesses = 8;
    std::vector<pid_t> processes;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t process = fork();
        if (process < 0)
            break;
        if (process == 0) {
            char go;
            close(start[1]);
            if (read(start[0], &go, 1) != 0)
                _exit(1);
            const int id = get();
            _exit(id >= 0 && write(ids[1], &id, sizeof id) == sizeof id ? 0 : 1);
        }
        processes.push_back(process);
    }
    // All start at once, as the end of the pipe closes.
    close(start[0]);
    close(start[1]);
    close(ids[1]);
    EXPECT_EQ(processes.size(), static_cast<size_t>(kProcesses));
    for (const pid_t process : processes) {
        int status = -1;
        EXPECT_EQ(waitpid(process, &status, 0), process);
        EXPECT_EQ(status, 0);
    }
    std::set<int> got;
    for (int id; read(ids[0], &id, sizeof id) == sizeof id;)
        got.insert(id);
    close(ids[0]);
    ASSERT_EQ(got.size(), 1u) << "the processes do not share one set";
    EXPECT_NE(*got.begin(), theirs);
    semid_ds info{};
    ASSERT_EQ(semctl(*got.begin(), 0, IPC_STAT, &info), 0);
    EXPECT_EQ(info.sem_perm.cuid, 0u);
    EXPECT_EQ(semctl(*got.begin(), 0, GETVAL), freeValue);
    EXPECT_EQ(semget(key, 1, 0), *got.begin()) << "the set under the key is another";
}

}  // namespace rootsem
