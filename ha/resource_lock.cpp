// The resource locks: one file per kind of work under "/tmp/ha/", held by
// an exclusive flock that is never waited for with a blocking call.
//
// Any user may name things in "/tmp". A lock file in a directory a user can
// write could be renamed aside while held (a second taker then makes and
// takes "the same" lock) or moved, a file of root's with one name, onto a
// marker that root trusts in "/tmp". So a lock is taken only in root's own
// "/tmp/ha", reached through the descriptor of the directory that was
// checked, and the files are root's alone: a user who could open one could
// hold its flock for good. Every taker runs as root.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "ha/crm_command.h"
#include "ha/ha.h"
#include "ha/ha_log.h"
#include "ha/shared_file.h"
#include "lib/shared_tmp.h"
#include "lib/unique.h"

namespace {

// Without a trailing slash: lstat would follow a link at the name.
constexpr const char *kLockDir = "/tmp/ha";
constexpr mode_t kLockDirMode = 0755;
constexpr mode_t kLockFileMode = 0600;
constexpr unsigned kRetryPause = 1;  // seconds

struct LockRow {
    HAResourceLockType type;
    const char *path;
};

constexpr LockRow kLockTable[] = {
    {HA_LOCK_SPACE, "/tmp/ha/.ha.space.lock"},
    {HA_LOCK_HDINFOSET, "/tmp/ha/.ha.hdinfoset.lock"},
    {HA_LOCK_MDINFOSET, "/tmp/ha/.ha.mdinfoset.lock"},
    {HA_LOCK_IFINFOSET, "/tmp/ha/.ha.ifinfoset.lock"},
    {HA_LOCK_NODEINFOSET, "/tmp/ha/.ha.nodeinfoset.lock"},
    {HA_LOCK_UPGRADE, "/tmp/ha/.ha.upgrade.lock"},
    {HA_LOCK_TOVALOG_SEND, "/tmp/ha/.ha.tovalog.send.lock"},
    {HA_LOCK_SPACE_CHECK_TASK, "/tmp/ha/.ha.space.check.task.lock"},
    {HA_LOCK_LOAD_OVERVIEW, "/tmp/ha/.ha.load_overview.lock"},
    {HA_LOCK_LOAD_SPACE, "/tmp/ha/.ha.load_space.lock"},
    {HA_LOCK_CRM_OPERATION, "/tmp/ha/.ha.crm_operation.lock"},
    {HA_LOCK_DISK_INFO, "/tmp/ha/.ha.disk_info.lock"},
    {HA_LOCK_HB_OPERATION, "/tmp/ha/.ha.hb_operation.lock"},
    {HA_LOCK_USER_ACTION_IMPACT_CONF, "/tmp/ha/.ha.user_action_impact_conf.lock"},
    {HA_LOCK_HOTSPARE_CONF, "/tmp/ha/.ha.hotspare_conf.lock"},
    {HA_LOCK_SWITCHOVER_CHECK, "/tmp/ha/.ha.switchover.check.lock"},
};

// The lock file of path in the lock directory open at dir, created when
// missing but never emptied and never reached through a link: what a link
// named would be the file locked, or emptied. Peers only flock the path, so
// its bytes are nobody's. One that an older run left open to others is
// closed to them from now on.
UniqueFile OpenLockFile(int dir, const char *path)
{
    const char *name = strrchr(path, '/') + 1;
    UniqueFd fd(openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode));
    struct stat st;
    if (fd && fstat(fd.get(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0 &&
        fchmod(fd.get(), kLockFileMode) != 0) {
        fd.reset();
    }
    return HAFileStream(std::move(fd), "r+");
}

}  // namespace

UniqueFd HAResourceDirMake()
{
    // Anyone may make "/tmp/ha" first; what they made, a directory of their
    // own or a link, is taken away, and one they keep making is waited for.
    // Failing that there is no directory: nothing of root's goes into theirs.
    UniqueFd dir = TLIBISharedTmpMakeOwnDir(kLockDir, kLockDirMode);
    if (!dir)
        HA_ERR("mkdir failed %s", strerror(errno));
    return dir;
}

int HAResourceLockIndex(HAResourceLockType type)
{
    for (int row = 0; row < static_cast<int>(std::size(kLockTable)); ++row) {
        if (kLockTable[row].type == type)
            return row;
    }
    return -1;
}

int HAResourceLock(FILE **lock, HAResourceLockType type, int retries)
{
    if (lock == nullptr) {
        HA_ERR("Error parameter");
        return -1;
    }
    *lock = nullptr;
    const int row = HAResourceLockIndex(type);
    if (row < 0) {
        HA_ERR("Error file lock type : %d", type);
        return -1;
    }
    const UniqueFd dir = HAResourceDirMake();
    if (!dir)
        return -1;
    const char *path = kLockTable[row].path;
    UniqueFile file = OpenLockFile(dir.get(), path);
    if (!file) {
        HA_ERR("failed to fopen %s, errno=%m", path);
        return -1;
    }
    for (int attempt = 0; attempt <= retries; ++attempt) {
        if (attempt > 0)
            sleep(kRetryPause);
        if (flock(fileno(file.get()), LOCK_EX | LOCK_NB) == 0) {
            *lock = file.release();
            return 0;
        }
    }
    return -1;
}

int HAResourceUnlock(FILE **lock)
{
    if (lock == nullptr || *lock == nullptr)
        return -1;
    const UniqueFile file(*lock);
    *lock = nullptr;
    if (flock(fileno(file.get()), LOCK_UN) != 0)
        HA_ERR("failed to unlock, errno=%m");
    return 0;
}
