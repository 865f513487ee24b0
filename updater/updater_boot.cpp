// The boot-medium step: the kernel, ramdisk and vendor images of boot-disk and
// eMMC models, written as files to the partition mounted at "/tmp/bootmnt",
// with their backup on the volume, their verification and their restore.
// The raw flash partitions of eMMC and flash models follow in their own step.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "lib/cksum/cksum.h"
#include "lib/temp_file.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "system/system.h"
#include "updater/backup_record.h"
#include "updater/checksum_lines.h"
#include "updater/updater.h"

const UPDT_PATCH_INFO gBootPatchTemplate[UPDT_BOOT_IMAGE_COUNT] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};
UPDT_PATCH_INFO gPatchTable[UPDT_PATCH_TABLE_MAX] = {};
int gPatchCount = 0;
UPDT_PATCH_INFO gEmmcTable[UPDT_BOOT_IMAGE_COUNT] = {};
int gEmmcCount = 0;

namespace {

// The checksum lines of the new images, gathered before they go to the medium.
constexpr const char *kChecksumTmp = "/tmp/checksum.tova.tmp";
constexpr const char *kBootloaderScript = "uboot_do_upd.sh";
// The process functions' default flags, less the change to "/": the image
// work names the patch's files relative to the patch directory.
constexpr int kInPatchDir = TLIBC_EXEC_DEFAULT_FLAGS & ~TLIBC_FORK_CHDIR_ROOT;

// "tovab@ckup" as this run made or kept it, open: what goes into it or comes
// out goes through this descriptor, whatever a user later puts at its name
// on the volume. Its record notes every copy's checksum.
UniqueFd gBackupDir;
BackupRecord gBackup;
// The copies in "tovab@ckup" that this run made or kept. Only these are ever
// put back, and only as the record sums them: a file found there may be
// anyone's, above all when the volume is "/tmp".
std::set<std::string> gSavedCopies;
// The names of the backup of record, and whether a restore of this run put
// every one of them back: then the medium holds the old images again and the
// record has served.
std::set<std::string> gRecordNames;
bool gRecordRestored = false;

// An image put back where the medium had none left is made so.
constexpr mode_t kImageMode = 0644;
constexpr size_t kCopyBlock = 65536;

// Runs a program without a shell, in the patch directory: its exit status, or -1.
template <typename... Args>
int RunHere(const char *path, Args... args)
{
    return TLIBCExecl(path, kInPatchDir, args..., nullptr);
}

// cp writes through a link at its target's name; on the boot medium such a
// link is replaced instead. False when it cannot be removed.
bool DropLink(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return true;
    return unlink(path.c_str()) == 0;
}

std::string BackupDir()
{
    return UPDTJoinPath(gszVolume, UPDT_BOOT_BACKUP_DIR);
}

enum class Saved { kCopied, kAbsent, kFailed };

// The medium's image copied into the backup directory under its name,
// through the directory's descriptor, anything at that name removed first.
// Absent only when the medium has no image at that name (nothing, or what
// is no image: a link, a directory): an image there that cannot be copied
// (no room on the volume) is still the medium's, and a restore must not
// remove it.
Saved SaveCopy(const std::string &image, const char *name)
{
    UniqueFd from(open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from)
        return errno == ENOENT || errno == ELOOP ? Saved::kAbsent : Saved::kFailed;
    struct stat st;
    if (fstat(from.get(), &st) != 0)
        return Saved::kFailed;
    if (!S_ISREG(st.st_mode))
        return Saved::kAbsent;
    if (unlinkat(gBackupDir.get(), name, 0) != 0 && errno != ENOENT)
        return Saved::kFailed;
    const UniqueFd to(
        openat(gBackupDir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, UPDT_BACKUP_COPY_MODE));
    if (!to || !TLIBICopyBytes(from.get(), to.get(), kCopyBlock))
        return Saved::kFailed;
    // A read that ended early gives no copy of the image, only its start.
    struct stat copied;
    return fstat(to.get(), &copied) == 0 && copied.st_size == st.st_size ? Saved::kCopied : Saved::kFailed;
}

// The saved copy of that name written back over the medium's image, when
// it is what the record sums. 0, or -1.
int PutBack(const char *name, const std::string &image)
{
    const UniqueFd from = gBackup.OpenCopy(name);
    if (!from)
        return -1;
    const UniqueFd to(open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kImageMode));
    return to && TLIBICopyBytes(from.get(), to.get(), kCopyBlock) ? 0 : -1;
}

