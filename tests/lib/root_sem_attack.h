// What a local user who is not root can do to a semaphore set that root
// shares under a fixed key with mode 0666, and what a root taker must still
// do then: each check takes the set in another process on the virtual
// clock, as a program of the machine would, and looks at what the take
// answered, how long it waited and what it logged.
#pragma once

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lib/root_sem.h"
#include "tests/lib/other_process_lock.h"
#include "tests/lib/root_sem_race.h"
#include "tests/sandbox/preload.h"
#include "tests/sandbox/sandbox_test.h"

namespace rootsem {

using namespace std::chrono_literals;

// One kind of root's set and its takers.
struct Taker {
    key_t key;
    std::chrono::seconds limit;  // how long a take waits for a live holder
    // Runs one take in another program on the virtual clock with the
    // environment, which ends holding what it took; answers whether it
    // held, or -1 when it did not end by itself (its signal in *signal).
    std::function<int(const std::vector<std::string> &environment, int *signal)> take;
    // Takes the set in this (forked) process as root's takers do.
    std::function<bool()> takeHere;
};

struct TakeRun {
    int held;  // 1, 0, or -1: ended by a signal
    std::chrono::nanoseconds waited;
};

inline TakeRun TimedTake(const Taker &taker, const std::vector<std::string> &environment)
{
    const auto before = sandbox::VirtualClockAhead();
    int signal = 0;
    const int held = taker.take(environment, &signal);
    return {held, sandbox::VirtualClockAhead() - before};
}

inline TakeRun TimedTake(const Taker &taker)
{
    return TimedTake(taker, sandbox::VirtualClockEnvironment());
}

// Root's set under the key, made as root's takers make it.
inline int RootSet(key_t key)
{
    int id = -1;
    return TLIBIRootSemGet(key, 0666, 1, &id) == 1 ? id : -1;
}

inline int Value(key_t key)
{
    const int id = semget(key, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

inline pid_t LastPid(key_t key)
{
    return semctl(semget(key, 1, 0), 0, GETPID);
}

inline std::string KeyText(key_t key)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(key));
    return text;
}

inline bool Logged(const std::string &text)
{
    return sandbox::SyslogText().find(text) != std::string::npos;
}

// Runs body as the other user in a child process that then ends; true when
// body answered true.
inline bool AsOtherUser(const std::function<bool()> &body)
{
    const pid_t user = fork();
    if (user == 0) {
        if (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            _exit(1);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    return user > 0 && waitpid(user, &status, 0) == user && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process that takes the set (flags: SEM_UNDO or 0) as uid and stays
// until the object goes.
class LiveHolder {
public:
    LiveHolder(key_t key, uid_t uid, short flags)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
                _exit(1);
            sembuf take{0, -1, flags};
            const char held = semop(semget(key, 1, 0), &take, 1) == 0 ? 1 : 0;
            (void)!write(ready[1], &held, 1);
            // Two minutes at most, should the test end without killing it.
            sleep(120);
            _exit(0);
        }
        close(ready[1]);
        char held = 0;
        holds_ = pid_ > 0 && read(ready[0], &held, 1) == 1 && held == 1;
        close(ready[0]);
    }
    ~LiveHolder() { End(); }
    LiveHolder(const LiveHolder &) = delete;
    LiveHolder &operator=(const LiveHolder &) = delete;

    bool holds() const { return holds_; }
    pid_t pid() const { return pid_; }
    void End()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool holds_ = false;
};

// A user takes root's set without undo and ends: nobody will give it back.
// The next take recovers it at once.
inline void ExpectAHoldOfAnEndedUserIsRecovered(const Taker &taker)
{
    ASSERT_GE(RootSet(taker.key), 0);
    ASSERT_TRUE(AsOtherUser([&] {
        sembuf take{0, -1, 0};
        return semop(semget(taker.key, 1, 0), &take, 1) == 0;
    }));
    ASSERT_EQ(Value(taker.key), 0);
    const pid_t user = LastPid(taker.key);

    const TakeRun run = TimedTake(taker);
    EXPECT_EQ(run.held, 1);
    EXPECT_LE(run.waited, 3s);
    EXPECT_TRUE(Logged("semaphore " + KeyText(taker.key) + ": hold of ended process " + std::to_string(user) +
                       " recovered"))
        << sandbox::SyslogText();
    EXPECT_EQ(Value(taker.key), 1) << "the taker's end did not give the set back";
}

// A live process of another user holds root's set, with or without undo:
// waited for up to the limit, then taken over.
inline void ExpectALiveUsersHoldIsTakenOverAtTheLimit(const Taker &taker)
{
    for (const short flags : {short{0}, short{SEM_UNDO}}) {
        SCOPED_TRACE(flags == 0 ? "without undo" : "with undo");
        ASSERT_GE(RootSet(taker.key), 0);
        LiveHolder user(taker.key, kOtherUser, flags);
        ASSERT_TRUE(user.holds());
        const size_t before = sandbox::SyslogText().size();

        const TakeRun run = TimedTake(taker);
        EXPECT_EQ(run.held, 1);
        EXPECT_GE(run.waited, taker.limit - 2s);
        EXPECT_LE(run.waited, taker.limit + 2s);
        const std::string message = "semaphore " + KeyText(taker.key) + ": hold of process " +
                                    std::to_string(user.pid()) + " (uid " + std::to_string(kOtherUser) +
                                    ") taken over after the time limit";
        EXPECT_NE(sandbox::SyslogText().find(message, before), std::string::npos) << sandbox::SyslogText();
        user.End();
        EXPECT_EQ(Value(taker.key), 1) << "the set is not free once both have ended";
    }
}

// A live root process holds root's set (a peer that takes it alone): a take
// waits all the limit, then fails naming it.
inline void ExpectALiveRootHolderIsWaitedForAndNamed(const Taker &taker)
{
    ASSERT_GE(RootSet(taker.key), 0);
    LiveHolder root(taker.key, 0, SEM_UNDO);
    ASSERT_TRUE(root.holds());

    const TakeRun run = TimedTake(taker);
    EXPECT_EQ(run.held, 0);
    EXPECT_GE(run.waited, taker.limit - 2s);
    EXPECT_LE(run.waited, taker.limit + 2s);
    EXPECT_TRUE(Logged("semaphore " + KeyText(taker.key) + ": still held by root process " +
                       std::to_string(root.pid()) + " after the time limit"))
        << sandbox::SyslogText();
    EXPECT_EQ(Value(taker.key), 0) << "the holder's hold was taken";
}

// A user writes a value above the free one into root's set while a root
// taker holds it: a second root taker still waits for the first (and fails
// after the limit, naming it); once nobody holds it, the value is put back
// before the take.
inline void ExpectARaisedValueLetsNoSecondTakerIn(const Taker &taker)
{
    ASSERT_GE(RootSet(taker.key), 0);
    {
        OtherProcessLock first(taker.takeHere, [] {});
        ASSERT_TRUE(first.holds());
        const pid_t holder = LastPid(taker.key);
        ASSERT_TRUE(AsOtherUser([&] { return semctl(semget(taker.key, 1, 0), 0, SETVAL, 5) == 0; }));

        const TakeRun run = TimedTake(taker);
        EXPECT_EQ(run.held, 0) << "two root takers held the set at once";
        EXPECT_GE(run.waited, taker.limit - 2s);
        EXPECT_LE(run.waited, taker.limit + 2s);
        EXPECT_TRUE(Logged("semaphore " + KeyText(taker.key) + ": still held by root process " +
                           std::to_string(holder) + " after the time limit"))
            << sandbox::SyslogText();
    }
    ASSERT_EQ(Value(taker.key), 5);
    const TakeRun run = TimedTake(taker);
    EXPECT_EQ(run.held, 1);
    EXPECT_LE(run.waited, 1s);
    EXPECT_TRUE(Logged("semaphore " + KeyText(taker.key) + ": value 5 above 1 put back")) << sandbox::SyslogText();
    EXPECT_EQ(Value(taker.key), 1) << "the take's end left another value";
}

// A taker that recovers an ended user's hold is killed as it records the
// undo of its take, or right after: the next taker takes the set, recovering
// it in the same way where the killed one left it held.
inline void ExpectATakerKilledAfterRecoveringLeavesTheSetTakeable(const Taker &taker, const char *killPreload)
{
    for (const std::string when : {"before", "after"}) {
        SCOPED_TRACE(when);
        ASSERT_GE(RootSet(taker.key), 0);
        ASSERT_TRUE(AsOtherUser([&] {
            sembuf take{0, -1, 0};
            return semop(semget(taker.key, 1, 0), &take, 1) == 0;
        }));
        // The taker is the test's own build, which no host program loads.
        const std::string preload = sandbox::PreloadName("root_sem_kill", killPreload, killPreload);
        std::vector<std::string> environment = sandbox::VirtualClockEnvironment();
        for (std::string &entry : environment)
            if (entry.rfind("LD_PRELOAD=", 0) == 0)
                entry += ":" + preload;
        environment.push_back("ROOT_SEM_KILL=" + when);
        const TakeRun killed = TimedTake(taker, environment);
        ASSERT_EQ(killed.held, -1) << "the taker was not killed as it recovered";
        const pid_t taker1 = LastPid(taker.key);
        EXPECT_EQ(Value(taker.key), when == "before" ? 0 : 1);

        const TakeRun next = TimedTake(taker);
        EXPECT_EQ(next.held, 1);
        EXPECT_LE(next.waited, 3s);
        if (when == "before") {
            EXPECT_TRUE(Logged("semaphore " + KeyText(taker.key) + ": hold of ended process " +
                               std::to_string(taker1) + " recovered"))
                << sandbox::SyslogText();
        }
        EXPECT_EQ(Value(taker.key), 1);
    }
}

// A user who makes the set anew in a tight loop while root makes it first:
// root's get never fails, and its set is root's.
inline void ExpectAUsersMakeLoopNeverFailsRootsGet(key_t key, const std::function<int()> &get)
{
    constexpr int kLoopers = 4;
    std::vector<pid_t> loopers;
    for (int i = 0; i < kLoopers; ++i) {
        const pid_t looper = fork();
        if (looper == 0) {
            if (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
                _exit(1);
            for (;;) {
                const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
                if (id >= 0)
                    (void)semctl(id, 0, SETVAL, 0);
            }
        }
        ASSERT_GT(looper, 0);
        loopers.push_back(looper);
    }
    // Under way: a set of theirs is there.
    EXPECT_TRUE(sandbox::AwaitReady([&] {
        semid_ds info{};
        const int id = semget(key, 1, 0);
        return id >= 0 && semctl(id, 0, IPC_STAT, &info) == 0 && info.sem_perm.cuid == kOtherUser;
    }));
    int failed = 0;
    constexpr int kFirstMakes = 5000;
    for (int i = 0; i < kFirstMakes; ++i) {
        // Root's set gone, as before its first make.
        const int old = semget(key, 1, 0);
        if (old >= 0)
            semctl(old, 0, IPC_RMID);
        const int id = get();
        semid_ds info{};
        if (id < 0 || semctl(id, 0, IPC_STAT, &info) != 0 || info.sem_perm.cuid != 0)
            ++failed;
    }
    for (const pid_t looper : loopers) {
        kill(looper, SIGKILL);
        waitpid(looper, nullptr, 0);
    }
    EXPECT_EQ(failed, 0) << "of " << kFirstMakes << " first makes";
}

}  // namespace rootsem
