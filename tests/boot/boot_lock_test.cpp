// The boot lock between processes: one System V semaphore, the install
// reference count of boot-disk machines, and the rule that only a holder
// gives the lock back. Each test runs in its own sandbox, with its own IPC
// namespace, so the semaphore starts out missing.
#include <sys/sem.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "boot/boot.h"
#include "tests/boot/boot_fixture.h"
#include "tests/boot/log_match.h"
#include "tests/lib/root_sem_attack.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using namespace bootfix;
using namespace std::chrono_literals;

class BootSemaphore : public Watchdog {};
class BootLock : public Watchdog {};

TEST_F(BootSemaphore, IsCreatedFreeOnceAndSharedByEveryone)
{
    ASSERT_EQ(SemValue(), -1);
    int first = -1;
    ASSERT_EQ(TOVABootSemGet(&first), 1);
    EXPECT_EQ(SemValue(), 1);
    semid_ds info{};
    ASSERT_EQ(semctl(first, 0, IPC_STAT, &info), 0);
    EXPECT_EQ(info.sem_perm.mode & 0777, 0666u);
    EXPECT_EQ(info.sem_nsems, 1u);

    int again = -1;
    EXPECT_EQ(TOVABootSemGet(&again), 1);
    EXPECT_EQ(again, first);
    const pid_t other = Spawn([first] {
        int id = -1;
        return TOVABootSemGet(&id) == 1 && id == first ? 0 : 1;
    });
    EXPECT_EQ(WaitExit(other), 0);
    EXPECT_EQ(SemValue(), 1);

    EXPECT_EQ(TOVABootSemGet(nullptr), 0);
}

// Any user may make a set under the key first, at any value; at 0 it would
// keep every taker waiting. Root's own set takes its place.
TEST_F(BootSemaphore, ASetAnotherUserMadeIsMadeAfreshFree)
{
    for (const int planted : {0, 5}) {
        SCOPED_TRACE(planted);
        const int theirs = PlantSemaphore(planted);
        ASSERT_GE(theirs, 0);
        ASSERT_EQ(SemValue(), planted);

        int ours = -1;
        ASSERT_EQ(TOVABootSemGet(&ours), 1);
        EXPECT_NE(ours, theirs);
        EXPECT_EQ(semctl(theirs, 0, GETVAL), -1) << "the other user's set is still there";
        semid_ds info{};
        ASSERT_EQ(semctl(ours, 0, IPC_STAT, &info), 0);
        EXPECT_EQ(info.sem_perm.cuid, 0u);
        EXPECT_EQ(info.sem_perm.mode & 0777, 0666u);
        EXPECT_EQ(SemValue(), 1);

        ASSERT_EQ(TOVABootLockAcquire(), 1);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(TOVABootLockRelease(), 1);
        EXPECT_EQ(SemValue(), 1);
        int again = -1;
        EXPECT_EQ(TOVABootSemGet(&again), 1);
        EXPECT_EQ(again, ours) << "root's own set was made anew";
        ASSERT_EQ(semctl(ours, 0, IPC_RMID), 0);
    }
}

// Root processes that find another user's set at the same moment each remove
// it and make the set afresh; whichever makes it second opens the first's.
TEST_F(BootSemaphore, RootProcessesThatFindAnotherUsersSetTogetherShareOneFreshSet)
{
    rootsem::ExpectRootProcessesShareOneFreshSet(kBootSemKey, 1, [] {
        int id = -1;
        return TOVABootSemGet(&id) == 1 ? id : -1;
    });
}

