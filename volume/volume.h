// Data volumes: the volume table, volume paths and their roots, the volume
// lists, and the machine's role in the cluster storage.
#pragma once

#include <cstdint>

#include "lib/tlibc.h"

// ---- Cluster-storage role ----
// The role is a set of bits; this one marks a storage node.
enum : int { GLUSTER_ROLE_STORAGE_NODE = 0x1 };

// The key's value in the cluster-storage configuration: its length + 1,
// 0 when the key or the configuration is absent, -1 on error.
[[nodiscard]] int GlusterConfGet(const char *key, char *buf, int size);
// The configured role 1 to 15, 0 for none, -1 on error.
[[nodiscard]] int GlusterRoleGet();
// The role when the machine has joined and has a cluster id, else 0; -1 on error.
[[nodiscard]] int GlusterJoinedRoleGet();
// The cluster id into buf (size at least 64) when joined with a role, as
// GlusterConfGet answers; 0 or the role's failure otherwise.
[[nodiscard]] int GlusterIdGet(char *buf, int size);
// 1 when the joined role has a bit of mask, 0 when not, or the negative failure.
[[nodiscard]] int GlusterRoleTest(int mask);
[[nodiscard]] int GlusterIsStorageNode();

// ---- Volume table ----
enum : int {  // status column
    VOLUME_STATUS_NORMAL = 1,
    VOLUME_STATUS_CRASHED = 2,
    VOLUME_STATUS_NOT_SUPPORT = 3,
};
enum : int {  // task column
    VOLUME_TASK_NONE = 1,
    VOLUME_TASK_BUILDING = 2,
};
enum VOLUME_LOCATION : int {
    VOLUME_LOC_INTERNAL = 0x1,
    VOLUME_LOC_EUNIT = 0x2,  // expansion unit
    VOLUME_LOC_USB = 0x4,
    VOLUME_LOC_ESATA = 0x8,
};
enum VOLUME_CONTAINER : int {
    VOLUME_CNR_CROSS = 0x1,
    VOLUME_CNR_INTERNAL = 0x2,
    VOLUME_CNR_EUNIT = 0x4,
    VOLUME_CNR_OTHER = 0x8,
};

// One row of "/run/tovastorage/volumetab"; heap records, singly linked.
struct VOLUME_TABLE_ROW {
    char device[128];
    char mountPoint[128];
    int status;     // VOLUME_STATUS_*
    int task;       // VOLUME_TASK_*
    int container;  // VOLUME_CONTAINER
    int location;   // VOLUME_LOCATION
    VOLUME_TABLE_ROW *next;
};

// Answers of a table filter; any other answer keeps the row.
enum : int {
    VOLUME_FILTER_DROP = 1,
    VOLUME_FILTER_KEEP_AND_STOP = 2,
    VOLUME_FILTER_ABORT = 3,  // the enumeration fails, nothing is kept
};
struct VOLUME_TABLE_FILTER {
    int (*filter)(const VOLUME_TABLE_ROW *row, void *arg);
    void *arg;
};

// The rows of the volume table that the filter (NULL: none) keeps, in
// reverse table order; *out is left as it is when there is no table. Rows
// of the wrong form are skipped, an unknown location stores
// TLIBC_ERR_VOLUME_TABLE and the rest is still read. 0 or -1.
[[nodiscard]] int VolumeTableEnum(VOLUME_TABLE_ROW **out, const VOLUME_TABLE_FILTER *filter);
void VolumeTableRowListFree(VOLUME_TABLE_ROW *rows);
// A filter: drops rows whose location has no bit of *mask (an int; NULL
// means 0); VOLUME_FILTER_ABORT for a NULL row.
[[nodiscard]] int VolumeTableLocationFilter(const VOLUME_TABLE_ROW *row, void *mask);

// ---- Volume paths ----
enum VOLUME_PATH_TYPE : int {
    VOLUME_PATH_INTERNAL = 0x1,  // "/volume"
    VOLUME_PATH_X = 0x2,         // "/volumeX", dual-head systems
    VOLUME_PATH_USB = 0x4,       // "/volumeUSB"
    VOLUME_PATH_SATA = 0x8,      // "/volumeSATA"
    VOLUME_PATH_GLUSTER = 0x40,  // "/volumeGluster"
};

struct VOLUME_PATH_INFO {
    int number;
    int type;  // VOLUME_PATH_TYPE
};

struct VOLUME_ROOT_INFO {
    char root[128];  // the volume or share root that the path lies in
    int type;        // VOLUME_PATH_TYPE
};

