// The drives that the bundle functions look at, and the filters that keep
// the maker's drives or the bundle SSDs among them.
#include <syslog.h>

#include <cstring>

#include "drive_bundle/drive_bundle.h"

namespace {

// Internal, expansion-unit, M.2 and system disks.
constexpr int32_t kBundleContainers = TOVA_DISK_CONTAINER_INTERNAL | TOVA_DISK_CONTAINER_EBOX |
                                      TOVA_DISK_CONTAINER_M2 | TOVA_DISK_CONTAINER_SYSD;

}  // namespace

int TOVADiskIsNotSysd(TOVADiskInfoList *node)
{
    return node == nullptr || node->info == nullptr || strstr(node->info->path, "sysd") != nullptr ? 1 : 0;
}

int TOVADriveBundleIsNotOwnDrive(TOVADiskInfoList *node)
{
    const int own = TOVADiskIsOwnBrand(node->info->path);
    if (own == -1)
        syslog(LOG_ERR, "%s:%d Failed to check if %s is bundle drive", __FILE__, __LINE__, node->info->path);
    return own < 1 ? 1 : 0;
}

int TOVADriveBundleIsNotBundleSsd(TOVADiskInfoList *node)
{
    const int bundle = TOVASsdBundleIsBundleSsd(node->info->path);
    if (bundle == -1)
        syslog(LOG_ERR, "%s:%d Failed to check if %s is bundle ssd", __FILE__, __LINE__, node->info->path);
    return bundle < 1 ? 1 : 0;
}

int TOVADriveBundleDiskEnum(TOVADiskInfoList **list, int kind)
{
    if (list == nullptr) {
        syslog(LOG_ERR, "%s:%d Invalid input arguments", __FILE__, __LINE__);
        return -1;
    }
    int32_t containers = kBundleContainers;
    TOVADiskEnumFilter filter{&containers};
    TOVADiskInfoList *drives = nullptr;
    const int count = TOVADiskInfoEnumCached(&filter, &drives);
    if (count < 0) {
        syslog(LOG_ERR, "%s:%d Failed to enum all disk", __FILE__, __LINE__);
        return count;
    }
    int kept = count == 0 ? 0 : TOVADiskListFilter(&drives, TOVADiskIsNotSysd);
    if (kept > 0 && kind == TOVA_DRIVE_BUNDLE_SSD)
        kept = TOVADiskListFilter(&drives, TOVADriveBundleIsNotBundleSsd);
    else if (kept > 0 && kind == TOVA_DRIVE_BUNDLE_OWN_DRIVE)
        kept = TOVADiskListFilter(&drives, TOVADriveBundleIsNotOwnDrive);
    if (kept <= 0) {
        TOVADiskInfoListFree(drives);
        return 0;
    }
    *list = drives;
    return kept;
}

int TOVADriveBundleOwnDriveEnum(TOVADiskInfoList **list)
{
    return TOVADriveBundleDiskEnum(list, TOVA_DRIVE_BUNDLE_OWN_DRIVE);
}

int TOVADriveBundleSsdEnum(TOVADiskInfoList **list)
{
    return TOVADriveBundleDiskEnum(list, TOVA_DRIVE_BUNDLE_SSD);
}
