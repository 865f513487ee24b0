// Two processes changing the same chip: the host's semaphore keeps their
// command sequences apart, and a holder that dies does not keep it; nor can
// a user's set, or a hold a user never gives back, stop the changes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "tests/ebox/chip_sim.h"
#include "tests/lib/other_process_lock.h"
#include "tests/lib/root_sem_attack.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using namespace std::chrono_literals;
using chipsim::Call;
using chipsim::Machine;
using chipsim::Result;
using Commands = std::vector<uint32_t>;

// A call running beside the test, its output in a file.
class Running {
public:
    Running(int host, const std::string &operation, const std::vector<std::string> &args,
            const std::string &outPath)
    {
        std::vector<std::string> argv = chipsim::CallArgv(host, "chip", operation, args);
        std::vector<std::string> environment = chipsim::CallEnvironment();
        pid_ = fork();
        if (pid_ != 0)
            return;
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
            _exit(126);
        for (std::string &entry : environment)
            putenv(entry.data());
        std::vector<char *> pointers;
        for (std::string &arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        execv(chipsim::CallProgram(), pointers.data());
        _exit(127);
    }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
    ~Running()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Status();
        }
    }
    pid_t pid() const { return pid_; }
    // Waits for it to end; its exit status, or 128 and the signal.
    int Status()
    {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

// How many processes wait for the host's semaphore, or for root's own lock
// that root's takers hold first.
int Waiting(int host)
{
    const key_t key = TOVA_EBOX_SEM_KEY + host;
    const int id = semget(key, 0, 0);
    return id < 0 ? -1 : semctl(id, 0, GETNCNT) + rootsem::OwnLockWaiters(key);
}

uint32_t Address(int pin)
{
    return static_cast<uint32_t>(pin - 16) << 10;
}

// The 9705 read of pin 18 that tells the power state, three times.
Commands PowerState()
{
    Commands commands;
    for (int i = 0; i < 3; ++i)
        commands.insert(commands.end(), {Address(18) | 0x300, Address(18) | 0x100, Address(18) | 0x300});
    return commands;
}

class EBoxSemaphoreBetweenProcesses : public testing::Test {
protected:
    // The power-off press of host 3 stands in its seven seconds, holding
    // the semaphore, while the test acts.
    void PressAndHold()
    {
        hold_ = std::make_unique<sandbox::VirtualClockHold>(sandbox::VirtualClockAhead() + 1s);
        press_ = std::make_unique<Running>(3, "PowerControl", std::vector<std::string>{"0"}, "/run/press.out");
        ASSERT_TRUE(hold_->AwaitReached(press_->pid()));
        ASSERT_EQ(eboxfix::SemValue(3), 0) << "the press holds the semaphore";
    }

    const Commands kPress = {0x1310, 0x1210, 0x1310};
    const Commands kRelease = {0x1300, 0x1200, 0x1300};
    Machine machine_{{chipsim::Chip(3, "QS24")}};
    std::unique_ptr<sandbox::VirtualClockHold> hold_;
    std::unique_ptr<Running> press_;
};

TEST_F(EBoxSemaphoreBetweenProcesses, AChangeWaitsForThePressToEndBeforeItsFirstCommand)
{
    PressAndHold();
    Running fan(3, "FanControl", {"1"}, "/run/fan.out");
    ASSERT_TRUE(sandbox::AwaitReady([] { return Waiting(3) == 1; }, fan.pid()));
    EXPECT_EQ(machine_.sim().Commands(3).size(), PowerState().size() + kPress.size())
        << "nothing came between the press and its release";
    hold_.reset();
    EXPECT_EQ(press_->Status(), 0);
    EXPECT_EQ(fan.Status(), 0);
    EXPECT_EQ(sandbox::ReadFile("/run/fan.out"), "answer=1\nerr=0x0000\nsem=1\n");
    Commands expected = PowerState();
    for (const Commands &part : {kPress, kRelease, Commands{0x1300, 0x1100, 0x1300},
                                 Commands{0x1303, 0x1203, 0x1303}})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(machine_.sim().Commands(3), expected);
    EXPECT_EQ(eboxfix::SemValue(3), 1);
}

// A status read takes the semaphore around each read: a 9705 read is a
// sequence of three commands that must not fall inside another's.
TEST_F(EBoxSemaphoreBetweenProcesses, AStatusReadWaitsForThePressToo)
{
    PressAndHold();
    Running state(3, "SwitchModeGet", {}, "/run/switch.out");
    ASSERT_TRUE(sandbox::AwaitReady([] { return Waiting(3) == 1; }, state.pid()));
    hold_.reset();
    EXPECT_EQ(press_->Status(), 0);
    EXPECT_EQ(state.Status(), 0);
    EXPECT_EQ(sandbox::ReadFile("/run/switch.out"), "answer=0\nerr=0x0000\nsem=1\n");
    const Commands commands = machine_.sim().Commands(3);
    ASSERT_EQ(commands.size(), PowerState().size() + kPress.size() + kRelease.size() + 3);
    EXPECT_EQ(Commands(commands.end() - 3, commands.end()), chipsim::Read9705(19));
}

TEST_F(EBoxSemaphoreBetweenProcesses, AHolderKilledInItsPressDoesNotBlockTheNext)
{
    PressAndHold();
    kill(press_->pid(), SIGKILL);
    EXPECT_EQ(press_->Status(), 128 + SIGKILL);
    EXPECT_EQ(eboxfix::SemValue(3), 1) << "the kernel undid the hold";
    EXPECT_EQ(Call(3, "chip", "FanControl", {"1"}), (Result{1, 0, 1}));
    const Commands commands = machine_.sim().Commands(3);
    ASSERT_EQ(commands.size(), PowerState().size() + kPress.size() + 6);
    EXPECT_EQ(Commands(commands.end() - 3, commands.end()), (Commands{0x1303, 0x1203, 0x1303}))
        << "the fans' change lets go of the line the killed press left pressed";
}

constexpr key_t kHost3Key = TOVA_EBOX_SEM_KEY + 3;

using rootsem::AsOtherUser;

// The fans of host 3's 9705 chip set to full speed: pin 20 read, then
// written with speed bits 3.
const Commands kFansFull = chipsim::Join({chipsim::Read9705(20), chipsim::Write9705(Address(20) | 3)});

// A semaphore wait that never ends would hang the test: SIGALRM ends it.
class EBoxSemaphoreOfOtherUsers : public testing::Test {
protected:
    void SetUp() override { alarm(120); }
    void TearDown() override { alarm(0); }

    Machine machine_{{chipsim::Chip(3, "QS24")}};
};

// Any user may make the host's set first, with the mode peers use, at 0:
// root's own set takes its place and the change goes through.
TEST_F(EBoxSemaphoreOfOtherUsers, AnotherUsersSetIsMadeAfreshAndTheChangeWorks)
{
    ASSERT_TRUE(AsOtherUser([] {
        const int id = semget(kHost3Key, 1, IPC_CREAT | IPC_EXCL | 0666);
        return id >= 0 && semctl(id, 0, SETVAL, 0) == 0;
    }));
    const int theirs = semget(kHost3Key, 1, 0);
    ASSERT_GE(theirs, 0);
    ASSERT_EQ(eboxfix::SemValue(3), 0);

    EXPECT_EQ(Call(3, "chip", "FanControl", {"1"}), (Result{1, 0, 1}));
    EXPECT_EQ(machine_.sim().Commands(3), kFansFull);
    EXPECT_EQ(semctl(theirs, 0, GETVAL), -1) << "the other user's set is still there";
    const int ours = semget(kHost3Key, 1, 0);
    semid_ds info{};
    ASSERT_EQ(semctl(ours, 0, IPC_STAT, &info), 0);
    EXPECT_EQ(info.sem_perm.cuid, 0u);
    EXPECT_EQ(info.sem_perm.mode & 0777, 0666u);
    EXPECT_EQ(info.sem_nsems, 1u);
}

// A user takes root's set without undo and ends: nobody gives it back. The
// next change recovers it at once and sends its commands; a root holder that
// lets go half a minute into the next change's wait then hands it over.
TEST_F(EBoxSemaphoreOfOtherUsers, AHoldNeverGivenBackIsRecoveredByTheNextChange)
{
    TOVAEBoxHandle root{};
    ASSERT_EQ(TOVAEBoxHandleGet(eboxfix::HostPath(3).c_str(), &root, 3), 1);
    ASSERT_TRUE(AsOtherUser([] {
        sembuf take{0, -1, 0};
        return semop(semget(kHost3Key, 1, 0), &take, 1) == 0;
    }));
    ASSERT_EQ(eboxfix::SemValue(3), 0);

    const auto clock = sandbox::VirtualClockAhead();
    EXPECT_EQ(Call(3, "chip", "FanControl", {"1"}), (Result{1, 0, 1}));
    EXPECT_LE(sandbox::VirtualClockAhead() - clock, 3s);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "lib/root_sem.cpp:[0-9]+ semaphore 0x10953729: hold of ended process [0-9]+ recovered"))
        << sandbox::SyslogText();
    EXPECT_EQ(machine_.sim().Commands(3), kFansFull);

    ASSERT_EQ(root.Wait(&root), 1);
    const auto again = sandbox::VirtualClockAhead();
    {
        sandbox::VirtualClockHold hold(again + 30s);
        Running fan(3, "FanControl", {"1"}, "/run/fan.out");
        ASSERT_TRUE(hold.AwaitReached(fan.pid()));
        EXPECT_TRUE(sandbox::AwaitReady([] { return Waiting(3) == 1; }, fan.pid()));
        EXPECT_EQ(root.Signal(&root), 1);
        EXPECT_EQ(fan.Status(), 0);
    }
    EXPECT_EQ(sandbox::ReadFile("/run/fan.out"), "answer=1\nerr=0x0000\nsem=1\n");
    EXPECT_EQ(sandbox::VirtualClockAhead() - again, 30s);
    EXPECT_EQ(machine_.sim().Commands(3), chipsim::Join({kFansFull, kFansFull}));
}

