// What the users of shared System V semaphore sets are checked against:
// another user's set planted under the key, and root processes that all ask
// for the set at the same moment.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

namespace rootsem {

// A user the sandbox maps, for what users other than root do.
constexpr uid_t kOtherUser = 65534;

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
