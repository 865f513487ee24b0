// Advisory locks between processes: the named locks of the per-thread lock
// table and the lock on any file given by path. Both are flock locks taken
// without blocking and retried every 50 ms up to a time-out.
#include "lib/proc_child.h"
#include "lib/tlibc.h"
#include "lib/tlibc_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace {

constexpr size_t kLockRows = 28;
constexpr uint32_t kOperationMask = 0xF;

constexpr std::array<TLIBC_LOCK_ENTRY, kLockRows + 1> kLockTemplate{{
    {nullptr, "/run/tovasdk/lock/lock_tovainfo", TLIBC_LOCK_TOVAINFO, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_pw", TLIBC_LOCK_PW, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_gr", TLIBC_LOCK_GR, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_rc", TLIBC_LOCK_RC, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_host", TLIBC_LOCK_HOST, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_smb", TLIBC_LOCK_SMB, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_exports", TLIBC_LOCK_EXPORTS, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_nw", TLIBC_LOCK_NW, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_apple", TLIBC_LOCK_APPLE, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_snmp", TLIBC_LOCK_SNMP, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_win", TLIBC_LOCK_WIN, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_tapebkp", TLIBC_LOCK_TAPEBKP, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_connect", TLIBC_LOCK_CONNECT, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_usbidmap", TLIBC_LOCK_USBIDMAP, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_duseruid", TLIBC_LOCK_DUSERUID, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_dusergid", TLIBC_LOCK_DUSERGID, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_fstab", TLIBC_LOCK_FSTAB, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_hotswap", TLIBC_LOCK_HOTSWAP, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_space", TLIBC_LOCK_SPACE, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_ttys1", TLIBC_LOCK_TTYS1, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_srvmgr", TLIBC_LOCK_SRVMGR, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_tovamount", TLIBC_LOCK_TOVAMOUNT, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_lunbkptask", TLIBC_LOCK_LUNBKPTASK, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_lunbkp_env", TLIBC_LOCK_LUNBKP_ENV, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_pkg", TLIBC_LOCK_PKG, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_ftp_currlog", TLIBC_LOCK_FTP_CURRLOG, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_sshd_refernce", TLIBC_LOCK_SSHD_REFERNCE, 0, 0},
    {nullptr, "/run/tovasdk/lock/lock_sftp_currlog", TLIBC_LOCK_SFTP_CURRLOG, 0, 0},
    {nullptr, "", 0, 0, 0},
}};

// Each thread has its own streams on the lock files, so threads of one
// process exclude each other like processes do.
thread_local std::array<TLIBC_LOCK_ENTRY, kLockRows + 1> tLockTable = kLockTemplate;

// Paces the retries of a lock that is taken elsewhere: waits 50 ms and says
// whether another attempt is still within the time-out (0 means a single
// attempt, -1 no limit). The elapsed time is counted in hundredths of a
// second, so a time-out of T seconds allows 20 x T + 1 attempts.
class RetryClock {
public:
    explicit RetryClock(int timeoutSeconds) : timeout_(timeoutSeconds) {}

    bool WaitForNextAttempt()
    {
        if (timeout_ == 0)
            return false;
        timespec pause{0, kPauseNanoseconds};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        elapsedHundredths_ += kPauseHundredths;
        return timeout_ == -1 || elapsedHundredths_ <= static_cast<long long>(timeout_) * 100;
    }

private:
    static constexpr long kPauseNanoseconds = 50'000'000;
    static constexpr long long kPauseHundredths = 5;

    int timeout_;
    long long elapsedHundredths_ = 0;
};

bool IsShared(int operation)
{
    return (operation & (LOCK_SH | LOCK_EX)) == LOCK_SH;
}

bool IsExclusive(int operation)
{
    return (operation & (LOCK_SH | LOCK_EX)) == LOCK_EX;
}

// Closes the row's stream, if any, and forgets its hold; false when the
// close failed.
bool CloseRow(TLIBC_LOCK_ENTRY &row)
{
    const bool closed = row.file == nullptr || fclose(row.file) == 0;
    row.file = nullptr;
    row.count = 0;
    row.operation = 0;
    return closed;
}

// Closes every stream of the thread's table and forgets all holds. In a
// forked child this only drops the child's copies: the parent's locks stay.
int ForgetHolds()
{
    int result = 0;
    for (TLIBC_LOCK_ENTRY &row : tLockTable) {
        if (!CloseRow(row))
            result = -1;
    }
    return result;
}

}  // namespace

void TLIBIFileLockCloseDescriptors()
{
    for (const TLIBC_LOCK_ENTRY &row : tLockTable) {
        if (row.file != nullptr)
            close(fileno_unlocked(row.file));
    }
}

