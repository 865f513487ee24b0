// The recovery copy of the patch on the system partition, which an installer
// can later rely on, and the installer's checks against that partition.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "disk/disk.h"
#include "lib/temp_file.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "updater/checksum_lines.h"
#include "updater/updater.h"

namespace {

constexpr const char *kRootMount = UPDT_ROOT_MOUNT;
constexpr const char *kRecoveryDir = "/.tova/patch";
// Beside the copy on the same file system: the new copy while it is made,
// and the old one while the two change places where no single rename can
// exchange them.
constexpr const char *kBuildSuffix = ".new";
constexpr const char *kAsideSuffix = ".old";
constexpr const char *kCollectionFile = "/tmp/checksum.tova.recover";
constexpr int kNameRows = 32;
constexpr int kNameRowBytes = 256;
constexpr size_t kDevicePathBytes = 32;
constexpr size_t kRecoveryPathBytes = 1024;

// The archives are placed on the volume by the post-action, and these
// programs and markers only serve the run that carries them.
constexpr const char *kExcluded[] = {
    "hda1.tgz", "indexdb.txz", "tovahdpack_img.txz", UPDT_CHECKSUM_FILE, "Quorvane.sig",
    "updater_manutil", "createvolume", "SkipCheckPackingMatch", "RedBoot.msys", "configupdate",
};

// The copy runs with the streams and environment of a detached helper.
constexpr int kCopyFlags = TLIBC_FORK_NULL_STDIO | TLIBC_FORK_CLOSE_LOCKS | TLIBC_FORK_CLEAR_ENV |
                           TLIBC_FORK_SETSID | TLIBC_FORK_RESET_PRIORITY;

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

bool Excluded(const char *name)
{
    for (const char *excluded : kExcluded) {
        if (strcmp(name, excluded) == 0)
            return true;
    }
    return false;
}

bool Taken(const dirent &entry)
{
    if (entry.d_type == DT_REG)
        return !Excluded(entry.d_name);
    return entry.d_type == DT_DIR && strcmp(entry.d_name, UPDT_SAS_TOOL_DIR) == 0;
}

// The bytes the file system gives path, and everything below it when it is
// a directory; links are not followed. -1 when path cannot be examined.
int64_t AllocatedBytes(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    int64_t bytes = static_cast<int64_t>(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode))
        return bytes;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
        if (lstat(it->path().c_str(), &st) == 0)
            bytes += static_cast<int64_t>(st.st_blocks) * 512;
    }
    return bytes;
}

// Whether the new copy fits where the old one would make room for it. A
// copy that cannot fit is not begun, so that the old one stays whole.
bool CheckRoom(const struct statfs &fs, const char (*names)[kNameRowBytes], int count, const char *dir)
{
    int64_t room = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_bsize);
    room += std::max<int64_t>(AllocatedBytes(dir), 0);
    for (int i = 0; i < count; ++i) {
        const int64_t bytes = AllocatedBytes(UPDTJoinPath(gszPatchDir, names[i]));
        if (bytes < 0) {
            UPDT_LOG("can't stat file %s", names[i]);
            break;
        }
        room -= bytes;
    }
    if (room < 0) {
        UPDT_LOG("not enough space.");
        return false;
    }
    return true;
}

// Removes path and all below it; a failure is only logged.
void RemoveTree(const std::string &path)
{
    const int status = TLIBCExecl(UPDT_PROG_RM, kCopyFlags, "-rf", path.c_str(), nullptr);
    if (status != 0)
        UPDT_LOG("fail to clear tova boot folder (%s). WEXITSTATUS()=%d", path.c_str(), status);
}

// A cut between the two renames of a swap leaves the old copy aside and no
// copy in place: it goes back before anything else is done.
void RecoverCopyLeftAside(const char *dir, const std::string &aside)
{
    struct stat st;
    if (lstat(dir, &st) != 0 && errno == ENOENT && lstat(aside.c_str(), &st) == 0 && rename(aside.c_str(), dir) == 0)
        (void)TLIBISyncDirOf(dir);  // the next attempt repeats it
}

// Clears what an earlier, cut run left beside the copy.
void ClearLeftovers(const char *dir, const std::string &build, const std::string &aside)
{
    RecoverCopyLeftAside(dir, aside);
    RemoveTree(aside);
    RemoveTree(build);
}

// Makes the directory the new copy is built in. 0 or -1.
int MakeBuildDir(const std::string &build)
{
    const int status = TLIBCExecl(UPDT_PROG_MKDIR, kCopyFlags, "-p", "-m", "0755", build.c_str(), nullptr);
    if (status != 0) {
        UPDT_LOG("fail to create tova boot folder (%s). WEXITSTATUS()=%d", build.c_str(), status);
        UPDT_LOG("fail to make tova boot folder (%s).", build.c_str());
        return -1;
    }
    return 0;
}

// Copies the listed names and then their checksum lines into dir. 0 or -1.
int CopyIntoRecoveryDir(const char (*names)[kNameRowBytes], int count, const char *dir)
{
    const std::string checksumFile = UPDTJoinPath(gszPatchDir, UPDT_CHECKSUM_FILE);
    ChecksumLines lines(kCollectionFile);
    for (int i = 0; i < count; ++i) {
        const std::string source = UPDTJoinPath(gszPatchDir, names[i]);
        if (TLIBCExecl(UPDT_PROG_CP, kCopyFlags, "-rf", source.c_str(), dir, nullptr) != 0) {
            UPDT_LOG("fail to backup image files. file(%s), to path(%s)", names[i], dir);
            return -1;
        }
        if (int error = lines.Collect(checksumFile.c_str(), names[i]); error != ChecksumLines::kFound) {
            UPDT_LOG("failed to get checksum, file(%s), Error[%d]", names[i], error);
            return -1;
        }
    }
    if (!lines.Finish()) {
        UPDT_LOG("failed to update recover patch checksum");
        return -1;
    }
    const std::string target = UPDTJoinPath(dir, UPDT_CHECKSUM_FILE);
    if (TLIBCExecl(UPDT_PROG_CP, kCopyFlags, "-af", kCollectionFile, target.c_str(), nullptr) != 0) {
        UPDT_LOG("failed to update recover patch checksum");
        return -1;
    }
    return 0;
}

