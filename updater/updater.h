// The upgrade tool: its run state and the steps the run frame calls.
#pragma once

#include <sys/types.h>
#include <syslog.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/unique.h"

// A 32-bit build without 64-bit offsets and time misreads large volumes and
// files and the dates after 2038; the top CMakeLists.txt asks for both.
static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8, "build with 64-bit file offsets and time");

// Every message of the tool begins with its source file and line.
#define UPDT_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// ---- Process-wide run state, set by main for the length of the run --------
extern int gIsNetworkInstall;  // "/initrd" is missing: we run from the installer
extern int gIsEmmc;            // the model boots from eMMC
extern int gIsBootDisk;        // the model boots from its boot disk
extern int gIsGroup;           // -g
extern char gszLanguage[8];
extern char gszVolume[32];
extern char gszPatchDir[256];
extern char gszProgramPath[1024];

// ---- Programs the tool runs by path, and the flash driver's call -----------
constexpr const char *UPDT_PROG_CP = "/bin/cp";
constexpr const char *UPDT_PROG_DD = "/bin/dd";
constexpr const char *UPDT_PROG_MKDIR = "/bin/mkdir";
constexpr const char *UPDT_PROG_MOUNT = "/bin/mount";
constexpr const char *UPDT_PROG_MV = "/bin/mv";
constexpr const char *UPDT_PROG_RM = "/bin/rm";
constexpr const char *UPDT_PROG_SH = "/bin/sh";
constexpr const char *UPDT_PROG_SYNC = "/bin/sync";
constexpr const char *UPDT_PROG_UMOUNT = "/bin/umount";
constexpr const char *UPDT_PROG_CKSUM = "/usr/bin/cksum";
constexpr const char *UPDT_PROG_XZ = "/usr/bin/xz";

// Allocates (1) and releases (0) the flash driver's buffer.
constexpr long UPDT_MTD_BUFFER_CALL = 405;
// Makes that call, 0 on success, -1 with errno. On a standard ARM kernel 405
// is clock_adjtime64: every argument the call can read is zero, so that no
// leftover register can reach the clock.
[[nodiscard]] long UPDTMtdBufferCall(long allocate);
// What the user must do when that buffer cannot be had or given back.
constexpr const char *UPDT_MSG_REBOOT_NOW = "Please reboot the system and upgrade immediately.";

// ---- Result codes -----------------------------------------------------------
// How a run of the tool ends: its exit status and, negated, the last value of
// the progress file. Each cause has one name. Where two names share a number
// they are different causes that the exit status cannot tell apart; the
// system log tells them apart.
enum UPDT_RESULT : int {
    UPDT_OK = 0,
    // A mode other than the upgrade run failed, or the command line was
    // refused.
    UPDT_ERR_FAILED = -1,
    UPDT_ERR_SAVE_DIR = 1,         // the directory the run started in cannot be opened
    UPDT_ERR_RETURN_DIR = 2,       // the run cannot go back to that directory
    UPDT_ERR_PATCH_DIR = 3,        // the patch directory cannot be entered
    UPDT_ERR_MOUNT_ROOT = 5,       // the system partition cannot be mounted at "/tmpRoot"
    UPDT_ERR_SYS_VERSION = 6,      // the system's version files unreadable or bad
    UPDT_ERR_PATCH_VERSION = 7,    // the patch's "VERSION" missing, unreadable or bad
    UPDT_ERR_SYS_UNIQUE = 8,       // the system's "unique" missing
    UPDT_ERR_PATCH_UNIQUE = 9,     // the patch's "unique" missing
    UPDT_ERR_NOT_NEWER = 10,       // the patch's build is not newer
    UPDT_ERR_OTHER_MODEL = 12,     // "unique" differs
    UPDT_ERR_OLD_MAJOR = 13,       // a major version below 2
    UPDT_ERR_BACKUP = 15,          // what the boot medium holds cannot be backed up
    UPDT_ERR_NO_ROOM = 16,         // system partition too small, or no room for packages
    UPDT_ERR_INSTALL = 16,         // the images cannot be written to the boot partition or eMMC
    UPDT_ERR_FIS_READ = 18,        // the flash's FIS directory cannot be read
    UPDT_ERR_PATCH_TABLE = 19,     // the patch table cannot be filled
    UPDT_ERR_BOOTLOADER = 19,      // the patch's bootloader script cannot be run
    UPDT_ERR_SYSTEM_TOO_OLD = 20,  // the running system must be upgraded first
    UPDT_ERR_FLASH_WRITE = 20,     // the flash partitions cannot be written
    UPDT_ERR_BOOT_PARTITION = 21,  // the boot partition cannot be taken, or the images fail verification
    UPDT_ERR_NO_MEMORY = 21,       // no memory for the FIS directory
    // A refused command line: shown only in the progress file (exit status
    // UPDT_ERR_FAILED).
    UPDT_ERR_COMMAND_LINE = 21,
    UPDT_ERR_DRIVER_BUFFER = 23,   // the flash driver's buffer cannot be had or given back
    UPDT_ERR_PLACE_ARCHIVE = 26,   // the system archive or packages cannot be placed on the volume
    UPDT_ERR_RECOVERY_COPY = 61,   // the recovery copy on the system partition failed
    // -p: the upgrade is blocked, the user must be told something, or the
    // check could not be made.
    UPDT_ERR_PRECHECK = 62,
};

