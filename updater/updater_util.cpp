#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "fs/fs.h"
#include "lib/shared_tmp.h"
#include "lib/temp_file.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "updater/updater.h"

namespace {

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPause = 337;

bool LockWithRetries(int fd, int wait)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (wait == 0)
        return false;
    for (int attempt = 0; attempt < kLockRetries; ++attempt) {
        usleep(kLockRetryPause);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
    }
    return false;
}

// Runs `command` through the shell and reduces the wait status to one number
// as UPDTChildExitStatus does, or -1 when the shell could not be started.
int RunShell(const char *command)
{
    int status = system(command);
    if (status == -1)
        return -1;
    return UPDTChildExitStatus(status);
}

struct FsInfoDeleter {
    void operator()(FS_INFO *info) const { FSInfoFree(info); }
};

}  // namespace

int UPDTWriteLockedFile(const char *path, const char *text, int wait)
{
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd)
        return -1;
    if (!LockWithRetries(fd.get(), wait))
        return -2;
    // Over the start, never truncated: a reader may be reading it meanwhile.
    const size_t length = strlen(text);
    const bool written = pwrite(fd.get(), text, length, 0) == static_cast<ssize_t>(length);
    flock(fd.get(), LOCK_UN);
    return written ? 0 : -3;
}

int UPDTSetProgress(char stage, int value)
{
    if (value > 100)
        value = 100;
    char text[24];  // room for any int; the run's values take at most 12
    snprintf(text, sizeof(text), "%c:%d:      ", stage, value);
    if (UPDTClaimTmpFile(UPDT_PROGRESS_FILE) != 0)
        return -1;
    return UPDTWriteLockedFile(UPDT_PROGRESS_FILE, text, 1);
}

void UPDTLogUpdate(const char *message)
{
    if (message == nullptr)
        return;
    char stamp[64] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
        strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
    std::string line = std::string(stamp) + "\t" + message;
    TLIBCErrorLogSet(UPDT_UPDATE_LOG, line.c_str());
}

void UPDTSetExtraMessage(const char *key, const char *value)
{
    char text[1024];
    snprintf(text, sizeof(text), "%s=\"%s\"", key, value);
    if (UPDTClaimTmpFile(UPDT_MESSAGE_FILE) == 0)
        (void)UPDTWriteLockedFile(UPDT_MESSAGE_FILE, text, 1);  // the extra message only informs
}

int UPDTSetMessage(const char *text)
{
    // The key=value writer reads the file it rewrites; it must be ours.
    if (UPDTClaimTmpFile(UPDT_MESSAGE_FILE) != 0) {
        UPDT_LOG("Failed to claim %s [%m]", UPDT_MESSAGE_FILE);
        return -1;
    }
    // Quoted, so that the blanks of the text survive a reader's trimming.
    return TLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, "extramsg", text, "%s=\"%s\"\n");
}

int UPDTChildExitStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

