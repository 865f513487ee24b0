// The machine sandbox seen from inside: what tests of the tool rely on. Runs
// with the fixtures testdata/fixture_a and testdata/fixture_b, in that order.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox/sandbox_test.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::string_literals;

// The returned names are sorted and leave out "." and "..". A directory that cannot be opened
// gives an empty set.
std::set<std::string> DirEntries(const std::string &path)
{
    std::set<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    // readdir returns null at the end of the directory, which ends the loop.
    while (dirent *entry = readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.insert(entry->d_name);
    closedir(dir);
    return names;
}

TEST(Machine, DevHoldsOnlyTheSandboxNodes)
{
    // The checks below only mean something inside the sandbox.
    EXPECT_TRUE(sandbox::Inside());
    // An exact set, so any extra node, such as a host disk, fails the test.
    EXPECT_EQ(DirEntries("/dev"),
              (std::set<std::string>{".tova-sandbox", "fd", "full", "fuse", "log", "loop-control",
                                     "null", "random", "shm", "stderr", "stdin", "stdout", "tty",
                                     "urandom", "zero"}));
    struct stat st;
    ASSERT_EQ(stat("/dev/loop-control", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // 10:237 is the fixed device number the kernel gives loop-control.
    EXPECT_EQ(st.st_rdev, makedev(10, 237));
}

TEST(Machine, ProcSysKernelIsAWritableTmpfsWithLibcEntries)
{
    // A new file under /proc/sys/kernel can only be created because it is a tmpfs here.
    sandbox::WriteProcKernel("tova_dyn_module", "1\n");
    EXPECT_EQ(sandbox::ReadFile("/proc/sys/kernel/tova_dyn_module"), "1\n");
    EXPECT_EQ(sandbox::ReadFile("/proc/sys/kernel/hostname"), "sandbox\n");
    // A positive answer shows the entry the C library reads for this is present.
    EXPECT_GT(sysconf(_SC_NGROUPS_MAX), 0);
    struct statfs fs;
    ASSERT_EQ(statfs("/proc/sys/kernel", &fs), 0);
    EXPECT_EQ(fs.f_type, TMPFS_MAGIC);
}

TEST(Machine, NetworkHasOnlyLoopbackAndItIsUp)
{
    std::vector<std::string> names;
    // The list ends with an entry whose index is 0.
    struct if_nameindex *interfaces = if_nameindex();
    ASSERT_NE(interfaces, nullptr);
    for (struct if_nameindex *i = interfaces; i->if_index != 0; ++i)
        names.push_back(i->if_name);
    if_freenameindex(interfaces);
    EXPECT_THAT(names, ElementsAre("lo"));

    // address is zeroed, so the bind asks for port 0 and the kernel picks one; getsockname reads
    // that port back into address (and length) for the connect.
    int server = socket(AF_INET, SOCK_STREAM, 0), client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(listen(server, 1), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&address), &length), 0);
    // The connect only succeeds if loopback is up. It completes from the listen backlog with no
    // accept.
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&address), length), 0) << strerror(errno);
    close(client);
    close(server);
}

