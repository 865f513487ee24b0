// What a local user who is not root can do to a semaphore set that root
// shares under a fixed key with mode 0666, and what a root taker must still
// do then: each check takes the set in another process on the virtual
// clock, as a program of the machine would, and looks at what the take
// answered, how long it waited and what it logged.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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
    // Takes the set in this (forked) process as root's takers do, and gives
    // it back.
    std::function<bool()> takeHere;
    std::function<bool()> giveHere;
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

// A copy of a program that waits as long as its input stays open (cat),
// set-user-id root: a user who runs it reads as root in /proc, as one kept
// at su's password prompt does.
inline std::string DressedAsRootProgram()
{
    const std::string path = "/run/dressed_as_root";
    std::filesystem::copy_file("/bin/cat", path, std::filesystem::copy_options::overwrite_existing);
    if (chown(path.c_str(), 0, 0) != 0 || chmod(path.c_str(), 04755) != 0)
        ADD_FAILURE() << "cannot make " << path << " set-user-id root";
    return path;
}

// The effective uid on the Uid line of the process's status, or -1.
inline long EffectiveUid(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        unsigned real = 0, effective = 0;
        if (sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2)
            return effective;
    }
    return -1;
}

// A process that does ops on the set as uid and stays until the object goes;
// with dressedAs, it then runs that program (DressedAsRootProgram) and waits
// in it.
class LiveHolder {
public:
    LiveHolder(key_t key, uid_t uid, std::vector<sembuf> ops, const std::string &dressedAs = "")
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // Closed by the program's start, which the parent sees.
            if (!dressedAs.empty())
                fcntl(ready[1], F_SETFD, FD_CLOEXEC);
            if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
                _exit(1);
            const char held = semop(semget(key, 1, 0), ops.data(), ops.size()) == 0 ? 1 : 0;
            (void)!write(ready[1], &held, 1);
            if (!dressedAs.empty()) {
                // Its input a pipe whose writing end it keeps: it reads for good.
                int input[2];
                if (pipe(input) == 0 && dup2(input[0], STDIN_FILENO) == STDIN_FILENO)
                    execl(dressedAs.c_str(), dressedAs.c_str(), static_cast<char *>(nullptr));
                _exit(1);
            }
            // Two minutes at most, should the test end without killing it.
            sleep(120);
            _exit(0);
        }
        close(ready[1]);
        char held = 0, more = 0;
        holds_ = pid_ > 0 && read(ready[0], &held, 1) == 1 && held == 1 &&
                 (dressedAs.empty() || read(ready[0], &more, 1) == 0);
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

