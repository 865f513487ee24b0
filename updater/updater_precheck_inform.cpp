// The pre-check's rules that only inform: once nothing blocks the upgrade,
// the user is told about packages the new system does not run, too little
// room for the patch's packages, an old office package and drives of the
// maker's brand that the new version does not plainly support, and the
// verdict "yes" is written with all of it. On the way, the drive-compatibility
// databases that the patch carries replace older installed ones.
#include <glob.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "disk/disk.h"
#include "drive_bundle/drive_bundle.h"
#include "lib/json/unique_json.h"
#include "lib/shared_tmp.h"
#include "lib/sz_owner.h"
#include "lib/temp_file.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "updater/updater.h"
#include "updater/updater_packages.h"
#include "updater/updater_text.h"

namespace {

struct Package {
    const char *id;
    const char *name;
};
// Packages that the new system does not support yet.
constexpr Package kIncompatiblePackages[] = {
    {"Driftmail", "Driftmail Server"},
    {"Loomcast", "Loomcast Media Server"},
};
// Packages that the new system will never support.
constexpr Package kNeverSupportPackages[] = {
    {"Pebblechat", "Pebble Chat"}, {"Quillnote", "Quill Note"},     {"Sablecam", "Sable Camera"},
    {"Tidewire", "Tidewire VPN"},  {"Umberdocs", "Umber Documents"},
};
constexpr int kPackageListSize = 512;
constexpr int kPackageItemsSize = 2048;

constexpr UPDT_TEXT kIncompatible{"incompatible_desc", 512};
constexpr UPDT_TEXT kNeverSupport{"never_support_desc", 512};
constexpr UPDT_TEXT kOffice3{"update_to_office3", 512};
constexpr UPDT_TEXT kOffice3AndCloud{"update_to_office3_and_replace_cloud", 512};
constexpr UPDT_TEXT kDriveWarning{"fwupgrade_upgrade_hlx_warning", 1024};

// The longest of each part of the reason, and of the reason.
constexpr size_t kReasonMax = 8191;
constexpr size_t kPackagePartMax = 8191;
constexpr size_t kVolumePartMax = 511;
constexpr size_t kOfficePartMax = 511;
constexpr size_t kDrivePartMax = 1023;

constexpr const char *kOfficeInfo = UPDT_PACKAGES_DIR UPDT_PACKAGE_OFFICE "/INFO";
constexpr const char *kFileSyncInfo = UPDT_PACKAGES_DIR UPDT_PACKAGE_FILE_SYNC "/INFO";
constexpr int kOfficeVersionSize = 32;
constexpr int kOfficePieceListSize = 32;

constexpr const char *kDbArchive = "DiskCompatibilityDB.tar";
// The archive unpacks into a directory of this run's own inside the patch
// directory, never into the patch directory itself: whoever can write there
// could have put a link at a member's name, and tar would write through it.
constexpr const char *kUnpackDirTemplate = ".disk-compatibility.XXXXXX";
constexpr const char *kDbDirectory = "disk-compatibility";
constexpr const char *kInstalledDbDir = "/var/lib/disk-compatibility/";
constexpr const char *kVersionEnding = ".version";
constexpr const char *kDbEnding = ".db";
constexpr size_t kDbNameMax = 127;
constexpr mode_t kInstalledDbMode = 0644;

// The items of the enabled packages of the table into list.
void AddEnabled(const Package *table, size_t rows, SzList **list)
{
    for (size_t i = 0; i < rows; ++i) {
        const std::string enabled = std::string("/var/packages/") + table[i].id + "/enabled";
        if (TLIBCFileIsRegular(enabled.c_str()) != 1)
            continue;
        const std::string item = std::string("<li style=\"list-style-position: inside;\">") + table[i].name + "</li>";
        if (TLIBCSzListPush(list, item.c_str()) < 0)
            UPDT_LOG("Failed to append %s to list", item.c_str());
    }
}

std::string Items(SzList *list, const char *failure)
{
    char items[kPackageItemsSize] = "";
    if (TLIBCSzListDump2Str(list, "", items, sizeof(items)) < 0)
        UPDT_LOG("%s", failure);
    return items;
}

std::string PackagePart(const std::string &texts, SzList *incompatible, SzList *neverSupport)
{
    if (incompatible->count == 0 && neverSupport->count == 0)
        return std::string();
    const std::string incompatibleText = UPDTReadText(texts, kIncompatible);
    const std::string neverSupportText = UPDTReadText(texts, kNeverSupport);
    const std::string incompatibleItems = Items(incompatible, "Failed to dump incompatible list to string");
    const std::string neverSupportItems = Items(neverSupport, "Failed to dump never_support list to string");
    if (incompatible->count > 0 && neverSupport->count > 0)
        return UPDTFillText("%s%s<br>%s%s<br>",
                            {incompatibleText, incompatibleItems, neverSupportText, neverSupportItems},
                            kPackagePartMax);
    if (incompatible->count > 0)
        return UPDTFillText("%s%s<br>", {incompatibleText, incompatibleItems}, kPackagePartMax);
    return UPDTFillText("%s%s<br>", {neverSupportText, neverSupportItems}, kPackagePartMax);
}

std::string VolumePart(const std::string &texts, const UPDT_PATCH_VERSION &patch)
{
    const char *name = "CheckPackageSizeFullVolume";
    const bool room = UPDTPackageRoom(&patch, name) == 1;
    UPDT_LOG("%s, err=%d", name, room ? 0 : -1);
    return room ? std::string() : UPDTFillText("%s<br>", {UPDTReadText(texts, kUPDTFullVolumeText)}, kVolumePartMax);
}

// Office packages of major version 1 and 2 must be updated to version 3
// first, replacing the file-sync package where it is installed.
std::string OfficePart(const std::string &texts)
{
    if (access(kOfficeInfo, F_OK) != 0)
        return std::string();
    char version[kOfficeVersionSize] = "";
    if (TLIBCFileGetKeyValue(kOfficeInfo, "version", version, sizeof(version), 0) <= 0) {
        UPDT_LOG("Failed to get Office version [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return std::string();
    }
    OwnedSzList pieces(kOfficePieceListSize);
    if (pieces.list == nullptr) {
        UPDT_LOG("Failed to allocate memory [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return std::string();
    }
    const int count = TLIBCStrTok(version, ".", &pieces.list);
    if (count < 0) {
        UPDT_LOG("Failed to get Office token from %s. [0x%04X %s:%d]", version, TLIBCErrGet(), TLIBCErrGetFile(),
                 TLIBCErrGetLine());
        return std::string();
    }
    if (count == 0) {
        UPDT_LOG("Failed to get Office version from %s", version);
        return std::string();
    }
    const long major = strtol(TLIBCSzListGet(pieces.list, 0), nullptr, 10);
    if (major != 1 && major != 2)
        return std::string();
    const UPDT_TEXT &text = TLIBCFileIsRegular(kFileSyncInfo) == 1 ? kOffice3AndCloud : kOffice3;
    return UPDTFillText("%s<br>", {UPDTReadText(texts, text)}, kOfficePartMax);
}

// The first integer of the stream as "%ld" reads one, except that a number
// beyond the range of long stands at that end of the range: a version never
// turns unreadable by being large, and one beyond the range is as new as any
// can be. False when no number comes first.
bool ReadSaturatedLong(FILE *stream, long *value)
{
    int c = getc(stream);
    while (c != EOF && isspace(c))
        c = getc(stream);
    const bool negative = c == '-';
    if (c == '-' || c == '+')
        c = getc(stream);
    if (c == EOF || !isdigit(c))
        return false;
    // Gathered below zero, where the range reaches one further.
    long gathered = 0;
    bool beyond = false;
    for (; c != EOF && isdigit(c); c = getc(stream)) {
        beyond = beyond || __builtin_mul_overflow(gathered, 10, &gathered) ||
                 __builtin_sub_overflow(gathered, c - '0', &gathered);
    }
    if (beyond || (!negative && gathered == LONG_MIN))
        *value = negative ? LONG_MIN : LONG_MAX;
    else
        *value = negative ? gathered : -gathered;
    return true;
}

enum class DbVersion { kNumber, kNoNumber, kUnreadable };

// The first integer of a version file, which must be a regular file.
DbVersion ReadDbVersion(const std::string &path, long *version)
{
    UniqueFd fd = UPDTOpenPatchFile(path.c_str());
    UniqueFile stream(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!stream) {
        UPDT_LOG("%s not exist", path.c_str());
        return DbVersion::kUnreadable;
    }
    fd.release();
    if (!ReadSaturatedLong(stream.get(), version)) {
        UPDT_LOG("Fail to fscanf from %s", path.c_str());
        return DbVersion::kNoNumber;
    }
    return DbVersion::kNumber;
}

// A database replaces the installed one only when it is newer; one that the
// system does not have yet is always taken. An installed version without a
// number, as a cut while it was written leaves it, is older than any: the
// pair it stands for is in doubt, and only a new one mends it.
bool IsNewerDb(const std::string &newVersion, const std::string &installedVersion)
{
    struct stat st;
    if (lstat(installedVersion.c_str(), &st) != 0)
        return true;
    long installed = 0;
    const DbVersion held = ReadDbVersion(installedVersion, &installed);
    if (held == DbVersion::kUnreadable)
        return false;
    long offered = 0;
    return ReadDbVersion(newVersion, &offered) == DbVersion::kNumber &&
           (held == DbVersion::kNoNumber || installed < offered);
}

// True when json-c reads the file as an object, as the drives' ratings read
// a database: anything else would turn every rating into an error.
bool IsDbObject(const std::string &path)
{
    const UniqueFd fd = UPDTOpenPatchFile(path.c_str());
    const UniqueJson doc(fd ? json_object_from_fd(fd.get()) : nullptr);
    return doc && json_object_is_type(doc.get(), json_type_object);
}

// The database moves first: its version number follows only when it is in
// place, so that a version never stands over an older or missing database.
void InstallDb(const std::string &newVersion, const std::string &newDb, const std::string &installedVersion,
               const std::string &installedDb)
{
    // Only regular files of the patch are installed, never what a link names.
    if (!UPDTIsPatchFile(newDb.c_str()) || !UPDTIsPatchFile(newVersion.c_str()))
        return;
    if (!IsDbObject(newDb)) {
        UPDT_LOG("%s is not a JSON object, %s is kept", newDb.c_str(), installedDb.c_str());
        return;
    }
    if (UPDTMoveFile(newDb.c_str(), installedDb.c_str()) != 0) {
        UPDT_LOG("Fail to update %s with %s", installedDb.c_str(), newDb.c_str());
        return;
    }
    if (UPDTMoveFile(newVersion.c_str(), installedVersion.c_str()) != 0)
        UPDT_LOG("Fail to update %s with %s", installedVersion.c_str(), newVersion.c_str());
}

// The directory as a glob pattern that matches only itself.
std::string GlobLiteral(const std::string &text)
{
    std::string literal;
    for (char c : text) {
        if (strchr("*?[]\\", c) != nullptr)
            literal += '\\';
        literal += c;
    }
    return literal;
}

void UpdateDbs(const std::string &dir)
{
    const std::string pattern = GlobLiteral(dir) + "/" + kDbDirectory + "/*" + kVersionEnding;
    glob_t found{};
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) != 0) {
        UPDT_LOG("fail to glob %s", pattern.c_str());
        globfree(&found);
        return;
    }
    for (size_t i = 0; i < found.gl_pathc; ++i) {
        const std::string newVersion = found.gl_pathv[i];
        const size_t slash = newVersion.rfind('/');
        const size_t ending = newVersion.rfind(kVersionEnding);
        if (ending == std::string::npos || ending < slash) {
            UPDT_LOG("Failed to strstr");
            break;
        }
        // A cut name would be another database's: such a pair is passed over.
        if (ending - slash - 1 > kDbNameMax)
            continue;
        const std::string name = newVersion.substr(slash + 1, ending - slash - 1);
        const std::string newDb = newVersion.substr(0, slash) + "/" + name + kDbEnding;
        const std::string installedVersion = kInstalledDbDir + name + kVersionEnding;
        const std::string installedDb = kInstalledDbDir + name + kDbEnding;
        if (IsNewerDb(newVersion, installedVersion))
            InstallDb(newVersion, newDb, installedVersion, installedDb);
    }
    globfree(&found);
}

// The archive unpacked into the directory; false when tar failed. Its files
// become root's, with the mode bits the umask leaves and without set-ID or
// sticky bits: as root tar would otherwise keep the archive's owners and
// modes, and a set-user-ID program of root's would be installed with them.
bool UnpackDbs(const std::string &archive, const std::string &into)
{
    const int result = TLIBCExecl("/bin/tar", TLIBC_EXEC_DEFAULT_FLAGS, "--no-same-owner", "--no-same-permissions", "-xf",
                                  archive.c_str(), "-C", into.c_str(), nullptr);
    if (result != 0) {
        UPDT_LOG("untar fail: %d", result);
        return false;
    }
    return true;
}

// The installed databases brought up to date from the patch's; false when
// the patch has none that could be unpacked.
bool UpdateDbsFromPatch(const std::string &dir)
{
    const std::string archive = dir + "/" + kDbArchive;
    if (!UPDTIsPatchFile(archive.c_str())) {
        UPDT_LOG("%s does not exist", archive.c_str());
        return false;
    }
    // Made exclusively and only root's (0700): nothing stands in it but what
    // the archive holds, and nobody else can change that while it is used.
    std::string unpacked = dir + "/" + kUnpackDirTemplate;
    if (mkdtemp(unpacked.data()) == nullptr) {
        UPDT_LOG("Failed to make a directory in %s, err=%m", dir.c_str());
        return false;
    }
    const ScopeExit removeUnpacked([&unpacked] {
        // Never through a link, not even one that the archive made.
        if (TLIBISharedTmpRemove(unpacked.c_str()) != 0)
            UPDT_LOG("Failed to remove %s, err=%m", unpacked.c_str());
    });
    if (!UnpackDbs(archive, unpacked))
        return false;
    UpdateDbs(unpacked);
    return true;
}

struct DiskListFree {
    void operator()(TOVADiskInfoList *list) const { TOVADiskInfoListFree(list); }
};

// The maker's drives rated against the new version's databases: one that is
// not plainly supported is worth a warning.
std::string DrivePart(const std::string &texts, const UPDT_PATCH_VERSION &patch)
{
    TOVADiskInfoList *found = nullptr;
    const int count = TOVADriveBundleOwnDriveEnum(&found);
    const std::unique_ptr<TOVADiskInfoList, DiskListFree> drives(count > 0 ? found : nullptr);
    if (count < 0) {
        UPDT_LOG("Fail to enum Quorvane drive");
        return std::string();
    }
    for (const TOVADiskInfoList *node = drives.get(); node != nullptr; node = node->next) {
        if (TOVADiskCompatibilityGet(node->info->path, patch.buildnumber, 0, 1) != DISK_COMPAT_SUPPORT)
            return UPDTFillText("%s<br>", {UPDTReadText(texts, kDriveWarning)}, kDrivePartMax);
    }
    return std::string();
}

}  // namespace