TEST(Machine, FixturesAreCopiedInOrderFollowingTheRootsSymlinks)
{
    // Both fixtures write this file, and b is copied after a, so b's contents are left.
    EXPECT_EQ(sandbox::ReadFile("/etc/tova/order"), "b\n");
    // The fixture writes through /lib, and the file lands under /usr/lib. The lstat below shows
    // the copy followed /lib and kept it a link.
    EXPECT_EQ(sandbox::ReadFile("/usr/lib/tova-fixture/probe"), "reached through /lib\n");
    struct stat st;
    ASSERT_EQ(lstat("/lib", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Fixtures fill the machine's private file systems too.
    EXPECT_EQ(sandbox::ReadFile("/proc/sys/kernel/tova_model"), "model-210\n");
    EXPECT_EQ(sandbox::ReadFile("/var/log/messages.1"), "rotated before the run\n");
}

using Changes = std::map<std::string, std::string>;

TEST(RootChanges, ListWhatTheCommandChangedOnTheRoot)
{
    // Nothing has been changed yet, so there are no entries.
    EXPECT_EQ(sandbox::RootChanges(), Changes{});
    // The changes layer is mounted read-only at this path.
    EXPECT_EQ(mkdir("/run/sandbox/changes/etc", 0755), -1);
    EXPECT_EQ(errno, EROFS) << "the layer is seen read-only";

    // /tmp and /var/log are the machine's own file systems, so these writes must not be listed.
    sandbox::WriteFile("/tmp/scratch", "the machine's own file system\n");
    sandbox::WriteFile("/var/log/upgrade.log", "the machine's own file system\n");
    sandbox::WriteFile("/etc/victim", "written\n", 0600);
    ASSERT_EQ(symlink("/etc/victim", "/etc/link"), 0);
    // A removed file is listed as a whiteout.
    ASSERT_EQ(unlink("/etc/passwd"), 0);
    // A fixture's directory, removed with all in it and made again.
    std::filesystem::remove_all("/etc/tova");
    // The directory was removed with its contents and made again, so it is listed as opaque with
    // its new mode.
    ASSERT_EQ(mkdir("/etc/tova", 0700), 0);
    ASSERT_EQ(mkfifo("/etc/fifo", 0640), 0);
    // /etc is listed because entries in it changed. "10640" is the fifo's whole st_mode in octal,
    // S_IFIFO plus 0640. A short file shows its size and its escaped bytes.
    EXPECT_EQ(sandbox::RootChanges(), (Changes{
                                          {"/etc", "dir 0755 0:0"},
                                          {"/etc/fifo", "other 10640 0:0"},
                                          {"/etc/link", "link 0:0 -> /etc/victim"},
                                          {"/etc/passwd", "whiteout"},
                                          {"/etc/tova", "dir 0700 0:0 opaque"},
                                          {"/etc/victim", "file 0600 0:0 8 \"written\\n\""},
                                      }));
}

// Whatever changes in an entry changes its description: its bytes (a long
// file's only through its digest), its mode, its owner, a link's target.
TEST(RootChanges, EachChangeOfAnEntryShows)
{
    // 1000 bytes make a long file, described by a digest; changing the single byte at 500 must
    // still change it.
    const std::string long_bytes(1000, 'x');
    std::string one_byte_off = long_bytes;
    one_byte_off[500] = 'y';
    struct Case {
        const char *what;
        const char *path;
        // Each change runs between two RootChanges calls, which are then compared.
        std::function<void()> change;
    } cases[] = {
        {"bytes of a long file", "/etc/long",
         [&] { sandbox::WriteFile("/etc/long", one_byte_off); }},
        {"bytes of a short file", "/etc/short", [] { sandbox::WriteFile("/etc/short", "b"); }},
        {"mode", "/etc/short", [] { ASSERT_EQ(chmod("/etc/short", 0640), 0); }},
        {"owner", "/etc/short", [] { ASSERT_EQ(chown("/etc/short", 1, 0), 0); }},
        {"directory's mode", "/etc/dir", [] { ASSERT_EQ(chmod("/etc/dir", 0700), 0); }},
        {"link's target", "/etc/link",
         [] {
             ASSERT_EQ(unlink("/etc/link"), 0);
             ASSERT_EQ(symlink("/etc/short", "/etc/link"), 0);
         }},
    };
    // The set-up runs once. Each case changes something different and starts from the state the
    // cases before it left.
    sandbox::WriteFile("/etc/long", long_bytes);
    sandbox::WriteFile("/etc/short", "a");
    ASSERT_EQ(mkdir("/etc/dir", 0755), 0);
    ASSERT_EQ(symlink("/etc/long", "/etc/link"), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Changes before = sandbox::RootChanges();
        c.change();
        Changes after = sandbox::RootChanges();
        // at() throws if either listing lacks the path, which fails the test.
        EXPECT_NE(after.at(c.path), before.at(c.path));
        // Only the entry changed: its directory's times are not described.
        after.erase(c.path);
        before.erase(c.path);
        EXPECT_EQ(after, before);
    }
}

TEST(Volumes, LoopExt2IsMountableFromItsDevicePathAndKeepsWrites)
{
    // LoopExt2 gets an 8 MiB (8 << 20) size and this source directory, whose VERSION file is read
    // from the mount below.
    sandbox::WriteFile("/tmp/bootsrc/VERSION", "buildnumber=\"42218\"\n");
    sandbox::LoopExt2 boot("/dev/tovaboot2", 8 << 20, "/tmp/bootsrc");
    struct stat st;
    ASSERT_EQ(stat("/dev/tovaboot2", &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));

    ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
    // The file system is mounted by its device path, as a tool would mount it.
    ASSERT_EQ(mount("/dev/tovaboot2", "/tmp/bootmnt", "ext2", 0, nullptr), 0) << strerror(errno);
    EXPECT_EQ(sandbox::ReadFile("/tmp/bootmnt/VERSION"), "buildnumber=\"42218\"\n");
    sandbox::WriteFile("/tmp/bootmnt/zImage", "new kernel");
    ASSERT_EQ(umount("/tmp/bootmnt"), 0);

    // Remounting read-only after the umount shows the write survived the unmount.
    ASSERT_EQ(mount("/dev/tovaboot2", "/tmp/bootmnt", "ext2", MS_RDONLY, nullptr), 0);
    EXPECT_EQ(sandbox::ReadFile("/tmp/bootmnt/zImage"), "new kernel");
    struct statfs fs;
    ASSERT_EQ(statfs("/tmp/bootmnt", &fs), 0);
    EXPECT_EQ(fs.f_type, EXT2_SUPER_MAGIC);
    EXPECT_EQ(umount("/tmp/bootmnt"), 0);
}

TEST(Volumes, TmpfsVolumeHoldsExactlyItsSize)
{
    struct Case {
        size_t size, expected;
    } cases[] = {{1 << 20, 1 << 20}, {(3 << 20) + 1, (3 << 20) + 4096}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // The object's lifetime bounds the mount, which is checked after the loop.
        sandbox::TmpfsVolume volume("/volume1", c.size);
        struct statfs fs;
        ASSERT_EQ(statfs("/volume1", &fs), 0);
        EXPECT_EQ(fs.f_type, TMPFS_MAGIC);
        // f_blocks times f_bsize is the file system's whole size.
        EXPECT_EQ(static_cast<size_t>(fs.f_blocks * fs.f_bsize), c.expected);

        int fd = open("/volume1/fill", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        std::string chunk(4096, 'x');
        ssize_t written = 0;
        // The loop makes expected/4096 + 1 writes of 4096 bytes unless one fails first. For 1 MiB
        // that is 257 writes: 256 fill the volume and the 257th must fail with ENOSPC.
        for (size_t total = 0; total <= c.expected && written >= 0; total += chunk.size())
            written = write(fd, chunk.data(), chunk.size());
        EXPECT_EQ(written, -1);
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }
    struct statfs after;
    ASSERT_EQ(statfs("/volume1", &after), 0);
    // With the last volume destroyed, /volume1 is no longer a tmpfs.
    EXPECT_NE(after.f_type, TMPFS_MAGIC) << "the volume outlived its object";
}

TEST(Syslog, CapturesSyslog3WithFacilityPriorityAndTag)
{
    struct Case {
        int facility, priority;
        const char *message;
    } cases[] = {
        {LOG_DAEMON, LOG_ERR, "mount /dev/tovaboot2 on /tmp/bootmnt: Invalid argument"},
        {LOG_LOCAL3, LOG_WARNING, "first line\nsecond line"},
    };
    for (const Case &c : cases) {
        // Opening and closing the log for each case sets each message's facility; LOG_PID adds the
        // process id.
        openlog("tovatest", LOG_PID, c.facility);
        syslog(c.priority, "%s", c.message);
        closelog();
    }
    std::vector<sandbox::SyslogLine> lines;
    // Only this test's tag counts; entries from other tests are skipped.
    for (const sandbox::SyslogLine &line : sandbox::Syslog())
        if (line.tag == "tovatest")
            lines.push_back(line);
    // There must be one entry per case: the two-line message arrives as one entry, newline
    // included.
    ASSERT_EQ(lines.size(), std::size(cases)) << sandbox::SyslogText();
    // Entries are matched to cases in the order they were sent.
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].facility, cases[i].facility);
        EXPECT_EQ(lines[i].priority, cases[i].priority);
        EXPECT_EQ(lines[i].message, cases[i].message);
    }
}