int MountSystemPartition()
{
    char device[kDevicePathBytes];
    if (TOVADiskSysDevicePathGet(device, sizeof(device)) != 0 || UPDTMountRootPartition(device) != 0) {
        UPDT_LOG("fail to mount root partition at %s", kRootMount);
        return -1;
    }
    return 0;
}

// Puts the finished copy at build in dir's place, so that a cut at any
// moment leaves one whole copy at dir (or, between the two renames of a file
// system that cannot exchange names, the old one aside, which the next run
// puts back). The old copy is removed afterwards. 0 or -1.
int SwapIntoPlace(const std::string &build, const char *dir, const std::string &aside)
{
    std::string old = build;  // where the old copy is left
    if (renameat2(AT_FDCWD, build.c_str(), AT_FDCWD, dir, RENAME_EXCHANGE) != 0) {
        const bool noExchange = errno == EINVAL || errno == EOPNOTSUPP;
        if (errno == ENOENT) {
            old.clear();  // no copy yet
        } else if (!noExchange || rename(dir, aside.c_str()) != 0) {
            UPDT_LOG("fail to put %s in place of %s: %m", build.c_str(), dir);
            return -1;
        } else {
            old = aside;
        }
        if (rename(build.c_str(), dir) != 0) {
            UPDT_LOG("fail to put %s in place of %s: %m", build.c_str(), dir);
            if (old == aside)
                (void)rename(aside.c_str(), dir);  // else the next run puts it back
            return -1;
        }
    }
    if (!TLIBISyncDirOf(dir)) {
        UPDT_LOG("Failed syncfs: %m");
        return -1;
    }
    if (!old.empty())
        RemoveTree(old);
    return 0;
}

// Makes the new copy at build and puts it in dir's place; on failure the
// old copy stays as it was. The caller unmounts.
int MakeRecoveryCopy(const char *dir)
{
    char names[kNameRows][kNameRowBytes];
    int count = 0;
    if (UPDTListSysPatchFiles(gszPatchDir, names, kNameRows * kNameRowBytes, &count) != 0) {
        UPDT_LOG("fail to get system patch file names");
        return -1;
    }
    if (MountSystemPartition() != 0)
        return -1;
    const std::string build = std::string(dir) + kBuildSuffix;
    const std::string aside = std::string(dir) + kAsideSuffix;
    ClearLeftovers(dir, build, aside);
    struct statfs fs;
    if (statfs(kRootMount, &fs) != 0) {
        UPDT_LOG("failed to statfs %s", kRootMount);
        UPDT_LOG("not enough space for backup tova image.");
        return -1;
    }
    if (!CheckRoom(fs, names, count, dir) || MakeBuildDir(build) != 0)
        return -1;
    // The new copy is on the disk before it takes the old one's place, so
    // that a cut after the swap finds it whole.
    if (CopyIntoRecoveryDir(names, count, build.c_str()) != 0 || UPDTSyncFsOf(kRootMount) != 0 ||
        SwapIntoPlace(build, dir, aside) != 0) {
        RemoveTree(build);
        UPDT_LOG("fail to back up image to %s", dir);
        return -1;
    }
    return 0;
}

}  // namespace

int UPDTListSysPatchFiles(const char *directory, char names[][256], int bufferBytes, int *count)
{
    if (directory == nullptr || names == nullptr || count == nullptr) {
        UPDT_LOG("parameter cannot be NULL");
        return -1;
    }
    std::unique_ptr<DIR, DirCloser> dir(opendir(directory));
    if (!dir) {
        UPDT_LOG("failed to open %s directory", directory);
        return -5;
    }
    *count = 0;
    while (const dirent *entry = readdir(dir.get())) {
        if (!Taken(*entry))
            continue;
        if (static_cast<int64_t>(bufferBytes) <= static_cast<int64_t>(*count) * kNameRowBytes) {
            UPDT_LOG("not enough space for rgszPathInfo[][]");
            return -7;
        }
        snprintf(names[*count], kNameRowBytes, "%s", entry->d_name);
        ++*count;
    }
    return 0;
}

int UPDTRecoveryCopy()
{
    char dir[kRecoveryPathBytes];
    snprintf(dir, sizeof(dir), "%s%s", kRootMount, kRecoveryDir);
    // Also when the mount itself failed: the partition may be mounted anyway.
    const UPDTUnmountAtEnd unmount(kRootMount);
    if (MakeRecoveryCopy(dir) != 0)
        return -1;
    UPDT_LOG("successfully backup image for System Migration in path (%s).", dir);
    return 0;
}

int UPDTCheckRecoveryCopy(const char *root)
{
    char dir[kRecoveryPathBytes];
    snprintf(dir, sizeof(dir), "%s%s", root, kRecoveryDir);
    if (TOVABootVerifyPatch(dir) != 0) {
        UPDT_LOG("fail to verify recover patch at %s", dir);
        return -1;
    }
    return 0;
}