int UPDTExecute(const char *command)
{
    if (command == nullptr)
        return -1;
    int status = RunShell(command);
    if (status != 0) {
        UPDT_LOG("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, command, status);
        return -1;
    }
    return 0;
}

std::string UPDTShellQuote(const char *text)
{
    constexpr std::string_view literal =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./_-";
    const std::string_view word(text);
    if (!word.empty() && word.find_first_not_of(literal) == std::string_view::npos)
        return std::string(word);
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string UPDTJoinPath(const char *dir, const char *name)
{
    return std::string(dir) + "/" + name;
}

long UPDTMtdBufferCall(long allocate)
{
    return syscall(UPDT_MTD_BUFFER_CALL, allocate, 0L, 0L, 0L, 0L, 0L);
}

int64_t UPDTCappedSum(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

namespace {

// A path of the patch split where trust ends: the patch directory, whose own
// path the run was given, and the names below it. A relative path lies below
// the working directory, which is the patch directory while a run works; a
// path elsewhere is trusted up to its last component.
struct PatchPath {
    std::string dir;
    std::string name;
};

PatchPath SplitPatchPath(std::string_view path)
{
    if (!path.starts_with('/'))
        return {".", std::string(path)};
    std::string_view patchDir(gszPatchDir);
    while (patchDir.size() > 1 && patchDir.ends_with('/'))
        patchDir.remove_suffix(1);
    const size_t below = patchDir == "/" ? 1 : patchDir.size() + 1;
    if (!patchDir.empty() && path.starts_with(patchDir) && path.size() > below && path[below - 1] == '/')
        return {std::string(patchDir), std::string(path.substr(below))};
    const size_t slash = path.rfind('/');
    return {slash == 0 ? "/" : std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

UniqueFd OpenPatchEntry(const char *path, mode_t type)
{
    const PatchPath at = SplitPatchPath(path);
    UniqueFd fd = TLIBIOpenBeneath(at.dir.c_str(), at.name.c_str(), type);
    if (!fd && errno != ENOENT) {
        UPDT_LOG("%s is not a %s", path, type == S_IFDIR ? "directory" : "regular file");
        errno = ENOENT;
    }
    return fd;
}

}  // namespace

bool UPDTIsPatchEntry(const char *path, mode_t type)
{
    return static_cast<bool>(OpenPatchEntry(path, type));
}

bool UPDTIsPatchFile(const char *path)
{
    return UPDTIsPatchEntry(path, S_IFREG);
}

UniqueFd UPDTOpenPatchFile(const char *path)
{
    return OpenPatchEntry(path, S_IFREG);
}

int UPDTGetPatchKeyValue(const char *path, const char *key, char *buf, int size)
{
    const UniqueFd file = UPDTOpenPatchFile(path);
    return TLIBIFileGetKeyValueFd(file ? file.get() : -1, key, buf, size, 0);
}

int UPDTClaimTmpFile(const char *path)
{
    if (TLIBISharedTmpIsRootOwned(path))
        return 0;
    return TLIBISharedTmpCreate(path, 0644) ? 0 : -1;
}

bool UPDTIsNetworkInstall()
{
    struct stat st;
    return stat("/initrd", &st) != 0;
}

int UPDTUmount(const char *mountPoint)
{
    if (mountPoint == nullptr)
        return -1;
    // What was written there reaches the device even when the unmount is
    // busy and the file system stays mounted past the run.
    if (TLIBISharedTmpIsMountPoint(mountPoint) && !TLIBISyncFsOf(mountPoint))
        UPDT_LOG("fail to sync %s: %m", mountPoint);
    // Without a shell, so that the mount point is one argument whatever it holds.
    return TLIBCExecl(UPDT_PROG_UMOUNT, TLIBC_FORK_CLOSE_FDS, gIsNetworkInstall ? "-f" : "-R", mountPoint, nullptr);
}

bool UPDTIsMountedFrom(const char *mountPoint, const char *device)
{
    FS_INFO *found = nullptr;
    const int count = TOVAFSInfoGet(mountPoint, &found);
    const std::unique_ptr<FS_INFO, FsInfoDeleter> info(found);
    return count > 0 && info != nullptr && strcmp(info->device, device) == 0;
}

void UPDTDropStaleMount(const char *mountPoint)
{
    int dropped = TLIBISharedTmpUnmount(mountPoint);
    if (dropped > 0) {
        UPDT_LOG("stale mount at %s unmounted", mountPoint);
        return;
    }
    // Busy: a process of some user keeps its working directory inside. The
    // mount goes from the name all the same; a mount of the same device
    // after it takes up the same live file system.
    if (dropped < 0 && errno == EBUSY && (dropped = TLIBISharedTmpDetach(mountPoint)) > 0)
        UPDT_LOG("stale mount at %s busy, detached", mountPoint);
    else if (dropped < 0)
        UPDT_LOG("fail to unmount stale %s: %m", mountPoint);
}

int UPDTSyncFsOf(const char *dir)
{
    UniqueFd top(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) {
        UPDT_LOG("Open failed: %m");
        return -1;
    }
    if (syncfs(top.get()) != 0) {
        UPDT_LOG("Failed syncfs: %m");
        return -1;
    }
    return 0;
}

int UPDTSyncRootFs()
{
    return UPDTSyncFsOf("/");
}