// The tool's entry: parses the command line, runs one mode, returns its result.
[[nodiscard]] int UPDTMain(int argc, char **argv);

// ---- Progress, message and update log -----------------------------------
constexpr const char *UPDT_PROGRESS_FILE = "/tmp/update.progress";
constexpr const char *UPDT_MESSAGE_FILE = "/tmp/update.message";
constexpr const char *UPDT_UPDATE_LOG = "/var/log/tovaupdate.log";

// Writes `text` over the start of `path` under an exclusive flock; a missing
// file is made, a link is never followed.
// 0 written, -1 cannot open, -2 lock not obtained, -3 write failed.
[[nodiscard]] int UPDTWriteLockedFile(const char *path, const char *text, int wait);
[[nodiscard]] int UPDTSetProgress(char stage, int value);
void UPDTLogUpdate(const char *message);
void UPDTSetExtraMessage(const char *key, const char *value);
// Sets the text the user must act on ("extramsg" of the message file), keeping
// the file's other lines. 1 on success, -1 with the error record set.
[[nodiscard]] int UPDTSetMessage(const char *text);

// ---- Commands and mounts -------------------------------------------------
// Runs a command line through the shell: 0 when it exited with status 0.
[[nodiscard]] int UPDTExecute(const char *command);
// A child's wait status as a shell reports it: the exit status, 128 plus the
// signal that ended it, else -1. A child that a signal ended has failed.
[[nodiscard]] int UPDTChildExitStatus(int status);
[[nodiscard]] int UPDTUmount(const char *mountPoint);
// True when mountPoint holds the file system of device.
bool UPDTIsMountedFrom(const char *mountPoint, const char *device);
// The tool alone mounts at its mount points, and unmounts at every exit:
// what a run finds mounted there (and does not use) was left by a run that
// died, and is unmounted, logged.
void UPDTDropStaleMount(const char *mountPoint);
// Where the system partition is mounted to be read or written.
constexpr const char *UPDT_ROOT_MOUNT = "/tmpRoot";

// Unmounts a mount point when its scope ends, whatever path leaves it; a NULL
// mount point is left alone.
class UPDTUnmountAtEnd {
public:
    explicit UPDTUnmountAtEnd(const char *mountPoint) : mountPoint_(mountPoint) {}
    UPDTUnmountAtEnd(const UPDTUnmountAtEnd &) = delete;
    UPDTUnmountAtEnd &operator=(const UPDTUnmountAtEnd &) = delete;
    ~UPDTUnmountAtEnd()
    {
        if (mountPoint_ != nullptr)
            (void)UPDTUmount(mountPoint_);  // nothing more to do about it on the way out
    }

private:
    const char *mountPoint_;
};

