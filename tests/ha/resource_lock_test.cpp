// The resource locks under "/tmp/ha": the table, holders in other
// processes, and what users may have put at the directory's and the lock
// files' names.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ha/ha.h"
#include "lib/unique.h"
#include "tests/ha/cib_fixture.h"
#include "tests/ha/ha_fixture.h"
#include "tests/fusesim/user_mount.h"
#include "tests/ha/lock_dir_race.h"
#include "tests/lib/dir_entries.h"
#include "tests/lib/shared_dir_user.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char *kLockDir = "/tmp/ha";
constexpr const char *kCrmLock = "/tmp/ha/.ha.crm_operation.lock";

const char *const kLockFiles[] = {
    "/tmp/ha/.ha.space.lock",           "/tmp/ha/.ha.hdinfoset.lock",
    "/tmp/ha/.ha.mdinfoset.lock",       "/tmp/ha/.ha.ifinfoset.lock",
    "/tmp/ha/.ha.nodeinfoset.lock",     "/tmp/ha/.ha.upgrade.lock",
    "/tmp/ha/.ha.tovalog.send.lock",    "/tmp/ha/.ha.space.check.task.lock",
    "/tmp/ha/.ha.load_overview.lock",   "/tmp/ha/.ha.load_space.lock",
    "/tmp/ha/.ha.crm_operation.lock",   "/tmp/ha/.ha.disk_info.lock",
    "/tmp/ha/.ha.hb_operation.lock",    "/tmp/ha/.ha.user_action_impact_conf.lock",
    "/tmp/ha/.ha.hotspare_conf.lock",   "/tmp/ha/.ha.switchover.check.lock",
};