// A live process that holds root's set without root's own lock: another
// user's, with or without undo, one dressed as root by a set-user-id program
// it waits in, or a root peer that takes the set alone. Waited for up to the
// limit, then taken over whatever its uid.
inline void ExpectALiveHoldOutsideRootsLockIsTakenOverAtTheLimit(const Taker &taker)
{
    const std::string dressed = DressedAsRootProgram();
    const struct {
        const char *what;
        uid_t uid;
        short flags;
        bool dressedAsRoot;
        uid_t logged;  // the effective uid the take-over names
    } cases[] = {
        {"a user's, without undo", kOtherUser, 0, false, kOtherUser},
        {"a user's, with undo", kOtherUser, SEM_UNDO, false, kOtherUser},
        {"a user's, dressed as root", kOtherUser, 0, true, 0},
        {"a root peer's", 0, SEM_UNDO, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(RootSet(taker.key), 0);
        LiveHolder holder(taker.key, c.uid, {{0, -1, c.flags}}, c.dressedAsRoot ? dressed : "");
        ASSERT_TRUE(holder.holds());
        if (c.dressedAsRoot) {
            ASSERT_EQ(EffectiveUid(holder.pid()), 0) << "the program did not run as root";
        }
        const size_t before = sandbox::SyslogText().size();

        const TakeRun run = TimedTake(taker);
        EXPECT_EQ(run.held, 1);
        EXPECT_GE(run.waited, taker.limit - 2s);
        EXPECT_LE(run.waited, taker.limit + 2s);
        const std::string message = "semaphore " + KeyText(taker.key) + ": hold of process " +
                                    std::to_string(holder.pid()) + " (uid " + std::to_string(c.logged) +
                                    ") taken over after the time limit";
        EXPECT_NE(sandbox::SyslogText().find(message, before), std::string::npos) << sandbox::SyslogText();
        holder.End();
        EXPECT_EQ(Value(taker.key), 1) << "the set is not free once both have ended";
    }
}

// A live root taker holds root's own lock and the set: a take waits all the
// limit, then fails naming it, also when a user's process dressed as root
// (a set-user-id program it waits in) changed the set last.
inline void ExpectALiveRootTakerIsWaitedForAndNamed(const Taker &taker)
{
    const std::string dressed = DressedAsRootProgram();
    for (const bool dressedUser : {false, true}) {
        SCOPED_TRACE(dressedUser ? "a user dressed as root changed the set last" : "alone");
        ASSERT_GE(RootSet(taker.key), 0);
        OtherProcessLock root(taker.takeHere, [] {});
        ASSERT_TRUE(root.holds());
        const pid_t holder = LastPid(taker.key);
        std::optional<LiveHolder> user;
        if (dressedUser) {
            // A give and a take at once, without undo: the value stays 0.
            user.emplace(taker.key, kOtherUser, std::vector<sembuf>{{0, +1, 0}, {0, -1, 0}}, dressed);
            ASSERT_TRUE(user->holds());
            ASSERT_EQ(LastPid(taker.key), user->pid());
            ASSERT_EQ(EffectiveUid(user->pid()), 0) << "the program did not run as root";
        }
        const size_t before = sandbox::SyslogText().size();

        const TakeRun run = TimedTake(taker);
        EXPECT_EQ(run.held, 0);
        EXPECT_GE(run.waited, taker.limit - 2s);
        EXPECT_LE(run.waited, taker.limit + 2s);
        EXPECT_NE(sandbox::SyslogText().find("semaphore " + KeyText(taker.key) + ": still held by root process " +
                                                 std::to_string(holder) + " after the time limit",
                                             before),
                  std::string::npos)
            << sandbox::SyslogText();
        EXPECT_EQ(Value(taker.key), 0) << "the holder's hold was taken";
    }
}

// A user writes the largest value into root's set in a loop, so that a
// give overflows and a put-back is undone between its two steps: no take
// or give of a root taker fails.
inline void ExpectAUsersLargestValueLoopFailsNoTakeOrGive(const Taker &taker)
{
    constexpr int kLargest = 32767;
    ASSERT_GE(RootSet(taker.key), 0);
    constexpr int kLoopers = 2;
    std::vector<pid_t> loopers;
    for (int i = 0; i < kLoopers; ++i) {
        const pid_t looper = fork();
        if (looper == 0) {
            if (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
                _exit(1);
            const int id = semget(taker.key, 1, 0);
            for (;;)
                (void)semctl(id, 0, SETVAL, kLargest);
        }
        ASSERT_GT(looper, 0);
        loopers.push_back(looper);
    }
    EXPECT_TRUE(sandbox::AwaitReady([&] { return Value(taker.key) == kLargest; }));
    constexpr int kPairs = 1000;
    int failedTakes = 0, failedGives = 0;
    for (int i = 0; i < kPairs; ++i) {
        if (!taker.takeHere())
            ++failedTakes;
        else if (!taker.giveHere())
            ++failedGives;
    }
    for (const pid_t looper : loopers) {
        kill(looper, SIGKILL);
        waitpid(looper, nullptr, 0);
    }
    EXPECT_EQ(failedTakes, 0) << "of " << kPairs << " takes";
    EXPECT_EQ(failedGives, 0) << "of " << kPairs << " gives";
}

// Every semaphore set the system has room for, made by another user (there
// is no limit per user), until the object goes.
class FilledSets {
public:
    FilledSets()
    {
        full_ = AsOtherUser([] {
            while (semget(IPC_PRIVATE, 1, 0600) >= 0) {
            }
            return errno == ENOSPC;
        });
    }
    ~FilledSets()
    {
        seminfo limits{};
        const int last = semctl(0, 0, SEM_INFO, &limits);
        for (int index = 0; index <= last; ++index) {
            semid_ds info{};
            const int id = semctl(index, 0, SEM_STAT, &info);
            if (id >= 0 && info.sem_perm.cuid == kOtherUser)
                semctl(id, 0, IPC_RMID);
        }
    }
    FilledSets(const FilledSets &) = delete;
    FilledSets &operator=(const FilledSets &) = delete;

    // True when no other set could be made.
    bool full() const { return full_; }

private:
    bool full_ = false;
};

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
