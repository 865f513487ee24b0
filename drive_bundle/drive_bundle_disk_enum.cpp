// The drives that the bundle functions look at, and the filters that keep
// the maker's drives or the bundle SSDs among them.
#include <syslog.h>

#include <cstring>

#include "disk/hardware_log.h"
#include "drive_bundle/drive_bundle.h"

namespace {

// Internal, expansion-unit, M.2 and system disks.
constexpr int32_t kBundleContainers = TOVA_DISK_CONTAINER_INTERNAL | TOVA_DISK_CONTAINER_EBOX |
                                      TOVA_DISK_CONTAINER_M2 | TOVA_DISK_CONTAINER_SYSD;

}  // namespace

int TOVADiskIsNotSysd(TOVADiskInfoList *node)
{
    // Gives 1 for a null node, a node without info, or a path that contains "sysd" anywhere;
    // otherwise 0.
    return node == nullptr || node->info == nullptr || strstr(node->info->path, "sysd") != nullptr ? 1 : 0;
}

int TOVADriveBundleIsNotOwnDrive(TOVADiskInfoList *node)
{
    const int own = TOVADiskIsOwnBrand(node->info->path);
    if (own == -1)
        HW_LOG(LOG_ERR, "Failed to check if %s is bundle drive", node->info->path);
    // A failed check (-1) and a negative answer (0) both give 1, so a drive that could not be
    // checked is treated like one that is not the maker's; only a positive answer gives 0.
    return own < 1 ? 1 : 0;
}

int TOVADriveBundleIsNotBundleSsd(TOVADiskInfoList *node)
{
    const int bundle = TOVASsdBundleIsBundleSsd(node->info->path);
    if (bundle == -1)
        HW_LOG(LOG_ERR, "Failed to check if %s is bundle ssd", node->info->path);
    // As with the maker's-drive test, -1 and 0 both give 1; only a confirmed bundle SSD gives 0.
    return bundle < 1 ? 1 : 0;
}

int TOVADriveBundleDiskEnum(TOVADiskInfoList **list, int kind)
{
    if (list == nullptr) {
        HW_LOG(LOG_ERR, "Invalid input arguments");
        return -1;
    }
    int32_t containers = kBundleContainers;
    // The filter holds the address of the local mask, so containers must stay alive until the
    // enumeration below returns.
    TOVADiskEnumFilter filter{&containers};
    TOVADiskInfoList *drives = nullptr;
    const int count = TOVADiskInfoEnumCached(&filter, &drives);
    if (count < 0) {
        HW_LOG(LOG_ERR, "Failed to enum all disk");
        return count;
    }
    // With no drives the filters are skipped and kept stays 0; every kind gets the "sysd" filter,
    // and a kind other than the two named gets only that one.
    int kept = count == 0 ? 0 : TOVADiskListFilter(&drives, TOVADiskIsNotSysd);
    if (kept > 0 && kind == TOVA_DRIVE_BUNDLE_SSD)
        kept = TOVADiskListFilter(&drives, TOVADriveBundleIsNotBundleSsd);
    else if (kept > 0 && kind == TOVA_DRIVE_BUNDLE_OWN_DRIVE)
        kept = TOVADiskListFilter(&drives, TOVADriveBundleIsNotOwnDrive);
    // Any count of 0 or below frees the list and returns 0 with *list left unchanged, so only a
    // failed enumeration gives a negative result.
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