// A peer that flocks the path, as the package's processes do.
class PeerLock {
public:
    explicit PeerLock(const char *path) : fd_(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {}
    bool Take() { return fd_ && flock(fd_.get(), LOCK_EX | LOCK_NB) == 0; }
    void Release() { fd_.reset(); }

private:
    UniqueFd fd_;
};

bool IsRootDir(const char *path)
{
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

TEST(HAResourceLock, EachTypeLocksItsOwnFile)
{
    for (int type = 0; type < 16; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(HAResourceLockIndex(static_cast<HAResourceLockType>(type)), type);
        FILE *lock = nullptr;
        ASSERT_EQ(HAResourceLock(&lock, static_cast<HAResourceLockType>(type), 0), 0);
        ASSERT_NE(lock, nullptr);
        struct stat st {};
        ASSERT_EQ(lstat(kLockFiles[type], &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        PeerLock peer(kLockFiles[type]);
        EXPECT_FALSE(peer.Take()) << "the lock is held";
        EXPECT_EQ(HAResourceUnlock(&lock), 0);
        EXPECT_EQ(lock, nullptr);
        EXPECT_TRUE(peer.Take()) << "the lock was let go";
    }
    EXPECT_TRUE(IsRootDir(kLockDir));
}

TEST(HAResourceLock, RefusesTypesWithoutARow)
{
    for (int type : {-1, 16}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(HAResourceLockIndex(static_cast<HAResourceLockType>(type)), -1);
        FILE *lock = reinterpret_cast<FILE *>(0x1);
        EXPECT_EQ(HAResourceLock(&lock, static_cast<HAResourceLockType>(type), 0), -1);
        EXPECT_EQ(lock, nullptr);
        EXPECT_TRUE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: Error file lock type : " + std::to_string(type)))
            << sandbox::SyslogText();
    }
    EXPECT_EQ(HAResourceLock(nullptr, HA_LOCK_CRM_OPERATION, 0), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: Error parameter")) << sandbox::SyslogText();
}

TEST(HAResourceUnlock, SecondCallHoldsNothing)
{
    FILE *lock = nullptr;
    EXPECT_EQ(HAResourceUnlock(nullptr), -1);
    EXPECT_EQ(HAResourceUnlock(&lock), -1);
    ASSERT_EQ(HAResourceLock(&lock, HA_LOCK_UPGRADE, 0), 0);
    EXPECT_EQ(HAResourceUnlock(&lock), 0);
    EXPECT_EQ(HAResourceUnlock(&lock), -1);
}

// The lock file's bytes are nobody's: a peer may keep something there.
TEST(HAResourceLock, LeavesTheLockFileAsItIs)
{
    ASSERT_EQ(mkdir(kLockDir, 0755), 0);
    sandbox::WriteFile(kCrmLock, "4242\n", 0600);
    FILE *lock = nullptr;
    ASSERT_EQ(HAResourceLock(&lock, HA_LOCK_CRM_OPERATION, 0), 0);
    EXPECT_EQ(HAResourceUnlock(&lock), 0);
    EXPECT_EQ(sandbox::ReadFile(kCrmLock), "4242\n");
}

// Another process on the virtual clock asks for the lock that a peer holds.
TEST(HAResourceLock, TriesOnceASecondWhileAPeerHoldsIt)
{
    ASSERT_EQ(mkdir(kLockDir, 0755), 0);
    struct Case {
        const char *retries;
        std::chrono::nanoseconds waited;
    } cases[] = {{"0", 0s}, {"10", 10s}};
    PeerLock peer(kCrmLock);
    ASSERT_TRUE(peer.Take());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.retries);
        const hacib::CallResult call = hacib::Call({"lock", "10", c.retries});
        EXPECT_EQ(call.out, "-1\nstream null\nunlock -1 -1\n") << call.err;
        EXPECT_EQ(call.waited, c.waited);
    }
}

TEST(HAResourceLock, GetsTheLockOnceThePeerLetsGo)
{
    ASSERT_EQ(mkdir(kLockDir, 0755), 0);
    PeerLock peer(kCrmLock);
    ASSERT_TRUE(peer.Take());
    const auto clock = sandbox::VirtualClockAhead();
    hacib::CallResult call{};
    std::atomic<bool> ended{false};
    std::thread taker;
    {
        // The peer lets go three seconds into the tries.
        sandbox::VirtualClockHold hold(clock + 3s);
        taker = std::thread([&] {
            call = hacib::Call({"lock", "10", "10"});
            ended = true;
        });
        EXPECT_TRUE(sandbox::AwaitReady([&] { return hold.Reached() || ended; }));
        EXPECT_FALSE(ended) << "the tries ended before the peer let go";
        peer.Release();
    }
    taker.join();
    EXPECT_EQ(call.out, "0\nstream held\nunlock 0 -1\n") << call.err;
    // Tries at 0, 1, 2 and 3 seconds found it held; the one at 4 got it.
    EXPECT_EQ(sandbox::VirtualClockAhead() - clock, 4s);
}

// Whatever stood at "/tmp/ha" that root did not make goes, and a directory
// of root's is made: nothing a user put there is locked, emptied or
// created through.
TEST(HAResourceLock, MakesTheDirectoryRootsOwn)
{
    struct Case {
        const char *what;
        void (*plant)();
    } cases[] = {
        {"another user's directory with a link at the lock file",
         [] {
             ASSERT_EQ(mkdir(kLockDir, 0777), 0);
             ASSERT_EQ(chown(kLockDir, hafix::kUser, hafix::kUser), 0);
             ASSERT_EQ(symlink("/root/victim", kCrmLock), 0);
         }},
        {"a link to a directory of root's",
         [] {
             std::filesystem::create_directories("/root/elsewhere");
             ASSERT_EQ(symlink("/root/victim", "/root/elsewhere/.ha.crm_operation.lock"), 0);
             ASSERT_EQ(symlink("/root/elsewhere", kLockDir), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(kLockDir);
        std::filesystem::remove_all("/root/elsewhere");
        sandbox::WriteFile("/root/victim", "precious\n");
        c.plant();
        FILE *lock = nullptr;
        ASSERT_EQ(HAResourceLock(&lock, HA_LOCK_CRM_OPERATION, 0), 0);
        EXPECT_TRUE(IsRootDir(kLockDir));
        EXPECT_TRUE(hafix::IsRootRegular(kCrmLock));
        PeerLock victim("/root/victim");
        EXPECT_TRUE(victim.Take()) << "the link's target is not what was locked";
        EXPECT_EQ(HAResourceUnlock(&lock), 0);
        EXPECT_EQ(sandbox::ReadFile("/root/victim"), "precious\n");
    }
}

// A link at a lock file inside root's own directory (left by root itself)
// is not followed: the lock is not had, and the target is neither emptied
// nor created.
TEST(HAResourceLock, NeverOpensALinkAtTheLockFile)
{
    ASSERT_EQ(mkdir(kLockDir, 0755), 0);
    sandbox::WriteFile("/root/victim", "precious\n");
    for (const char *target : {"/root/victim", "/root/made"}) {
        SCOPED_TRACE(target);
        std::filesystem::remove(kCrmLock);
        ASSERT_EQ(symlink(target, kCrmLock), 0);
        FILE *lock = nullptr;
        EXPECT_EQ(HAResourceLock(&lock, HA_LOCK_CRM_OPERATION, 0), -1);
        EXPECT_EQ(lock, nullptr);
        EXPECT_TRUE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: failed to fopen /tmp/ha/.ha.crm_operation.lock, errno=.*"))
            << sandbox::SyslogText();
    }
    EXPECT_EQ(sandbox::ReadFile("/root/victim"), "precious\n");
    EXPECT_FALSE(sandbox::Exists("/root/made"));
}

// A program started while the lock is held does not inherit its
// descriptor: it would hold the lock for as long as it runs.
TEST(HAResourceLock, ChildrenDoNotHoldIt)
{
    sandbox::InstallStandin("/usr/bin/ha-child");
    FILE *lock = nullptr;
    ASSERT_EQ(HAResourceLock(&lock, HA_LOCK_CRM_OPERATION, 0), 0);
    char *const argv[] = {const_cast<char *>("/usr/bin/ha-child"), nullptr};
    EXPECT_EQ(TLIBCExecv("/usr/bin/ha-child", argv, 1), 0);
    EXPECT_EQ(HAResourceUnlock(&lock), 0);
    const auto runs = sandbox::StandinDescriptors();
    ASSERT_EQ(runs.size(), 1u);
    for (const std::string &descriptor : runs[0])
        EXPECT_THAT(descriptor, Not(HasSubstr(".ha.crm_operation.lock")));
}

// A user who keeps making "/tmp/ha" first, with a file in it made and
// removed again and again, while root takes its locks from a machine just
// started: each lock root takes is held, in a file of root's own directory.
TEST(HAResourceLock, EveryLockLiesInRootsOwnDirectoryWhileAUserKeepsMakingIt)
{
    std::vector<hafix::ResourceLock> locks;
    for (int type = 0; type < 16; ++type)
        locks.push_back({static_cast<HAResourceLockType>(type), kLockFiles[type]});
    shareddir::KeepingUser user(kLockDir);
    constexpr int kRounds = 200;
    const int good = hafix::LocksInRootsOwnDir(kRounds, locks, [](int round, const char *what) {
        ADD_FAILURE() << "round " << round << ": " << what;
    });
    EXPECT_TRUE(user.Stop()) << "the user's loop ended by itself";
    EXPECT_EQ(good, kRounds);
}

// Root's lock file has a single name and is root's: moved onto a marker that
// root trusts in "/tmp", it would pass for it. A user who keeps making the
// directory and tries to move the lock file out of it while root holds it
// moves nothing of root's.
TEST(HAResourceLock, NoLockFileCanBeMovedOntoRootsMarker)
{
    shareddir::KeepingUser user(kLockDir, {{kCrmLock, hafix::kRunning}});
    constexpr int kRounds = 200;
    const int good = hafix::LocksInRootsOwnDir(
        kRounds, {{HA_LOCK_CRM_OPERATION, kCrmLock}}, [](int, const char *) {},
        [&user] { EXPECT_TRUE(user.AwaitTurns(2)) << "the user's loop stopped"; });
    EXPECT_TRUE(user.Stop()) << "the user's loop ended by itself";
    EXPECT_FALSE(sandbox::Exists(hafix::kRunning)) << good << " of " << kRounds << " locks in root's own directory";
    EXPECT_EQ(HAIsRunning(), 0);
}

// A user who could open a lock file could hold its flock for good, and every
// taker of root's would fail. Neither a file root made nor one an older run
// left open to others can be opened by a user once root has taken its lock.
TEST(HAResourceLock, AUserCannotHoldALockFile)
{
    struct Case {
        const char *what;
        std::function<void()> leave;
    } cases[] = {
        {"made by root's lock", [] {}},
        {"left open to others by an older run",
         [] {
             ASSERT_EQ(mkdir(kLockDir, 0755), 0);
             sandbox::WriteFile(kCrmLock, "", 0644);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(kLockDir);
        c.leave();
        FILE *lock = nullptr;
        ASSERT_EQ(HAResourceLock(&lock, HA_LOCK_CRM_OPERATION, 0), 0);
        ASSERT_EQ(HAResourceUnlock(&lock), 0);

        int answer[2];
        ASSERT_EQ(pipe2(answer, O_CLOEXEC), 0);
        const pid_t user = fork();
        ASSERT_GE(user, 0);
        if (user == 0) {
            if (setresgid(shareddir::kOtherUser, shareddir::kOtherUser, shareddir::kOtherUser) != 0 ||
                setresuid(shareddir::kOtherUser, shareddir::kOtherUser, shareddir::kOtherUser) != 0)
                _exit(1);
            const int fd = open(kCrmLock, O_RDONLY | O_CLOEXEC);
            const char held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            if (write(answer[1], &held, 1) != 1)
                _exit(1);
            pause();  // holds what it got until it is ended
            _exit(0);
        }
        close(answer[1]);
        char held = '?';
        EXPECT_EQ(read(answer[0], &held, 1), 1);
        close(answer[0]);
        EXPECT_EQ(held, 'n');

        EXPECT_EQ(HAResourceLock(&lock, HA_LOCK_CRM_OPERATION, 0), 0);
        EXPECT_EQ(HAResourceUnlock(&lock), 0);
        kill(user, SIGKILL);
        EXPECT_EQ(waitpid(user, nullptr, 0), user);
    }
}

// A user may mount a file system of their own at "/tmp/ha" first, one that
// lets not even root look inside: it is detached, logged, and the lock is
// taken in root's own directory.
TEST(HAResourceLock, AnotherUsersMountAtTheDirectoryIsDetached)
{
    fusesim::UserMount theirs(kLockDir);
    ASSERT_TRUE(theirs.mounted());
    FILE *lock = nullptr;
    ASSERT_EQ(HAResourceLock(&lock, HA_LOCK_CRM_OPERATION, 0), 0);
    EXPECT_TRUE(shareddir::IsRootOwnDir(kLockDir));
    EXPECT_TRUE(hafix::IsRootRegular(kCrmLock));
    EXPECT_TRUE(LoggedAt(LOG_ERR, "lib/shared_tmp\\.cpp:[0-9]+ detached the mount of uid 65534 at /tmp/ha"))
        << sandbox::SyslogText();
    PeerLock peer(kCrmLock);
    EXPECT_FALSE(peer.Take()) << "the lock is held";
    EXPECT_EQ(HAResourceUnlock(&lock), 0);
}

// When "/tmp/ha" cannot be made root's own (here a file system root mounted
// there open to all, which is not the lock's to empty or move), there is no
// lock: nothing of root's is made where others may write.
TEST(HAResourceLock, NoLockWhereTheDirectoryCannotBeMadeRoots)
{
    sandbox::TmpfsVolume held(kLockDir, 64 * 1024);
    sandbox::WriteFile(std::string(kLockDir) + "/held", "");
    ASSERT_EQ(chmod(kLockDir, 01777), 0);
    FILE *lock = reinterpret_cast<FILE *>(0x1);
    EXPECT_EQ(HAResourceLock(&lock, HA_LOCK_CRM_OPERATION, 0), -1);
    EXPECT_EQ(lock, nullptr);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: mkdir failed Device or resource busy")) << sandbox::SyslogText();
    EXPECT_EQ(DirEntries(kLockDir), std::set<std::string>{"held"});
}

}  // namespace