// Brings everything written on the file system that holds the directory
// to its device (syncfs). 0, or -1, logged.
[[nodiscard]] int UPDTSyncFsOf(const char *dir);
[[nodiscard]] int UPDTSyncRootFs();
// The text as one word of a shell command line: unchanged when it holds only
// characters the shell takes literally, else in single quotes.
std::string UPDTShellQuote(const char *text);
// dir + "/" + name: the one way a path under the patch directory, the volume
// or a mount point is built.
std::string UPDTJoinPath(const char *dir, const char *name);
// a + b, held at the ends of int64_t: sizes come from the patch and may be
// anything.
int64_t UPDTCappedSum(int64_t a, int64_t b);

// ---- Names others can plant ------------------------------------------------
// A patch is what a user uploaded, and users can create names in /tmp and on
// the data volumes before the tool gets to them.

// True when path is of the type (S_IFREG, S_IFDIR) as it stands: below the
// patch directory (gszPatchDir, or the working directory for a relative
// path) no component is taken through a link, elsewhere the last one is not.
// Anything else at the name is logged and counts as missing (errno ENOENT),
// so that no program of the tool opens a FIFO, device or link of a patch
// where it expects a file or a directory.
bool UPDTIsPatchEntry(const char *path, mode_t type);
// UPDTIsPatchEntry for a regular file.
bool UPDTIsPatchFile(const char *path);
// The patch file open for reading when UPDTIsPatchFile finds it; the open
// never blocks. None otherwise.
[[nodiscard]] UniqueFd UPDTOpenPatchFile(const char *path);
// TLIBCFileGetKeyValue (first match) over the patch file as
// UPDTOpenPatchFile opens it.
[[nodiscard]] int UPDTGetPatchKeyValue(const char *path, const char *key, char *buf, int size);
// Makes the fixed name path in /tmp root's own regular file, keeping one
// that already is: anything else standing there is replaced by a new, empty
// file. Nobody else can replace root's file in the sticky /tmp, so the name
// stays safe to open afterwards. 0, or -1.
[[nodiscard]] int UPDTClaimTmpFile(const char *path);

// ---- High-availability peer hooks (pre-upgrade) -----------------------------
// On the active node of a running pair they prepare the passive node for the
// upgrade, through the pair's management tool, crm_node and rsync. Each is a
// hook action: 0 for success, -1 for a failure that stops the list.

// Copies the peer's disk information into place; failures are only logged. 0.
[[nodiscard]] int UPDTPreHookCopyHARemoteDiskInfo();
// Add the upgrade's message handlers to the cluster's event script and send
// it to the passive node: one for the package generation of the pair's
// software, one for the built-in one; each does nothing where the other
// generation is installed. 0 or -1.
[[nodiscard]] int UPDTPreHookPatchPassiveAisPkg();
[[nodiscard]] int UPDTPreHookPatchPassiveAis();
// Carries this node's KPTI setting over to the passive node. 0 or -1.
[[nodiscard]] int UPDTPreHookSyncKPTI();
// Asks the passive node to set KPTI on or off: 1 when it confirmed, else 0.
[[nodiscard]] int UPDTSetRemoteKPTI(bool enable);