TEST(Syslog, HasWhatAChildSentBeforeTheCall)
{
    sandbox::RunResult logger =
        sandbox::Run("/usr/bin/logger", {"logger", "-t", "child", "-p", "local3.err", "from a child"});
    ASSERT_EQ(logger.status, 0) << logger.err;
    // The child has exited before the check, so its message must already be in the log.
    EXPECT_TRUE(sandbox::SyslogHas("from a child")) << sandbox::SyslogText();
    // SyslogHas matches a whole message, so a prefix of one must not match.
    EXPECT_FALSE(sandbox::SyslogHas("from a")) << "partial messages must not match";
}

TEST(Readiness, AWaitEndsWithTheProcessAwaitedAndLeavesItToBeReaped)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child exits at once with 7, a status checked after the wait.
    if (child == 0)
        _exit(7);
    // The check is never ready, so the wait ends false only because the child ended.
    EXPECT_FALSE(sandbox::AwaitReady([] { return false; }, child));
    EXPECT_TRUE(sandbox::Ended(child));
    int status = 0;
    // AwaitReady and Ended left the child unreaped, so waitpid still collects its status.
    ASSERT_EQ(waitpid(child, &status, 0), child) << "the wait reaped the child";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;

    int calls = 0;
    // The parent is alive the whole time, so the wait ends true on the check's third call.
    EXPECT_TRUE(sandbox::AwaitReady([&] { return ++calls == 3; }, getppid()));
    EXPECT_FALSE(sandbox::Ended(getppid()));
}

// The probe's report tells every clock, each having seen at least least
// milliseconds pass.
void ExpectEveryClockSaw(const std::string &report, long long least)
{
    // The report is pairs of clock name and milliseconds; the loop stops at the first pair that
    // fails to read.
    std::istringstream seen(report);
    std::string clock;
    long long elapsed = 0;
    std::vector<std::string> clocks;
    while (seen >> clock >> elapsed) {
        clocks.push_back(clock);
        EXPECT_GE(elapsed, least) << clock;
    }
    // Every clock must be reported, and in this order.
    EXPECT_THAT(clocks, ElementsAre("realtime", "monotonic", "boottime", "gettimeofday", "time"));
}

