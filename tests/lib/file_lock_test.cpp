// Named locks and locks by path, taken against other processes and threads.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/tlibc.h"
#include "tests/lib/other_process_lock.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

// TLIBCFileLockCheckDir creates the lock files inside this directory, as the host and sftp_currlog
// files show, and named locks fail with open failed while the directory is missing.
constexpr char kLockDir[] = "/run/tovasdk/lock";
constexpr char kHostLock[] = "/run/tovasdk/lock/lock_host";
constexpr char kPwLock[] = "/run/tovasdk/lock/lock_pw";
// The non-blocking bit is kept in the operation a row records, so a hold taken with kShared reads
// back as kShared, not as LOCK_SH.
constexpr int kShared = LOCK_SH | LOCK_NB;
constexpr int kExclusive = LOCK_EX | LOCK_NB;
// A lock time-out, in seconds, that another process letting go soon meets
// however loaded the machine.
constexpr int kPatient = static_cast<int>(sandbox::kReadyLimit.count());

// Whether a fresh process could take the lock right now.
bool LockableElsewhere(const char *path, int operation)
{
    // The probe runs in a forked child whose own open gives it a separate open file description,
    // so flock conflicts with whatever this process holds. The child exits 0 only when both the
    // open and the non-blocking flock succeed, and its exit drops whatever it took.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path, O_RDONLY);
        _exit(fd >= 0 && flock(fd, operation | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    // Only a normal exit with status 0 counts as lockable; any other outcome reads as the lock
    // being taken elsewhere.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Compares each entry of /proc/self/fd with the path as a link target, so the path must be given
// exactly as the kernel reports it.
bool OpenInThisProcess(const std::string &path)
{
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The error_code overload returns an empty path on failure, so an entry that vanishes,
        // such as the iterator's own descriptor, simply does not match.
        if (std::filesystem::read_symlink(entry.path(), error) == path)
            return true;
    }
    return false;
}

const TLIBC_LOCK_ENTRY &Row(uint32_t bit)
{
    // The table ends at the first row whose bit is 0; the first row carrying the asked bit is
    // returned.
    for (const TLIBC_LOCK_ENTRY *row = TLIBCFileLockTableGet(); row->bit != 0; row++) {
        if (row->bit == bit)
            return *row;
    }
    // For an unknown bit, a test failure is recorded and a zeroed row is returned, so callers can
    // still read its fields.
    static const TLIBC_LOCK_ENTRY none{};
    ADD_FAILURE() << "no row for bit 0x" << std::hex << bit;
    return none;
}

// The named lock call takes the lock bits and the flock operation in one int. The lowest table bit
// is 0x10, above LOCK_SH, LOCK_EX and LOCK_NB, so, for example, TLIBC_LOCK_HOST with kShared gives
// 0x100 | 0x5 = 0x105.
int Request(uint32_t bits, int operation)
{
    // The OR is done unsigned so that 0x80000000 for TLIBC_LOCK_SFTP_CURRLOG stays a bit pattern
    // until the final conversion.
    return static_cast<int>(bits | static_cast<uint32_t>(operation));
}

class NamedLock : public testing::Test {
protected:
    // Only the directory is made here; the lock files come from TLIBCFileLockCheckDir or from the
    // lock calls themselves.
    void SetUp() override { std::filesystem::create_directories(kLockDir); }
};

TEST_F(NamedLock, TableRowsInOrder)
{
    // Rows are expected in table order, which is not bit order: tovainfo 0x800 leads, and smb 0x40
    // follows host 0x100. The refusal test below depends on pw coming before host.
    const std::pair<const char *, uint32_t> rows[] = {
        {"tovainfo", 0x800},      {"pw", 0x10},           {"gr", 0x20},
        {"rc", 0x80},             {"host", 0x100},        {"smb", 0x40},
        {"exports", 0x200},       {"nw", 0x400},          {"apple", 0x1000},
        {"snmp", 0x2000},         {"win", 0x4000},        {"tapebkp", 0x8000},
        {"connect", 0x10000},     {"usbidmap", 0x20000},  {"duseruid", 0x40000},
        {"dusergid", 0x80000},    {"fstab", 0x100000},    {"hotswap", 0x200000},
        {"space", 0x400000},      {"ttys1", 0x800000},    {"srvmgr", 0x1000000},
        {"tovamount", 0x2000000}, {"lunbkptask", 0x4000000}, {"lunbkp_env", 0x8000000},
        {"pkg", 0x10000000},      {"ftp_currlog", 0x20000000}, {"sshd_refernce", 0x40000000},
        {"sftp_currlog", 0x80000000},
    };
    const TLIBC_LOCK_ENTRY *table = TLIBCFileLockTableGet();
    size_t i = 0;
    for (const auto &[suffix, bit] : rows) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(table[i].path, std::string("/run/tovasdk/lock/lock_") + suffix);
        EXPECT_EQ(table[i].bit, bit);
        EXPECT_EQ(table[i].file, nullptr);
        EXPECT_EQ(table[i].count, 0);
        i++;
    }
    // A terminating row with bit 0 and an empty path closes the table; every loop over it stops
    // there.
    EXPECT_EQ(table[i].bit, 0u);
    EXPECT_STREQ(table[i].path, "");
    EXPECT_EQ(TLIBC_LOCK_HOST, 0x100u);
    EXPECT_EQ(TLIBC_LOCK_SFTP_CURRLOG, 0x80000000u);
}

TEST_F(NamedLock, CheckDirCreatesMissingFilesReadOnly)
{
    // A lock file that already exists, with its own content and mode 0600, must survive CheckDir
    // unchanged.
    sandbox::WriteFile(kPwLock, "kept", 0600);
    ASSERT_EQ(TLIBCFileLockCheckDir(), 0);
    struct stat st;
    ASSERT_EQ(stat(kHostLock, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Missing files are created read-only; that is enough, since a flock on a descriptor opened
    // read-only works, as the probes here show.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    ASSERT_EQ(stat("/run/tovasdk/lock/lock_sftp_currlog", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    // An existing lock file is left as it is.
    EXPECT_EQ(sandbox::ReadFile(kPwLock), "kept");
    ASSERT_EQ(stat(kPwLock, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(NamedLockSetup, MissingDirectoryFailsToOpen)
{
    EXPECT_EQ(TLIBCFileLockCheckDir(), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_OPEN_FAILED);
    // The lock call does not create the directory either, so it fails with the same open failed
    // code.
    EXPECT_EQ(TLIBCFileLock(Request(TLIBC_LOCK_HOST, kShared), 0), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_OPEN_FAILED);
}

TEST_F(NamedLock, TakeAndRelease)
{
    // One call can take several rows; each row it takes counts one hold and records the operation
    // given.
    ASSERT_EQ(TLIBCFileLock(Request(TLIBC_LOCK_HOST | TLIBC_LOCK_PW, kExclusive), 0), 0);
    EXPECT_EQ(Row(TLIBC_LOCK_HOST).count, 1);
    EXPECT_EQ(Row(TLIBC_LOCK_HOST).operation, kExclusive);
    EXPECT_FALSE(LockableElsewhere(kHostLock, LOCK_SH));
    EXPECT_FALSE(LockableElsewhere(kPwLock, LOCK_SH));

    ASSERT_EQ(TLIBCFileUnlock(TLIBC_LOCK_HOST), 0);
    // Releasing host leaves pw held, because an unlock acts only on the bits it names.
    EXPECT_TRUE(LockableElsewhere(kHostLock, LOCK_EX));
    EXPECT_FALSE(LockableElsewhere(kPwLock, LOCK_SH));
    // The last release clears the row's file and closes the descriptor, which the /proc check
    // confirms.
    EXPECT_EQ(Row(TLIBC_LOCK_HOST).file, nullptr);
    EXPECT_EQ(Row(TLIBC_LOCK_HOST).count, 0);
    EXPECT_FALSE(OpenInThisProcess(kHostLock));
    // Releasing what is not held changes nothing.
    EXPECT_EQ(TLIBCFileUnlock(TLIBC_LOCK_HOST | TLIBC_LOCK_GR), 0);
}

TEST_F(NamedLock, NestedHoldsCount)
{
    // The second request on a row already held only raises its count, from 1 to 2; the first
    // release then only lowers it, and the lock stays until the count reaches 0.
    ASSERT_EQ(TLIBCFileLock(Request(TLIBC_LOCK_HOST, kShared), 0), 0);
    ASSERT_EQ(TLIBCFileLock(Request(TLIBC_LOCK_HOST, kShared), 0), 0);
    EXPECT_EQ(Row(TLIBC_LOCK_HOST).count, 2);

    ASSERT_EQ(TLIBCFileUnlock(TLIBC_LOCK_HOST), 0);
    EXPECT_EQ(Row(TLIBC_LOCK_HOST).count, 1);
    EXPECT_FALSE(LockableElsewhere(kHostLock, LOCK_EX));

    ASSERT_EQ(TLIBCFileUnlock(TLIBC_LOCK_HOST), 0);
    EXPECT_TRUE(LockableElsewhere(kHostLock, LOCK_EX));
}

// A hold is never re-taken in another mode, so an exclusive request over a
// shared hold is refused outright; other combinations only count.
TEST_F(NamedLock, SecondRequestOverOwnHold)
{
    // Each case gives the mode held, the mode requested, the result expected and the count
    // afterwards. For example, with kShared held and kExclusive requested the call gives -1 and
    // the count stays 1, whereas with kExclusive held and kShared requested it gives 0 and the
    // count becomes 2. The LOCK_NB bit on either side makes no difference.
    struct Case {
        int held;
        int requested;
        int result;
        int count;
    } cases[] = {
        {kShared, kExclusive, -1, 1},
        {LOCK_SH, LOCK_EX, -1, 1},
        {kShared, LOCK_EX, -1, 1},
        {LOCK_SH, kExclusive, -1, 1},
        {kShared, kShared, 0, 2},
        {kExclusive, kShared, 0, 2},
        {kExclusive, kExclusive, 0, 2},
        {LOCK_EX, LOCK_SH, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << c.held << " requested " << c.requested);
        ASSERT_EQ(TLIBCFileLock(Request(TLIBC_LOCK_HOST, c.held), 0), 0);
        // The record is cleared so that a success can be seen to leave a code of 0 behind.
        TLIBCErrSet(0, nullptr, 0);
        // No time-out: a refusal that were retried would never return.
        EXPECT_EQ(TLIBCFileLock(Request(TLIBC_LOCK_HOST, c.requested), -1), c.result);
        EXPECT_EQ(TLIBCErrGet(), c.result == 0 ? 0 : TLIBC_ERR_LOCK_FAILED);
        EXPECT_EQ(Row(TLIBC_LOCK_HOST).count, c.count);
        // The row keeps the mode of its first hold, even after a request in another mode is
        // counted.
        EXPECT_EQ(Row(TLIBC_LOCK_HOST).operation, c.held);
        // Every hold is released so that the next case starts from a count of 0.
        while (Row(TLIBC_LOCK_HOST).count > 0)
            ASSERT_EQ(TLIBCFileUnlock(TLIBC_LOCK_HOST), 0);
    }
}

TEST_F(NamedLock, RefusedRequestGivesBackWhatItTook)
{
    // host is already held shared, so the combined exclusive request takes pw first and is then
    // refused on host.
    ASSERT_EQ(TLIBCFileLock(Request(TLIBC_LOCK_HOST, kShared), 0), 0);
    // The password lock comes before the host lock in the table.
    EXPECT_EQ(TLIBCFileLock(Request(TLIBC_LOCK_PW | TLIBC_LOCK_HOST, kExclusive), 0), -1);
    // pw, taken during the refused call, is released and its descriptor closed, while the earlier
    // host hold keeps its count of 1.
    EXPECT_EQ(Row(TLIBC_LOCK_PW).file, nullptr);
    EXPECT_EQ(Row(TLIBC_LOCK_PW).count, 0);
    EXPECT_FALSE(OpenInThisProcess(kPwLock));
    EXPECT_TRUE(LockableElsewhere(kPwLock, LOCK_EX));
    EXPECT_EQ(Row(TLIBC_LOCK_HOST).count, 1);
}

TEST_F(NamedLock, AgainstAnotherProcess)
{
    // The other process keeps its lock for the whole case, so a time-out of 1 only retries and
    // still fails; only shared against shared succeeds.
    struct Case {
        int other;
        int requested;
        int timeout;
        int result;
    } cases[] = {
        {LOCK_EX, kShared, 0, -1},
        {LOCK_EX, kShared, 1, -1},
        {LOCK_SH, kShared, 0, 0},
        {LOCK_SH, kExclusive, 0, -1},
        {LOCK_SH, kExclusive, 1, -1},
    };
    // Creates the lock files before another process is asked to lock one of them.
    ASSERT_EQ(TLIBCFileLockCheckDir(), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "other " << c.other << " requested " << c.requested << " timeout "
                                        << c.timeout);
        // A new holder is built for each case and destroyed when the iteration ends.
        OtherProcessLock other(kHostLock, c.other);
        ASSERT_TRUE(other.holds());
        TLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(TLIBCFileLock(Request(TLIBC_LOCK_PW | TLIBC_LOCK_HOST, c.requested), c.timeout), c.result);
        if (c.result == 0) {
            EXPECT_EQ(TLIBCFileUnlock(TLIBC_LOCK_PW | TLIBC_LOCK_HOST), 0);
            continue;
        }
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_LOCK_FAILED);
        // A failed call holds nothing, not even the lock it could take.
        EXPECT_EQ(Row(TLIBC_LOCK_HOST).file, nullptr);
        EXPECT_EQ(Row(TLIBC_LOCK_PW).file, nullptr);
        EXPECT_FALSE(OpenInThisProcess(kHostLock));
        EXPECT_FALSE(OpenInThisProcess(kPwLock));
        EXPECT_TRUE(LockableElsewhere(kPwLock, LOCK_EX));
    }
}

TEST_F(NamedLock, RetriesUntilOtherProcessLetsGo)
{
    ASSERT_EQ(TLIBCFileLockCheckDir(), 0);
    OtherProcessLock other(kHostLock, LOCK_EX);
    ASSERT_TRUE(other.holds());
    other.LetGoSoon();
    // kExclusive carries LOCK_NB, yet with a time-out the call keeps retrying until the other
    // process lets go, which kPatient leaves time for.
    EXPECT_EQ(TLIBCFileLock(Request(TLIBC_LOCK_HOST, kExclusive), kPatient), 0);
    EXPECT_EQ(Row(TLIBC_LOCK_HOST).count, 1);
}

TEST_F(NamedLock, AnotherThreadIsExcluded)
{
    ASSERT_EQ(TLIBCFileLock(Request(TLIBC_LOCK_HOST, kExclusive), 0), 0);
    int result = 0;
    int code = 0;
    // Another thread of the same process is refused, whereas a second request from the holding
    // thread is only counted; its error code is read inside the thread that made the call.
    std::thread([&] {
        result = TLIBCFileLock(Request(TLIBC_LOCK_HOST, kExclusive), 0);
        code = TLIBCErrGet();
    }).join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(code, TLIBC_ERR_LOCK_FAILED);
    EXPECT_EQ(Row(TLIBC_LOCK_HOST).count, 1);
}

TEST_F(NamedLock, ForkedChildHoldsNothingAndParentKeepsLocks)
{
    // host is held twice and pw once before the fork.
    ASSERT_EQ(TLIBCFileLock(Request(TLIBC_LOCK_HOST | TLIBC_LOCK_PW, kExclusive), 0), 0);
    ASSERT_EQ(TLIBCFileLock(Request(TLIBC_LOCK_HOST, kExclusive), 0), 0);
    pid_t pid = fork();
    if (pid == 0) {
        bool clean = true;
        for (const TLIBC_LOCK_ENTRY *row = TLIBCFileLockTableGet(); row->bit != 0; row++)
            clean = clean && row->file == nullptr && row->count == 0 && row->operation == 0;
        // Closing the child's copies must not have released the parent's lock.
        int fd = open(kHostLock, O_RDONLY);
        // The child opens the file afresh, so a failed exclusive flock means the parent's lock
        // survived the child's cleanup.
        bool stillTaken = flock(fd, LOCK_EX | LOCK_NB) != 0;
        _exit(clean && stillTaken ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's table is untouched by the child: host still counts 2, and both locks stay
    // taken.
    EXPECT_EQ(Row(TLIBC_LOCK_HOST).count, 2);
    EXPECT_FALSE(LockableElsewhere(kHostLock, LOCK_SH));
    EXPECT_FALSE(LockableElsewhere(kPwLock, LOCK_SH));
}

TEST_F(NamedLock, TableCloseForgetsAndReleasesEverything)
{
    ASSERT_EQ(TLIBCFileLock(Request(TLIBC_LOCK_HOST | TLIBC_LOCK_PW, kExclusive), 0), 0);
    ASSERT_EQ(TLIBCFileLock(Request(TLIBC_LOCK_HOST, kExclusive), 0), 0);
    // Closing the table releases every row whatever its count, host's 2 included, and closes all
    // its descriptors.
    EXPECT_EQ(TLIBCFileLockTableClose(), 0);
    for (const TLIBC_LOCK_ENTRY *row = TLIBCFileLockTableGet(); row->bit != 0; row++) {
        EXPECT_EQ(row->file, nullptr);
        EXPECT_EQ(row->count, 0);
    }
    EXPECT_FALSE(OpenInThisProcess(kHostLock));
    EXPECT_TRUE(LockableElsewhere(kHostLock, LOCK_EX));
    EXPECT_TRUE(LockableElsewhere(kPwLock, LOCK_EX));
}

// An exclusive flag of 1 takes an exclusive lock and 0 a shared one, so another process gets in
// only as a shared holder over a shared lock. These calls report success as 1, not 0.
TEST(LockByFile, TakesTheAskedMode)
{
    struct Case {
        int exclusive;
        int other;
        bool otherGetsIt;
    } cases[] = {
        {1, LOCK_SH, false},
        {1, LOCK_EX, false},
        {0, LOCK_SH, true},
        {0, LOCK_EX, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "exclusive " << c.exclusive << " other " << c.other);
        int fd = -1;
        ASSERT_EQ(TLIBCFileLockTimeByFile("/tmp/by-file.lock", c.exclusive, 0, &fd), 1);
        EXPECT_EQ(LockableElsewhere("/tmp/by-file.lock", c.other), c.otherGetsIt);
        // Unlocking also closes the descriptor, so the same fd must not be used or closed again.
        EXPECT_EQ(TLIBCFileUnlockByFile(fd), 1);
        EXPECT_TRUE(LockableElsewhere("/tmp/by-file.lock", LOCK_EX));
        // The descriptor is closed.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    }
}

TEST(LockByFile, CreatesMissingFile)
{
    // With umask 0 the mode seen is exactly the one the call creates the file with, here 0644.
    mode_t old = umask(0);
    int fd = -1;
    EXPECT_EQ(TLIBCFileLockTimeByFile("/tmp/created.lock", 1, 0, &fd), 1);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat("/tmp/created.lock", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(TLIBCFileUnlockByFile(fd), 1);
}

TEST(LockByFile, TakenElsewhere)
{
    for (int timeout : {0, 1}) {
        SCOPED_TRACE(timeout);
        OtherProcessLock other("/tmp/busy.lock", LOCK_SH);
        ASSERT_TRUE(other.holds());
        int fd = -1;
        TLIBCErrSet(0, nullptr, 0);
        // Both with and without a time-out, a lock the other process keeps makes the call give 0
        // with lock failed.
        EXPECT_EQ(TLIBCFileLockTimeByFile("/tmp/busy.lock", 1, timeout, &fd), 0);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_LOCK_FAILED);
        // The caller gets the open descriptor back and closes it.
        ASSERT_GE(fd, 0);
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
        close(fd);
    }
}

TEST(LockByFile, RetriesUntilOtherProcessLetsGo)
{
    OtherProcessLock other("/tmp/busy.lock", LOCK_EX);
    ASSERT_TRUE(other.holds());
    other.LetGoSoon();
    int fd = -1;
    // A shared request waits out an exclusive holder that lets go within kPatient.
    EXPECT_EQ(TLIBCFileLockTimeByFile("/tmp/busy.lock", 0, kPatient, &fd), 1);
    EXPECT_EQ(TLIBCFileUnlockByFile(fd), 1);
}

TEST(LockByFile, Failures)
{
    // The fd is seeded with a non-negative value so that the open failure can be seen to set it to
    // -1.
    int fd = 12345;
    EXPECT_EQ(TLIBCFileLockTimeByFile(nullptr, 1, 0, &fd), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(TLIBCFileLockTimeByFile("/tmp/x.lock", 1, 0, nullptr), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(TLIBCFileLockTimeByFile("/tmp/no/such/dir/x.lock", 1, 0, &fd), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_OPEN_FAILED);
    // On an open failure the out-parameter is written as -1, so the caller has nothing to close.
    EXPECT_EQ(fd, -1);

    EXPECT_EQ(TLIBCFileUnlockByFile(-1), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    // A number that was a real descriptor and is now closed; unlocking it gives unlock failed
    // rather than bad parameter.
    int closed = open("/dev/null", O_RDONLY);
    ASSERT_GE(closed, 0);
    close(closed);
    EXPECT_EQ(TLIBCFileUnlockByFile(closed), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_UNLOCK_FAILED);
}

}  // namespace
