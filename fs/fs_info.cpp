// Mounted file systems: their records, free space and the list of mount
// points, all read from the kernel's mount table.
#include "fs/fs.h"

#include <mntent.h>
#include <sys/statfs.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "fs/fs_log.h"
#include "lib/sz_owner.h"

const char grgszFSTypeName[FS_TYPE_COUNT][FS_TYPE_NAME_SIZE] = {
    "vfat", "ext3", "ext4", "btrfs", "", "ntfs", "cifs", "hfsplus",
    "iso9660", "udf", "glusterfs", "ubifs", "gvfs", "", "nfs", "",
    "", "", "exfat", "ext2", "fuse.tovarvltvfs", "", "fuse.tovadedup-fused",
};

namespace {

constexpr const char *kMountTable = "/proc/mounts";
// Mount-table lines longer than this are read as several entries.
constexpr int kMountLineSize = 4096;
constexpr int kOneItemListSize = 1024;
// Union mounts only stack other mounts; they are never reported.
constexpr const char *kSkippedMountType = "aufs";

struct MountTableCloser {
    void operator()(FILE *table) const { endmntent(table); }
};
using UniqueMountTable = std::unique_ptr<FILE, MountTableCloser>;

struct FSInfoDeleter {
    void operator()(FS_INFO *info) const { FSInfoFree(info); }
};
using UniqueFSInfo = std::unique_ptr<FS_INFO, FSInfoDeleter>;

// The pointer array of FSInfoGetAll with the records in it, until it is
// handed to the caller. It has at least one slot: an empty list must still
// get an array, and calloc may answer NULL for zero bytes.
class FSInfoSlots {
public:
    explicit FSInfoSlots(int count)
        : count_(count), slots_(static_cast<FS_INFO **>(calloc(count > 0 ? count : 1, sizeof(FS_INFO *))))
    {
    }
    FSInfoSlots(const FSInfoSlots &) = delete;
    FSInfoSlots &operator=(const FSInfoSlots &) = delete;
    ~FSInfoSlots()
    {
        if (slots_ == nullptr)
            return;
        for (int i = 0; i < count_; i++)
            FSInfoFree(slots_[i]);
        free(slots_);
    }

    explicit operator bool() const { return slots_ != nullptr; }
    void Put(int index, FS_INFO *info)
    {
        FSInfoFree(slots_[index]);
        slots_[index] = info;
    }
    int Filled() const
    {
        int filled = 0;
        for (int i = 0; i < count_; i++)
            filled += slots_[i] != nullptr ? 1 : 0;
        return filled;
    }
    FS_INFO **Release() { return std::exchange(slots_, nullptr); }

private:
    int count_;
    FS_INFO **slots_;
};

struct MountTypeCode {
    const char *mountType;
    int code;
};

// Mount types decide first, in this order.
const MountTypeCode kMountTypeCodes[] = {
    {"ext4", FS_TYPE_EXT4},
    {"fuse.glusterfs", FS_TYPE_GLUSTERFS},
    {"fuse.gvfsd-fuse", FS_TYPE_GVFS},
    {grgszFSTypeName[FS_TYPE_TOVARVLTVFS], FS_TYPE_TOVARVLTVFS},
    {"fuseblk.ntfs", FS_TYPE_NTFS},
    {"fuse.ntfs", FS_TYPE_NTFS},
    {"fuse.tovadedup-fused", FS_TYPE_TOVADEDUP},
};

struct MagicCode {
    uint32_t magic;
    int code;
};

// Only when no mount type decided: the statfs type. Others are not reported.
constexpr MagicCode kMagicCodes[] = {
    {0x4D44, FS_TYPE_VFAT},          // MSDOS_SUPER_MAGIC
    {0xEF53, FS_TYPE_EXT3},          // ext2, ext3 and ext4
    {0x01021994, FS_TYPE_EXT3},      // TMPFS_MAGIC
    {0x9123683E, FS_TYPE_BTRFS},     // BTRFS_SUPER_MAGIC
    {0x5346544E, FS_TYPE_NTFS},      // NTFS_SB_MAGIC
    {0xFF534D42, FS_TYPE_CIFS},      // CIFS_MAGIC_NUMBER
    {0xFE534D42, FS_TYPE_CIFS},      // SMB2_MAGIC_NUMBER
    {0x482B, FS_TYPE_HFSPLUS},       // HFSPLUS_SUPER_MAGIC
    {0x9660, FS_TYPE_ISO9660},       // ISOFS_SUPER_MAGIC
    {0x15013346, FS_TYPE_UDF},       // UDF_SUPER_MAGIC
    {0x24051905, FS_TYPE_UBIFS},     // UBIFS_SUPER_MAGIC
    {0x61756673, FS_TYPE_AUFS},      // AUFS_SUPER_MAGIC
    {0x6969, FS_TYPE_NFS},           // NFS_SUPER_MAGIC
    {0x2011BAB0, FS_TYPE_EXFAT},     // EXFAT_SUPER_MAGIC
};

constexpr int kNoCode = -1;

int CodeOfMountType(const char *mountType)
{
    for (const MountTypeCode &entry : kMountTypeCodes) {
        if (strcmp(mountType, entry.mountType) == 0)
            return entry.code;
    }
    return kNoCode;
}

int CodeOfMagic(uint32_t magic)
{
    for (const MagicCode &entry : kMagicCodes) {
        if (magic == entry.magic)
            return entry.code;
    }
    return kNoCode;
}

int MountState(const char *options)
{
    return strncmp(options, "ro", 2) == 0 || strstr(options, "corrupt") != nullptr ? FS_MOUNT_RO : FS_MOUNT_RW;
}

// The first listed slot for the mount directory, or -1.
int SlotOf(SzList *paths, const char *mountDir)
{
    for (int i = 0; i < paths->count; i++) {
        const char *path = TLIBCSzListGet(paths, i);
        if (path != nullptr && strcmp(path, mountDir) == 0)
            return i;
    }
    return -1;
}

enum class Described { kRecord, kNotReported, kOutOfMemory };

// The record of one mount-table entry, for the path as listed; it stays NULL
// when the file system cannot be examined or its type is not known.
Described DescribeMount(const mntent &entry, const char *path, UniqueFSInfo &record)
{
    record.reset(static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO))));
    if (!record) {
        FS_LOG(LOG_ERR, "Failed to calloc for %s", path);
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return Described::kOutOfMemory;
    }
    snprintf(record->mountPoint, sizeof record->mountPoint, "%s", path);
    snprintf(record->device, sizeof record->device, "%s", entry.mnt_fsname);
    record->state = MountState(entry.mnt_opts);
    int code = CodeOfMountType(entry.mnt_type);

    struct statfs st;
    if (statfs(record->mountPoint, &st) != 0) {
        FS_LOG(LOG_ERR, "Failed to statfs %s", record->mountPoint);
        record.reset();
        return Described::kNotReported;
    }
    const uint64_t blockSize = static_cast<uint64_t>(st.f_bsize);
    record->availBytes = static_cast<uint64_t>(st.f_bavail) * blockSize;
    record->totalBytes = static_cast<uint64_t>(st.f_blocks) * blockSize;
    record->freeInodes = static_cast<uint64_t>(st.f_ffree);
    record->totalInodes = static_cast<uint64_t>(st.f_files);
    if (code == kNoCode)
        code = CodeOfMagic(static_cast<uint32_t>(st.f_type));
    if (code == kNoCode) {
        record.reset();
        return Described::kNotReported;
    }
    record->type = code;
    return Described::kRecord;
}

}  // namespace