// A wait a program makes on the virtual clock moves the clocks ahead by its
// length, and every clock the program reads sees that much pass.
TEST(VirtualClock, AWaitMovesEveryClockAheadByItsLength)
{
    using std::chrono::milliseconds;
    // 3000 ms of virtual waiting per case.
    constexpr long long kWait = 3000;
    const struct Case {
        const char *kind;
        bool whole;  // the clocks move ahead by all of kWait, else by less
        bool seen;   // the program sees kWait pass
    } cases[] = {
        {"sleep", true, true},
        {"usleep", true, true},
        {"nanosleep", true, true},
        {"clock_nanosleep", true, true},
        {"clock_nanosleep_abs", false, true},  // a deadline: what is left of it
        {"poll", true, true},
        {"ppoll", true, true},
        {"poll_ready", false, false},  // a ready descriptor ends the wait
        {"semtimedop", true, true},          // a semaphore never given
        {"semtimedop_ready", false, false},  // a semaphore there to take ends the wait
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        // The clocks' lead before and after the probe, so the difference is what this one wait
        // added.
        const auto before = sandbox::VirtualClockAhead();
        sandbox::RunResult probe = sandbox::Run(VCLOCK_PROBE, {"vclock_probe", c.kind, std::to_string(kWait)}, "",
                                                sandbox::VirtualClockEnvironment());
        ASSERT_EQ(probe.status, 0) << probe.err;
        const auto ahead = sandbox::VirtualClockAhead() - before;
        // An absolute deadline is set from the clock as the probe reads it, so less than kWait is
        // left to add. A ready descriptor or semaphore adds less as well.
        if (c.whole) {
            EXPECT_EQ(ahead, milliseconds(kWait));
        } else {
            EXPECT_LT(ahead, milliseconds(kWait));
        }
        // A wait ended by something ready must show no time passing, so the floor is 0.
        ExpectEveryClockSaw(probe.out, c.seen ? kWait : 0);
    }
}

// A semaphore wait that stands at a hold goes on waiting there for its
// semaphore: given at that moment, it is taken then, short of its time-out.
TEST(VirtualClock, ASemaphoreGivenAtAHoldIsTakenThere)
{
    using std::chrono::milliseconds;
    constexpr long long kWait = 3000;
    constexpr milliseconds kGiven{1000};
    // A private set with one semaphore, given only by this test.
    const int semid = semget(IPC_PRIVATE, 1, 0600);
    ASSERT_GE(semid, 0);
    const auto before = sandbox::VirtualClockAhead();
    sandbox::RunResult probe{};
    {
        // The clocks stop at 1000 ms past before, and the probe's 3000 ms wait stands there.
        sandbox::VirtualClockHold hold(before + kGiven);
        std::atomic<bool> ended{false};
        // Run blocks until the probe exits, so it runs on a thread while this one gives the
        // semaphore.
        std::thread waiter([&] {
            probe = sandbox::Run(VCLOCK_PROBE, {"vclock_probe", "semtimedop", std::to_string(kWait), std::to_string(semid)},
                                 "", sandbox::VirtualClockEnvironment());
            ended = true;
        });
        // The probe must stand at the hold before the semaphore is given, or the test proves
        // nothing.
        EXPECT_TRUE(sandbox::AwaitReady([&] { return hold.Reached() || ended; })) << "the wait never reached the hold";
        EXPECT_FALSE(ended) << "the wait ended before the hold";
        sembuf give{0, 1, 0};
        EXPECT_EQ(semop(semid, &give, 1), 0);
        // A value of 0 means the probe took what was given.
        EXPECT_TRUE(sandbox::AwaitReady([&] { return semctl(semid, 0, GETVAL) == 0 || ended; }));
        EXPECT_EQ(semctl(semid, 0, GETVAL), 0) << "the semaphore given at the hold was not taken there";
        // The probe ends by taking the semaphore, so join returns before the hold is let go at the
        // end of the block.
        waiter.join();
    }
    // The set is removed before the ASSERT below, so a failure there does not leave it behind.
    semctl(semid, 0, IPC_RMID);
    ASSERT_EQ(probe.status, 0) << probe.err;
    // The wait ended at the hold, so the clocks moved exactly 1000 ms.
    EXPECT_EQ(sandbox::VirtualClockAhead() - before, kGiven);
    ExpectEveryClockSaw(probe.out, kGiven.count());
}

// A program with the virtual clock's environment started beside the test.
pid_t StartWithClock(const std::vector<std::string> &argv)
{
    // The environment is built before fork, so the child only puts entries and execs.
    std::vector<std::string> environment = sandbox::VirtualClockEnvironment();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // putenv keeps pointers into these strings, and they stay alive in the child until exec.
    for (std::string &entry : environment)
        putenv(entry.data());
    std::vector<char *> pointers;
    for (const std::string &arg : argv)
        pointers.push_back(const_cast<char *>(arg.c_str()));
    pointers.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a full path.
    execv(pointers[0], pointers.data());
    // 127 if exec fails, as a shell answers for a program it cannot run.
    _exit(127);
}