// The number and type of a volume path: 1 parsed, 0 not a volume path, -1
// bad arguments.
[[nodiscard]] int TOVAVolumePathParse(const char *path, VOLUME_PATH_INFO *out);
// The volume or share root of a path; 0, or -1 when the path lies in no
// root (or its root would not fit).
[[nodiscard]] int VolumePathParseRoot(const char *path, VOLUME_ROOT_INFO *out);

// 1 when the path's internal volume holds cluster-storage bricks on a
// storage node, 0 when not, -1 on error.
[[nodiscard]] int TOVAVolumeIsUsedByGlusterfs(const char *path);
// The attribute of the path's internal volume into *attr (1 when it has
// none, and for volumes that are not internal); 0 or -1.
[[nodiscard]] int TOVAVolumeAttributeGet(const char *path, int *attr);
// Bit of the volume attribute: the volume stays out of the volume lists.
enum : int { VOLUME_ATTR_UNLISTED = 0x2 };

// ---- Volume lists ----
// One volume; heap records, singly linked, released with TOVAVolumeInfoListFree.
struct VOLUME_INFO {
    int number;
    int pathType;   // VOLUME_PATH_TYPE of the mount point
    int container;  // VOLUME_CONTAINER
    int fsType;     // FS_TYPE, -1 without file-system information
    char device[32];
    int hasFSInfo;
    char mountPoint[32];
    uint64_t availBytes;
    uint64_t totalBytes;
    int writable;  // not crashed and mounted read-write
    VOLUME_INFO *next;
};

// flags of the volume lists: which internal volumes to keep too.
enum : int {
    VOLUME_WITH_GLUSTER = 0x1,   // those that hold cluster-storage bricks
    VOLUME_WITH_UNLISTED = 0x2,  // those whose attribute has VOLUME_ATTR_UNLISTED
};

// Converts the rows into records appended behind *list; firstOnly stops
// after the first record. 0 or -1 (*list as it was).
[[nodiscard]]
int VolumeInfoListFromVolumeTable(VOLUME_INFO **list, const VOLUME_TABLE_ROW *rows, int firstOnly, int flags);
// Internal and expansion-unit volumes sorted by number, or NULL.
[[nodiscard]] VOLUME_INFO *TOVAVolumeMountVolInfoEnum(int firstOnly, int flags);
// The volumes of the locations in locationMask (0: internal and expansion
// unit): those sorted by number, then USB and eSATA volumes in table order.
[[nodiscard]] VOLUME_INFO *TOVAVolumeMountVolAllEnum(int firstOnly, int locationMask, int flags);
// Ascending by number; the new head.
VOLUME_INFO *VolumeInfoListSortByNumber(VOLUME_INFO *list);
void TOVAVolumeInfoListFree(VOLUME_INFO *list);

// ---- Serial numbers ----
// A serial is at most this many characters; a buffer of one more holds any.
constexpr int NAS_SERIAL_MAX_LENGTH = 35;
enum : int {  // kind of NASInfoSerialNumberRead
    NAS_SERIAL_KERNEL = 0,
    NAS_SERIAL_KERNEL_CUSTOM = 1,
};

// The kernel's serial (or custom serial) without its line end into buf: 0,
// or -1 when the entry cannot be read. A serial that does not fit in size
// leaves buf empty and TLIBC_ERR_BAD_PARAMETER, and still answers 0.
[[nodiscard]] int NASInfoSerialNumberRead(char *buf, int size, int kind);
[[nodiscard]] int NASInfoProcSerialNumberGet(char *buf, int size);
[[nodiscard]] int NASInfoProcCustomSerialNumberGet(char *buf, int size);
// The machine's serial (custom serial) as this kind of machine tells it: the
// one a running high-availability pair recorded, else -1 on a dual-head
// machine, else the kernel's.
[[nodiscard]] int TOVANASInfoGetSerialNumber(char *buf, int size);
[[nodiscard]] int TOVANASInfoGetCustomSerialNumber(char *buf, int size);
// The chassis's serial, from root's own file in /tmp, trimmed and cut to
// size. 0 or -1.
[[nodiscard]] int NASInfoChassisSerialNumberGet(char *buf, int size);
// 1 on the containerised edition, which this system is not: 0.
[[nodiscard]] int IsDHLXSystem();
// The containerised edition's serial, as NASInfoSerialNumberRead answers.
[[nodiscard]] int TOVADHLXGetSerialNumber(char *buf, int size);