namespace {

void ForgetHoldsInChild()
{
    ForgetHolds();
}

// A child must never believe it holds its parent's named locks: unlocking
// its copy of a stream would release the parent's lock.
__attribute__((constructor)) void RegisterForkHandler()
{
    int rc = pthread_atfork(nullptr, nullptr, ForgetHoldsInChild);
    if (rc != 0) {
        errno = rc;
        TLIBC_LOG(LOG_ERR, "Failed to register fork handler (%m)");
    }
}

enum class PassResult { Taken, Busy, Refused };

// One attempt at every row of the request, in table order. `counted`
// receives the bits whose hold this pass added, so that a failed pass can
// give back exactly those.
PassResult LockPass(uint32_t bits, int operation, uint32_t &counted)
{
    bool complete = true;
    for (TLIBC_LOCK_ENTRY &row : tLockTable) {
        if (row.bit == 0)
            break;
        if ((row.bit & bits) == 0)
            continue;
        if (row.file != nullptr) {
            // The hold is not re-taken in the new mode, so an exclusive
            // request over a shared hold would leave others free to read.
            if (IsShared(row.operation) && IsExclusive(operation))
                return PassResult::Refused;
            row.count++;
            counted |= row.bit;
            continue;
        }
        row.file = fopen(row.path, "re");
        if (row.file == nullptr) {
            complete = false;
            continue;
        }
        row.count = 1;
        counted |= row.bit;
        if (flock(fileno(row.file), operation) != 0)
            return PassResult::Busy;
        row.operation = operation;
    }
    return complete ? PassResult::Taken : PassResult::Busy;
}

}  // namespace

TLIBC_LOCK_ENTRY *TLIBCFileLockTableGet()
{
    return tLockTable.data();
}

int TLIBCFileLockCheckDir()
{
    for (const TLIBC_LOCK_ENTRY &row : tLockTable) {
        if (row.bit == 0)
            break;
        if (TLIBCFileIsRegular(row.path))
            continue;
        int fd = open(row.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
            return -1;
        }
        if (fchmod(fd, 0444) != 0)
            TLIBC_LOG(LOG_ERR, "fchmod failed, %m");
        close(fd);
    }
    return 0;
}

int TLIBCFileLock(int request, int timeoutSeconds)
{
    if (TLIBCFileLockCheckDir() != 0)
        return -1;
    const uint32_t bits = static_cast<uint32_t>(request) & ~kOperationMask;
    const int operation = static_cast<int>(static_cast<uint32_t>(request) & kOperationMask);
    RetryClock clock(timeoutSeconds);
    do {
        uint32_t counted = 0;
        PassResult result = LockPass(bits, operation, counted);
        if (result == PassResult::Taken)
            return 0;
        (void)TLIBCFileUnlock(static_cast<int>(counted));  // gives back a partial pass; the failure is reported below
        if (result == PassResult::Refused)
            break;
    } while (clock.WaitForNextAttempt());
    TLIBC_ERR_SET(TLIBC_ERR_LOCK_FAILED);
    return -1;
}

int TLIBCFileUnlock(int bits)
{
    int result = 0;
    for (TLIBC_LOCK_ENTRY &row : tLockTable) {
        if (row.bit == 0)
            break;
        if ((row.bit & static_cast<uint32_t>(bits)) == 0 || row.file == nullptr)
            continue;
        if (row.count >= 2) {
            row.count--;
            continue;
        }
        if (flock(fileno(row.file), LOCK_UN) != 0) {
            TLIBC_ERR_SET(TLIBC_ERR_UNLOCK_FAILED);
            result = -1;
        }
        if (!CloseRow(row))
            result = -1;
    }
    return result;
}

int TLIBCFileLockTableClose()
{
    return ForgetHolds();
}

int TLIBCFileLockTimeByFile(const char *path, int exclusive, int timeoutSeconds, int *fd)
{
    if (path == nullptr || fd == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    *fd = open(path, O_RDWR | O_NONBLOCK | O_CREAT | O_CLOEXEC, 0644);
    if (*fd < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return 0;
    }
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    RetryClock clock(timeoutSeconds);
    do {
        if (flock(*fd, operation) == 0)
            return 1;
    } while (clock.WaitForNextAttempt());
    TLIBC_ERR_SET(TLIBC_ERR_LOCK_FAILED);
    return 0;
}

int TLIBCFileUnlockByFile(int fd)
{
    if (fd < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (flock(fd, LOCK_UN) != 0) {
        TLIBC_ERR_SET(TLIBC_ERR_UNLOCK_FAILED);
        return 0;
    }
    if (close(fd) != 0) {
        TLIBC_ERR_SET(TLIBC_ERR_WAIT_FAILED);
        return 0;
    }
    return 1;
}
