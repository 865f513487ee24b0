// The hardware-control library: the machine's disks, their records and
// enumeration, caches and compatibility; device names and ports come from
// disk_device.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "disk/disk_device.h"

struct SzList;

// ---- Disk record ---------------------------------------------------------------

// One disk (or partition) as the library reports it.
struct TOVADiskInfo {
    int32_t index;      // "sd" letters counted from 1 (sda 1, sdaa 27), the number of a
                        // "sysd" device, the ATA port of an M.2 adapter device, or the
                        // position in its expansion unit plus 1
    int32_t container;  // one TOVADiskContainer bit
    int32_t unit;       // expansion-unit number ('a' 1) for unit disks, else 0
    int32_t partition;  // 0 for a whole disk, -1 when the name could not be read
    int32_t slot;       // PCIe slot of an M.2 adapter device, else -1
    char name[16];      // without "/dev/" and partition number, cut to 15 characters
    char path[128];     // "/dev/" + name
    char model[128];
    uint64_t size;        // bytes
    int32_t temperature;  // degrees Celsius, 0 when not read
    int32_t erasing;      // 1 while a secure erase runs
    int32_t blockSize;    // logical block size in bytes, 0 when not read
};

// A node of a list of disks; the list owns every record and node.
struct TOVADiskInfoList {
    TOVADiskInfo *info;
    TOVADiskInfoList *next;
};

// ---- System partition ------------------------------------------------------------------

// The block device that holds the installed system's partition, chosen by
// the machine's configuration, into buf (cut to size). 0 or -1.
[[nodiscard]] int TOVADiskSysDevicePathGet(char *buf, int size);

// ---- Temperature, running and secure-erase state ----------------------------------------

// Degrees Celsius from the first source that answers (a tester's fixed
// value, the SCT status, the SCSI temperature page on virtual-machine
// editions, the SMART attributes); 0 for a reading above 200; -1 when none,
// or when the drive is not running or is being erased.
[[nodiscard]] int TOVADiskTemperatureGet(const char *path);
// The temperature in the SCT status, or -1 (also above 100).
[[nodiscard]] int TOVADiskSctTemperatureGet(const char *path);
// The cached SCT support of the drive; 0 when unknown.
[[nodiscard]] int TOVADiskSctCmdSupportGet(const char *path);
// 1 when the drive, or one of its multipath members, is running; else 0.
[[nodiscard]] int TOVADiskIsRunning(const char *path);
// 1 while the process registered as erasing the drive lives; else 0.
[[nodiscard]] int TOVADiskIsSecureErasing(const char *path);

// ---- Per-disk attribute cache ------------------------------------------------------------
// One directory per drive, named by its path without "/dev/", one small file
// per attribute; written by the storage service, only read here.

inline constexpr const char *TOVA_DISK_CACHE_DIR = "/run/tovastorage/disks";

// The attribute file open for reading, or null (error record set).
[[nodiscard]] FILE *TOVADiskCacheFileOpen(const char *path, const char *file);
// The attribute as a number; 0 or -1.
[[nodiscard]] int TOVADiskCacheIntGet(const char *path, const char *file, int *value);
[[nodiscard]] int TOVADiskCacheInt64Get(const char *path, const char *file, int64_t *value);
// The attribute's text as stored (up to 255 bytes), cut to size; 0 or -1.
[[nodiscard]] int TOVADiskCacheStrGet(const char *path, const char *file, char *buf, int size);

enum TOVADiskCacheAttr : int {
    TOVA_DISK_CACHE_MODEL = 0,
    TOVA_DISK_CACHE_SERIAL = 1,
    TOVA_DISK_CACHE_IS_BUNDLE_SSD = 2,
    TOVA_DISK_CACHE_TYPE = 3,
};
// The text attribute of that kind, cut to size - 1; 0 read, 1 no such
// file, -1 error.
[[nodiscard]] int TOVADiskAttrStrFromCacheGet(const char *path, int kind, char *buf, int size);
// The cached temperature of the drive name (no "/dev/"), or -1.
[[nodiscard]] int TOVADiskTemperatureCacheGet(const char *name);

