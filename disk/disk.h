// The hardware-control library: the machine's disks and devices.
#pragma once

#include <cstdint>
#include <cstdio>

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

// Where a device is attached.
enum TOVADiskPortType : int {
    TOVA_DISK_PORT_NONE = 0,      // not recognised, or an error
    TOVA_DISK_PORT_INTERNAL = 1,  // internal bay
    TOVA_DISK_PORT_ESATA = 2,
    TOVA_DISK_PORT_EBOX = 3,      // disk of an expansion unit
    TOVA_DISK_PORT_USB = 4,
    TOVA_DISK_PORT_BOOT = 5,      // "tovaboot..."
    TOVA_DISK_PORT_ISD = 6,       // "isd..."
    TOVA_DISK_PORT_CACHE = 7,     // M.2 adapter device ("nvc") or a disk on a cache port
    TOVA_DISK_PORT_OTHER = 8,     // "sd" disk on no configured port
    TOVA_DISK_PORT_SDCARD = 9,    // "mmcblk..."
    TOVA_DISK_PORT_BLOCKED = 10,  // its adapter card does not support it
    TOVA_DISK_PORT_SYSD = 11,     // name contains "sysd"
};

// A container bit; a set of them is the mask of wanted disks.
enum TOVADiskContainer : int {
    TOVA_DISK_CONTAINER_INTERNAL = 0x01,
    TOVA_DISK_CONTAINER_EBOX = 0x02,
    TOVA_DISK_CONTAINER_USB = 0x04,  // USB, SD card or other
    TOVA_DISK_CONTAINER_ESATA = 0x08,
    TOVA_DISK_CONTAINER_M2 = 0x20,   // M.2 adapter or cache port
    TOVA_DISK_CONTAINER_SYSD = 0x80,
};

// ---- Port bitmaps ------------------------------------------------------------------
// Bit i of a mask: the "sd" disk of zero-based index i is on such a port.

inline constexpr const char *TOVA_DISK_PORT_CONF = "/etc.defaults/tovainfo.conf";
inline constexpr const char *TOVA_DISK_USB_PORT_KEY = "usbportcfg";
inline constexpr const char *TOVA_DISK_ESATA_PORT_KEY = "esataportcfg";
inline constexpr const char *TOVA_DISK_INTERNAL_PORT_KEY = "internalportcfg";
inline constexpr const char *TOVA_DISK_CACHE_PORT_KEY = "cacheportcfg";

// ---- Device names --------------------------------------------------------------------

// Container of the port type into *container: 0, or -1 for a port type
// without one (the output left as it was).
int TOVADiskPortToContainer(int portType, int *container);
// Container of the port type of the path: 0 or -1.
int TOVADiskContainerGet(const char *path, int *container);
// Zero-based index of the letters of an "sd" name (sda 0, sdaa 26), or -1;
// saturates at INT32_MAX for names too long to count.
int TOVADiskIndexGet(const char *name);
// Fills index, container, unit, partition and slot of *record; 0 or -1.
int TOVADiskPathParse(const char *path, TOVADiskInfo *record);
// ATA port and PCIe slot of an M.2 adapter device; 0 or -1.
int TOVADiskIndexAndSlotGet(const char *path, int *index, int *slot);
// 1 valid, 0 blocked by its adapter card, -1 error.
int TOVADiskCheckValid(const char *path);
// Partition number of name (0 for a whole disk, -1 when nothing could be
// read); buf receives the name without it.
int TOVADiskPartitionNumGet(const char *name, char *buf, int size);
// Copy of path without its partition number into out; 0 or -1.
int TOVADiskPartitionNumRemove(const char *path, char *out, int size);
// Partition number of path ("/dev/" skipped), name without it into buf; -1
// when nothing could be read, else the number read or 0.
int TOVADevPartitionParse(const char *path, char *buf, int size);
// Name of path without "/dev/" and partition number into buf; 0 or -1.
int TOVADevNameGet(const char *path, char *buf, int size);
// The text after a leading "/dev/", else path itself; null for null.
const char *TOVADevPathStripDev(const char *path);
// 1 when path contains "sysd", 2 when not, 0 for null.
int TOVADiskIsSysd(const char *path);
// The SCSI protocol of the disk: 2 on a virtual-machine edition, else 0 (0
// for null too).
int TOVADiskScsiProtocolGet(const char *path);
// 1 when the disk speaks ATA commands directly: protocol 1, or protocol 0 on
// a machine without SAS support; else 0.
int TOVADiskIsSataDisk(const char *path);

