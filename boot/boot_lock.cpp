// The boot lock: one System V semaphore, shared by every process of the
// system that mounts the boot partition for a change, and the mount of the
// partition around it.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "boot/boot.h"
#include "lib/root_sem.h"
#include "lib/shared_tmp.h"
#include "lib/temp_file.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "manutil/manutil.h"

// Messages begin with the source file and line.
#define BOOT_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// The key and permissions every program of the system uses for the boot
// semaphore; some of them do not run as root.
constexpr key_t kBootSemKey = 0x09335808;
constexpr int kBootSemMode = 0666;
constexpr int kFree = 1;
// How long a taker waits for a live holder. Only a root taker still holding
// root's own lock then fails the take; any other hold of the set (any user
// may take a set of that mode) is taken over, and a hold whose process has
// ended is recovered at once.
constexpr timespec kWaitLimit{600, 0};

// Writing "1" raises the kernel's install reference count, "0" lowers it.
constexpr const char *kInstallRefcount = "/proc/sys/kernel/tova_install_flag";

constexpr const char *kPartition2MountPoint = "/tmp/bootmnt";
constexpr const char *kPartition1MountPoint = "/boot/efi";
constexpr mode_t kMountPointMode = 0755;

struct BootDevices {
    const char *partition1;
    const char *partition2;
};
constexpr BootDevices kBootDiskDevices{"/dev/tovaboot1", "/dev/tovaboot2"};
constexpr BootDevices kVeskDevices{"/dev/sda1", "/dev/sda2"};

enum : int { kMountMode = 1 };

// The process that holds the lock, 0 when none does. Only a holder gives the
// semaphore back, so its value never rises above one. A forked child holds
// nothing: the kernel gives it no share of its parent's undo record.
pid_t gHolder = 0;

// How a wait for the lock ended.
enum class Take { kHeld, kTimedOut, kFailed };

// The failure of an operation on the boot semaphore is logged; errno tells
// what it was.
void LogSemFail(int semid)
{
    const int error = errno;
    syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, error);
    errno = error;
}

// Raises (or lowers) the install reference count; false after a logged failure.
bool WriteInstallRefcount(bool raise)
{
    UniqueFd fd(open(kInstallRefcount, O_RDWR | O_CLOEXEC));
    if (!fd) {
        BOOT_LOG("failed to open %s", kInstallRefcount);
        return false;
    }
    if (TLIBCProcWrite(fd.get(), raise ? "1" : "0", 1) != 1) {
        if (raise)
            BOOT_LOG("failed to inc refcnt on %s", kInstallRefcount);
        else
            BOOT_LOG("failed to dec refcnt on %s", kInstallRefcount);
        return false;
    }
    return true;
}

const BootDevices &EditionDevices()
{
    return TLIBCConfIsVeskHlx() == 1 ? kVeskDevices : kBootDiskDevices;
}

Take TakeLock()
{
    // A set that cannot be had (a user may have filled the system with
    // sets) or operated on is logged; root's own lock keeps root's takers
    // apart all the same.
    int semid = -1;
    if (TOVABootSemGet(&semid) == 0)
        syslog(LOG_ERR, "TOVABootSemGet fail\n");
    int setError = 0;
    if (TLIBIRootSemTake(kBootSemKey, semid, kWaitLimit, &setError) == 0) {
        LogSemFail(semid);
        const Take take = errno == EAGAIN ? Take::kTimedOut : Take::kFailed;
        syslog(LOG_ERR, "Wait fail");
        return take;
    }
    if (semid >= 0 && setError != 0) {
        errno = setError;
        LogSemFail(semid);
    }
    if (TOVAIsUsbBoot() != 0 && !WriteInstallRefcount(true)) {
        (void)TOVABootSemSignal();  // the take fails either way
        return Take::kFailed;
    }
    gHolder = getpid();
    return Take::kHeld;
}