// ---- Debug status ---------------------------------------------------------------------------
// "/tmp/.disk_status_debug": a section per drive, named by its serial number,
// read only on machines that support it.

inline constexpr int TOVA_DISK_STATUS_DEBUG_VALUE_SIZE = 128;

// The key's value for the drive into value (128 bytes); 1 found, 0 not
// found or not supported, -1 error.
[[nodiscard]] int TOVADiskStatusDebugGet(const char *path, const char *key, char *value);
// "temp", "unc" and "life" as numbers; 1 and the value, 0, or -1.
[[nodiscard]] int TOVADiskStatusDebugTempGet(const char *path, int *value);
[[nodiscard]] int TOVADiskStatusDebugUncGet(const char *path, int *value);
[[nodiscard]] int TOVADiskStatusDebugLifeGet(const char *path, int *value);
// "adv_code" cut to size; 1, 0 or -1.
[[nodiscard]] int TOVADiskStatusDebugAdvCodeGet(const char *path, char *buf, int size);
// "smart_test": 1 completed, 2 aborted, 3 interrupted, 4 damage, 6 none;
// an unknown text gives state 0 and the answer 0.
[[nodiscard]] int TOVADiskStatusDebugSmartTestGet(const char *path, int *state);

// One entry of "smart_info": six texts, each owned by the node, null when
// not given; an entry fills the second, third, fourth and sixth.
struct TOVADiskSmartInfo {
    char *fields[6];
    TOVADiskSmartInfo *next;
};
// The entries of "smart_info" in order (null when none); 1, 0 or -1.
[[nodiscard]] int TOVADiskStatusDebugSmartInfoGet(const char *path, TOVADiskSmartInfo **list);
void TOVADiskSmartInfoListFree(TOVADiskSmartInfo *list);

// ---- Records and enumeration ----------------------------------------------------------

// Fills index, container, unit, partition and slot of *record; 0 or -1.
[[nodiscard]] int TOVADiskPathParse(const char *path, TOVADiskInfo *record);
// The record of one device (a name such as "sdb1" or a "/dev/" path) into a
// new *out; 1, or -1 with nothing stored.
[[nodiscard]] int TOVADiskInfoGet(const char *path, TOVADiskInfo **out);
// The same with the temperature read, except on a virtual platform.
[[nodiscard]] int TOVADiskInfoGetWithTemp(const char *path, TOVADiskInfo **out);
// The model the kernel shows for the drive, trimmed; 0 or -1.
[[nodiscard]] int TOVADiskModelGet(const char *path, char *buf, int size);

// The containers wanted: a null filter or mask means all of them.
struct TOVADiskEnumFilter {
    const int32_t *containers;
};

// Disks whose temperature must not be read: all of them in mode 1, else the
// listed expansion-unit and USB disks (by device path).
struct TOVADiskHibernationNode {
    TOVADiskHibernationNode *next;
    char path[128];
};
struct TOVADiskHibernationFilter {
    int32_t mode;
    TOVADiskHibernationNode *eboxDisks;
    TOVADiskHibernationNode *usbDisks;
};

// All disks of the filter's containers into a new list (null when none);
// their number, or -1 when any port type fails (nothing is kept).
[[nodiscard]] int DiskInfoEnum(TOVADiskEnumFilter *filter, TOVADiskInfoList **out);
// Appends the disks of one port type to *list; the number appended, or -1.
[[nodiscard]] int TOVADiskInfoEnumType(TOVADiskInfoList **list, int portType, TOVADiskHibernationFilter *filter);
// The same list as DiskInfoEnum, from the enumeration cache while the
// hardware daemon keeps it; a fresh enumeration otherwise.
[[nodiscard]] int TOVADiskInfoEnumCached(TOVADiskEnumFilter *filter, TOVADiskInfoList **out);

