// The boot-medium step of an upgrade run as the run frame drives it: the
// opening shared by every model, then the images of the boot disk, or of the
// eMMC partition followed by the flash partitions, or of the flash alone.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "boot/boot.h"
#include "lib/shared_tmp.h"
#include "lib/tlibc.h"
#include "updater/updater.h"

namespace {

constexpr int kInstallAttempts = 5;
// The verification reads a freshly mounted partition, not what the install
// left in the page cache.
constexpr unsigned kVerifyPause = 5;

struct StepEnd {
    int result;
    bool rollback;
};

void CopyTemplate(UPDT_PATCH_INFO *table, int *count)
{
    memcpy(table, gBootPatchTemplate, sizeof(gBootPatchTemplate));
    *count = UPDT_BOOT_IMAGE_COUNT;
}

// The boot partition is held (taken and mounted) from TOVABootPartitionUnlock
// to TOVABootPartitionLock; every way out of the flow gives it back.
class BootPartition {
public:
    bool Take()
    {
        if (TLIBISharedTmpIsMountPoint(UPDT_BOOT_MOUNT))
            DropStaleMount();
        held_ = TOVABootPartitionUnlock() == 0;
        if (!held_)
            UPDT_LOG("fail to unlock boot partition");
        return held_;
    }
    void Release()
    {
        if (held_)
            (void)TOVABootPartitionLock();  // nothing more to do about it on the way out
        held_ = false;
    }
    ~BootPartition() { Release(); }

private:
    // A holder that died left its mount there: the partition's own makes
    // every mount after it fail as busy, another's would lie under ours.
    // Only a holder of the lock may take it away: then no other is inside,
    // and whatever is mounted there is stale.
    static void DropStaleMount()
    {
        if (TOVABootLockAcquire() != 1)
            return;
        UPDTDropStaleMount(UPDT_BOOT_MOUNT);
        (void)TOVABootLockRelease();  // nothing more to do about it on the way out
    }