// ---- Boot-medium images ----------------------------------------------------
// One image of the boot medium, or one flash partition.
struct UPDT_PATCH_INFO {
    const char *part;  // the file on the boot medium, or the flash partition
    const char *file;  // the image in the patch directory
    uint32_t start;    // flash offset of the partition (flash only)
    int32_t datalen;   // bytes of image data
    uint32_t size;     // length of the flash partition (flash only)
    int32_t balance;   // erase blocks the partition has to spare (flash only)
    int32_t adjust;    // erase blocks moved into the partition (flash only)
    int32_t fneedupdate;  // 1 when the image is written in this run
    int32_t required;     // 1 when the patch must hold the image
};
constexpr int UPDT_BOOT_IMAGE_COUNT = 3;
constexpr int UPDT_PATCH_TABLE_MAX = 8;  // the MSys flash has eight rows
// The images of a boot partition or of the eMMC partition.
extern const UPDT_PATCH_INFO gBootPatchTemplate[UPDT_BOOT_IMAGE_COUNT];
// The run's tables, copied from their templates when the step starts.
extern UPDT_PATCH_INFO gPatchTable[UPDT_PATCH_TABLE_MAX];
extern int gPatchCount;
extern UPDT_PATCH_INFO gEmmcTable[UPDT_BOOT_IMAGE_COUNT];  // eMMC models only
extern int gEmmcCount;

// Where "/tmp/bootmnt" holds the boot partition or the eMMC partition.
constexpr const char *UPDT_BOOT_MOUNT = "/tmp/bootmnt";
constexpr const char *UPDT_EMMC_DEVICE = "/dev/sda4";
constexpr const char *UPDT_BOOT_BACKUP_DIR = "tovab@ckup";  // on the volume
constexpr const char *UPDT_FLASH_BACKUP_DIR = "b@ckup";     // in the patch directory
// In either backup directory: the backup there is complete (backup_record.h).
constexpr const char *UPDT_BACKUP_RECORD = ".tova_backup_done";
constexpr const char *UPDT_CHECKSUM_FILE = "checksum.tova";
constexpr const char *UPDT_SAS_TOOL_DIR = "sas_fw_upgrade_tool";  // the storage-firmware tool

// Marks the rows whose image the patch holds and sizes every row. 0, or -1
// when a required image is missing or a file cannot be examined.
[[nodiscard]] int TOVABootInitPatch(UPDT_PATCH_INFO *table, int count);
// Copies the images about to be replaced to "tovab@ckup" on the volume and
// records them there; the copies a sound record of an earlier run names are
// kept instead. 0/-1.
[[nodiscard]] int UPDTBackupBootImages(const UPDT_PATCH_INFO *table, int count);
// Writes the patch's images (and, unless small, their checksum lines) to
// "/tmp/bootmnt". 0, -1, or the error code of a version that cannot be read.
[[nodiscard]] int UPDTInstallBootImages(const UPDT_PATCH_INFO *table, int count, int smallUpdate);
// Puts back every written image from "tovab@ckup" (removes it when there is
// no copy). 0, or -1 when any row failed; every row is tried.
[[nodiscard]] int UPDTRestoreBootImages(const UPDT_PATCH_INFO *table, int count);
// Ends the backup of record in "tovab@ckup" when the run finished (it wrote
// the boot medium and ended well) or a restore of this run put every image of
// record back; otherwise it stays for the next run.
void UPDTEndBootBackup(int finished);
// 0 when the directory's files match its "checksum.tova", else -1.
[[nodiscard]] int TOVABootVerifyPatch(const char *dir);
// Flushes the disks, with the system status dump around it when dump is not
// 0. 0, or the negative result of the failing call.
[[nodiscard]] int TOVASyncCmd(int dump);
// Runs the patch's bootloader script when it has one. 0, or -1 when it
// could not be started.
[[nodiscard]] int TOVARedBootUpdCheckAndApply();

// The boot-medium step of an upgrade run. Returns 0 or the run's result;
// *stage becomes 'P' once the flash driver's buffer is allocated, and
// *rollback 1 for the failures that the rollback stage must follow.
[[nodiscard]] int UPDTBootMediumStep(int smallUpdate, char *stage, int *rollback);
// The rollback of the eMMC images: mounts the eMMC partition, puts the
// images back, unmounts it.
void UPDTRollBackEmmcImages();