// A user who fills the system's semaphore sets before any host's set is
// made leaves no room for one: a unit's changes hold by root's own lock all
// the same, which a second root taker waits for and names, and which the
// give lets go of.
TEST_F(EBoxSemaphoreOfOtherUsers, AUserWhoFillsTheSystemsSetsFirstStopsNoChange)
{
    rootsem::FilledSets filled;
    ASSERT_TRUE(filled.full());
    ASSERT_EQ(eboxfix::SemValue(3), -1);

    const Result changed = Call(3, "unit", "FanControl", {"1"});
    EXPECT_EQ(changed.answer, 1);
    EXPECT_EQ(changed.sem, -1) << "a set was made after all";
    EXPECT_EQ(machine_.sim().Commands(3), kFansFull);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "ebox/ebox_3xxx_wait.cpp:[0-9]+ TOVAEBox3xxxSemGet fail\\s*")) << sandbox::SyslogText();

    TOVAEBoxHandle root{};
    ASSERT_EQ(TOVAEBoxHandleGet(eboxfix::HostPath(3).c_str(), &root, 3), 1);
    ASSERT_EQ(root.Wait(&root), 1);
    EXPECT_EQ(rootsem::OwnLockHolder(kHost3Key), getpid());
    const auto clock = sandbox::VirtualClockAhead();
    EXPECT_EQ(Call(3, "unit", "FanControl", {"1"}).answer, 0) << "two root takers held the unit at once";
    EXPECT_GE(sandbox::VirtualClockAhead() - clock, 58s);
    EXPECT_TRUE(rootsem::Logged("semaphore 0x10953729: still held by root process " + std::to_string(getpid()) +
                                " after the time limit"))
        << sandbox::SyslogText();
    EXPECT_EQ(machine_.sim().Commands(3), kFansFull) << "the second taker sent commands";
    // There is no set to give back; root's own lock goes all the same.
    EXPECT_EQ(root.Signal(&root), 0);
    EXPECT_EQ(rootsem::OwnLockHolder(kHost3Key), 0) << "the give kept root's own lock";
    EXPECT_EQ(Call(3, "unit", "FanControl", {"1"}).answer, 1);
    EXPECT_EQ(machine_.sim().Commands(3), chipsim::Join({kFansFull, kFansFull}));
}

