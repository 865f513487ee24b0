// Each chip host's System V semaphore, in the sandbox's own IPC namespace:
// made once with the value 1 (by root: another user's set is made afresh),
// shared by every handle of the host, and given back by the kernel when a
// holder dies.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>


#include "ebox/ebox.h"
#include "tests/biossim/biossim_test_helper.h"
#include "tests/ebox/ebox_fixture.h"
#include "tests/lib/root_sem_race.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using eboxfix::SemValue;

class EBoxSemaphore : public testing::Test {
protected:
    void SetUp() override
    {
        // A wait for a set nobody gives would hang the test: SIGALRM ends it.
        alarm(120);
        biossim::BiosSim sim(eboxfix::Support(1));
        ASSERT_EQ(TOVAEBoxIsSupported(), 1);
        eboxfix::AddChip({.host = 7});
    }
    void TearDown() override { alarm(0); }
};

TEST_F(EBoxSemaphore, AHandleMakesItsHostsSemaphoreFreeAndTheOperationsTakeAndGiveIt)
{
    ASSERT_EQ(SemValue(7), -1);
    TOVAEBoxHandle handle{};
    ASSERT_EQ(TOVAEBoxHandleGet(eboxfix::HostPath(7).c_str(), &handle, 7), 1);
    EXPECT_EQ(handle.semId, semget(TOVA_EBOX_SEM_KEY + 7, 0, 0));
    semid_ds info{};
    ASSERT_EQ(semctl(handle.semId, 0, IPC_STAT, &info), 0);
    EXPECT_EQ(info.sem_nsems, 1u);
    EXPECT_EQ(info.sem_perm.mode & 0777, 0666u);
    EXPECT_EQ(SemValue(7), 1);

    EXPECT_EQ(handle.Wait(&handle), 1);
    EXPECT_EQ(SemValue(7), 0);
    // A second handle of the host finds the set held and leaves it so.
    TOVAEBoxHandle second{};
    ASSERT_EQ(TOVAEBoxHandleGet(eboxfix::HostPath(7).c_str(), &second, 7), 1);
    EXPECT_EQ(second.semId, handle.semId);
    EXPECT_EQ(SemValue(7), 0);
    EXPECT_EQ(handle.Signal(&handle), 1);
    EXPECT_EQ(SemValue(7), 1);
    EXPECT_EQ(SemValue(8), -1) << "another host's set is not made";
}

TEST_F(EBoxSemaphore, WaitObtainsTheSemaphoreWhenTheHandleHasNone)
{
    TOVAEBoxHandle handle{};
    handle.host = 7;
    handle.semId = -1;
    EXPECT_EQ(TOVAEBox3xxxWait(&handle), 1);
    EXPECT_GE(handle.semId, 0);
    EXPECT_EQ(SemValue(7), 0);
    EXPECT_EQ(TOVAEBox3xxxSignal(&handle), 1);
    EXPECT_EQ(SemValue(7), 1);
    EXPECT_EQ(TOVAEBox3xxxWait(nullptr), 0);
    EXPECT_EQ(TOVAEBox3xxxSignal(nullptr), 0);
    int id = 0;
    EXPECT_EQ(TOVAEBox3xxxSemGet(nullptr, &id), 0);
    EXPECT_EQ(TOVAEBox3xxxSemGet(&handle, nullptr), 0);
}

// The wait holds all the same, by root's own lock, which keeps root's
// takers apart without the set.
TEST_F(EBoxSemaphore, AFailedOperationIsLoggedWithTheIdAndErrno)
{
    TOVAEBoxHandle handle{};
    ASSERT_EQ(TOVAEBoxHandleGet(eboxfix::HostPath(7).c_str(), &handle, 7), 1);
    ASSERT_EQ(semctl(handle.semId, 0, IPC_RMID), 0);
    const int removed = handle.semId;
    EXPECT_EQ(TOVAEBox3xxxWait(&handle), 1);
    EXPECT_EQ(rootsem::OwnLockHolder(TOVA_EBOX_SEM_KEY + 7), getpid());
    EXPECT_EQ(TOVAEBox3xxxSignal(&handle), 0);
    EXPECT_EQ(rootsem::OwnLockHolder(TOVA_EBOX_SEM_KEY + 7), 0) << "the failed give kept root's own lock";
    const std::string id = std::to_string(removed);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "ebox/ebox_3xxx_wait.cpp:[0-9]+ semop fail semid " + id + " errno [0-9]+"))
        << sandbox::SyslogText();
    EXPECT_TRUE(LoggedAt(LOG_ERR, "ebox/ebox_3xxx_signal.cpp:[0-9]+ semop fail semid " + id + " errno [0-9]+"))
        << sandbox::SyslogText();
}

TEST_F(EBoxSemaphore, TheKernelGivesBackTheHoldOfAKilledProcess)
{
    TOVAEBoxHandle handle{};
    ASSERT_EQ(TOVAEBoxHandleGet(eboxfix::HostPath(7).c_str(), &handle, 7), 1);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        const char taken = TOVAEBox3xxxWait(&handle) == 1 ? '1' : '0';
        if (write(ready[1], &taken, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    close(ready[0]);
    EXPECT_EQ(taken, '1');
    EXPECT_EQ(SemValue(7), 0) << "held by the child";
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SemValue(7), 1);
    EXPECT_EQ(handle.Wait(&handle), 1) << "free for the parent";
}

// Root processes that find another user's set at the same moment each remove
// it and make the set afresh; whichever makes it second opens the first's.
TEST_F(EBoxSemaphore, RootProcessesThatFindAnotherUsersSetTogetherShareOneFreshSet)
{
    rootsem::ExpectRootProcessesShareOneFreshSet(TOVA_EBOX_SEM_KEY + 7, 1, [] {
        TOVAEBoxHandle handle{};
        handle.host = 7;
        handle.semId = -1;
        // Each takes and gives the set it found.
        const bool used = TOVAEBox3xxxSemGet(&handle, &handle.semId) == 1 && TOVAEBox3xxxWait(&handle) == 1 &&
                          TOVAEBox3xxxSignal(&handle) == 1;
        return used ? handle.semId : -1;
    });
}

}  // namespace