// ---- System partition ------------------------------------------------------------------

// The block device that holds the installed system's partition, chosen by
// the machine's configuration, into buf (cut to size). 0 or -1.
int TOVADiskSysDevicePathGet(char *buf, int size);

// ---- Host drivers ----------------------------------------------------------------------

// 1 when a SCSI host of the drive at path is served by the Marvell
// system-on-chip driver "mvSata" (resp. "mv14xx"), 0 not, -1 error.
int TOVADiskIsMvSocDriver(const char *path);
int TOVADiskIsMv1475Driver(const char *path);

// ---- Temperature, running, secure-erase and serial-mask state ------------------------

// Degrees Celsius from the first source that answers (a tester's fixed
// value, the SCT status, the SCSI temperature page on virtual-machine
// editions, the SMART attributes); 0 for a reading above 200; -1 when none,
// or when the drive is not running or is being erased.
int TOVADiskTemperatureGet(const char *path);
// The temperature in the SCT status, or -1 (also above 100).
int TOVADiskSctTemperatureGet(const char *path);
// The cached SCT support of the drive; 0 when unknown.
int TOVADiskSctCmdSupportGet(const char *path);
// 1 when the drive, or one of its multipath members, is running; else 0.
int TOVADiskIsRunning(const char *path);
// 1 while the process registered as erasing the drive lives; else 0.
int TOVADiskIsSecureErasing(const char *path);
// 1 when the drive's serial is shown to users masked, as the storage
// service's cache says; a cache that stays silent counts as 0.
int TOVADiskIsMaskSerial(const char *path);

// ---- Per-disk attribute cache ------------------------------------------------------------
// One directory per drive, named by its path without "/dev/", one small file
// per attribute; written by the storage service, only read here.

inline constexpr const char *TOVA_DISK_CACHE_DIR = "/run/tovastorage/disks";

// The attribute file open for reading, or null (error record set).
FILE *TOVADiskCacheFileOpen(const char *path, const char *file);
// The attribute as a number; 0 or -1.
int TOVADiskCacheIntGet(const char *path, const char *file, int *value);
int TOVADiskCacheInt64Get(const char *path, const char *file, int64_t *value);
// The attribute's text as stored (up to 255 bytes), cut to size; 0 or -1.
int TOVADiskCacheStrGet(const char *path, const char *file, char *buf, int size);

enum TOVADiskCacheAttr : int {
    TOVA_DISK_CACHE_MODEL = 0,
    TOVA_DISK_CACHE_SERIAL = 1,
    TOVA_DISK_CACHE_IS_BUNDLE_SSD = 2,
    TOVA_DISK_CACHE_TYPE = 3,
};
// The text attribute of that kind, cut to size - 1; 0 read, 1 no such
// file, -1 error.
int TOVADiskAttrStrFromCacheGet(const char *path, int kind, char *buf, int size);
// The cached temperature of the drive name (no "/dev/"), or -1.
int TOVADiskTemperatureCacheGet(const char *name);

// ---- Debug status ---------------------------------------------------------------------------
// "/tmp/.disk_status_debug": a section per drive, named by its serial number,
// read only on machines that support it.

inline constexpr int TOVA_DISK_STATUS_DEBUG_VALUE_SIZE = 128;