// A take made while a user had filled the system's sets held by root's own
// lock alone. The user frees them before the give, which finds room for the
// host's set: it gives back only the lock, so the set stands free at 1, and
// a peer that takes the set alone keeps root's next change waiting until
// the limit, instead of both holding the host at once.
TEST_F(EBoxSemaphoreOfOtherUsers, AGiveAfterATakeWithoutASetGivesNoSet)
{
    TOVAEBoxHandle root{};
    {
        rootsem::FilledSets filled;
        ASSERT_TRUE(filled.full());
        ASSERT_EQ(TOVAEBoxHandleGet(eboxfix::HostPath(3).c_str(), &root, 3), 1);
        ASSERT_EQ(root.Wait(&root), 1);
        ASSERT_EQ(eboxfix::SemValue(3), -1);
    }
    // The take held no set: there is none to give back, and root's own
    // lock goes all the same.
    EXPECT_EQ(root.Signal(&root), 0);
    EXPECT_EQ(eboxfix::SemValue(3), 1) << "the give raised a set the take never lowered";
    EXPECT_EQ(rootsem::OwnLockHolder(kHost3Key), 0) << "the give kept root's own lock";

    OtherProcessLock peer(
        [] {
            sembuf take{0, -1, SEM_UNDO | IPC_NOWAIT};
            return semop(semget(kHost3Key, 1, 0), &take, 1) == 0;
        },
        [] {});
    ASSERT_TRUE(peer.holds());
    const auto clock = sandbox::VirtualClockAhead();
    EXPECT_EQ(Call(3, "unit", "FanControl", {"1"}).answer, 1);
    EXPECT_GE(sandbox::VirtualClockAhead() - clock, 58s) << "root's change held the host beside the peer";
    EXPECT_TRUE(LoggedAt(LOG_ERR, "lib/root_sem.cpp:[0-9]+ semaphore 0x10953729: hold of process [0-9]+ \\(uid 0\\) "
                                  "taken over after the time limit"))
        << sandbox::SyslogText();
}