    bool held_ = false;
};

// Installs and verifies up to five times; the boot partition is held on entry.
StepEnd InstallAndVerifyBootDisk(BootPartition &partition, int smallUpdate)
{
    for (int attempt = 0; attempt < kInstallAttempts; ++attempt) {
        if (UPDTInstallBootImages(gPatchTable, gPatchCount, smallUpdate) != 0) {
            UPDT_LOG("failed to install images");
            if (!gIsGroup)
                (void)UPDTRestoreBootImages(gPatchTable, gPatchCount);  // the install failure is what is reported
            return {UPDT_ERR_INSTALL, false};
        }
        (void)UPDTSetProgress('P', 60);  // progress only informs
        if (smallUpdate)
            return {UPDT_OK, false};
        partition.Release();
        sleep(kVerifyPause);
        if (!partition.Take())
            return {UPDT_ERR_BOOT_PARTITION, false};
        if (TOVABootVerifyPatch(UPDT_BOOT_MOUNT) == 0)
            return {UPDT_OK, false};
        UPDT_LOG("failed to verify images, retry %d", attempt);
        if (gIsGroup)
            return {UPDT_ERR_BOOT_PARTITION, false};
    }
    return {UPDT_ERR_BOOT_PARTITION, true};
}

StepEnd BootDiskImages(int smallUpdate)
{
    BootPartition partition;
    if (!partition.Take())
        return {UPDT_ERR_BOOT_PARTITION, false};
    (void)UPDTSetProgress('P', 10);  // progress only informs
    if (TOVABootInitPatch(gPatchTable, gPatchCount) != 0) {
        UPDT_LOG("fail to initialize patch info");
        return {UPDT_ERR_PATCH_TABLE, false};
    }
    (void)UPDTSetProgress('P', 30);  // progress only informs
    if (!gIsGroup && UPDTBackupBootImages(gPatchTable, gPatchCount) != 0) {
        UPDT_LOG("failed to backup images");
        return {UPDT_ERR_BACKUP, false};
    }
    (void)UPDTSetProgress('P', 40);  // progress only informs
    if (StepEnd end = InstallAndVerifyBootDisk(partition, smallUpdate); end.result != UPDT_OK)
        return end;
    (void)UPDTSetProgress('P', 70);  // progress only informs
    partition.Release();
    (void)UPDTSetProgress('P', 80);  // progress only informs
    return {UPDT_OK, false};
}

// Mounts the eMMC partition at "/tmp/bootmnt" unless it is there already;
// what fails here is only logged: the image steps report what follows.
void MountEmmc()
{
    // Before the directory is made sure of: a mount there is no entry to
    // remove and refill.
    if (!UPDTIsMountedFrom(UPDT_BOOT_MOUNT, UPDT_EMMC_DEVICE))
        UPDTDropStaleMount(UPDT_BOOT_MOUNT);
    // Never through what someone else put at the name: the partition would
    // be mounted over the directory a link leads to.
    if (TLIBISharedTmpMakeDir(UPDT_BOOT_MOUNT, 0755) != 0) {
        UPDT_LOG("Fail to make directory [%s]", UPDT_BOOT_MOUNT);
        return;
    }
    if (UPDTIsMountedFrom(UPDT_BOOT_MOUNT, UPDT_EMMC_DEVICE)) {
        UPDT_LOG("root [%s] is already mounted on [%s]", UPDT_EMMC_DEVICE, UPDT_BOOT_MOUNT);
        return;
    }
    if (TLIBCExec(UPDT_PROG_MOUNT, UPDT_EMMC_DEVICE, UPDT_BOOT_MOUNT, nullptr, nullptr) != 0)
        UPDT_LOG("Fail to mount volume [%s] on [%s]", UPDT_EMMC_DEVICE, UPDT_BOOT_MOUNT);
}

// The eMMC partition stays mounted from MountEmmc to the end of the flow.
struct EmmcMount {
    EmmcMount() { MountEmmc(); }
    const UPDTUnmountAtEnd unmount{UPDT_BOOT_MOUNT};
};

int EmmcImagesMounted(int smallUpdate)
{
    (void)UPDTSetProgress('P', 10);  // progress only informs
    if (TOVABootInitPatch(gEmmcTable, gEmmcCount) != 0) {
        UPDT_LOG("Fail to initialize patch info");
        return UPDT_ERR_PATCH_TABLE;
    }
    (void)UPDTSetProgress('P', 20);  // progress only informs
    if (!gIsGroup && UPDTBackupBootImages(gEmmcTable, gEmmcCount) != 0) {
        UPDT_LOG("failed to backup images");
        return UPDT_ERR_BACKUP;
    }
    (void)UPDTSetProgress('P', 30);  // progress only informs
    if (UPDTInstallBootImages(gEmmcTable, gEmmcCount, smallUpdate) != 0) {
        UPDT_LOG("failed to install images");
        (void)UPDTRestoreBootImages(gEmmcTable, gEmmcCount);  // the install failure is what is reported
        return UPDT_ERR_INSTALL;
    }
    (void)UPDTSetProgress('P', 40);  // progress only informs
    if (!smallUpdate && TOVABootVerifyPatch(UPDT_BOOT_MOUNT) != 0) {
        UPDT_LOG("failed to verify images");
        (void)UPDTRestoreBootImages(gEmmcTable, gEmmcCount);  // the verify failure is what is reported
        return UPDT_ERR_BOOT_PARTITION;
    }
    (void)UPDTSetProgress('P', 50);  // progress only informs
    return UPDT_OK;
}

int EmmcImages(int smallUpdate)
{
    EmmcMount mount;
    return EmmcImagesMounted(smallUpdate);
}

// The flash partitions of eMMC and flash models.
StepEnd FlashPartitions()
{
    int rollback = 0;
    const int result = UPDTFlashStep(&rollback);
    return {result, rollback != 0};
}

// Allocates the flash driver's buffer; a driver without the call is no failure.
bool AllocateDriverBuffer()
{
    if (UPDTMtdBufferCall(1) == 0)
        return true;
    const int error = errno;
    UPDT_LOG("fail to malloc mtd driver buffer, error = %d, %s", error, strerror(error));
    if (error == ENOSYS)
        return true;
    (void)UPDTSetMessage(UPDT_MSG_REBOOT_NOW);  // the result code carries the failure
    return false;
}

StepEnd ImagesByModel(int smallUpdate)
{
    if (gIsBootDisk) {
        StepEnd end = BootDiskImages(smallUpdate);
        if (end.result == UPDT_OK)
            (void)UPDTSetProgress('P', 100);  // progress only informs
        return end;
    }
    if (gIsEmmc) {
        if (int result = EmmcImages(smallUpdate); result != UPDT_OK)
            return {result, false};
    }
    const StepEnd end = FlashPartitions();
    // The eMMC partition holds the new images by now. A flash step that ends
    // without the rollback stage (its dumps not taken, its table not read)
    // leaves the flash old: the eMMC partition is put back from the backup
    // of record too, so that the machine boots the old images from either.
    // A group update made no backup to put back.
    if (gIsEmmc && end.result != UPDT_OK && !end.rollback && !gIsGroup)
        UPDTRollBackEmmcImages();
    return end;
}

}  // namespace

int UPDTBootMediumStep(int smallUpdate, char *stage, int *rollback)
{
    *rollback = 0;
    if (gIsBootDisk) {
        CopyTemplate(gPatchTable, &gPatchCount);
        UPDT_LOG("The TovaBoot partitions exist.");
    } else {
        if (gIsEmmc) {
            CopyTemplate(gEmmcTable, &gEmmcCount);
            UPDT_LOG("The Emmc exist.");
        }
        UPDTFlashSetUp();
    }
    (void)UPDTSetProgress('A', 10);  // progress only informs
    if (!AllocateDriverBuffer())
        return UPDT_ERR_DRIVER_BUFFER;
    *stage = 'P';
    (void)UPDTSetProgress('P', 0);  // progress only informs
    if (TOVARedBootUpdCheckAndApply() != 0) {
        UPDT_LOG("fail to check if the uboot update is needed");
        return UPDT_ERR_BOOTLOADER;
    }
    StepEnd end = ImagesByModel(smallUpdate);
    *rollback = end.rollback;
    return end.result;
}

void UPDTRollBackEmmcImages()
{
    EmmcMount mount;
    (void)UPDTRestoreBootImages(gEmmcTable, gEmmcCount);  // the rollback goes on with the next stage
}
