// Volume lists: the rows of the volume table turned into VOLUME_INFO
// records with their file-system information.
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "fs/fs.h"
#include "volume/volume.h"
#include "volume/volume_log.h"

namespace {

// Locations of the volumes that the first part of a list holds.
constexpr int kInternalLocations = VOLUME_LOC_INTERNAL | VOLUME_LOC_EUNIT;
constexpr int kExternalLocations = VOLUME_LOC_USB | VOLUME_LOC_ESATA;

struct InfoDeleter {
    void operator()(VOLUME_INFO *list) const { TOVAVolumeInfoListFree(list); }
};
using UniqueInfoList = std::unique_ptr<VOLUME_INFO, InfoDeleter>;

struct RowDeleter {
    void operator()(VOLUME_TABLE_ROW *rows) const { VolumeTableRowListFree(rows); }
};
using UniqueRows = std::unique_ptr<VOLUME_TABLE_ROW, RowDeleter>;

// Whether an internal or expansion-unit row belongs in a list with these
// flags; USB and eSATA rows always do.
bool Listed(const VOLUME_TABLE_ROW &row, int flags)
{
    if ((row.location & kInternalLocations) == 0)
        return true;
    if (!(flags & VOLUME_WITH_GLUSTER) && TOVAVolumeIsUsedByGlusterfs(row.mountPoint) == 1)
        return false;
    int attribute = 0;
    if (TOVAVolumeAttributeGet(row.mountPoint, &attribute) != 0) {
        VOLUME_LOG(LOG_ERR, "Failed to get volume attribute over [%s]", row.mountPoint);
        return false;
    }
    return !(attribute & VOLUME_ATTR_UNLISTED) || (flags & VOLUME_WITH_UNLISTED);
}

// The record's text fields are shorter than the row's: cut to fit.
template <size_t N>
void CopyCut(char (&dst)[N], const char *src)
{
    size_t length = strnlen(src, N - 1);
    memcpy(dst, src, length);
    dst[length] = '\0';
}

// Fills the record of a row; false when its mount point is no volume path.
bool Convert(const VOLUME_TABLE_ROW &row, VOLUME_INFO &info)
{
    VOLUME_PATH_INFO parsed;
    if (TOVAVolumePathParse(row.mountPoint, &parsed) != 1) {
        VOLUME_LOG(LOG_ERR, "Failed to parse volume path: %s", row.mountPoint);
        return false;
    }
    info.number = parsed.number;
    info.pathType = parsed.type;
    info.container = row.container;
    CopyCut(info.device, row.device);
    CopyCut(info.mountPoint, row.mountPoint);

    FS_INFO *fs = nullptr;
    int mounted = TOVAFSInfoGet(row.mountPoint, &fs);
    if (mounted < 0)
        VOLUME_LOG(LOG_ERR, "Failed to get file system information: %s", row.mountPoint);
    if (mounted > 0 && fs != nullptr) {
        info.hasFSInfo = 1;
        info.writable = row.status != VOLUME_STATUS_CRASHED && fs->state != FS_MOUNT_RO ? 1 : 0;
        info.availBytes = fs->availBytes;
        info.totalBytes = fs->totalBytes;
        info.fsType = fs->type;
    } else {
        info.hasFSInfo = 0;
        info.writable = 0;
        info.fsType = -1;
    }
    FSInfoFree(fs);
    return true;
}

VOLUME_INFO **LastLink(VOLUME_INFO **list)
{
    while (*list != nullptr)
        list = &(*list)->next;
    return list;
}

}  // namespace

