// Drives of the maker's own brand and the bundle SSDs sold with a machine,
// and the drive-attribute database that describes the bundle models.
#pragma once

#include <cstdint>

#include "disk/disk.h"

struct json_object;

// The kinds of drive the bundle enumeration keeps.
enum TOVADriveBundleKind : int {
    TOVA_DRIVE_BUNDLE_SSD = 1,
    TOVA_DRIVE_BUNDLE_OWN_DRIVE = 3,
};

// The SMART attributes that a bundle model's configuration names.
enum TOVADriveBundleSmartKind : int {
    TOVA_BUNDLE_POWER_ON_HOUR = 0,
    TOVA_BUNDLE_AVG_ERASE_COUNT = 1,
    TOVA_BUNDLE_LATER_BAD_BLOCK_COUNT = 2,
};

struct TOVADriveBundleSmartAttr {
    int kind;  // TOVADriveBundleSmartKind
    int id;
    int shift;
    uint64_t mask;
    TOVADriveBundleSmartAttr *next;
};

// The bundle configuration of a drive model; owns its attribute list.
struct TOVADriveBundleModelConf {
    int bundleReserve;
    int badBlockCountThreshold;
    TOVADriveBundleSmartAttr *smartAttrs;
};

// The drives of the internal, expansion-unit and M.2 containers but the
// system disks, kept by kind (others keep them all), into *list; their
// number, or the enumeration's negative result.
[[nodiscard]] int TOVADriveBundleDiskEnum(TOVADiskInfoList **list, int kind);
// The drives of the maker's brand.
[[nodiscard]] int TOVADriveBundleOwnDriveEnum(TOVADiskInfoList **list);
// The bundle SSDs.
[[nodiscard]] int TOVADriveBundleSsdEnum(TOVADiskInfoList **list);
// Filters of the enumeration: non-zero drops the node.
[[nodiscard]] int TOVADiskIsNotSysd(TOVADiskInfoList *node);
[[nodiscard]] int TOVADriveBundleIsNotOwnDrive(TOVADiskInfoList *node);
[[nodiscard]] int TOVADriveBundleIsNotBundleSsd(TOVADiskInfoList *node);

// 1 when the drive is a bundle SSD, 0 not, -1 error; the cached answer first.
[[nodiscard]] int TOVASsdBundleIsBundleSsd(const char *path);
// The same, worked out without the cache.
[[nodiscard]] int TOVASsdBundleIsBundleSsdCheck(const char *path);

// The bundle configuration of the drive's model into *conf (which must be
// null): 0 made, 1 not a bundle model, 2 model not in the database, -1 error.
[[nodiscard]] int TOVADriveBundleModelConfGet(const char *path, TOVADriveBundleModelConf **conf);
// The attribute member of "bundle_smart_attrs" as a new node; 0 or -1.
[[nodiscard]]
int TOVADriveBundleSmartAttrGet(json_object *attrs, const char *member, int kind, TOVADriveBundleSmartAttr **node);
// Frees the configuration and sets *conf to null.
void TOVADriveBundleModelConfFree(TOVADriveBundleModelConf **conf);

// The database's object of the drive's model (the caller releases it), or
// null with the error record set (0x2000: the model is not listed).
[[nodiscard]] json_object *TOVADriveAttributeDbLoad(const char *path);