// One record of the enumeration cache "/tmp/enumlist_det", in the
// machine's byte order; the file is a run of them without header.
struct TOVADiskInfoCacheRecord {
    int32_t index;
    int32_t slot;
    int32_t container;
    int32_t unit;
    int32_t partition;
    char name[16];
    char path[128];
    char model[128];
    char padding[4];
    uint64_t size;
    int32_t temperature;
    int32_t blockSize;
};

// Enumerates the disks again and replaces the cache whole: 0, the number of
// disks when the file could not be written, or -1.
[[nodiscard]] int TOVADiskInfoCacheRebuild(TOVADiskHibernationFilter *filter);
// Writes the record as one cache record; 0 or -1.
[[nodiscard]] int TOVADiskInfoCacheWrite(FILE *stream, const TOVADiskInfo *record);

// The device names of one port type appended to *names, sorted in byte
// order; 0 or -1.
[[nodiscard]] int TOVADiskEnumByPortType(int portType, SzList **names);
// Appends the names that the glob patterns find and whose port type is one
// of types (count of them), or with no types any but blocked; 0 or -1.
[[nodiscard]] int TOVADiskPathGlobAndPortCheck(SzList *patterns, int *types, int count, SzList **names);
// The internal disks' names but the M.2 adapter devices; 0 or -1.
[[nodiscard]] int TOVADiskEnumInternal(SzList **names);
// The disks the system can be installed on (sysd devices when the root
// sits on an isolated disk, else expansion-unit disks on a dual-head
// machine, else internal ones), appended in ascending (unit, index); 0 or -1.
[[nodiscard]] int TOVADiskEnumSystemInstallable(SzList **names);
// The M.2 adapter devices but blocked ones (none on a machine that blocks
// M.2 SATA devices) appended to *names, sorted in byte order; 0 or -1.
[[nodiscard]] int TOVADiskEnumM2Adapter(SzList **names);
// Globs no pattern: adds no name and sorts *names in byte order; 0 or -1.
[[nodiscard]] int TOVADiskEnumNone(SzList **names);

// ---- Lists of records -------------------------------------------------------------------

// Appends a node for record at the tail; null arguments do nothing.
void TOVADiskListPush(TOVADiskInfoList **list, TOVADiskInfo *record);
// Removes and frees each node for which drop answers non-zero; the number kept.
[[nodiscard]] int TOVADiskListFilter(TOVADiskInfoList **list, int (*drop)(TOVADiskInfoList *node));
void TOVADiskInfoFree(TOVADiskInfo *record);
void TOVADiskInfoListFree(TOVADiskInfoList *list);

// ---- Drive facts and enclosure ------------------------------------------------------------

// The drive's vendor as the kernel shows it; an ATA drive's from its model
// by the maker's pattern table. 0 or -1 (error record set).
[[nodiscard]] int TOVADiskVendorGetLnx(const char *path, char *buf, int size);
// The cached vendor first, else the kernel's; 0 or -1.
[[nodiscard]] int TOVADiskVendorGet(const char *path, char *buf, int size);
// The name of the enclosure that holds the drive into buf: "<model>-<n>" of
// its expansion unit ("Enclosure-<n>" when the unit's name is unknown), the
// host's model when hostFlag is set, else buf unchanged. 0 or -1.
[[nodiscard]] int TOVADiskLocateHostGet(const char *path, char *buf, int size, int hostFlag);
// The same without asking whether the machine supports expansion units.
[[nodiscard]] int TOVADiskLocateHostGet2(const char *path, char *buf, int size, int hostFlag);

// ---- Drive compatibility --------------------------------------------------------------------

enum TOVADiskCompatClass : int {
    DISK_COMPAT_ERROR = 0,           // could not be rated
    DISK_COMPAT_SUPPORT = 1,
    DISK_COMPAT_UNVERIFIED = 2,      // or not listed
    DISK_COMPAT_NOT_SUPPORT = 3,
    DISK_COMPAT_NOT_CHECKED = 4,     // rating switched off on this machine
    DISK_COMPAT_NOT_SUPPORT_OWN = 5, // not supported, a drive of the maker's brand
};

// Where the compatibility databases lie, one per kind of enclosure.
inline constexpr const char *TOVA_DISK_COMPAT_DB_DIR = "/var/lib/disk-compatibility/";

