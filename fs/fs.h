// Mounted file systems: what is mounted where, with its type, state and
// free space; and creating a directory with all its missing parents.
#pragma once

#include <cstdint>

#include "lib/tlibc.h"

// The file-system type of a mount. Codes without a name in
// grgszFSTypeName are never produced, except FS_TYPE_AUFS.
enum FS_TYPE : int {
    FS_TYPE_VFAT = 0,
    FS_TYPE_EXT3 = 1,  // every file system with the ext2/3/4 magic, and tmpfs
    FS_TYPE_EXT4 = 2,  // mounted as "ext4"
    FS_TYPE_BTRFS = 3,
    FS_TYPE_NTFS = 5,
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_GVFS = 12,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18,
    FS_TYPE_EXT2 = 19,
    FS_TYPE_TOVARVLTVFS = 20,
    FS_TYPE_TOVADEDUP = 22,
};
constexpr int FS_TYPE_COUNT = 23;
constexpr int FS_TYPE_NAME_SIZE = 32;
// The name of each code; empty for the codes that have none.
extern const char grgszFSTypeName[FS_TYPE_COUNT][FS_TYPE_NAME_SIZE];

// Mount state of an FS_INFO.
enum : int {
    FS_MOUNT_RW = 1,
    FS_MOUNT_RO = 2,  // mounted read-only, or marked corrupt
};

// One mounted file system; a heap record released with FSInfoFree.
struct FS_INFO {
    char mountPoint[256];  // the path as the caller listed it
    char device[256];      // the mount's source
    uint64_t availBytes;   // space available to unprivileged users
    uint64_t totalBytes;
    int state;  // FS_MOUNT_RW or FS_MOUNT_RO
    int type;   // FS_TYPE
    uint64_t freeInodes;
    uint64_t totalInodes;
};

// For each path of the list, its mounted file system. *out receives an array
// with one slot per listed path, in list order, NULL where the path is not a
// mount point or its file system cannot be examined; the caller frees each
// record with FSInfoFree and then the array with free(). When a directory is
// mounted more than once, the visible (last) mount describes it; a path
// listed twice fills only its first slot. The number of records, or -1 (*out
// NULL).
[[nodiscard]] int FSInfoGetAll(SzList *mountPoints, FS_INFO ***out);
// The file system mounted at mountPoint: 1 (*out set), 0 when nothing is
// mounted there (*out NULL), -1 on error.
[[nodiscard]] int TOVAFSInfoGet(const char *mountPoint, FS_INFO **out);
void FSInfoFree(FS_INFO *info);

// Bytes available to unprivileged users on the file system holding path;
// 0 on any failure.
uint64_t TOVAFSGetFSAvailSize(const char *path);

// Flags of FS_PATH_FILTER: which mounts to keep; 0 keeps any.
enum : int {
    FS_PATH_RW = 0x1,
    FS_PATH_RO = 0x2,
};
struct FS_PATH_FILTER {
    const char *prefix;  // a plain text prefix of the mount point, or NULL
    int flags;
};
// Appends to *list (allocated by the caller) the mount points, in mount-table
// order, that pass the filter (NULL: every mount). 0 or -1; stores no code.
[[nodiscard]] int TOVAFSPathEnum(const FS_PATH_FILTER *filter, SzList **list);

// Creates every missing directory of path, as "mkdir -p" does. mode -1 means
// 0777 under the process umask; any other mode is given exactly. uid and gid
// both -1 keep the creator as owner; otherwise the directories made get that
// owner and group, -1 standing for the effective id. With replaceNonDir a
// non-directory in the way is removed and replaced. failedAt, when given,
// points into path at the '/' or NUL ending the component where the walk
// stopped (the failed one, or the last one). 0, or -1 with errno as the
// failing call left it.
[[nodiscard]] int TOVAFSMkdirP(const char *path, char **failedAt, int replaceNonDir, int uid, int gid, int mode);