int FSInfoGetAll(SzList *mountPoints, FS_INFO ***out)
{
    if (mountPoints == nullptr || out == nullptr) {
        FS_LOG(LOG_ERR, "null input found in FSInfoGetAll()");
        if (out != nullptr)
            *out = nullptr;
        return -1;
    }
    *out = nullptr;
    UniqueMountTable table(setmntent(kMountTable, "r"));
    if (!table) {
        FS_LOG(LOG_ERR, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    FSInfoSlots slots(mountPoints->count);
    if (!slots) {
        FS_LOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    mntent entry;
    char line[kMountLineSize];
    while (getmntent_r(table.get(), &entry, line, sizeof line) != nullptr) {
        if (strcmp(entry.mnt_type, kSkippedMountType) == 0)
            continue;
        int slot = SlotOf(mountPoints, entry.mnt_dir);
        if (slot < 0)
            continue;
        // A later entry for the same directory is a mount on top of the
        // earlier one: it is the one that is visible, so it replaces the
        // record, or empties the slot when it cannot be described.
        UniqueFSInfo record;
        if (DescribeMount(entry, TLIBCSzListGet(mountPoints, slot), record) == Described::kOutOfMemory)
            return -1;
        slots.Put(slot, record.release());
    }
    int filled = slots.Filled();
    *out = slots.Release();
    return filled;
}

int TOVAFSInfoGet(const char *mountPoint, FS_INFO **out)
{
    if (mountPoint == nullptr || out == nullptr) {
        FS_LOG(LOG_ERR, "bad parameter");
        return -1;
    }
    OwnedSzList paths(kOneItemListSize);
    if (paths.list == nullptr || TLIBCSzListPush(&paths.list, mountPoint) < 0)
        return -1;
    FS_INFO **slots = nullptr;
    int count = FSInfoGetAll(paths.list, &slots);
    if (slots == nullptr) {
        FS_LOG(LOG_ERR, "FSInfoGetAll(): rgpFSInfo is NULL");
        return count;
    }
    *out = slots[0];
    free(slots);
    return count;
}

void FSInfoFree(FS_INFO *info)
{
    free(info);
}

uint64_t TOVAFSGetFSAvailSize(const char *path)
{
    if (path == nullptr) {
        syslog(LOG_ERR, "%s(%d)bad parameter", __FILE__, __LINE__);
        return 0;
    }
    struct statfs st;
    if (statfs(path, &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

namespace {

bool PassesFilter(const FS_PATH_FILTER *filter, const mntent &entry)
{
    if (filter == nullptr)
        return true;
    if (filter->prefix != nullptr && strncmp(entry.mnt_dir, filter->prefix, strlen(filter->prefix)) != 0)
        return false;
    if (filter->flags == 0)
        return true;
    return ((filter->flags & FS_PATH_RO) && strncmp(entry.mnt_opts, "ro", 2) == 0) ||
           ((filter->flags & FS_PATH_RW) && strncmp(entry.mnt_opts, "rw", 2) == 0);
}

}  // namespace

int TOVAFSPathEnum(const FS_PATH_FILTER *filter, SzList **list)
{
    if (list == nullptr || *list == nullptr) {
        FS_LOG(LOG_DEBUG, "bad parameter");
        return -1;
    }
    UniqueMountTable table(setmntent(kMountTable, "r"));
    if (!table) {
        FS_LOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    mntent entry;
    char line[kMountLineSize];
    while (getmntent_r(table.get(), &entry, line, sizeof line) != nullptr) {
        if (strcmp(entry.mnt_type, kSkippedMountType) == 0 || !PassesFilter(filter, entry))
            continue;
        // A list short of one mount point still serves the callers' questions.
        (void)TLIBCSzListPush(list, entry.mnt_dir);
    }
    return 0;
}