// ---- Version records and patch analysis ----------------------------------
// The version of an installed system: the running one under "/", or the one
// on disk under "/tmpRoot".
struct UPDT_SYS_VERSION {
    int32_t major;
    int32_t minor;
    int32_t hlxVersion;  // major x 100 + (minor modulo 100): what the rules compare
    int32_t buildnumber;
    int32_t buildphase;
    char productversion[33];  // empty when the system has none
    char unique[129];         // the model, from the system's "tovainfo.conf"
    char os_name[9];          // "HLX" when the model names none
};

// The patch's "VERSION". Sizes are in KB.
struct UPDT_PATCH_VERSION {
    char unique[129];  // the model the patch is built for
    char productversion[33];
    int32_t major;
    int32_t minor;
    int32_t buildphase;
    int32_t buildnumber;
    int32_t hlxVersion;
    int64_t extractsize;  // the unpacked system archive
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t tovahdpackimgextractsize;
};


// Read the version records. 0, or -1 with the result code in *err (none when
// an argument is NULL).
[[nodiscard]] int UPDTGetSysVersion(const char *root, UPDT_SYS_VERSION *out, int *err);
[[nodiscard]] int UPDTGetPatchVersion(const char *patchDir, UPDT_PATCH_VERSION *out, int *err);
// 1 when an internal data volume has room to unpack the patch's packages, or
// no mounted volume is internal; 0 when none has; -1 when the volumes could
// not be listed. name heads the log line about the volumes.
[[nodiscard]] int UPDTPackageRoom(const UPDT_PATCH_VERSION *patch, const char *name);
// The version rules for upgrading sys to patch; appends the "Upgrade from
// version" line to the update log when they pass. 0, or -1 with *err.
[[nodiscard]] int UPDTCheckVersion(const UPDT_SYS_VERSION *sys, const UPDT_PATCH_VERSION *patch, int networkInstall,
                     int allowSameBuild, int *err);
// Systems up to this build must first be upgraded to a stepping-stone release.
constexpr int32_t UPDT_NEWEST_TOO_OLD_BUILD = 7320;
// That release for sys: "2.1", "4.3", "5.0", "5.2-5565" or "6.0-7321".
const char *UPDTSteppingStone(const UPDT_SYS_VERSION *sys);
// 1, 0 or -1 as dotted version text a is newer than, equal to or older than b.
int UPDTVersionCompare(const char *a, const char *b);

// 1 when a system partition of this many sectors may be grown by the new
// system, which then counts on a fixed size; else 0.
[[nodiscard]] int UPDTIsSysPartitionResizable(uint64_t sectors);
// 1 when the system partition holds the unpacked archive (KB) and the
// reserve, else 0.
[[nodiscard]] int UPDTCheckSysPartitionSpace(int64_t extractKB);
// 0 when "/tmpRoot" holds the system partition of device, else the exit
// status of the command that failed.
[[nodiscard]] int UPDTMountRootPartition(const char *device);

// Decides whether the patch in gszPatchDir may be applied to this machine;
// *out keeps the patch's record for the later steps. 0, or a result code.
[[nodiscard]] int UPDTAnalyzePatch(int networkInstall, UPDT_PATCH_VERSION *out);
// The small update's only test: the patch is built for this model. 0 or
// UPDT_ERR_OTHER_MODEL.
[[nodiscard]] int UPDTCheckSmallUpdateUnique();
// The installer's check of the patch in patchDir against the system on the
// disk's system partition: 0 also when the disk holds none, else
// UPDT_ERR_MOUNT_ROOT or the result code of the version that fails.
[[nodiscard]] int UPDTCheckDiskVersion(const char *patchDir);

// ---- Post-action: the system archive and packages on the volume -----------
// Unpacks "hda1.tgz" of the patch directory onto the volume (always when
// decompress is 1, else when there is room) or moves it there, writes its
// checksum line and moves the packages beside it. 0, or -1 with everything
// placed so far removed.
[[nodiscard]] int UPDTMoveExtractPatch(const UPDT_PATCH_VERSION *patch, int decompress);
// The archive's line of the volume's "checksum.tova": cksumLine (what the
// cksum program prints for it), the sample offset field (the sample's offset
// plus the archive's size) and the sample's sum, with a line feed. The field
// is counted in 64 bits on every machine: for an archive over 1 GiB it can
// pass the largest 32-bit number.
std::string UPDTArchiveChecksumLine(const std::string &cksumLine, int offset, int size, int sum);
// Removes from the volume what the post-action placed there.
void UPDTRemoveUpgradeFiles();
// The small update's part: the patch's storage-firmware tool replaces the
// volume's. Failures are only logged.
void UPDTPlaceSasTool();

