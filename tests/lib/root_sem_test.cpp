// The semaphore sets that root shares with other programs under a fixed key,
// in the sandbox's own IPC namespace: each test starts without a set.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/root_sem.h"
#include "tests/lib/root_sem_race.h"

namespace {

constexpr key_t kKey = 0x51e40001;
constexpr int kMode = 0640;
// Not 1, so that a set made at a fixed value shows.
constexpr int kFree = 3;

int Get()
{
    int id = -1;
    return TLIBIRootSemGet(kKey, kMode, kFree, &id) == 1 ? id : -1;
}

// A wait for a set nobody gives would hang the test: SIGALRM ends it.
class RootSem : public testing::Test {
protected:
    void SetUp() override { alarm(120); }
    void TearDown() override { alarm(0); }
};

// Made once, with the mode and the free value; found again as it stands, a
// hold on it kept, and by every other process too.
TEST_F(RootSem, IsMadeOnceFreeAndThenFoundAsItStands)
{
    ASSERT_EQ(semget(kKey, 1, 0), -1);
    const int made = Get();
    ASSERT_GE(made, 0);
    semid_ds info{};
    ASSERT_EQ(semctl(made, 0, IPC_STAT, &info), 0);
    EXPECT_EQ(info.sem_perm.mode & 0777, static_cast<unsigned>(kMode));
    EXPECT_EQ(info.sem_perm.cuid, 0u);
    EXPECT_EQ(info.sem_nsems, 1u);
    EXPECT_EQ(semctl(made, 0, GETVAL), kFree);

    sembuf take{0, -1, 0};
    ASSERT_EQ(semop(made, &take, 1), 0);
    EXPECT_EQ(Get(), made);
    EXPECT_EQ(semctl(made, 0, GETVAL), kFree - 1) << "a hold was given back by the look";
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0)
        _exit(Get() == made ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_EQ(status, 0);

    EXPECT_EQ(TLIBIRootSemGet(kKey, kMode, kFree, nullptr), 0);
}

// Any user may make a set under the key first, at any value; at 0 it would
// keep every taker waiting. Root's own set takes its place.
TEST_F(RootSem, AnotherUsersSetIsMadeAfreshFree)
{
    for (const int planted : {0, 5}) {
        SCOPED_TRACE(planted);
        const int theirs = rootsem::PlantOtherUsersSet(kKey, planted);
        ASSERT_GE(theirs, 0);
        const int ours = Get();
        ASSERT_GE(ours, 0);
        EXPECT_NE(ours, theirs);
        EXPECT_EQ(semctl(theirs, 0, GETVAL), -1) << "the other user's set is still there";
        semid_ds info{};
        ASSERT_EQ(semctl(ours, 0, IPC_STAT, &info), 0);
        EXPECT_EQ(info.sem_perm.cuid, 0u);
        EXPECT_EQ(info.sem_perm.mode & 0777, static_cast<unsigned>(kMode));
        EXPECT_EQ(semctl(ours, 0, GETVAL), kFree);
        EXPECT_EQ(Get(), ours) << "root's own set was made anew";
        ASSERT_EQ(semctl(ours, 0, IPC_RMID), 0);
    }
}

TEST_F(RootSem, RootProcessesThatFindAnotherUsersSetTogetherShareOneFreshSet)
{
    rootsem::ExpectRootProcessesShareOneFreshSet(kKey, kFree, Get);
}

}  // namespace