int ExitStatus(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A signal gives 128 plus its number, the convention the launcher uses; -1 if waitpid fails.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// No wait times out while another task of the machine still runs: a
// semaphore given after a spell of real work far longer than the wait's real
// part is taken, however slowly the machine does the work; and the wait it
// ended moves no clock.
TEST(VirtualClock, AWaitOutlastsTheRealWorkOfAnotherProcess)
{
    using namespace std::chrono;
    const int semid = semget(IPC_PRIVATE, 1, 0600);
    ASSERT_GE(semid, 0);
    const auto before = sandbox::VirtualClockAhead();
    const pid_t worker = fork();
    ASSERT_GE(worker, 0);
    if (worker == 0) {
        // A busy loop of 300 real ms: real work, not a wait on the virtual clock.
        const auto end = steady_clock::now() + milliseconds(300);
        while (steady_clock::now() < end) {
        }
        sembuf give{0, 1, 0};
        _exit(semop(semid, &give, 1) == 0 ? 0 : 1);
    }
    // Ten virtual seconds: a real part of ten milliseconds.
    sandbox::RunResult probe = sandbox::Run(VCLOCK_PROBE, {"vclock_probe", "semtimedop", "10000", std::to_string(semid)},
                                            "", sandbox::VirtualClockEnvironment());
    EXPECT_EQ(ExitStatus(worker), 0);
    semctl(semid, 0, IPC_RMID);
    EXPECT_EQ(probe.status, 0) << "the wait timed out while the worker ran: " << probe.err;
    // The semaphore ended the wait, so no clock moved.
    EXPECT_EQ(sandbox::VirtualClockAhead() - before, nanoseconds(0));
}

// Waits end in the order of their deadlines, whichever looks first: two
// standing at a hold, the longer there first, end shorter first once it is
// let go, and the clocks stand at the later deadline.
TEST(VirtualClock, WaitsEndInTheOrderOfTheirDeadlines)
{
    using namespace std::chrono;
    // Removes a previous run's file, since the script appends to it.
    unlink("/tmp/order");
    const auto before = sandbox::VirtualClockAhead();
    pid_t longer = -1, shorter = -1;
    {
        // The clocks stop 500 ms ahead. The 5 s sleep reaches the hold first, then the 1 s sleep
        // joins it.
        sandbox::VirtualClockHold hold(before + 500ms);
        longer = StartWithClock({"/bin/sh", "-c", "sleep 5; echo longer >> /tmp/order"});
        ASSERT_GT(longer, 0);
        ASSERT_TRUE(hold.AwaitReached(longer));
        shorter = StartWithClock({"/bin/sh", "-c", "sleep 1; echo shorter >> /tmp/order"});
        ASSERT_GT(shorter, 0);
        // Both sleeps must wait at the hold before it is let go at the end of the block.
        ASSERT_TRUE(sandbox::AwaitReady([] { return sandbox::VirtualClockWaiters().size() == 2; }, shorter));
    }
    EXPECT_EQ(ExitStatus(longer), 0);
    EXPECT_EQ(ExitStatus(shorter), 0);
    // Let go at 500 ms, the 1 s deadline ends first, then the 5 s one; the clocks stop at 5 s.
    EXPECT_EQ(sandbox::ReadFile("/tmp/order"), "shorter\nlonger\n");
    EXPECT_EQ(sandbox::VirtualClockAhead() - before, seconds(5));
}

// A waiter killed in its wait, not yet reaped, holds no later wait back: its
// place among the waits is freed by the next that finds it.
TEST(VirtualClock, AKilledWaiterDoesNotStopTheClocks)
{
    using namespace std::chrono;
    const auto before = sandbox::VirtualClockAhead();
    pid_t killed = -1;
    {
        sandbox::VirtualClockHold hold(before + 500ms);
        // A 1000 ms sleep that stands at the 500 ms hold and is killed there.
        killed = StartWithClock({VCLOCK_PROBE, "nanosleep", "1000"});
        ASSERT_GT(killed, 0);
        ASSERT_TRUE(hold.AwaitReached(killed));
        EXPECT_THAT(sandbox::VirtualClockWaiters(), ElementsAre(killed));
        // The kill happens while the hold stands, so the waiter dies still holding its place.
        ASSERT_EQ(kill(killed, SIGKILL), 0);
    }
    sandbox::RunResult later =
        sandbox::Run(VCLOCK_PROBE, {"vclock_probe", "nanosleep", "3000"}, "", sandbox::VirtualClockEnvironment());
    EXPECT_EQ(later.status, 0) << later.err;
    // The killed waiter is still unreaped here, yet its place was freed.
    EXPECT_THAT(sandbox::VirtualClockWaiters(), ElementsAre()) << "the killed waiter keeps its place";
    EXPECT_EQ(sandbox::VirtualClockAhead() - before, milliseconds(3500)) << "three seconds from the hold";
    // It is reaped only now, so it stayed unreaped throughout the later sleep.
    EXPECT_EQ(ExitStatus(killed), 128 + SIGKILL);
}

// Lengths the clocks cannot count are the C library's own to answer: a
// negative one is refused as the kernel refuses it, and the longest there is
// waits for good, not wrapped round to a deadline long gone.
TEST(VirtualClock, LengthsBeyondTheClocksAreTheKernelsToAnswer)
{
    for (const char *kind : {"nanosleep", "clock_nanosleep", "ppoll", "semtimedop"}) {
        SCOPED_TRACE(kind);
        sandbox::RunResult refused =
            sandbox::Run(VCLOCK_PROBE, {"vclock_probe", kind, "-1000"}, "", sandbox::VirtualClockEnvironment());
        EXPECT_EQ(refused.status, 1) << refused.out;
        EXPECT_THAT(refused.err, HasSubstr("(errno " + std::to_string(EINVAL) + ")"));

        const pid_t forever = StartWithClock({VCLOCK_PROBE, kind, "forever"});
        ASSERT_GT(forever, 0);
        // Asleep in its wait, or ended: only a signal may end it now.
        const std::string stat = "/proc/" + std::to_string(forever) + "/stat";
        EXPECT_TRUE(sandbox::AwaitReady(
            [&] {
                const std::string line = sandbox::ReadFile(stat);
                const size_t name = line.rfind(')');
                return name != std::string::npos && line.compare(name + 2, 1, "S") == 0;
            },
            forever))
            << "the wait ended by itself";
        // Exiting by SIGTERM shows the wait was still running when the signal came.
        kill(forever, SIGTERM);
        EXPECT_EQ(ExitStatus(forever), 128 + SIGTERM);
    }
}

// The clock set ahead past 2038 tells programs a year a 32-bit time_t cannot hold.
TEST(VirtualClock, SetAheadMovesTheDateOfEveryProgram)
{
    using namespace std::chrono;
    // The lead is the time from now to the start of 2040, past the last second a signed 32-bit
    // time_t holds.
    const nanoseconds ahead = duration_cast<nanoseconds>(sys_days(year(2040) / 1 / 1) - system_clock::now());
    sandbox::SetVirtualClockAhead(ahead);
    EXPECT_EQ(sandbox::VirtualClockAhead(), ahead);
    sandbox::RunResult date = sandbox::Run("/bin/date", {"date", "-u", "+%Y"}, "", sandbox::VirtualClockEnvironment());
    ASSERT_EQ(date.status, 0) << date.err;
    EXPECT_EQ(date.out, "2040\n");
}

// A pinned clock tells programs the very moment pinned, and only their waits
// move it on.
TEST(VirtualClock, APinnedTimeOfDayMovesOnlyByTheWaits)
{
    using namespace std::chrono;
    // Pinned at 23:59:40; sleep 25 moves it 25 s, to 40 + 25 = 65 s past 23:59, which is 00:00:05
    // the next day.
    sandbox::PinVirtualClock(sys_days(year(2031) / 5 / 6) + 23h + 59min + 40s);
    const std::vector<std::string> date = {"date", "-u", "+%F %T"};
    sandbox::RunResult now = sandbox::Run("/bin/date", date, "", sandbox::VirtualClockEnvironment());
    ASSERT_EQ(now.status, 0) << now.err;
    EXPECT_EQ(now.out, "2031-05-06 23:59:40\n");
    sandbox::RunResult wait = sandbox::Run("/bin/sleep", {"sleep", "25"}, "", sandbox::VirtualClockEnvironment());
    ASSERT_EQ(wait.status, 0) << wait.err;
    sandbox::RunResult later = sandbox::Run("/bin/date", date, "", sandbox::VirtualClockEnvironment());
    EXPECT_EQ(later.out, "2031-05-07 00:00:05\n");
}

TEST(Standin, RecordsCallsAndPlaysBackStatusAndOutput)
{
    sandbox::InstallStandin("/bin/mount", 3, "mounted\n");
    sandbox::InstallStandin("/usr/sbin/mdadm");
    sandbox::RunResult mount =
        sandbox::Run("/bin/mount", {"/bin/mount", "-t", "ext2", "/dev/md0", "/tmp/a b\tc\n"});
    EXPECT_EQ(mount.status, 3);
    EXPECT_EQ(mount.out, "mounted\n");
    sandbox::RunResult mdadm = sandbox::Run("/usr/sbin/mdadm", {"mdadm", "--detail"});
    EXPECT_EQ(mdadm.status, 0);
    EXPECT_EQ(mdadm.out, "");

    // Each record starts with the program's path, even where argv[0] was only "mdadm".
    EXPECT_THAT(sandbox::StandinCalls(),
                ElementsAre(ElementsAre("/bin/mount", "-t", "ext2", "/dev/md0", "/tmp/a b\tc\n"),
                            ElementsAre("/usr/sbin/mdadm", "--detail")));
    // /bin/mount is the stand-in; /usr/bin/mount is still the real program.
    sandbox::RunResult real = sandbox::Run("/usr/bin/mount", {"mount", "--version"});
    EXPECT_EQ(real.status, 0);
    EXPECT_THAT(real.out, ::testing::HasSubstr("util-linux"));
}

TEST(Standin, AnswersEachFirstArgumentItsOwnWay)
{
    // The default reply is status 4 with "any\n"; the replies below apply only to their first
    // argument.
    sandbox::InstallStandin("/usr/sbin/tool", 4, "any\n");
    sandbox::SetStandinReply("/usr/sbin/tool", "--name", 0, "peer\n");
    sandbox::SetStandinReply("/usr/sbin/tool", "--status", 2, "");
    const struct Case {
        std::vector<std::string> argv;
        int status;
        const char *out;
    } cases[] = {
        {{"/usr/sbin/tool", "--name"}, 0, "peer\n"},
        {{"/usr/sbin/tool", "--status", "x"}, 2, ""},
        {{"/usr/sbin/tool", "--other"}, 4, "any\n"},
        {{"/usr/sbin/tool"}, 4, "any\n"},
    };
    for (const Case &c : cases) {
        sandbox::RunResult run = sandbox::Run("/usr/sbin/tool", c.argv);
        // The argument count in the message shows which case failed.
        EXPECT_EQ(run.status, c.status) << c.argv.size();
        EXPECT_EQ(run.out, c.out) << c.argv.size();
    }
}

// The file the stand-in writes later is there for the first look after a
// wait that passed the moment, and for none before: a shell looks every
// quarter of a second on the virtual clock.
TEST(Standin, WritesAFileOnceTheVirtualClockPassesItsDelay)
{
    using std::chrono::milliseconds;
    const struct Case {
        milliseconds delay;
        const char *looks;  // misses before the file is seen
    } cases[] = {
        {milliseconds(1100), "5\n"},
        {milliseconds(1000), "5\n"},  // a look at the very moment comes before the file
        {milliseconds(0), "1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.delay.count());
        unlink("/tmp/answer");
        sandbox::InstallStandin("/usr/sbin/peer");
        sandbox::SetStandinWritesLater("/usr/sbin/peer", c.delay, "/tmp/answer", "yes\n");
        const char *script =
            "/usr/sbin/peer; n=0; until [ -f /tmp/answer ]; do n=$((n + 1)); sleep 0.25; done; echo \"$n\"";
        sandbox::RunResult run =
            sandbox::Run("/bin/sh", {"sh", "-c", script}, "", sandbox::VirtualClockEnvironment());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.looks);
        EXPECT_EQ(sandbox::ReadFile("/tmp/answer"), "yes\n");
    }
}

TEST(RsyncDaemon, TakesFilesWithThePasswordAndRefusesOthers)
{
    // The daemon serves module "share" from /srv/peer to user root with this password on port 874.
    sandbox::RsyncDaemon daemon("share", "/srv/peer", "root", "secret", 874);
    // Mode 0600, since rsync refuses a password file that others can read.
    sandbox::WriteFile("/etc/right.pw", "secret\n", 0600);
    sandbox::WriteFile("/etc/wrong.pw", "guess\n", 0600);
    // The s suffix keeps the NUL inside the string.
    sandbox::WriteFile("/tmp/sent/file", "bytes\0\n"s);
    for (const char *password : {"/etc/wrong.pw", "/etc/right.pw"}) {
        sandbox::RunResult sent =
            sandbox::Run("/usr/bin/rsync", {"rsync", "--port=874", "-ltsRcp", std::string("--password-file=") + password,
                                            "/tmp/sent/file", "root@127.0.0.1::share"});
        // The wrong password is tried first and must fail; then the right one must succeed.
        EXPECT_EQ(sent.status, std::string(password) == "/etc/right.pw" ? 0 : 5) << sent.err;
    }
    EXPECT_EQ(sandbox::ReadFile("/srv/peer/tmp/sent/file"), "bytes\0\n"s);
}

TEST(Standin, CksumTakesDashO3AndPrintsPosixCrcSizeAndName)
{
    std::string pattern;
    for (int i = 0; i < 70000; ++i)
        pattern += static_cast<char>(i * 7 % 251);
    struct Case {
        std::string contents, crc_and_size;
    } cases[] = {
        {"", "4294967295 0"},
        {"123456789", "930766865 9"},
        {pattern, "720179608 70000"},
    };
    for (const Case &c : cases) {
        sandbox::WriteFile("/tmp/sum", c.contents);
        // The sum must be the same with "-o 3" and without any option.
        for (const std::vector<std::string> &argv : std::vector<std::vector<std::string>>{
                 {"cksum", "-o", "3", "/tmp/sum"}, {"cksum", "/tmp/sum"}}) {
            sandbox::RunResult sum = sandbox::Run("/usr/bin/cksum", argv);
            EXPECT_EQ(sum.status, 0) << sum.err;
            EXPECT_EQ(sum.out, c.crc_and_size + " /tmp/sum\n");
        }
        sandbox::RunResult piped = sandbox::Run("/bin/cksum", {"cksum"}, c.contents);
        EXPECT_EQ(piped.out, c.crc_and_size + "\n");
    }
    // Any other -o value is refused.
    EXPECT_NE(sandbox::Run("/usr/bin/cksum", {"cksum", "-o", "1", "/tmp/sum"}).status, 0);
}

TEST(Standin, SfdiskPrintsThePartitionFixture)
{
    sandbox::RunResult listed = sandbox::Run("/sbin/sfdisk", {"sfdisk", "-l", "-uS", "-N2", "/dev/sda"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, sandbox::ReadFile("/etc/sandbox/sfdisk/sda.2"));
    EXPECT_THAT(listed.out, ::testing::StartsWith("/dev/sda2 "));

    // Partition 3 has no fixture: status 1 and no output.
    sandbox::RunResult missing = sandbox::Run("/sbin/sfdisk", {"sfdisk", "-l", "-uS", "-N3", "/dev/sda"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
}

// ---- Kill points

// A copy of the shell stands for the program under test, so that only the
// processes of that copy count.
const std::string kKillDir = "/run/killtest";
// A copy of the shell, not /bin/sh itself, so that only these runs count as the program under
// test.
const std::string kShell = kKillDir + "/sh";

// "(none)" tells a missing file apart from an empty one.
std::string ContentsOrNone(const std::string &path)
{
    return sandbox::Exists(path) ? sandbox::ReadFile(path) : "(none)";
}

TEST(KillPoint, StopsTheToolAtTheNthCallOfTheProgram)
{
    sandbox::WriteFile(kShell, sandbox::ReadFile("/bin/sh"), 0755);
    const std::string source = kKillDir + "/source";
    sandbox::WriteFile(source, "0123456789");
    // The first cp is the shell's first call and runs for real; the second is the call the kill
    // point stops. "|| echo failed" shows a failed call, and "done" shows the shell went on.
    const std::string script = "cp " + source + " " + kKillDir + "/first; echo copied; cp " + source + " " +
                               kKillDir + "/second || echo failed; echo done";
    struct Case {
        const char *name;
        sandbox::KillWhen when;
        int status;
        std::string second;  // the second copy's target
        std::string out;
    } cases[] = {
        {"before", sandbox::KillWhen::Before, 128 + SIGKILL, "(none)", "copied\n"},
        {"after", sandbox::KillWhen::After, 128 + SIGKILL, "0123456789", "copied\n"},
        {"torn", sandbox::KillWhen::Torn, 128 + SIGKILL, "01234", "copied\n"},
        {"fail", sandbox::KillWhen::Fail, 0, "(none)", "copied\nfailed\ndone\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(kKillDir + "/first");
        std::filesystem::remove(kKillDir + "/second");
        // The kill point is cp's second call from the copied shell. A kill ends the shell too, so
        // "done" never prints; Torn leaves 5 of the 10 bytes.
        sandbox::SetKillPoint("/bin/cp", kShell, 2, c.when, source);
        const sandbox::RunResult run = sandbox::Run(kShell, {"sh", "-c", script});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out);
        // The first call was the real program's.
        EXPECT_EQ(ContentsOrNone(kKillDir + "/first"), "0123456789");
        EXPECT_EQ(ContentsOrNone(kKillDir + "/second"), c.second);
    }
    // Another program's call is the real program's, whatever the setting.
    sandbox::SetKillPoint("/bin/cp", kShell, 1, sandbox::KillWhen::Before, source);
    // Run directly, not from the copied shell, cp runs for real even with the kill point at call
    // 1.
    EXPECT_EQ(sandbox::Run("/bin/cp", {"cp", source, kKillDir + "/third"}).status, 0);
    EXPECT_EQ(ContentsOrNone(kKillDir + "/third"), "0123456789");
    sandbox::ClearKillPoint("/bin/cp");
    // With the point cleared, both copies succeed and no failure is printed.
    EXPECT_EQ(sandbox::Run(kShell, {"sh", "-c", script}).out, "copied\ndone\n");
}

TEST(KillPoint, StopsTheToolAtTheNthCallOfASystemCall)
{
    sandbox::WriteFile(kShell, sandbox::ReadFile("/bin/sh"), 0755);
    // Each loop pass appends one word with a write to the words file, so the second write is
    // "two".
    const std::string script = "for word in one two three; do echo $word >> " + kKillDir + "/words; done";
    struct Case {
        const char *name;
        bool after;
        std::string words;
    } cases[] = {{"before", false, "one\n"}, {"after", true, "one\ntwo\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(kKillDir + "/words");
        // The second write to the words file is stopped before it is made, or just after.
        sandbox::SetKillCall({kShell, "write", kKillDir + "/words", 0, 2, c.after});
        // The environment is passed so the kill call can act in the shell.
        const sandbox::RunResult run = sandbox::Run(kShell, {"sh", "-c", script}, "", sandbox::KillCallEnvironment());
        EXPECT_EQ(run.status, 128 + SIGKILL) << run.err;
        EXPECT_EQ(ContentsOrNone(kKillDir + "/words"), c.words);
    }
    sandbox::ClearKillCall();
    std::filesystem::remove(kKillDir + "/words");
    // With the call cleared, all three words are written.
    EXPECT_EQ(sandbox::Run(kShell, {"sh", "-c", script}, "", sandbox::KillCallEnvironment()).status, 0);
    EXPECT_EQ(ContentsOrNone(kKillDir + "/words"), "one\ntwo\nthree\n");
}

}  // namespace