// ---- Recovery copy on the system partition --------------------------------
// The names in directory that the recovery copy takes, into rows of 256
// bytes. 0, -1 for a NULL argument, -5 when the directory cannot be opened,
// -7 when bufferBytes holds no further row.
[[nodiscard]] int UPDTListSysPatchFiles(const char *directory, char names[][256], int bufferBytes, int *count);
// Replaces "/.tova/patch" on the system partition with the patch's own files
// and their checksum lines. 0 or -1, every failure logged.
[[nodiscard]] int UPDTRecoveryCopy();
// Verifies the recovery copy under root (the system partition's mount). 0 or -1.
[[nodiscard]] int UPDTCheckRecoveryCopy(const char *root);

// ---- Flash partitions ------------------------------------------------------
// A flash partition and the character device that holds it; the first row
// without a name ends the map.
struct UPDT_DEVICE_ENTRY {
    const char *name;
    const char *device;
};
constexpr int UPDT_DEVICE_MAP_MAX = 15;
extern UPDT_DEVICE_ENTRY UPDT_DEVICE_MAP[UPDT_DEVICE_MAP_MAX];
extern char gszDevMtdPartition[32];  // the device of the FIS directory
extern uint32_t gEraseBlockSize;     // bytes; every flash size counts in these

// The flash's devices, the FIS directory's device and the patch table of a
// flash model.
void UPDTFlashSetUp();
// The device of a partition (name compared without regard to case), or NULL.
const char *SzUPDTGetDeviceByName(const char *name);
// The index of the first FIS entry (256 bytes each) bearing name, or -1.
[[nodiscard]] int GetIdxByName(const char *name, const unsigned char *fis, int count);
// 1 for a partition the size adjustment never moves: "vendor", "RedBoot
// Config", "FIS directory".
[[nodiscard]] int UPDTIsFixedPartition(const char *name);
// The first two words of cksum's output for path into 16-byte buffers. 0, or
// -1 when the program cannot be started.
[[nodiscard]] int UPDTGetCksum(const char *path, char *cksum, char *size);
// Sets gEraseBlockSize and fills every row of the patch table from the FIS
// entries and the images of the working directory. 0 or -1.
[[nodiscard]] int UPDTInitPatchInfo(const unsigned char *fis, int count);
// Moves erase blocks to the rows that lack them and recomputes the starts and
// sizes. 0, or -1 when no row has a block to give.
[[nodiscard]] int ErrUPDTAdjustPartitionSize(UPDT_PATCH_INFO *table, int count);
// Dumps every partition of the FIS directory into "b@ckup". 0 or -1.
[[nodiscard]] int UPDTBackupOldPartition(const unsigned char *fis, int count);
// Rewrites every partition marked for it: geometry, erase, write, compare,
// FIS entry. 0 or -1.
[[nodiscard]] int UPDTDoPatch(const unsigned char *fis, int count);
// Copies the whole image onto the device in blocks. 0 or -1.
[[nodiscard]] int UPDTCopyFile(const char *image, const char *device, int64_t length, int blockSize);
// Compares the device with the whole image in blocks. 0 or -1.
[[nodiscard]] int UPDTVerifyFile(const char *image, const char *device, int64_t length, int blockSize);
// Puts every partition marked for rewriting back from "b@ckup" with its old
// geometry and FIS entry. 0 or -1.
[[nodiscard]] int UPDTRollBack(const unsigned char *fis, int count);