// The names the install writes on the medium besides the rows' own: the
// patch's name of an image where the medium's differs (the ramdisk keeps
// "rd.bin" there), and the checksum file. The backup says of each whether
// the medium had it, so that a restore leaves the medium as it was.
std::set<std::string> WrittenBesideRows(const UPDT_PATCH_INFO *table, int count)
{
    std::set<std::string> names = {UPDT_CHECKSUM_FILE};
    for (int i = 0; i < count; ++i) {
        if (table[i].fneedupdate == 1)
            names.insert(table[i].file);
    }
    for (int i = 0; i < count; ++i) {
        if (table[i].fneedupdate == 1)
            names.erase(table[i].part);
    }
    return names;
}

// A record of files this table does not know was not made by a run of this
// tool: it is no backup of record.
bool NamesOnlyRows(const BackupRecord &record, const UPDT_PATCH_INFO *table, int count)
{
    for (const auto &entry : record.Entries()) {
        bool known = entry.first == UPDT_CHECKSUM_FILE;
        for (int i = 0; i < count && !known; ++i)
            known = entry.first == table[i].part || entry.first == table[i].file;
        if (!known)
            return false;
    }
    return true;
}

// The medium's file of that name saved and noted in the record, or noted as
// one the medium has not; a name the record holds already keeps what it
// says. kFailed when the medium's file cannot be saved, or is missing where
// it must be; kUnrecorded when the record cannot note it.
enum class Noted { kDone, kFailed, kUnrecorded };

Noted BackUpName(const std::string &name, bool required)
{
    if (gBackup.Names(name)) {
        if (gBackup.HasCopy(name))
            gSavedCopies.insert(name);
        return Noted::kDone;
    }
    const std::string image = UPDTJoinPath(UPDT_BOOT_MOUNT, name.c_str());
    const Saved saved = SaveCopy(image, name.c_str());
    if (saved == Saved::kCopied) {
        gSavedCopies.insert(name);
        return gBackup.AddCopy(name) ? Noted::kDone : Noted::kUnrecorded;
    }
    if (saved == Saved::kAbsent && !required) {
        gBackup.AddNone(name);
        return Noted::kDone;
    }
    UPDT_LOG("fail to backup images. %s",
             (std::string(UPDT_PROG_CP) + " -fP " + UPDTShellQuote(image.c_str()) + " " +
              UPDTShellQuote(BackupDir().c_str())).c_str());
    return Noted::kFailed;
}

// The medium's file of that name written back from its copy, or removed
// where the backup has none. A file already gone counts as removed only
// when missingIsDone. 0, or -1.
int RestoreName(const char *name, bool missingIsDone)
{
    UPDT_LOG("Restoring [%s]", name);
    const std::string copy = UPDTJoinPath(BackupDir().c_str(), name);
    const std::string image = UPDTJoinPath(UPDT_BOOT_MOUNT, name);
    int result;
    if (gSavedCopies.count(name) != 0) {
        result = DropLink(image) ? PutBack(name, image) : -1;
        UPDT_LOG("Copying file [%s] as [%s], result[%d]", copy.c_str(), image.c_str(), result);
    } else {
        result = unlink(image.c_str());
        if (result != 0 && errno == ENOENT && missingIsDone)
            result = 0;
        UPDT_LOG("Removing file [%s], result[%d]", image.c_str(), result);
    }
    if (result != 0)
        UPDT_LOG("Restore [%s] fail, remove it from tovaboot", name);
    return result;
}

// A busy partition that was detached keeps its file system alive, and the
// next mount takes up the same one: the images the install left in the page
// cache would answer for the medium. Written out and then dropped from the
// cache, the files of dir are read from the device. False (logged) when
// they could not be written out.
bool ReadFromDeviceNext(const char *dir)
{
    const UniqueFd top(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top || syncfs(top.get()) != 0) {
        UPDT_LOG("fail to sync %s: %m", dir);
        return false;
    }
    UniqueFd listing(dup(top.get()));
    const std::unique_ptr<DIR, int (*)(DIR *)> entries(listing ? fdopendir(listing.get()) : nullptr, closedir);
    if (!entries)
        return true;  // nothing dropped: the check reads what it can
    (void)listing.release();  // the listing owns it now
    while (const dirent *entry = readdir(entries.get())) {
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
            continue;
        const UniqueFd file(
            openat(top.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st;
        if (file && fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode))
            (void)posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);  // only the cache's to keep or drop
    }
    return true;
}

int32_t AllocatedBytes(const struct stat &st)
{
    return static_cast<int32_t>(st.st_blocks * 512);
}

bool IsRemovedFile(const char *file)
{
    return strcmp(file, "updater") == 0 || strcmp(file, "VERSION") == 0 ||
           (strcmp(file, "hda1.tgz") == 0 && !gIsEmmc);
}