// The key's value for the drive into value (128 bytes); 1 found, 0 not
// found or not supported, -1 error.
int TOVADiskStatusDebugGet(const char *path, const char *key, char *value);
// "temp", "unc" and "life" as numbers; 1 and the value, 0, or -1.
int TOVADiskStatusDebugTempGet(const char *path, int *value);
int TOVADiskStatusDebugUncGet(const char *path, int *value);
int TOVADiskStatusDebugLifeGet(const char *path, int *value);
// "adv_code" cut to size; 1, 0 or -1.
int TOVADiskStatusDebugAdvCodeGet(const char *path, char *buf, int size);
// "smart_test": 1 completed, 2 aborted, 3 interrupted, 4 damage, 6 none;
// an unknown text gives state 0 and the answer 0.
int TOVADiskStatusDebugSmartTestGet(const char *path, int *state);

// One entry of "smart_info": six texts, each owned by the node, null when
// not given; an entry fills the second, third, fourth and sixth.
struct TOVADiskSmartInfo {
    char *fields[6];
    TOVADiskSmartInfo *next;
};
// The entries of "smart_info" in order (null when none); 1, 0 or -1.
int TOVADiskStatusDebugSmartInfoGet(const char *path, TOVADiskSmartInfo **list);
void TOVADiskSmartInfoListFree(TOVADiskSmartInfo *list);

// ---- Records and enumeration ----------------------------------------------------------

// The record of one device (a name such as "sdb1" or a "/dev/" path) into a
// new *out; 1, or -1 with nothing stored.
int TOVADiskInfoGet(const char *path, TOVADiskInfo **out);
// The same with the temperature read, except on a virtual platform.
int TOVADiskInfoGetWithTemp(const char *path, TOVADiskInfo **out);
// The model the kernel shows for the drive, trimmed; 0 or -1.
int TOVADiskModelGet(const char *path, char *buf, int size);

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
int DiskInfoEnum(TOVADiskEnumFilter *filter, TOVADiskInfoList **out);
// Appends the disks of one port type to *list; the number appended, or -1.
int TOVADiskInfoEnumType(TOVADiskInfoList **list, int portType, TOVADiskHibernationFilter *filter);
// The same list as DiskInfoEnum, from the enumeration cache while the
// hardware daemon keeps it; a fresh enumeration otherwise.
int TOVADiskInfoEnumCached(TOVADiskEnumFilter *filter, TOVADiskInfoList **out);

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
int TOVADiskInfoCacheRebuild(TOVADiskHibernationFilter *filter);
// Writes the record as one cache record; 0 or -1.
int TOVADiskInfoCacheWrite(FILE *stream, const TOVADiskInfo *record);

// The device names of one port type appended to *names, sorted in byte
// order; 0 or -1.
int TOVADiskEnumByPortType(int portType, SzList **names);
// Appends the names that the glob patterns find and whose port type is one
// of types (count of them), or with no types any but blocked; 0 or -1.
int TOVADiskPathGlobAndPortCheck(SzList *patterns, int *types, int count, SzList **names);
// The internal disks' names but the M.2 adapter devices; 0 or -1.
int TOVADiskEnumInternal(SzList **names);
// The disks the system can be installed on (sysd devices when the root
// sits on an isolated disk, else expansion-unit disks on a dual-head
// machine, else internal ones), appended in ascending (unit, index); 0 or -1.
int TOVADiskEnumSystemInstallable(SzList **names);

// ---- Lists of records -------------------------------------------------------------------

// Appends a node for record at the tail; null arguments do nothing.
void TOVADiskListPush(TOVADiskInfoList **list, TOVADiskInfo *record);
// Removes and frees each node for which drop answers non-zero; the number kept.
int TOVADiskListFilter(TOVADiskInfoList **list, int (*drop)(TOVADiskInfoList *node));
void TOVADiskInfoFree(TOVADiskInfo *record);
void TOVADiskInfoListFree(TOVADiskInfoList *list);

// ---- Drive facts and enclosure ------------------------------------------------------------