// The state letter of the process ('R' running, 'S' sleeping...), 0 when it
// cannot be read.
char ProcessState(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name = line.rfind(')');
    return name == std::string::npos || name + 2 >= line.size() ? 0 : line[name + 2];
}

// Whether a process holds a flock on the file.
bool Flocked(const std::string &path)
{
    struct stat file {};
    if (stat(path.c_str(), &file) != 0)
        return false;
    std::ifstream locks("/proc/locks");
    const std::string inode = ":" + std::to_string(file.st_ino) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
            return true;
    return false;
}

// A holder that ends without giving root's own lock back closes the file
// before the kernel drops its flock, so a waiter woken by the close may find
// it still held. That waiter looks again soon, not a whole watched slice of
// half a minute later. Here the close is another open of the file's, and
// the flock goes after the waiter has looked, without a close of its own.
TEST_F(EBoxSemaphoreOfOtherUsers, AWaiterThatACloseWokeBeforeTheLockWentTakesItSoon)
{
    TOVAEBoxHandle root{};
    ASSERT_EQ(TOVAEBoxHandleGet(eboxfix::HostPath(3).c_str(), &root, 3), 1);
    ASSERT_EQ(root.Wait(&root), 1);
    ASSERT_EQ(root.Signal(&root), 1);
    const std::string lock = rootsem::OwnLockPath(kHost3Key);
    OtherProcessLock holder(lock.c_str(), LOCK_EX);
    ASSERT_TRUE(holder.holds());

    Running waiter(3, "Wait", {}, "/run/wait.out");
    ASSERT_TRUE(sandbox::AwaitReady([] { return rootsem::OwnLockWaiters(kHost3Key) == 1; }, waiter.pid()));
    const auto closed = sandbox::VirtualClockAhead() + 1ns;
    {
        // No wait goes past the close until the flock is gone.
        sandbox::VirtualClockHold hold(closed);
        ASSERT_TRUE(hold.AwaitReached(waiter.pid()));
        const int other = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        close(other);
        // Woken, it runs until it waits again: it has looked.
        ASSERT_TRUE(sandbox::AwaitReady([&] { return ProcessState(waiter.pid()) == 'S'; }, waiter.pid()));
        holder.LetGoSoon();
        ASSERT_TRUE(sandbox::AwaitReady([&] { return !Flocked(lock); }));
    }
    EXPECT_EQ(waiter.Status(), 0);
    EXPECT_EQ(sandbox::ReadFile("/run/wait.out"), "answer=1\nerr=0x0000\nsem=0\n");
    EXPECT_LT(sandbox::VirtualClockAhead() - closed, 5s) << "the waiter waited out its watched slice";
}