int InstallRow(const UPDT_PATCH_INFO &row, int smallUpdate, ChecksumLines &lines)
{
    int status;
    if (IsRemovedFile(row.file)) {
        UPDT_LOG("file [%s/%s] is being removed", UPDT_BOOT_MOUNT, row.file);
        status = RunHere(UPDT_PROG_RM, "-f", UPDTJoinPath(UPDT_BOOT_MOUNT, row.file).c_str());
    } else {
        if (!smallUpdate) {
            if (lines.Collect(UPDT_CHECKSUM_FILE, row.part) != ChecksumLines::kFound) {
                UPDT_LOG("Fail to get checksum. [%s]", row.part);
                return -1;
            }
            UPDT_LOG("checksum generated by [%s]", row.part);
        }
        UPDT_LOG("file [%s] is being copied to [%s]", row.file, UPDT_BOOT_MOUNT);
        const bool clear = DropLink(UPDTJoinPath(UPDT_BOOT_MOUNT, row.file));
        status = clear ? RunHere(UPDT_PROG_CP, "-f", row.file, UPDT_BOOT_MOUNT) : -1;
    }
    if (status != 0) {
        UPDT_LOG("fail to install patch.");
        return -1;
    }
    UPDT_LOG("file [%s/%s] process done.", UPDT_BOOT_MOUNT, row.file);
    return 0;
}

}  // namespace

int TOVABootInitPatch(UPDT_PATCH_INFO *table, int count)
{
    for (int i = 0; i < count; ++i) {
        UPDT_PATCH_INFO &row = table[i];
        struct stat st;
        if (UPDTIsPatchFile(row.file) && lstat(row.file, &st) == 0) {
            row.fneedupdate = 1;
            row.datalen = AllocatedBytes(st);
            continue;
        }
        if (errno != ENOENT) {
            syslog(LOG_ERR, "%s(%d): failed to stat file %s", __func__, __LINE__, row.file);
            return -1;
        }
        row.fneedupdate = 0;
        if (row.required) {
            UPDT_LOG("Lake of %s for upgrade", row.file);
            return -1;
        }
        const std::string onMedium = UPDTJoinPath(UPDT_BOOT_MOUNT, row.part);
        if (stat(onMedium.c_str(), &st) == 0) {
            row.datalen = AllocatedBytes(st);
        } else if (errno == ENOENT) {
            row.datalen = 0;
        } else {
            UPDT_LOG("Failed to stat file %s", onMedium.c_str());
            return -1;
        }
    }
    return 0;
}

int UPDTBackupBootImages(const UPDT_PATCH_INFO *table, int count)
{
    const std::string backup = BackupDir();
    gSavedCopies.clear();
    gRecordNames.clear();
    gBackupDir = BackupOpenDir(backup);
    gBackup = BackupRecord(gBackupDir.get(), backup);
    if (gBackupDir && gBackup.Load() && NamesOnlyRows(gBackup, table, count)) {
        // An earlier run saved these and did not finish: the medium may
        // hold its new images by now.
        UPDT_LOG("keep the images saved in %s by an earlier run", backup.c_str());
    } else {
        // Made anew, and root's own before anything goes in: what an earlier
        // run (or anyone else) left there is no copy of what this run
        // replaces, and a directory a user made there is not written into.
        gBackupDir = BackupMakeDir(backup);
        gBackup = BackupRecord(gBackupDir.get(), backup);
        if (!gBackupDir) {
            UPDT_LOG("fail to create %s.", UPDT_BOOT_BACKUP_DIR);
            return -1;
        }
    }
    // A record of an earlier release names the rows' files alone: it is
    // kept, and the names it lacks are taken as the medium holds them now,
    // which a restore of that release would have left as they are.
    bool unrecorded = false;
    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO &row = table[i];
        if (row.fneedupdate != 1)
            continue;
        const Noted noted = BackUpName(row.part, row.required != 0);
        if (noted == Noted::kFailed)
            return -1;
        unrecorded = unrecorded || noted == Noted::kUnrecorded;
    }
    for (const std::string &name : WrittenBesideRows(table, count)) {
        const Noted noted = BackUpName(name, false);
        if (noted == Noted::kFailed)
            return -1;
        unrecorded = unrecorded || noted == Noted::kUnrecorded;
    }
    // Only a backup on record is kept by a run after this one: a run that
    // wrote the medium without one would leave a retry nothing but the new
    // images to save.
    if (unrecorded || !gBackup.Write()) {
        UPDT_LOG("fail to record the backup in %s", backup.c_str());
        return -1;
    }
    for (const auto &entry : gBackup.Entries())
        gRecordNames.insert(entry.first);
    return 0;
}