// The drive's vendor as the kernel shows it; an ATA drive's from its model
// by the maker's pattern table. 0 or -1 (error record set).
int TOVADiskVendorGetLnx(const char *path, char *buf, int size);
// The cached vendor first, else the kernel's; 0 or -1.
int TOVADiskVendorGet(const char *path, char *buf, int size);
// The name of the enclosure that holds the drive into buf: "<model>-<n>" of
// its expansion unit ("Enclosure-<n>" when the unit's name is unknown), the
// host's model when hostFlag is set, else buf unchanged. 0 or -1.
int TOVADiskLocateHostGet(const char *path, char *buf, int size, int hostFlag);
// The same without asking whether the machine supports expansion units.
int TOVADiskLocateHostGet2(const char *path, char *buf, int size, int hostFlag);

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
int TOVADiskCompatibilityGet(const char *path, int build, int nano, int force);
// The same for the installed version; DISK_COMPAT_ERROR when it is unknown.
int TOVADiskCompatibilityGetCurrent(const char *path, int force);
// The installed version's build and nano numbers; 0 or -1.
int TOVAHlxVersionGet(int *build, int *nano);
// The path of the drive's database into buf; 0 or -1 (also for an enclosure
// name that would lead out of the databases' directory).
int TOVADiskCompatDbPathGet(const char *path, char *buf, int size);
// The class that the timeline node gives the version text; 0 or -1.
struct json_object;
int TOVADiskCompatTimelineGet(json_object *timeline, const char *version, int *compatClass);
// 1 when the drive is of the maker's brand, 0 not or unknown, -1 null.
int TOVADiskIsOwnBrand(const char *path);
// 1 when the drive's vendor matches the extended regular expression
// pattern (an empty one always), else 0.
int TOVADiskVendorMatch(const char *path, const char *pattern);
// 1 when pattern matches text (whole: all of it), 0 otherwise or when the
// pattern does not compile.
int TOVARegexMatch(const char *text, const char *pattern, int compileFlags, int matchFlags, int whole);
// The member's string form into buf (cut to size); 0 or -1.
int TOVAJsonStringGet(json_object *object, const char *key, char *buf, int size);
// The member into *array when it is an array; 0 or -1.
int TOVAJsonArrayMemberGet(json_object *object, const char *key, json_object **array);
// 1 when the drive is not rotational, 0 when it is, -1 on error.
int TOVADiskIsSsd(const char *path);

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
int TOVADiskConfigDiskActionGet(const char *path, int *mask, DISK_ACTION_LIST **list);
// Appends the entries that the XPath expression selects in the file to the
// table; optional 1 for the custom file, whose absence or emptiness is no
// failure. 0 or -1 (the table's array freed).
int TOVADiskParseEnum(const char *file, TOVADiskActionTable *table, const char *xpath, int optional);
// The code of a keyword (any case) and the keyword as the table spells it
// into keyword (at most size bytes); 0, or -1 with code 22 for another text.
int TOVADiskParseAction(const char *text, int *code, char *keyword, int size);
// Frees the table's array; 0, or -1 for null.
int TOVADiskParseEnumFree(TOVADiskActionTable *table);
// Frees every node and sets *list to null.
void TOVADiskActionListFree(DISK_ACTION_LIST **list);
// 1 when build lies in the range list ("low-high" items joined by ',', the
// last may be "low-$"), else 0.
int TOVABuildInRange(int build, const char *ranges);
// 1 when the pattern is empty or matches the name of the disk's M.2 adapter
// card ("ON-BOARD" for the machine's own slots), else 0.
int TOVADiskAdapterMatch(const char *path, const char *pattern);
// 1 when the disk's actions include switching SCT commands off, else 0.
int TOVADiskIsSctCmdOff(const char *path);
// 1 when the machine takes SCT commands, the SATA disk is not barred from
// them and its IDENTIFY DEVICE data says it supports them; else 0.
int TOVADiskSctCmdSupportCheck(const char *path);