TEST_F(BootLock, OnABootDiskMachineRaisesTheInstallCountWhileHeld)
{
    SetBootDisk(true);
    InstallRefcount refcount;

    ASSERT_EQ(TOVABootLockAcquire(), 1);
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(refcount.Writes(), "1");

    EXPECT_EQ(TOVABootLockRelease(), 1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(refcount.Writes(), "10");
}

TEST_F(BootLock, ElsewhereNeverOpensTheInstallCount)
{
    for (const bool flagPresent : {true, false}) {
        SCOPED_TRACE(flagPresent ? "boot-disk flag 0" : "no boot-disk flag");
        if (flagPresent)
            SetBootDisk(false);
        else
            unlink("/proc/sys/kernel/tova_dyn_module");
        // Missing: any attempt to open it would fail the lock.
        ASSERT_FALSE(sandbox::Exists(kInstallRefcount));

        ASSERT_EQ(TOVABootLockAcquire(), 1);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(TOVABootLockRelease(), 1);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_FALSE(sandbox::Exists(kInstallRefcount));
    }
}

TEST_F(BootLock, ASecondProcessWaitsUntilTheFirstReleases)
{
    SetBootDisk(true);
    InstallRefcount refcount;
    ASSERT_EQ(TOVABootLockAcquire(), 1);

    const pid_t second = Spawn([] { return TOVABootLockAcquire() == 1 && TOVABootLockRelease() == 1 ? 0 : 1; });
    ASSERT_TRUE(sandbox::AwaitReady([] { return SemWaiters() == 1; }, second)) << "the second process did not wait";
    EXPECT_EQ(refcount.Writes(), "1");

    EXPECT_EQ(TOVABootLockRelease(), 1);
    EXPECT_EQ(WaitExit(second), 0);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(refcount.Writes(), "1010");
}

// A child the holder forked, still there, holds nothing of the lock either.
TEST_F(BootLock, AHolderThatEndsLeavesTheLockFree)
{
    int toParent[2];
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t holder = Spawn([&] {
        if (TOVABootLockAcquire() != 1)
            return 1;
        // The child tells it is there once its fork has returned in it.
        if (fork() == 0) {
            const pid_t self = getpid();
            (void)!write(toParent[1], &self, sizeof self);
            pause();
            _exit(0);
        }
        pause();
        return 0;
    });
    pid_t child = -1;
    ASSERT_EQ(read(toParent[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ASSERT_GT(child, 0);
    EXPECT_EQ(SemValue(), 0);

    kill(holder, SIGKILL);
    EXPECT_EQ(WaitExit(holder), 128 + SIGKILL);
    ASSERT_EQ(SemValue(), 1) << "the kernel did not undo the ended holder's wait";
    EXPECT_EQ(rootsem::OwnLockHolder(kBootSemKey), 0) << "the holder's child keeps root's own lock";
    EXPECT_EQ(TOVABootLockAcquire(), 1);
    kill(child, SIGKILL);
}

// Only a holder gives the lock back, so the semaphore never counts more than
// one holder's worth and two processes never hold it at once.
TEST_F(BootLock, AProcessThatHoldsNothingReleasesNothing)
{
    SetBootDisk(true);
    InstallRefcount refcount;

    EXPECT_EQ(TOVABootLockRelease(), 1);
    EXPECT_EQ(SemValue(), -1) << "a release without a hold made the semaphore";
    EXPECT_EQ(refcount.Writes(), "");

    ASSERT_EQ(TOVABootLockAcquire(), 1);
    EXPECT_EQ(TOVABootLockRelease(), 1);
    EXPECT_EQ(TOVABootLockRelease(), 1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(refcount.Writes(), "10");

    // A child of a holder holds nothing: the kernel gives it no share of the wait.
    ASSERT_EQ(TOVABootLockAcquire(), 1);
    const pid_t child = Spawn([] { return TOVABootLockRelease(); });
    EXPECT_EQ(WaitExit(child), 1);
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(refcount.Writes(), "101");
    EXPECT_EQ(TOVABootLockRelease(), 1);
    EXPECT_EQ(SemValue(), 1);
}

TEST_F(BootLock, AnInstallCountThatCannotBeRaisedGivesTheLockBack)
{
    SetBootDisk(true);
    const struct {
        const char *what;
        const char *message;
        bool full;  // the entry is there but takes no write
    } cases[] = {
        {"missing", "failed to open /proc/sys/kernel/tova_install_flag", false},
        {"refusing writes", "failed to inc refcnt on /proc/sys/kernel/tova_install_flag", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kInstallRefcount);
        if (c.full) {
            ASSERT_EQ(symlink("/dev/full", kInstallRefcount), 0);
        }
        EXPECT_EQ(TOVABootLockAcquire(), 0);
        EXPECT_TRUE(bootlog::LoggedAt(kSource, c.message)) << sandbox::SyslogText();
        EXPECT_EQ(SemValue(), 1);
        // Nothing held, so nothing to give back a second time.
        EXPECT_EQ(TOVABootLockRelease(), 1);
        EXPECT_EQ(SemValue(), 1);
    }
}

TEST_F(BootLock, AnInstallCountThatCannotBeLoweredStillFreesTheLock)
{
    SetBootDisk(true);
    const struct {
        const char *what;
        const char *message;
        bool full;
    } cases[] = {
        {"gone", "failed to open /proc/sys/kernel/tova_install_flag", false},
        {"refusing writes", "failed to dec refcnt on /proc/sys/kernel/tova_install_flag", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::WriteProcKernel("tova_install_flag", "0");
        ASSERT_EQ(TOVABootLockAcquire(), 1);
        unlink(kInstallRefcount);
        if (c.full) {
            ASSERT_EQ(symlink("/dev/full", kInstallRefcount), 0);
        }
        EXPECT_EQ(TOVABootLockRelease(), 0);
        EXPECT_TRUE(bootlog::LoggedAt(kSource, c.message)) << sandbox::SyslogText();
        EXPECT_EQ(SemValue(), 1);
    }
}

// The set removed under a waiter: the failure is logged as any failed
// operation on it, and the take holds by root's own lock.
TEST_F(BootLock, ASetRemovedUnderAWaiterIsLoggedAndTheLockHeldAllTheSame)
{
    int semid = -1;
    ASSERT_EQ(TOVABootSemGet(&semid), 1);
    ASSERT_EQ(TOVABootLockAcquire(), 1);
    int toParent[2];
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t waiter = Spawn([&] {
        const char held = TOVABootLockAcquire() == 1 ? 1 : 0;
        (void)!write(toParent[1], &held, 1);
        pause();
        return 0;
    });
    ASSERT_TRUE(sandbox::AwaitReady([] { return SemWaiters() == 1; }, waiter));

    ASSERT_EQ(semctl(semid, 0, IPC_RMID), 0);
    EXPECT_EQ(TOVABootLockRelease(), 1);
    char held = 0;
    ASSERT_EQ(read(toParent[0], &held, 1), 1);
    EXPECT_EQ(held, 1);
    EXPECT_TRUE(bootlog::Logged("semop fail semid " + std::to_string(semid) + " errno " + std::to_string(EINVAL)))
        << sandbox::SyslogText();
    EXPECT_FALSE(bootlog::Logged("Wait fail")) << sandbox::SyslogText();
    EXPECT_EQ(rootsem::OwnLockHolder(kBootSemKey), waiter) << "root's own lock is not the waiter's";
    kill(waiter, SIGKILL);
    EXPECT_EQ(WaitExit(waiter), 128 + SIGKILL);
}

TEST_F(BootLock, SignalGivesTheSemaphoreBackAsIs)
{
    ASSERT_EQ(TOVABootLockAcquire(), 1);
    EXPECT_EQ(TOVABootSemSignal(), 1);
    EXPECT_EQ(SemValue(), 1);
}

// Another process takes the lock as a whole run would, on the virtual clock.
sandbox::RunResult CallFromAnotherProcess(const char *call)
{
    return sandbox::Run(BOOT_LOCK_CALL, {"boot_lock_call", call}, "", sandbox::VirtualClockEnvironment());
}

// A root holder that never lets go stops a taker for ten minutes, not for
// good, and is named; the mount control then mounts nothing, for the holder
// may be changing the partition.
TEST_F(BootLock, AWaitForALockHeldOnEndsAfterTenMinutes)
{
    SetBootDisk(true);
    InstallRefcount refcount;
    sandbox::WriteFile("/tmp/bootsrc/zImage", "kernel image\n");
    sandbox::LoopExt2 partition("/dev/tovaboot2", 4 << 20, "/tmp/bootsrc");
    OtherProcessLock holder = OtherProcessBootLock();
    ASSERT_TRUE(holder.holds());
    int semid = -1;
    ASSERT_EQ(TOVABootSemGet(&semid), 1);
    const pid_t holderPid = semctl(semid, 0, GETPID);
    const struct {
        const char *call;
        int status;
    } cases[] = {{"acquire", 0}, {"unlock", 255}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        const size_t before = bootlog::MessageCount();
        const auto clock = sandbox::VirtualClockAhead();
        const sandbox::RunResult run = CallFromAnotherProcess(c.call);
        EXPECT_EQ(run.status, c.status) << run.err;
        // The limit, less the real moments between the looks.
        EXPECT_GE(sandbox::VirtualClockAhead() - clock, kWaitLimit - 2s);
        EXPECT_LE(sandbox::VirtualClockAhead() - clock, kWaitLimit);
        const std::vector<sandbox::SyslogLine> log = sandbox::Syslog();
        ASSERT_EQ(log.size() - before, 3u) << sandbox::SyslogText();
        EXPECT_THAT(log[before].message, testing::EndsWith("semaphore 0x09335808: still held by root process " +
                                                           std::to_string(holderPid) + " after the time limit"));
        EXPECT_EQ(log[before + 1].message, "semop fail semid " + std::to_string(semid) + " errno " + std::to_string(EAGAIN));
        EXPECT_EQ(log[before + 2].message, "Wait fail");
        EXPECT_EQ(MountedAt(kBootMnt), "");
        // The holder's hold stands, and nobody else raised or lowered the count.
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(refcount.Writes(), "1");
    }
}

// A user who fills the system's semaphore sets, once root's set exists or
// before any does, leaves no room for another: the lock is taken all the
// same, by root's own lock, which a second root taker waits for and names,
// and which the release gives back.
TEST_F(BootLock, AUserWhoFillsTheSystemsSetsStopsNoTake)
{
    const struct {
        const char *what;
        bool rootsSetFirst;
    } cases[] = {{"once root's set exists", true}, {"before any set exists", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int semid = -1;
        if (c.rootsSetFirst) {
            ASSERT_EQ(TOVABootSemGet(&semid), 1);
        }
        {
            rootsem::FilledSets filled;
            ASSERT_TRUE(filled.full());
            ASSERT_EQ(TOVABootLockAcquire(), 1) << sandbox::SyslogText();
            EXPECT_EQ(rootsem::OwnLockHolder(kBootSemKey), getpid());

            const size_t before = bootlog::MessageCount();
            const sandbox::RunResult second = CallFromAnotherProcess("acquire");
            EXPECT_EQ(second.status, 0) << second.err;
            const std::vector<sandbox::SyslogLine> log = sandbox::Syslog();
            const std::string named = "semaphore 0x09335808: still held by root process " + std::to_string(getpid()) +
                                      " after the time limit";
            EXPECT_TRUE(std::any_of(log.begin() + static_cast<long>(before), log.end(),
                                    [&](const sandbox::SyslogLine &line) {
                                        return line.message.find(named) != std::string::npos;
                                    }))
                << sandbox::SyslogText();

            EXPECT_EQ(TOVABootLockRelease(), 1);
            const sandbox::RunResult third = CallFromAnotherProcess("acquire");
            EXPECT_EQ(third.status, 1) << "the release kept root's own lock";
        }
        if (semid >= 0) {
            ASSERT_EQ(semctl(semid, 0, IPC_RMID), 0);
        }
    }
}

// A take made while a user had filled the system's sets held by root's own
// lock alone; the user frees them before the release, which then finds room
// for the set. The release gives back only what the take took: the set
// stands free at 1, so that a peer that takes it alone keeps the next root
// taker out.
TEST_F(BootLock, AReleaseAfterATakeWithoutASetGivesNoSet)
{
    {
        rootsem::FilledSets filled;
        ASSERT_TRUE(filled.full());
        ASSERT_EQ(TOVABootLockAcquire(), 1) << sandbox::SyslogText();
        ASSERT_EQ(SemValue(), -1);
    }
    EXPECT_EQ(TOVABootLockRelease(), 1);
    EXPECT_EQ(SemValue(), 1) << "the release raised a set the take never lowered";
    EXPECT_EQ(rootsem::OwnLockHolder(kBootSemKey), 0) << "the release kept root's own lock";
}

TEST_F(BootLock, AHolderThatLetsGoWithinTheLimitGivesTheLockToTheWaiter)
{
    using namespace std::chrono_literals;
    ASSERT_EQ(TOVABootLockAcquire(), 1);
    const auto clock = sandbox::VirtualClockAhead();
    sandbox::RunResult run{};
    {
        // The holder lets go five minutes into the wait.
        sandbox::VirtualClockHold hold(clock + 5min);
        std::atomic<bool> ended{false};
        std::thread waiter([&] {
            run = CallFromAnotherProcess("acquire");
            ended = true;
        });
        EXPECT_TRUE(sandbox::AwaitReady([&] { return hold.Reached() || ended; }));
        EXPECT_FALSE(ended) << "the wait ended before the holder let go";
        EXPECT_EQ(TOVABootLockRelease(), 1);
        EXPECT_TRUE(sandbox::AwaitReady([&] { return SemValue() == 0 || ended; }));
        waiter.join();
    }
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(sandbox::VirtualClockAhead() - clock, 5min);
    EXPECT_FALSE(bootlog::Logged("Wait fail")) << sandbox::SyslogText();
    // It ended holding the lock; the kernel gave it back.
    EXPECT_EQ(SemValue(), 1);
}

// What a local user who is not root can do to the boot semaphore (mode 0666)
// stops no take for good and lets no second root taker in.
rootsem::Taker BootTaker()
{
    return {kBootSemKey, 600s,
            [](const std::vector<std::string> &environment, int *signal) {
                const sandbox::RunResult run =
                    sandbox::Run(BOOT_LOCK_CALL, {"boot_lock_call", "acquire"}, "", environment);
                *signal = run.status > 128 ? run.status - 128 : 0;
                return run.status > 128 ? -1 : run.status;
            },
            [] { return TOVABootLockAcquire() == 1; },
            // The give of a release, which only logs its failure.
            [] { return TOVABootSemSignal() == 1; }};
}

class BootLockOfOtherUsers : public testing::Test {
protected:
    // A wait for a set nobody gives would hang the test: SIGALRM ends it.
    void SetUp() override { alarm(120); }
    void TearDown() override { alarm(0); }
};

TEST_F(BootLockOfOtherUsers, AHoldOfAnEndedUserIsRecovered)
{
    rootsem::ExpectAHoldOfAnEndedUserIsRecovered(BootTaker());
}

TEST_F(BootLockOfOtherUsers, ALiveHoldOutsideRootsLockIsTakenOverAtTheLimit)
{
    rootsem::ExpectALiveHoldOutsideRootsLockIsTakenOverAtTheLimit(BootTaker());
}

TEST_F(BootLockOfOtherUsers, ALiveRootTakerIsWaitedForAndNamed)
{
    rootsem::ExpectALiveRootTakerIsWaitedForAndNamed(BootTaker());
}

TEST_F(BootLockOfOtherUsers, AUsersLargestValueLoopFailsNoTakeOrGive)
{
    rootsem::ExpectAUsersLargestValueLoopFailsNoTakeOrGive(BootTaker());
}

TEST_F(BootLockOfOtherUsers, ARaisedValueLetsNoSecondTakerIn)
{
    rootsem::ExpectARaisedValueLetsNoSecondTakerIn(BootTaker());
}

TEST_F(BootLockOfOtherUsers, ATakerKilledAfterRecoveringLeavesTheLockTakeable)
{
    rootsem::ExpectATakerKilledAfterRecoveringLeavesTheSetTakeable(BootTaker(), ROOT_SEM_KILL);
}

TEST_F(BootLockOfOtherUsers, AUsersMakeLoopNeverFailsTheGet)
{
    rootsem::ExpectAUsersMakeLoopNeverFailsRootsGet(kBootSemKey, [] {
        int id = -1;
        return TOVABootSemGet(&id) == 1 ? id : -1;
    });
}

}  // namespace
