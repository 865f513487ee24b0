// Whether a drive is a bundle SSD: a solid-state drive that the installed
// system supports, of a model that the attribute database calls a bundle.
#include <syslog.h>

#include <cstdlib>

#include "drive_bundle/drive_bundle.h"

namespace {

constexpr int kCachedSize = 32;

}  // namespace

int TOVASsdBundleIsBundleSsd(const char *path)
{
    if (path == nullptr) {
        syslog(LOG_ERR, "%s:%d Invalid input parameters", __FILE__, __LINE__);
        return -1;
    }
    char cached[kCachedSize] = {};
    const int read = TOVADiskAttrStrFromCacheGet(path, TOVA_DISK_CACHE_IS_BUNDLE_SSD, cached, sizeof cached);
    if (read < 0) {
        syslog(LOG_ERR, "%s:%d Failed to get is bundle ssd from cache", __FILE__, __LINE__);
        return -1;
    }
    if (read == 0)
        return strtol(cached, nullptr, 10) == 1 ? 1 : 0;
    return TOVASsdBundleIsBundleSsdCheck(path);
}

int TOVASsdBundleIsBundleSsdCheck(const char *path)
{
    if (path == nullptr) {
        syslog(LOG_ERR, "%s:%d Invalide input parameters", __FILE__, __LINE__);
        return -1;
    }
    const int ssd = TOVADiskIsSsd(path);
    if (ssd == -1) {
        syslog(LOG_ERR, "%s:%d Failed to check if %s is ssd", __FILE__, __LINE__, path);
        return -1;
    }
    if (ssd == 0 || TOVADiskCompatibilityGetCurrent(path, 1) != DISK_COMPAT_SUPPORT)
        return 0;
    TOVADriveBundleModelConf *conf = nullptr;
    const int found = TOVADriveBundleModelConfGet(path, &conf);
    TOVADriveBundleModelConfFree(&conf);
    if (found == -1) {
        syslog(LOG_ERR, "%s:%d Failed to get model conf for %s", __FILE__, __LINE__, path);
        return -1;
    }
    return found == 0 ? 1 : 0;
}