// The flash step of the boot-medium step: reads the FIS directory (kept for
// the rollback), fills the patch table, dumps and rewrites the partitions.
// 0 or the run's result; *rollback 1 when the rollback stage must follow.
[[nodiscard]] int UPDTFlashStep(int *rollback);
// UPDTRollBack with the FIS directory the flash step read.
[[nodiscard]] int UPDTFlashRollBack();
// 1 once the flash step has read the FIS directory, else 0.
[[nodiscard]] int UPDTFlashEntriesRead();
// Releases the FIS directory the flash step read.
void UPDTFlashRelease();

// The flash of MSys devices (one device "/dev/mtd0" of 967 blocks of 16384
// bytes, a row per partition "/dev/mtd<row>"); no mode calls these.
// Fills the patch table from the entries of the same position. 0 or -1.
[[nodiscard]] int UPDTMSysInitPatchInfo(const unsigned char *fis, int count);
// Reads the device's eight partitions into eight FIS entries (256 bytes
// each) named after the patch table's rows: 8, or -1.
[[nodiscard]] int UPDTMSysGetPartitionInfo(unsigned char *fis);
// Formats "/dev/mtd0" and partitions it into eight partitions of these
// block counts. 0 or -1.
[[nodiscard]] int UPDTMSysFormat(const uint32_t *blocks, int count);
// Re-partitions when a row lacks blocks (*repartitioned becomes 1) and
// writes the rows. 0 or -1.
[[nodiscard]] int UPDTMSysDoPatch(const unsigned char *fis, int count, int *repartitioned);
// Puts every row back from "b@ckup", first the old partitions when the
// device was re-partitioned. 0 or -1.
[[nodiscard]] int UPDTMSysRollBack(const unsigned char *fis, int count, int repartitioned);

// ---- Pre- and post-upgrade hooks -------------------------------------------
// A hook: 0 is success, any other value a failure.
using UPDT_HOOK_ACTION = int (*)();

enum : int32_t {
    UPDT_HOOK_SOFT = 1,  // a failure is only logged
    UPDT_HOOK_HARD = 2,  // a failure of a pre-upgrade hook stops the list
};

// One row of a hook table; a row without an action ends the table.
struct UPDT_HOOK {
    uint32_t threshold;  // 0: every installed build; else builds up to this one
    UPDT_HOOK_ACTION action;
    int32_t type;  // UPDT_HOOK_SOFT or UPDT_HOOK_HARD
};
extern const UPDT_HOOK gUPDTPreHooks[];
extern const UPDT_HOOK gUPDTPostHooks[];

// Runs the pre-upgrade table (pre 1) or the post-upgrade table (any other
// value) for the installed build of "/etc.defaults/VERSION" (0 when it
// cannot be read, so that every row runs): the tool's exit status in the
// hook mode.
[[nodiscard]] int UPDTRunHooks(int pre);
// The same for any table and build. Pre-upgrade: the status of the first
// failing hard row, else 0. Post-upgrade: always 0.
[[nodiscard]] int UPDTRunHookTable(const UPDT_HOOK *table, int pre, uint32_t build);
// Runs the row's action when its threshold lets the build run it: 0 when it
// does not, else the action's status. -1 for a NULL row.
[[nodiscard]] int UPDTHookExecuteAction(const UPDT_HOOK *hook, uint32_t build);
// Runs the action in a child whose standard streams are on "/dev/null": its
// exit status (255 for an action's -1), 128 + the signal that ended it, or -1
// when it could not be forked or waited for.
[[nodiscard]] int UPDTHookRunInChild(UPDT_HOOK_ACTION action);
[[nodiscard]] int UPDTPreHookNop();
[[nodiscard]] int UPDTPostHookNop();
// Moves the key vault from the legacy key to the current one and then drops
// the packages' copies of the old vault library. 0, or -1.
[[nodiscard]] int UpdateTovaPKIVaultKey();