int MountCtl(const char *device, const char *mountPoint, int mode)
{
    if (mode == kMountMode) {
        // A failed acquire (root's own lock not to be had for a cause no
        // user brings about, or an install count not raised) leaves its
        // messages as the only trace: the partition is mounted all the same.
        // Not so when another process held the lock all along: it may be
        // changing the partition now.
        if (TakeLock() == Take::kTimedOut)
            return -1;
        if (TOVABootDeviceMount(device, mountPoint) != 0) {
            (void)TOVABootLockRelease();  // the failed mount is what is reported
            return -1;
        }
        return 0;
    }
    // What was written to the partition reaches its device first: a detached
    // partition, or one whose file system a detached mount keeps alive, is
    // not written out by going from the name.
    if (TLIBISharedTmpIsMountPoint(mountPoint) && !TLIBISyncFsOf(mountPoint))
        BOOT_LOG("failed to sync %s (errno:%d)", mountPoint, errno);
    // A partition that is not mounted is no failure. One that a process
    // keeps busy (another user's working directory inside) is detached: gone
    // from the name at once, and the next mount takes up the same live file
    // system, so nothing is written through two. Should even that fail, the
    // lock stays held: no other holder may mount it beside this one.
    if (umount(mountPoint) != 0 && errno == EBUSY) {
        if (TLIBISharedTmpDetach(mountPoint) < 0) {
            BOOT_LOG("failed to detach busy %s (errno:%d)", mountPoint, errno);
            return -1;
        }
        BOOT_LOG("%s busy, detached", mountPoint);
    }
    (void)TOVABootLockRelease();  // the partition is unmounted; nothing more to undo
    return 0;
}

}  // namespace

int TOVABootSemGet(int *semid)
{
    // An existing set that cannot be opened leaves -1, which the semop that
    // follows reports.
    return TLIBIRootSemGet(kBootSemKey, kBootSemMode, kFree, semid);
}

int TOVABootLockAcquire()
{
    return TakeLock() == Take::kHeld ? 1 : 0;
}

int TOVABootSemSignal()
{
    int semid = -1;
    if (TOVABootSemGet(&semid) == 0) {
        syslog(LOG_ERR, "TOVABootSemGet fail\n");
        // Root's own lock, which the take held without the set, goes all the same.
        (void)TLIBIRootSemGive(kBootSemKey, -1);
        return 0;
    }
    if (TLIBIRootSemGive(kBootSemKey, semid) == 1)
        return 1;
    LogSemFail(semid);
    return 0;
}

int TOVABootLockRelease()
{
    if (gHolder != getpid())
        return 1;
    gHolder = 0;
    int result = 1;
    if (TOVAIsUsbBoot() != 0 && !WriteInstallRefcount(false))
        result = 0;
    if (TOVABootSemSignal() == 0)
        syslog(LOG_ERR, "Signal fail");
    return result;
}

int TOVABootDeviceMount(const char *device, const char *mountPoint)
{
    // The mount point may lie in the shared /tmp, where anyone could have put
    // a link to another directory first: mounted through it, the partition
    // would cover that directory.
    if (TLIBISharedTmpMakeDir(mountPoint, kMountPointMode) != 0) {
        BOOT_LOG("failed to mkdir.");
        return -1;
    }
    if (mount(device, mountPoint, "ext2", MS_SILENT, nullptr) == 0)
        return 0;
    // Busy: already mounted there, or in use. Nothing to report.
    if (errno == EBUSY)
        return -1;
    if (mount(device, mountPoint, "vfat", MS_SILENT, nullptr) == 0)
        return 0;
    if (errno != EBUSY)
        BOOT_LOG("failed to mount boot device %s %s (errno:%d)", device, mountPoint, errno);
    return -1;
}

int TOVABootPartition2MountCtl(const char *device, int mode)
{
    return MountCtl(device != nullptr ? device : kBootDiskDevices.partition2, kPartition2MountPoint, mode);
}

int TOVABootPartitionUnlock()
{
    return TOVABootPartition2MountCtl(EditionDevices().partition2, kMountMode);
}

int TOVABootPartitionLock()
{
    return TOVABootPartition2MountCtl(EditionDevices().partition2, 0);
}

int TOVABootPartition1MountCtl(int mode)
{
    return MountCtl(EditionDevices().partition1, kPartition1MountPoint, mode);
}
