// The recovery copy of the patch on the system partition, which an installer
// can later rely on, and the installer's checks against that partition.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "disk/disk.h"
#include "lib/tlibc.h"
#include "updater/checksum_lines.h"
#include "updater/updater.h"

namespace {

constexpr const char *kRootMount = UPDT_ROOT_MOUNT;
constexpr const char *kRecoveryDir = "/.tova/patch";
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

// The balance is advisory: a full partition is logged, the copy still tried.
void CheckRoom(const struct statfs &fs, const char (*names)[kNameRowBytes], int count)
{
    int64_t room = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_bsize);
    for (int i = 0; i < count; ++i) {
        struct stat st;
        const std::string path = UPDTJoinPath(gszPatchDir, names[i]);
        if (stat(path.c_str(), &st) != 0) {
            UPDT_LOG("can't stat file %s", names[i]);
            break;
        }
        room -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (room < 0)
        UPDT_LOG("not enough space.");
}

// Clears the previous copy and makes its directory anew. 0 or -1.
int RenewRecoveryDir(const char *dir)
{
    int status = TLIBCExecl(UPDT_PROG_RM, kCopyFlags, "-rf", dir, nullptr);
    if (status != 0)
        UPDT_LOG("fail to clear tova boot folder (%s). WEXITSTATUS()=%d", dir, status);
    status = TLIBCExecl(UPDT_PROG_MKDIR, kCopyFlags, "-p", "-m", "0755", dir, nullptr);
    if (status != 0) {
        UPDT_LOG("fail to create tova boot folder (%s). WEXITSTATUS()=%d", dir, status);
        UPDT_LOG("fail to make tova boot folder (%s).", dir);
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

// What comes before the copy itself; the caller unmounts.
int PrepareRecoveryDir(char (*names)[kNameRowBytes], int *count, const char *dir)
{
    if (UPDTListSysPatchFiles(gszPatchDir, names, kNameRows * kNameRowBytes, count) != 0) {
        UPDT_LOG("fail to get system patch file names");
        return -1;
    }
    if (MountSystemPartition() != 0)
        return -1;
    struct statfs fs;
    if (statfs(kRootMount, &fs) != 0) {
        UPDT_LOG("failed to statfs %s", kRootMount);
        UPDT_LOG("not enough space for backup tova image.");
        return -1;
    }
    CheckRoom(fs, names, *count);
    return RenewRecoveryDir(dir);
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
    char names[kNameRows][kNameRowBytes];
    int count = 0;
    // Also when the mount itself failed: the partition may be mounted anyway.
    const UPDTUnmountAtEnd unmount(kRootMount);
    if (PrepareRecoveryDir(names, &count, dir) != 0)
        return -1;
    if (CopyIntoRecoveryDir(names, count, dir) != 0) {
        UPDT_LOG("fail to back up image to %s", dir);
        return -1;
    }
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