// What a local user who is not root can do to a host's semaphore (mode
// 0666) stops no change for good and lets no second root taker in.
rootsem::Taker HostTaker()
{
    return {kHost3Key, 60s,
            [](const std::vector<std::string> &environment, int *signal) {
                const sandbox::RunResult run =
                    sandbox::Run(chipsim::CallProgram(), chipsim::CallArgv(3, "chip", "Wait"), "", environment);
                *signal = run.status > 128 ? run.status - 128 : 0;
                if (run.status > 128)
                    return -1;
                return run.out.rfind("answer=1\n", 0) == 0 ? 1 : 0;
            },
            [] {
                TOVAEBoxHandle handle{};
                handle.host = 3;
                handle.semId = -1;
                return TOVAEBox3xxxWait(&handle) == 1;
            },
            [] {
                TOVAEBoxHandle handle{};
                handle.host = 3;
                handle.semId = -1;
                return TOVAEBox3xxxSignal(&handle) == 1;
            }};
}

TEST_F(EBoxSemaphoreOfOtherUsers, AHoldOfAnEndedUserIsRecovered)
{
    rootsem::ExpectAHoldOfAnEndedUserIsRecovered(HostTaker());
}

TEST_F(EBoxSemaphoreOfOtherUsers, ALiveHoldOutsideRootsLockIsTakenOverAtTheLimit)
{
    rootsem::ExpectALiveHoldOutsideRootsLockIsTakenOverAtTheLimit(HostTaker());
}

TEST_F(EBoxSemaphoreOfOtherUsers, ALiveRootTakerIsWaitedForAndNamed)
{
    rootsem::ExpectALiveRootTakerIsWaitedForAndNamed(HostTaker());
}

TEST_F(EBoxSemaphoreOfOtherUsers, AUsersLargestValueLoopFailsNoTakeOrGive)
{
    rootsem::ExpectAUsersLargestValueLoopFailsNoTakeOrGive(HostTaker());
}

TEST_F(EBoxSemaphoreOfOtherUsers, ARaisedValueLetsNoSecondTakerIn)
{
    rootsem::ExpectARaisedValueLetsNoSecondTakerIn(HostTaker());
}

TEST_F(EBoxSemaphoreOfOtherUsers, ATakerKilledAfterRecoveringLeavesTheSetTakeable)
{
    rootsem::ExpectATakerKilledAfterRecoveringLeavesTheSetTakeable(HostTaker(), ROOT_SEM_KILL);
}

TEST_F(EBoxSemaphoreOfOtherUsers, AUsersMakeLoopNeverFailsTheGet)
{
    rootsem::ExpectAUsersMakeLoopNeverFailsRootsGet(kHost3Key, [] {
        TOVAEBoxHandle handle{};
        handle.host = 3;
        int id = -1;
        return TOVAEBox3xxxSemGet(&handle, &id) == 1 ? id : -1;
    });
}

}  // namespace