int VolumeInfoListFromVolumeTable(VOLUME_INFO **list, const VOLUME_TABLE_ROW *rows, int firstOnly, int flags)
{
    if (list == nullptr) {
        VOLUME_LOG(LOG_ERR, "Bad parameters");
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueInfoList made;
    for (const VOLUME_TABLE_ROW *row = rows; row != nullptr; row = row->next) {
        UniqueInfoList info(static_cast<VOLUME_INFO *>(calloc(1, sizeof(VOLUME_INFO))));
        if (!info) {
            VOLUME_LOG(LOG_ERR, "Fail to allocate. errno=%m");
            TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (!Listed(*row, flags))
            continue;
        if (!Convert(*row, *info))
            return -1;
        // The rows come in reverse table order: pushing them at the head
        // puts the records back in table order.
        info->next = made.release();
        made = std::move(info);
        if (firstOnly)
            break;
    }
    *LastLink(list) = made.release();
    return 0;
}

VOLUME_INFO *TOVAVolumeMountVolInfoEnum(int firstOnly, int flags)
{
    int mask = kInternalLocations;
    const VOLUME_TABLE_FILTER filter{VolumeTableLocationFilter, &mask};
    VOLUME_TABLE_ROW *rowList = nullptr;
    if (VolumeTableEnum(&rowList, &filter) != 0) {
        VOLUME_LOG(LOG_ERR, "Fail to enum volume table");
        TLIBC_ERR_SET(TLIBC_ERR_VOLUME_TABLE);
        return nullptr;
    }
    UniqueRows rows(rowList);
    VOLUME_INFO *list = nullptr;
    if (VolumeInfoListFromVolumeTable(&list, rows.get(), firstOnly, flags) != 0) {
        VOLUME_LOG(LOG_ERR, "Fail to get vol info list by vol tab list");
        TLIBC_ERR_SET(TLIBC_ERR_CONVERSION);
        return nullptr;
    }
    // An empty list answers NULL as a failure does; code 0 tells them apart.
    TLIBC_ERR_SET(0);
    return VolumeInfoListSortByNumber(list);
}

namespace {

// The USB and eSATA volumes of locationMask, appended behind *list.
void AppendExternal(VOLUME_INFO **list, int firstOnly, int locationMask)
{
    int mask = locationMask & kExternalLocations;
    const VOLUME_TABLE_FILTER filter{VolumeTableLocationFilter, &mask};
    VOLUME_TABLE_ROW *rowList = nullptr;
    if (VolumeTableEnum(&rowList, &filter) != 0) {
        VOLUME_LOG(LOG_ERR, "Fail to enum volume table");
        VOLUME_LOG(LOG_ERR, "Fail to enum external volume");
        return;
    }
    UniqueRows rows(rowList);
    if (VolumeInfoListFromVolumeTable(list, rows.get(), firstOnly, 0) != 0) {
        VOLUME_LOG(LOG_ERR, "Fail to get vol info list by vol tab list");
        VOLUME_LOG(LOG_ERR, "Fail to enum external volume");
    }
}

}  // namespace

VOLUME_INFO *TOVAVolumeMountVolAllEnum(int firstOnly, int locationMask, int flags)
{
    VOLUME_INFO *list = nullptr;
    if (locationMask == 0 || (locationMask & kInternalLocations))
        list = TOVAVolumeMountVolInfoEnum(firstOnly, flags);
    if (locationMask & kExternalLocations)
        AppendExternal(&list, firstOnly, locationMask);
    return list;
}

VOLUME_INFO *VolumeInfoListSortByNumber(VOLUME_INFO *list)
{
    // Selection: move the smallest remaining record to the end of the
    // sorted part, relinking records rather than copying them.
    VOLUME_INFO *sorted = nullptr;
    VOLUME_INFO **tail = &sorted;
    while (list != nullptr) {
        VOLUME_INFO **smallest = &list;
        for (VOLUME_INFO **link = &list->next; *link != nullptr; link = &(*link)->next) {
            if ((*link)->number < (*smallest)->number)
                smallest = link;
        }
        VOLUME_INFO *taken = *smallest;
        *smallest = taken->next;
        taken->next = nullptr;
        *tail = taken;
        tail = &taken->next;
    }
    return sorted;
}

void TOVAVolumeInfoListFree(VOLUME_INFO *list)
{
    while (list != nullptr) {
        VOLUME_INFO *next = list->next;
        free(list);
        list = next;
    }
}