int UPDTInstallBootImages(const UPDT_PATCH_INFO *table, int count, int smallUpdate)
{
    int err = 0;
    UPDT_SYS_VERSION sys{};
    if (UPDTGetSysVersion("/", &sys, &err) != 0) {
        UPDT_LOG("Failed to get sys (/) info");
        return err;
    }
    UPDT_PATCH_VERSION patch{};
    if (UPDTGetPatchVersion(gszPatchDir, &patch, &err) != 0) {
        UPDT_LOG("Failed to get patch (%s) info", gszPatchDir);
        return err;
    }
    ChecksumLines lines(kChecksumTmp);
    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO &row = table[i];
        if (row.fneedupdate == 1 && strcmp(row.part, UPDT_CHECKSUM_FILE) != 0 &&
            InstallRow(row, smallUpdate, lines) != 0)
            return -1;
    }
    if (!smallUpdate) {
        const std::string target = UPDTJoinPath(UPDT_BOOT_MOUNT, UPDT_CHECKSUM_FILE);
        const std::string command = std::string(UPDT_PROG_CP) + " -f " + kChecksumTmp + " " + target;
        const int status = DropLink(target) ? RunHere(UPDT_PROG_CP, "-f", kChecksumTmp, target.c_str()) : -1;
        if (status != 0) {
            UPDT_LOG("Cmd [%s] fail, ret = %d [%m]", command.c_str(), status);
            return -1;
        }
        UPDT_LOG("checksum file updated by [%s]", command.c_str());
    }
    if (const int synced = TOVASyncCmd(1); synced < 0) {
        UPDT_LOG("TOVASyncCmd() fail, ret = %d", synced);
        return -1;
    }
    return 0;
}

int UPDTRestoreBootImages(const UPDT_PATCH_INFO *table, int count)
{
    int answer = 0;
    std::set<std::string> restored;
    // Only a backup of record says which of these names the medium had.
    // What the install made where the medium had nothing goes first, so
    // that a medium it filled has room again for the copies.
    const std::set<std::string> beside = WrittenBesideRows(table, count);
    for (const std::string &name : beside) {
        if (!gBackup.Names(name) || gBackup.HasCopy(name))
            continue;
        if (RestoreName(name.c_str(), true) != 0)
            answer = -1;
        restored.insert(name);
    }
    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO &row = table[i];
        if (row.fneedupdate != 1) {
            UPDT_LOG("Skip restoring [%s]", row.part);
            continue;
        }
        if (RestoreName(row.part, false) != 0)
            answer = -1;
        restored.insert(row.part);
    }
    for (const std::string &name : beside) {
        if (!gBackup.HasCopy(name))
            continue;
        if (RestoreName(name.c_str(), true) != 0)
            answer = -1;
        restored.insert(name);
    }
    // Every name of the record put back: the medium is as it was, and the
    // record has served.
    gRecordRestored = answer == 0 && !gRecordNames.empty() &&
                      std::includes(restored.begin(), restored.end(), gRecordNames.begin(), gRecordNames.end());
    return answer;
}

void UPDTEndBootBackup(int finished)
{
    if (!gIsBootDisk && !gIsEmmc)
        return;
    if (!(finished || gRecordRestored))
        return;
    if (gBackupDir) {
        gBackup.Remove();
        return;
    }
    // A run that saved nothing ends the record an earlier run left.
    const std::string backup = BackupDir();
    const UniqueFd dir = BackupOpenDir(backup);
    if (dir)
        BackupRecord(dir.get(), backup).Remove();
}

int TOVABootVerifyPatch(const char *dir)
{
    if (!ReadFromDeviceNext(dir) || TOVACksumCheckDir(dir) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int TOVASyncCmd(int dump)
{
    if (dump != 0) {
        if (const int result = TOVASysStatusDump(); result < 0) {
            UPDT_LOG("TOVASysStatusDump() failed");
            return result;
        }
    }
    if (const int result = TLIBCExec(UPDT_PROG_SYNC, nullptr, nullptr, nullptr, nullptr); result < 0) {
        UPDT_LOG("TLIBCExecl(%s)i failed", UPDT_PROG_SYNC);
        return result;
    }
    if (dump != 0) {
        if (const int result = TOVASysStatusDump(); result < 0) {
            UPDT_LOG("TOVASysStatusDump() failed");
            return result;
        }
    }
    return 0;
}

int TOVARedBootUpdCheckAndApply()
{
    if (!UPDTIsPatchFile(kBootloaderScript)) {
        UPDT_LOG("%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__, kBootloaderScript);
        return 0;
    }
    // Only a script that cannot be run fails the step; what it decides is its own.
    const char *group = gIsGroup ? "-g" : nullptr;
    if (TLIBCExecl(UPDT_PROG_SH, 0, kBootloaderScript, group, nullptr) == -1) {
        const std::string command = std::string(UPDT_PROG_SH) + " " + kBootloaderScript + (gIsGroup ? " -g" : "");
        UPDT_LOG("%s(%d):Execute %s Error", __func__, __LINE__, command.c_str());
        return -1;
    }
    return 0;
}