// The drive's class in the database of its enclosure for the system version
// build.nano; force rates it even where the machine switches rating off.
[[nodiscard]] int TOVADiskCompatibilityGet(const char *path, int build, int nano, int force);
// The same for the installed version; DISK_COMPAT_ERROR when it is unknown.
[[nodiscard]] int TOVADiskCompatibilityGetCurrent(const char *path, int force);
// The installed version's build and nano numbers; 0 or -1.
[[nodiscard]] int TOVAHlxVersionGet(int *build, int *nano);
// The path of the drive's database into buf; 0 or -1 (also for an enclosure
// name that would lead out of the databases' directory).
[[nodiscard]] int TOVADiskCompatDbPathGet(const char *path, char *buf, int size);
// The class that the timeline node gives the version text; 0 or -1.
struct json_object;
[[nodiscard]] int TOVADiskCompatTimelineGet(json_object *timeline, const char *version, int *compatClass);
// 1 when the drive's vendor matches the extended regular expression
// pattern (an empty one always), else 0.
[[nodiscard]] int TOVADiskVendorMatch(const char *path, const char *pattern);
// 1 when pattern matches text (whole: the leftmost-longest match is all of
// it), 0 otherwise or when the pattern does not compile. Only the extended
// syntax compiles, with REG_ICASE as the one other compile flag and
// REG_NOTEOL as the one match flag; nor does a back-reference, a word's
// start or end or the text's end written with a backslash, nor a pattern
// whose program would exceed a small fixed cap, which bounds both
// compiling and matching.
[[nodiscard]] int TOVARegexMatch(const char *text, const char *pattern, int compileFlags, int matchFlags, int whole);
// The member's string form into buf (cut to size); 0 or -1.
[[nodiscard]] int TOVAJsonStringGet(json_object *object, const char *key, char *buf, int size);
// The member into *array when it is an array; 0 or -1.
[[nodiscard]] int TOVAJsonArrayMemberGet(json_object *object, const char *key, json_object **array);

// ---- Per-drive actions ------------------------------------------------------------------
// A table of special treatments that drives need, kept as XML: the main file
// holds "disk" elements below "disk_control", the optional custom file below
// "disk_control_custom"; its entries follow the main file's.

inline constexpr const char *TOVA_DISK_ACTION_FILE = "/var/lib/diskaction/diskaction.xml";
inline constexpr const char *TOVA_DISK_ACTION_CUSTOM_FILE = "/var/lib/diskaction/tova_diskaction_custom.xml";
inline constexpr const char *TOVA_DISK_ACTION_XPATH = "/disk_control/disk";
inline constexpr const char *TOVA_DISK_ACTION_CUSTOM_XPATH = "/disk_control_custom/disk";

// The action codes; bit n of an action mask stands for code n.
enum TOVADiskActionCode : int {
    TOVA_DISK_ACTION_APM_255 = 0,
    TOVA_DISK_ACTION_APM_254 = 1,
    TOVA_DISK_ACTION_NCQ_OFF = 2,
    TOVA_DISK_ACTION_NCQ_ON = 3,
    TOVA_DISK_ACTION_WD_IDLE_CHECK = 4,
    TOVA_DISK_ACTION_DSLEEP_WCACHE_OFF = 5,
    TOVA_DISK_ACTION_WD_IDLE_OFF = 6,
    TOVA_DISK_ACTION_WCACHE_OFF = 7,
    TOVA_DISK_ACTION_HIBERNATION_OFF = 8,
    TOVA_DISK_ACTION_DSLEEP_OFF = 9,
    TOVA_DISK_ACTION_TIMEOUT_15 = 10,
    TOVA_DISK_ACTION_TIMEOUT_23 = 11,
    TOVA_DISK_ACTION_SECERA_OFF = 12,
    TOVA_DISK_ACTION_EPC_OFF = 13,
    TOVA_DISK_ACTION_SCT_OFF = 14,
    TOVA_DISK_ACTION_WCACHE_OFF_DISABLE = 15,
    TOVA_DISK_ACTION_TRIM_OFF = 16,
    TOVA_DISK_ACTION_DZAT_OFF = 17,
    TOVA_DISK_ACTION_DSL_OFF = 18,
    TOVA_DISK_ACTION_NCQ_ADJUST = 19,
    TOVA_DISK_ACTION_DUMMY = 20,
    TOVA_DISK_ACTION_START_STOP = 21,
    TOVA_DISK_ACTION_UNKNOWN = 22,  // a keyword outside the table
};

