// Version records of the patch and of an installed system, the rules that
// decide whether a patch may be applied to this machine, and the room the
// patch needs on the system partition and on a data volume.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "disk/disk.h"
#include "fs/fs.h"
#include "lib/sz_owner.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "system/system.h"
#include "updater/updater.h"
#include "volume/volume.h"

namespace {

// ---- The rules' numbers

constexpr int32_t kLowestMajor = 2;
// Older systems unpack the packages on a data volume during the next boot.
constexpr int32_t kPackageRoomBelowBuild = 7278;
// Kept free on the system partition besides the unpacked archive.
constexpr int64_t kSysPartitionReserveKB = 10239;
// The factory sizes of a system partition that the new system grows into the
// free space before the data partition, when there is such space.
constexpr uint64_t kResizableSysPartitionSectors[] = {530082, 273042};
constexpr uint64_t kLastStartOfFixedDataPartition = 1333331;
constexpr uint32_t kResizableSysPartitionKB = 361431;

// ---- Files, devices and mount points

constexpr size_t kSysPathSize = 128;
constexpr size_t kPatchPathSize = 512;
constexpr const char *kSysInfoFile = "/etc.defaults/tovainfo.conf";
constexpr const char *kSysVersionFile = "/etc.defaults/VERSION";
constexpr const char *kPatchVersionFile = "VERSION";
constexpr const char *kDefaultOsName = "HLX";
constexpr const char *kRunningRoot = "/";
constexpr const char *kDiskRoot = UPDT_ROOT_MOUNT;
constexpr const char *kSysDisk = "/dev/sda";
constexpr const char *kRaidSysDevice = "/dev/md0";
// Internal data volumes are mounted at "/volume<n>".
constexpr const char *kVolumePrefix = "/volume";
// The model keys compared: all of their buffer but its NUL.
constexpr size_t kUniqueCompared = 128;

constexpr const char *kSysPartitionTooSmall =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";

// ---- Reading version files

enum class KeyRead { kValue, kAbsent, kUnreadable };

// Whose version file: the patch's is read as a file of the patch.
enum class VersionOf { kSystem, kPatch };

// A key=value version file. A path too long for its buffer is never read: the
// cut path would name another file.
template <size_t N>
struct VersionFile {
    char path[N];
    bool fits;
    VersionOf owner;

    VersionFile(const char *dir, const char *name, VersionOf whose) : owner(whose)
    {
        int length = snprintf(path, N, "%s/%s", dir, name);
        fits = length >= 0 && static_cast<size_t>(length) < N;
    }