// Reads the stream to its end into a new NUL-terminated buffer in *out (which
// must be NULL; the caller frees it): the data's length + 1, or 0.
size_t UPDTReadAllFromStream(FILE *stream, char **out);
// snprintf that tells a cut text: the length, or -1 when it did not fit.
[[nodiscard]]
int UPDTSnprintfChecked(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

// ---- Pre-check (-p) --------------------------------------------------------
// The verdict the upgrade service shows before an upgrade starts: key=value
// lines "can_continue" ("yes" or "no"), "reason" (HTML) and "leading_note".
constexpr const char *UPDT_VERDICT_FILE = "/tmp/customized_reason";

// Inspects the installed system, its volumes and packages and writes the
// verdict. 0 when nothing needs the user's attention, else UPDT_ERR_PRECHECK.
[[nodiscard]] int UPDTPreCheck();

// The patch's texts in language: "<dir>/texts/<language>/strings".
std::string UPDTTextsPath(const char *dir, const char *language);
// The text of key in the texts file, as a buffer of size bytes holds it;
// empty (and logged) when the key is missing or its text does not fit.
std::string UPDTGetText(const std::string &textsPath, const char *key, int size);
// A text of the patch with its first "%s" (and second, for a second
// argument) replaced by args in order and "%%" by "%"; every other byte is
// copied as it stands, so a text is never a printf format. At most limit
// bytes.
std::string UPDTFillText(std::string_view text, std::initializer_list<std::string_view> args, size_t limit);
// Sets one key of the verdict file, which must be root's own regular file
// (a new one is made when it is not). 0, or -1 logged.
[[nodiscard]] int UPDTSetVerdict(const char *key, const char *value);
// The verdict of a blocking rule: "can_continue" = "no", then reason.
void UPDTSetVerdictBlocked(const std::string &reason);
// The verdict that lets the upgrade go on: "leading_note" (the text
// "must_read_description_short"), "can_continue" = "yes" and reason, in this
// order. The reason's length.
[[nodiscard]] int UPDTSetVerdictContinue(const std::string &textsPath, const std::string &reason);
// The rules that only inform, once no rule blocked: their verdict "yes"
// with what the user should know; 0 when that is nothing, else
// UPDT_ERR_PRECHECK. programDir is the patch directory.
[[nodiscard]] int UPDTPreCheckInform(const std::string &textsPath, const char *programDir);
// Installs source, a regular file of the patch, at destination as root's
// file of mode 0644, replacing what stood there only once it is whole on the
// disk, and removes source; 0, or -1 with the installed file as it was.
[[nodiscard]] int UPDTMoveFile(const char *source, const char *destination);

// ---- Standing in for "/sbin/reboot" ----------------------------------------
// No mode of the tool calls these.

// True when "/initrd" is missing: the tool runs from the installer's ramdisk.
bool UPDTIsNetworkInstall();
// Puts this program in the place of "/sbin/reboot", keeping the machine's own
// in "/sbin/reboot.bak"; outside the installer "/sbin/poweroff" and
// "/sbin/halt" become copies of it. 0, or -1 or the exit status of the copy
// that failed, with everything moved so far put back. A swap that was
// stopped (the machine's reboot under both names) is gone on with.
[[nodiscard]] int UPDTReplaceRebootBinaries();
// Puts the machine's own reboot back from its backup, also where a stopped
// swap left it under both names or nothing at "/sbin/reboot"; outside the
// installer "/sbin/poweroff" and "/sbin/halt" become links to it again. 0,
// or -1 or the exit status of the link that failed.
[[nodiscard]] int UPDTRestoreRebootBinaries();
// The program started as programPath: 1 when its name is not "reboot";
// else the next power-on is scheduled and the machine powered off (0), or
// -1 when the power-on could not be scheduled and nothing was done. -1 for
// NULL.
[[nodiscard]] int UPDTRebootEntry(const char *programPath);
// Stops the event daemon, then has the board power the machine on two
// minutes ahead by the local clock (one by the board's own on a network
// install), every day. 0 or -1.
[[nodiscard]] int UPDTSetNextPowerOn(void *unused);