int UPDTMoveFile(const char *source, const char *destination)
{
    // The source lies on a data volume, the installed file on the root file
    // system: it is copied, never moved by name, into a new file that takes
    // the installed one's place only once it is whole on the disk. The
    // archive's owner and mode, and the umask, have no say in it.
    struct stat rootOwned {};
    rootOwned.st_mode = S_IFREG | kInstalledDbMode;
    const UniqueFd from = UPDTOpenPatchFile(source);
    if (!from || TLIBIReplaceWithCopy(from.get(), destination, rootOwned) != 0) {
        UPDT_LOG("mv %s %s failed\n", source, destination);
        return -1;
    }
    // The unpacked files go with their directory when the check ends: one
    // left behind is no failure of the move.
    (void)unlink(source);
    return 0;
}

int UPDTPreCheckInform(const std::string &texts, const char *programDir)
{
    OwnedSzList incompatible(kPackageListSize);
    OwnedSzList neverSupport(kPackageListSize);
    if (incompatible.list == nullptr || neverSupport.list == nullptr) {
        UPDT_LOG("Failed to allocate list");
        UPDT_LOG("soft check failed");
        return UPDT_ERR_PRECHECK;
    }
    AddEnabled(kIncompatiblePackages, std::size(kIncompatiblePackages), &incompatible.list);
    AddEnabled(kNeverSupportPackages, std::size(kNeverSupportPackages), &neverSupport.list);
    const std::string packagePart = PackagePart(texts, incompatible.list, neverSupport.list);

    UPDT_PATCH_VERSION patch{};
    int err = 0;
    if (UPDTGetPatchVersion(programDir, &patch, &err) != 0) {
        UPDT_LOG("Failed to get patch info, errorNum = %d", err);
        UPDT_LOG("soft check failed");
        return UPDT_ERR_PRECHECK;
    }
    const std::string volumePart = VolumePart(texts, patch);
    const std::string officePart = OfficePart(texts);
    std::string drivePart;
    if (UpdateDbsFromPatch(programDir))
        drivePart = DrivePart(texts, patch);

    const std::string reason =
        UPDTFillText("%s%s%s%s", {packagePart, volumePart, officePart, drivePart}, kReasonMax);
    if (UPDTSetVerdictContinue(texts, reason) == 0)
        return UPDT_OK;
    UPDT_LOG("Inform user or block update flow");
    return UPDT_ERR_PRECHECK;
}