    // A value that does not fit in size counts as unreadable.
    KeyRead Read(const char *key, char *buf, int size) const
    {
        int length = -1;
        if (fits)
            length = owner == VersionOf::kPatch ? UPDTGetPatchKeyValue(path, key, buf, size)
                                                : TLIBCFileGetKeyValue(path, key, buf, size, 0);
        if (length > 0)
            return KeyRead::kValue;
        buf[0] = '\0';
        return length == 0 ? KeyRead::kAbsent : KeyRead::kUnreadable;
    }
};

// One key of a version file and the buffer whose size bounds its value.
struct VersionKey {
    const char *key;
    char *buf;
    int size;
    bool optional;        // absent means empty; only a read error is logged
    const char *failure;  // what the log says when the value cannot be had
};

// Reads the keys in order; false at the first required one that cannot be
// had. The system's messages name the file, the patch's do not.
template <size_t N>
bool ReadVersionKeys(const VersionFile<N> &file, std::span<const VersionKey> keys, bool namesFile)
{
    for (const VersionKey &k : keys) {
        KeyRead read = file.Read(k.key, k.buf, k.size);
        if (k.optional ? read != KeyRead::kUnreadable : read == KeyRead::kValue)
            continue;
        if (namesFile)
            UPDT_LOG("%s in %s", k.failure, file.path);
        else
            UPDT_LOG("%s", k.failure);
        if (!k.optional)
            return false;
    }
    return true;
}

// The version keys that both records hold, as text.
struct VersionTexts {
    char major[5];
    char minor[5];
    char buildphase[17];
    char productversion[33];
    char buildnumber[9];
};

// A leading decimal number as the C library reads one, held to 32 bits; text
// that is not a number is 0.
int32_t ToInt32(const char *text)
{
    long long value = strtoll(text, nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

int64_t ToInt64(const char *text)
{
    return strtoll(text, nullptr, 10);
}

int32_t HlxVersion(int32_t major, int32_t minor)
{
    return major * 100 + minor % 100;
}

// A regular file (links followed) that is not empty and that its owner may read.
bool IsVersionFile(const char *path)
{
    constexpr mode_t kTypeAndOwnerRead = S_IFMT | S_IRUSR;
    struct stat st;
    return stat(path, &st) == 0 && st.st_size > 0 && (st.st_mode & kTypeAndOwnerRead) == (S_IFREG | S_IRUSR);
}

// ---- Sums of numbers that come from the patch

int64_t CappedDouble(int64_t a)
{
    int64_t twice;
    if (__builtin_mul_overflow(a, 2, &twice))
        return a > 0 ? INT64_MAX : INT64_MIN;
    return twice;
}

// ---- Model and messages

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The model keys of the system and the patch name the same model.
bool SameModel(const char *sysUnique, const char *patchUnique)
{
    std::string_view sys(sysUnique, strnlen(sysUnique, kUniqueCompared));
    std::string_view patch(patchUnique, strnlen(patchUnique, kUniqueCompared));
    if (SameIgnoringAsciiCase(sys, patch))
        return true;
    UPDT_LOG("Org Unique = [%s], New Unique=[%s]", sysUnique, patchUnique);
    return false;
}

void SetUserMessage(const char *text)
{
    if (UPDTSetMessage(text) != 1)
        UPDT_LOG("Failed to TLIBCFileSetKeyValue[0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
}

// The release a too old system must be upgraded to first: the first row
// whose version and build are not exceeded.
struct SteppingStone {
    int32_t upToVersion;
    int32_t upToBuild;
    const char *release;
};
constexpr SteppingStone kSteppingStones[] = {
    {200, INT32_MAX, "2.1"},
    {402, INT32_MAX, "4.3"},
    {499, INT32_MAX, "5.0"},
    {INT32_MAX, 5564, "5.2-5565"},
    {INT32_MAX, INT32_MAX, "6.0-7321"},
};

void LogUpgradeLine(const UPDT_SYS_VERSION &sys, const UPDT_PATCH_VERSION &patch)
{
    char line[256];
    if (sys.productversion[0] != '\0')
        snprintf(line, sizeof(line), "Upgrade from version %s.%d to version %s.%d", sys.productversion, sys.buildnumber,
                 patch.productversion, patch.buildnumber);
    else
        snprintf(line, sizeof(line), "Upgrade from version %d.%d.%d.%d to version %s.%d", sys.major, sys.minor,
                 sys.buildphase, sys.buildnumber, patch.productversion, patch.buildnumber);
    UPDTLogUpdate(line);
}

// ---- Dotted version texts

constexpr size_t kVersionTextMax = 31;

struct PreReleaseWord {
    const char *word;
    int worth;
};
// A pre-release comes before its release: "1.0.rc" before "1.0.0".
constexpr PreReleaseWord kPreReleaseWords[] = {{"alpha", -30}, {"beta", -20}, {"rc", -10}};

int TokenWorth(std::string_view token)
{
    int32_t number = ToInt32(std::string(token).c_str());
    if (number != 0)
        return number;
    for (const PreReleaseWord &w : kPreReleaseWords)
        if (SameIgnoringAsciiCase(token, w.word))
            return w.worth;
    return 0;
}

// Takes the next token of text, every dot ending one; false when none is left.
bool NextToken(std::string_view &text, bool &ended, std::string_view &token)
{
    if (ended)
        return false;
    size_t dot = text.find('.');
    token = text.substr(0, dot);
    if (dot == std::string_view::npos)
        ended = true;
    else
        text.remove_prefix(dot + 1);
    return true;
}

// ---- The system partition

int SysPartitionNumber()
{
    return TLIBCConfIsVeskHlx() ? 5 : 1;
}

// The data partition follows the system partition on the system disk.
int DataPartitionNumber()
{
    return TLIBCConfIsVeskHlx() ? 7 : 3;
}

bool RaidSysPartitionKB(uint32_t *space)
{
    UniqueFd md(open(kRaidSysDevice, O_RDONLY | O_CLOEXEC));
    if (!md) {
        UPDT_LOG("Failed to open [%s]", kRaidSysDevice);
        return false;
    }
    uint64_t bytes = 0;
    if (ioctl(md.get(), BLKGETSIZE64, &bytes) != 0) {
        UPDT_LOG("Failed to ioctl get size [BLKGETSIZE64]");
        return false;
    }
    *space = static_cast<uint32_t>(bytes / 1024);
    return true;
}

// The room of the system partition in KB, as a 32-bit number.
bool SysPartitionKB(uint32_t *space)
{
    if (TLIBCConfSupportRaid())
        return RaidSysPartitionKB(space);
    int partition = SysPartitionNumber();
    uint64_t start = 0;
    uint32_t id = 0;
    int64_t sectors = RCPartitionConfigs(partition, kSysDisk, &start, &id);
    if (sectors < 0) {
        UPDT_LOG("RCPartitionConfigs(/dev/sda%d) failed", partition);
        return false;
    }
    if (UPDTIsSysPartitionResizable(static_cast<uint64_t>(sectors)))
        *space = kResizableSysPartitionKB;
    else
        *space = static_cast<uint32_t>(sectors / 2);
    return true;
}

}  // namespace

// ---- Room for the packages

// The packages are unpacked on an internal data volume during the next boot,
// beside their archive: the first internal volume with room for twice their
// size will do. External volumes do not count, and a machine without any
// internal one has nowhere else to look.
int UPDTPackageRoom(const UPDT_PATCH_VERSION *patch, const char *name)
{
    OwnedSzList mounts(1024);
    if (mounts.list == nullptr)
        return -1;
    const int64_t needKB = CappedDouble(patch->packageextractsize);
    const FS_PATH_FILTER filter{kVolumePrefix, FS_PATH_RW};
    if (TOVAFSPathEnum(&filter, &mounts.list) != 0) {
        UPDT_LOG("Failed to enumerate file system path, errno=%d \n", TLIBCErrGet());
        return -1;
    }
    const int listed = mounts.list->count;
    int external = 0;
    bool found = false;
    for (int i = 0; i < listed && !found; ++i) {
        const char *mountPoint = TLIBCSzListGet(mounts.list, i);
        VOLUME_PATH_INFO info{};
        if (TOVAVolumePathParse(mountPoint, &info) != 1 || info.type != VOLUME_PATH_INTERNAL) {
            ++external;
            continue;
        }
        found = static_cast<int64_t>(TOVAFSGetFSAvailSize(mountPoint) / 1024) > needKB;
    }
    if (listed == 0 || external == listed)
        return 1;
    UPDT_LOG("[%s] Find [%d] internal volume, external volume count= [%d]", name, listed, external);
    return found ? 1 : 0;
}

namespace {

bool CheckPackageSize(const UPDT_PATCH_VERSION &patch)
{
    const int room = UPDTPackageRoom(&patch, "CheckPackageSize");
    if (room == 0) {
        char text[256];
        snprintf(text, sizeof(text),
                 "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
                 static_cast<double>(CappedDouble(patch.packageextractsize) / 1024 + 1));
        SetUserMessage(text);
    }
    UPDT_LOG("%s, err=%d", "CheckPackageSize", room == 1 ? 0 : -1);
    return room == 1;
}

// ---- The analysis

// The system installed on disk, when there is one, must not be newer than
// the patch: the installer's ramdisk is about to replace it. The patch's
// record is read from patchDir when none is given.
int CheckDiskSystem(int networkInstall, const UPDT_PATCH_VERSION *patch, const char *patchDir)
{
    char device[128];
    if (TOVADiskSysDevicePathGet(device, sizeof(device)) != 0 || UPDTMountRootPartition(device) != 0) {
        UPDT_LOG("fail to mount root partition at %s", kDiskRoot);
        return UPDT_ERR_MOUNT_ROOT;
    }
    UPDT_SYS_VERSION disk{};
    int err = 0;
    if (UPDTGetSysVersion(kDiskRoot, &disk, &err) != 0)
        return 0;  // an empty disk
    UPDT_PATCH_VERSION read{};
    if (patch == nullptr) {
        if (UPDTGetPatchVersion(patchDir, &read, &err) != 0)
            return err;
        patch = &read;
    }
    return UPDTCheckVersion(&disk, patch, networkInstall, 1, &err) == 0 ? 0 : err;
}

int AnalyzeSteps(int networkInstall, UPDT_PATCH_VERSION *patch)
{
    int err = 0;
    if (UPDTGetPatchVersion(gszPatchDir, patch, &err) != 0)
        return err;
    if (!UPDTCheckSysPartitionSpace(patch->extractsize)) {
        SetUserMessage(kSysPartitionTooSmall);
        return UPDT_ERR_NO_ROOM;
    }
    UPDT_SYS_VERSION sys{};
    if (UPDTGetSysVersion(kRunningRoot, &sys, &err) != 0 || UPDTCheckVersion(&sys, patch, networkInstall, 0, &err) != 0)
        return err;
    if (!SameModel(sys.unique, patch->unique))
        return UPDT_ERR_OTHER_MODEL;
    if (sys.buildnumber < kPackageRoomBelowBuild && !CheckPackageSize(*patch))
        return UPDT_ERR_NO_ROOM;
    if (networkInstall)
        return CheckDiskSystem(networkInstall, patch, nullptr);
    return 0;
}

int SmallUpdateUnique()
{
    UPDT_SYS_VERSION sys{};
    int err = 0;
    if (UPDTGetSysVersion(kRunningRoot, &sys, &err) != 0)
        return UPDT_ERR_OTHER_MODEL;
    VersionFile<kPatchPathSize> file(gszPatchDir, kPatchVersionFile, VersionOf::kPatch);
    if (!file.fits || !IsVersionFile(file.path)) {
        UPDT_LOG("the file [%s] is not exist", file.path);
        return UPDT_ERR_OTHER_MODEL;
    }
    char unique[sizeof(sys.unique)];
    if (file.Read("unique", unique, sizeof(unique)) != KeyRead::kValue) {
        UPDT_LOG("Fail to Read Patch Unique");
        return UPDT_ERR_OTHER_MODEL;
    }
    return SameModel(sys.unique, unique) ? 0 : UPDT_ERR_OTHER_MODEL;
}

}  // namespace

int UPDTGetSysVersion(const char *root, UPDT_SYS_VERSION *out, int *err)
{
    if (root == nullptr || out == nullptr || err == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    const VersionFile<kSysPathSize> info(root, kSysInfoFile, VersionOf::kSystem);
    char unique[sizeof(out->unique)];
    if (info.Read("unique", unique, sizeof(unique)) != KeyRead::kValue || unique[0] == '\0') {
        UPDT_LOG("fail to read company in %s", info.path);
        *err = UPDT_ERR_SYS_UNIQUE;
        return -1;
    }
    char osName[sizeof(out->os_name)];
    if (info.Read("os_name", osName, sizeof(osName)) != KeyRead::kValue)
        snprintf(osName, sizeof(osName), "%s", kDefaultOsName);

    const VersionFile<kSysPathSize> version(root, kSysVersionFile, VersionOf::kSystem);
    VersionTexts t;
    const VersionKey keys[] = {
        {"majorversion", t.major, sizeof(t.major), false, "fail to read major version"},
        {"minorversion", t.minor, sizeof(t.minor), false, "fail to read minor version"},
        {"buildphase", t.buildphase, sizeof(t.buildphase), false, "fail to read buildphase"},
        {"productversion", t.productversion, sizeof(t.productversion), true, "fail to read porduct version"},
        {"buildnumber", t.buildnumber, sizeof(t.buildnumber), false, "fail to read buildnumber"},
    };
    if (!ReadVersionKeys(version, std::span(keys), true)) {
        *err = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    *out = UPDT_SYS_VERSION{};
    out->major = ToInt32(t.major);
    out->minor = ToInt32(t.minor);
    out->hlxVersion = HlxVersion(out->major, out->minor);
    out->buildnumber = ToInt32(t.buildnumber);
    out->buildphase = ToInt32(t.buildphase);
    memcpy(out->productversion, t.productversion, sizeof(t.productversion));
    memcpy(out->unique, unique, sizeof(unique));
    memcpy(out->os_name, osName, sizeof(osName));
    if (out->buildnumber == 0 || out->hlxVersion <= 99) {
        UPDT_LOG("bad buildnumber or version of system in [%s]: %s, %s, %s", root, t.buildnumber, t.major, t.minor);
        *err = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    return 0;
}

int UPDTGetPatchVersion(const char *patchDir, UPDT_PATCH_VERSION *out, int *err)
{
    if (patchDir == nullptr || out == nullptr || err == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    const VersionFile<kPatchPathSize> file(patchDir, kPatchVersionFile, VersionOf::kPatch);
    if (!file.fits || !UPDTIsPatchFile(file.path) || !IsVersionFile(file.path)) {
        UPDT_LOG("the file [%s]", file.path);
        *err = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    char unique[sizeof(out->unique)];
    if (file.Read("unique", unique, sizeof(unique)) != KeyRead::kValue || unique[0] == '\0') {
        *err = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }
    VersionTexts t;
    char sizes[4][128];
    const VersionKey keys[] = {
        {"majorversion", t.major, sizeof(t.major), false, "Fail to read new major version"},
        {"minorversion", t.minor, sizeof(t.minor), false, "Fail to read new minor version"},
        {"buildphase", t.buildphase, sizeof(t.buildphase), false, "Fail to read new build phase"},
        {"productversion", t.productversion, sizeof(t.productversion), true, "Fail to read new product version"},
        {"buildnumber", t.buildnumber, sizeof(t.buildnumber), false, "Fail to read new build number"},
        {"extractsize", sizes[0], sizeof(sizes[0]), false, "Fail to get patch size"},
        {"packageextractsize", sizes[1], sizeof(sizes[1]), false, "Fail to get package size"},
        {"indexdbextractsize", sizes[2], sizeof(sizes[2]), false, "Fail to get indexdb size"},
        {"tovahdpackimgextractsize", sizes[3], sizeof(sizes[3]), false, "Fail to get tovahdpack size"},
    };
    if (!ReadVersionKeys(file, std::span(keys), false)) {
        *err = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    *out = UPDT_PATCH_VERSION{};
    memcpy(out->unique, unique, sizeof(unique));
    memcpy(out->productversion, t.productversion, sizeof(t.productversion));
    out->major = ToInt32(t.major);
    out->minor = ToInt32(t.minor);
    out->buildphase = ToInt32(t.buildphase);
    out->buildnumber = ToInt32(t.buildnumber);
    out->hlxVersion = HlxVersion(out->major, out->minor);
    out->extractsize = ToInt64(sizes[0]);
    out->packageextractsize = ToInt64(sizes[1]);
    out->indexdbextractsize = ToInt64(sizes[2]);
    out->tovahdpackimgextractsize = ToInt64(sizes[3]);
    if (out->buildnumber == 0 || out->hlxVersion <= 99) {
        UPDT_LOG("bad buildnumber or version of patch in [%s]: %s, %s, %s", file.path, t.buildnumber, t.major, t.minor);
        *err = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}

int UPDTCheckVersion(const UPDT_SYS_VERSION *sys, const UPDT_PATCH_VERSION *patch, int networkInstall,
                     int allowSameBuild, int *err)
{
    if (sys == nullptr || patch == nullptr || err == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    if (sys->major < kLowestMajor || patch->major < kLowestMajor) {
        UPDT_LOG("orgMajorVersion=%d, patch version: %d", sys->major, patch->major);
        *err = UPDT_ERR_OLD_MAJOR;
        return -1;
    }
    // The installer's ramdisk replaces the system and so may start from any build.
    if (!networkInstall && sys->buildnumber <= UPDT_NEWEST_TOO_OLD_BUILD) {
        UPDT_LOG("orgHLXVersion=%d", sys->hlxVersion);
        const std::string message = std::string("Please upgrade to HLX ") + UPDTSteppingStone(sys) + " first.";
        SetUserMessage(message.c_str());
        *err = UPDT_ERR_SYSTEM_TOO_OLD;
        return -1;
    }
    UPDT_LOG("orgBuildNumber = %d, newBuildNumber=%d", sys->buildnumber, patch->buildnumber);
    const bool sameBuildPasses = networkInstall || allowSameBuild;
    if (patch->buildnumber < sys->buildnumber || (patch->buildnumber == sys->buildnumber && !sameBuildPasses)) {
        *err = UPDT_ERR_NOT_NEWER;
        return -1;
    }
    LogUpgradeLine(*sys, *patch);
    return 0;
}

const char *UPDTSteppingStone(const UPDT_SYS_VERSION *sys)
{
    for (const SteppingStone &stone : kSteppingStones)
        if (sys->hlxVersion <= stone.upToVersion && sys->buildnumber <= stone.upToBuild)
            return stone.release;
    return kSteppingStones[std::size(kSteppingStones) - 1].release;  // the last row takes every system
}

int UPDTVersionCompare(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    if (a[0] == '\0' && b[0] != '\0')
        return -1;
    if (a[0] != '\0' && b[0] == '\0')
        return 1;
    std::string_view left(a, strnlen(a, kVersionTextMax));
    std::string_view right(b, strnlen(b, kVersionTextMax));
    bool leftEnded = false, rightEnded = false;
    for (;;) {
        std::string_view l, r;
        bool hasLeft = NextToken(left, leftEnded, l);
        bool hasRight = NextToken(right, rightEnded, r);
        if (!hasLeft || !hasRight)
            return hasLeft ? 1 : (hasRight ? -1 : 0);
        int lw = TokenWorth(l), rw = TokenWorth(r);
        if (lw != rw)
            return lw > rw ? 1 : -1;
    }
}

int UPDTIsSysPartitionResizable(uint64_t sectors)
{
    int partition = DataPartitionNumber();
    uint64_t start = 0;
    uint32_t id = 0;
    if (RCPartitionConfigs(partition, kSysDisk, &start, &id) < 0) {
        UPDT_LOG("RCPartitionConfigs(/dev/sda%d) failed", partition);
        return 0;
    }
    if (start <= kLastStartOfFixedDataPartition) {
        UPDT_LOG("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return 0;
    }
    const auto *end = std::end(kResizableSysPartitionSectors);
    return std::find(std::begin(kResizableSysPartitionSectors), end, sectors) != end ? 1 : 0;
}

int UPDTCheckSysPartitionSpace(int64_t extractKB)
{
    uint32_t spaceKB = 0;
    if (!SysPartitionKB(&spaceKB))
        return 0;
    if (UPDTCappedSum(extractKB, kSysPartitionReserveKB) < static_cast<int64_t>(spaceKB))
        return 1;
    UPDT_LOG("System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(spaceKB),
             static_cast<long long>(UPDTCappedSum(extractKB, kSysPartitionReserveKB + 1)));
    return 0;
}

int UPDTMountRootPartition(const char *device)
{
    if (device == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    // Run without a shell: the device is one argument whatever it holds.
    int status = TLIBCExecl(UPDT_PROG_MKDIR, TLIBC_FORK_NULL_STDIO | TLIBC_FORK_CLOSE_FDS, "-p", kDiskRoot, nullptr);
    if (status != 0) {
        UPDT_LOG("fail to make directory :%s", kDiskRoot);
        return status;
    }
    if (UPDTIsMountedFrom(kDiskRoot, device)) {
        UPDT_LOG("already mounted. dev=%s, path=%s", device, kDiskRoot);
        return 0;
    }
    UPDTDropStaleMount(kDiskRoot);
    status = TLIBCExecl(UPDT_PROG_MOUNT, TLIBC_FORK_CLOSE_FDS, device, kDiskRoot, nullptr);
    if (status != 0)
        UPDT_LOG("mount root partition failed. devPath=%s, path=%s", device, kDiskRoot);
    return status;
}

int UPDTAnalyzePatch(int networkInstall, UPDT_PATCH_VERSION *out)
{
    if (out == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    *out = UPDT_PATCH_VERSION{};
    // Whatever the outcome, nothing stays mounted at "/tmpRoot".
    const UPDTUnmountAtEnd unmount(networkInstall ? kDiskRoot : nullptr);
    return AnalyzeSteps(networkInstall, out);
}

int UPDTCheckSmallUpdateUnique()
{
    int result = SmallUpdateUnique();
    if (result != 0)
        UPDT_LOG("fail to analyze smallupdate Unique");
    return result;
}

int UPDTCheckDiskVersion(const char *patchDir)
{
    const UPDTUnmountAtEnd unmount(kDiskRoot);
    return CheckDiskSystem(1, nullptr, patchDir);
}
