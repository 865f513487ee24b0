// Whether a drive's serial is shown masked. The storage service keeps the
// answer in the drive's cache; when the cache lacks it for a drive that can
// be masked at all, the service is asked to write it again, by one process
// at a time.
#include <syslog.h>

#include <cstdio>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr const char *kMaskFile = "mask_serial";
constexpr const char *kLockFile = ".lock.mask_serial";
constexpr const char *kStorageTool = "/usr/tova/sbin/tovastorage";
constexpr int kLockSeconds = 3;
constexpr int kNameSize = 32;  // the cache directory's name: 31 characters at most
constexpr int kPathSize = 256;

// 1 masked, 0 not (any value but 1), -1 when the cache does not say.
int CachedMask(const char *path)
{
    int value = 0;
    if (TOVADiskCacheIntGet(path, kMaskFile, &value) != 0)
        return -1;
    return value == 1 ? 1 : 0;
}

}  // namespace

int TOVADiskIsMaskSerial(const char *path)
{
    if (path == nullptr)
        return 0;
    if (const int cached = CachedMask(path); cached >= 0)
        return cached;
    // Only the maker's own rotating drives are ever masked; for any other a
    // missing answer is the right one and not worth a repair.
    if (TOVADiskIsSsd(path) != 0 || TOVADiskIsOwnBrand(path) != 1)
        return 0;
    HW_LOG(LOG_ERR, "Failed to get %s status of %s, retry it", kMaskFile, path);

    char name[kNameSize];
    snprintf(name, sizeof name, "%s", TOVADevPathStripDev(path));
    char lock[kPathSize];
    snprintf(lock, sizeof lock, "%s/%s/%s", TOVA_DISK_CACHE_DIR, name, kLockFile);
    int fd = -1;
    const int locked = TLIBCFileLockTimeByFile(lock, 1, kLockSeconds, &fd);
    const ScopeExit unlock([fd] {
        if (fd >= 0)
            (void)TLIBCFileUnlockByFile(fd);  // nothing to do about a failed release
    });
    if (locked == 1) {
        // The process that held the lock before may have repaired it already.
        if (const int cached = CachedMask(path); cached >= 0)
            return cached;
        if (TLIBCExec(kStorageTool, "--reset-disk-attr", name, "serial-mask", nullptr) < 0)
            HW_LOG(LOG_ERR, "Failed to re-set %s status of %s", kMaskFile, path);
    }
    const int cached = CachedMask(path);
    if (cached < 0) {
        HW_LOG(LOG_ERR, "Failed to re-get %s status of %s", kMaskFile, path);
        return 0;
    }
    return cached;
}