inline constexpr int TOVA_DISK_ACTION_FIELD_SIZE = 32;

// One entry of an action file; texts are the element's attributes, cut to
// 31 characters and trimmed.
struct TOVADiskActionEntry {
    char model[TOVA_DISK_ACTION_FIELD_SIZE];        // extended pattern, or "ALL"
    char firmware[TOVA_DISK_ACTION_FIELD_SIZE];     // contained in the drive's, any case
    char serial[TOVA_DISK_ACTION_FIELD_SIZE];       // kept, never matched
    char action[TOVA_DISK_ACTION_FIELD_SIZE];       // the keyword as the table spells it
    char eunit[TOVA_DISK_ACTION_FIELD_SIZE];        // contained in the unit's name, or "ALL"
    int32_t internal;                               // 1: internal disks only
    char version[TOVA_DISK_ACTION_FIELD_SIZE];      // build ranges
    char vendor[TOVA_DISK_ACTION_FIELD_SIZE];       // extended pattern
    char adapterCard[TOVA_DISK_ACTION_FIELD_SIZE];  // extended pattern
    int32_t code;                                   // a TOVADiskActionCode
    char extraInfo[TOVA_DISK_ACTION_FIELD_SIZE];
};

// The entries of the action files read so far: a heap array of count.
struct TOVADiskActionTable {
    int32_t count;
    TOVADiskActionEntry *entries;
};

// A node of the list of actions that apply to a disk; the caller owns it.
struct DISK_ACTION_LIST {
    int32_t code;
    DISK_ACTION_LIST *next;
    char extraInfo[TOVA_DISK_ACTION_FIELD_SIZE];
};

// The actions that apply to the disk: their bits into *mask and a node for
// each applying entry, in file order, into *list, which must be empty. 0 or
// -1 (the list freed).
[[nodiscard]] int TOVADiskConfigDiskActionGet(const char *path, int *mask, DISK_ACTION_LIST **list);
// Appends the entries that the XPath expression selects in the file to the
// table; optional 1 for the custom file, whose absence or emptiness is no
// failure. 0 or -1 (the table's array freed).
[[nodiscard]] int TOVADiskParseEnum(const char *file, TOVADiskActionTable *table, const char *xpath, int optional);
// The code of a keyword (any case) and the keyword as the table spells it
// into keyword (at most size bytes); 0, or -1 with code 22 for another text.
[[nodiscard]] int TOVADiskParseAction(const char *text, int *code, char *keyword, int size);
// Frees the table's array; 0, or -1 for null.
[[nodiscard]] int TOVADiskParseEnumFree(TOVADiskActionTable *table);
// Frees every node and sets *list to null.
void TOVADiskActionListFree(DISK_ACTION_LIST **list);
// 1 when build lies in the range list ("low-high" items joined by ',', the
// last may be "low-$"), else 0.
[[nodiscard]] int TOVABuildInRange(int build, const char *ranges);
// 1 when the pattern is empty or matches the name of the disk's M.2 adapter
// card ("ON-BOARD" for the machine's own slots), else 0.
[[nodiscard]] int TOVADiskAdapterMatch(const char *path, const char *pattern);
// 1 when the disk's actions include switching SCT commands off, else 0.
[[nodiscard]] int TOVADiskIsSctCmdOff(const char *path);
// 1 when the machine takes SCT commands, the SATA disk is not barred from
// them and its IDENTIFY DEVICE data says it supports them; else 0.
[[nodiscard]] int TOVADiskSctCmdSupportCheck(const char *path);
