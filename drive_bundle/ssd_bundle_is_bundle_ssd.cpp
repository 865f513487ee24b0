// Whether a drive is a bundle SSD: a solid-state drive that the installed
// system supports, of a model that the attribute database calls a bundle.
#include <syslog.h>

#include <cstdlib>

#include "disk/hardware_log.h"
#include "drive_bundle/drive_bundle.h"

namespace {

constexpr int kCachedSize = 32;

}  // namespace

int TOVASsdBundleIsBundleSsd(const char *path)
{
    if (path == nullptr) {
        HW_LOG(LOG_ERR, "Invalid input parameters");
        return -1;
    }
    char cached[kCachedSize] = {};
    const int read = TOVADiskAttrStrFromCacheGet(path, TOVA_DISK_CACHE_IS_BUNDLE_SSD, cached, sizeof cached);
    // The cache reader gives a negative value on error, 0 when the cache holds a value, and more
    // than 0 when it does not.
    if (read < 0) {
        HW_LOG(LOG_ERR, "Failed to get is bundle ssd from cache");
        return -1;
    }
    if (read == 0)
        return strtol(cached, nullptr, 10) == 1 ? 1 : 0;
    // On a cache miss the full check runs; its answer is not stored in the cache here.
    return TOVASsdBundleIsBundleSsdCheck(path);
}

int TOVASsdBundleIsBundleSsdCheck(const char *path)
{
    if (path == nullptr) {
        HW_LOG(LOG_ERR, "Invalide input parameters");
        return -1;
    }
    const int ssd = TOVADiskIsSsd(path);
    if (ssd == -1) {
        HW_LOG(LOG_ERR, "Failed to check if %s is ssd", path);
        return -1;
    }
    // A drive that is not an SSD, or whose current compatibility is not full support, gives 0
    // without loading the database.
    if (ssd == 0 || TOVADiskCompatibilityGetCurrent(path, 1) != DISK_COMPAT_SUPPORT)
        return 0;
    TOVADriveBundleModelConf *conf = nullptr;
    const int found = TOVADriveBundleModelConfGet(path, &conf);
    // Only the return code matters, so the configuration is freed at once; the free call accepts a
    // null *conf.
    TOVADriveBundleModelConfFree(&conf);
    if (found == -1) {
        HW_LOG(LOG_ERR, "Failed to get model conf for %s", path);
        return -1;
    }
    // A listed model that is not a bundle (1) and an unlisted model (2) both give 0.
    return found == 0 ? 1 : 0;
}
