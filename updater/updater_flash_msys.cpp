// The flash of MSys devices, which no mode calls: one device "/dev/mtd0" of
// fixed blocks, partitioned into a row per partition "/dev/mtd<row>".
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/unique.h"
#include "mtd/mtd.h"
#include "updater/updater.h"
#include "updater/updater_flash.h"

using namespace flash;

namespace {

// The operation named in the log lines of UPDTMSysDoPatch's helpers, which log under this name
// rather than their own.
constexpr const char *kMSysDoPatch = "UPDTMSysDoPatch";
constexpr const char *kMSysDevice = "/dev/mtd0";
constexpr uint32_t kMSysBlock = 16384;
constexpr int kMSysUnits = 967;  // blocks the device offers
// Rows of the device's partition table: UPDTMSysFormat accepts only this count, and
// UPDTMSysGetPartitionInfo always reports this many.
constexpr int kMSysRows = 8;
constexpr unsigned long kMSysGetInfo = 0x80044D1A;
constexpr unsigned long kMSysFormatRequest = 0x40044D18;
constexpr unsigned long kMSysPartition = 0x40044D19;

// Rounds up to whole blocks: 16385 bytes take 2 blocks, and 0 bytes take 0.
uint32_t MSysBlocks(uint64_t bytes)
{
    return static_cast<uint32_t>((bytes + kMSysBlock - 1) / kMSysBlock);
}

// Row 0 reports 65 and each row adds 5, so the eighth row reaches 100.
void MSysProgress(int row)
{
    (void)UPDTSetProgress('P', 65 + 5 * row);  // progress only informs
}

std::string MSysDevice(int row)
{
    return "/dev/mtd" + std::to_string(row);
}

// Writes one row's partition from source with dd; logs the command first.
int MSysWrite(const std::string &source, int row)
{
    const std::string device = MSysDevice(row);
    syslog(LOG_ERR, "szCmd=[%s if=\"%s\" of=\"%s\" bs=16384]", UPDT_PROG_DD, source.c_str(), device.c_str());
    return RunDd(source.c_str(), device.c_str(), "16384");
}

// Stops at the first image that access() cannot find, and logs its name.
bool MSysAllImagesPresent()
{
    for (int i = 0; i < gPatchCount; ++i) {
        if (access(gPatchTable[i].file, F_OK) != 0) {
            UPDT_FLASH_LOG(kMSysDoPatch, "failed to update. [%s] does not exist", gPatchTable[i].file);
            return false;
        }
    }
    return true;
}

// ErrUPDTAdjustPartitionSize first moves blocks between rows, then the device is formatted with
// each row's new size in blocks. Rows past gPatchCount or kMSysRows stay at 0, and either failure
// gives the one log line and -1.
int MSysRepartition()
{
    uint32_t blocks[kMSysRows] = {};
    if (ErrUPDTAdjustPartitionSize(gPatchTable, gPatchCount) == 0) {
        for (int i = 0; i < gPatchCount && i < kMSysRows; ++i)
            blocks[i] = MSysBlocks(gPatchTable[i].size);
        if (UPDTMSysFormat(blocks, gPatchCount) == 0)
            return 0;
    }
    UPDT_FLASH_LOG(kMSysDoPatch, "fail to resize");
    return -1;
}

}  // namespace

// Start and size always come from the row's entry. The data length comes from the image when the
// patch holds one, else from the entry. balance is the row's whole blocks minus the blocks its
// data needs: size 0x40000 is 16 blocks, and a 300000-byte image needs 19, so balance is -3 and
// UPDTMSysDoPatch will repartition.
int UPDTMSysInitPatchInfo(const unsigned char *fis, int count)
{
    if (fis == nullptr || count < gPatchCount) {
        UPDT_FLASH_LOG(__func__, "parameter error ");
        return -1;
    }
    // The MSys block size is fixed, not read from the device. It is set here before the block
    // counts below divide by it.
    gEraseBlockSize = kMSysBlock;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", kMSysUnits, kMSysBlock);
    uint64_t total = 0;
    for (int i = 0; i < gPatchCount; ++i) {
        UPDT_PATCH_INFO &row = gPatchTable[i];
        int64_t imageSize = 0;
        const bool present = FileSize(row.file, &imageSize);
        if (!present)
            UPDT_FLASH_LOG(__func__, "file [%s] not included in the patch package ", row.file);
        row.start = EntryWord(fis, i, kFisStartAt);
        row.size = EntryWord(fis, i, kFisSizeAt);
        row.datalen = present ? static_cast<int32_t>(imageSize) : static_cast<int32_t>(EntryWord(fis, i, kFisDatalenAt));
        row.fneedupdate = present ? 1 : 0;
        const uint32_t blocks = MSysBlocks(static_cast<uint32_t>(row.datalen));
        row.balance = static_cast<int32_t>(row.size / kMSysBlock - blocks);
        row.adjust = 0;
        total += blocks;
        syslog(LOG_ERR,
               "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
               "balance[%d] fneedupdate[%d]",
               row.part, row.file, row.start, static_cast<int>(row.size), static_cast<unsigned long>(row.datalen),
               static_cast<int>(blocks), row.balance, row.fneedupdate);
    }
    // Every row's data blocks count against the device's blocks, whether the row is rewritten or
    // not.
    if (total > kMSysUnits) {
        UPDT_FLASH_LOG(__func__, "the binary size exceeds flash size limit(total = %d blocks)",
                       static_cast<int>(total));
        return -1;
    }
    return 0;
}

// Builds a FIS directory from the device's own table, so the MSys code uses the same entry layout.
// Each entry is zeroed and named after the patch row of its index when there is one, up to 16
// bytes and NUL-padded. Its start is the sum of the sizes before it: sizes 0x40000 and 0x200000
// give starts 0, 0x40000 and 0x240000. fis must hold kMSysRows entries.
int UPDTMSysGetPartitionInfo(unsigned char *fis)
{
    UniqueFd fd(open(kMSysDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        UPDT_FLASH_LOG(__func__, "fail to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    // The code reads the pairs as the size and then the data length of each row, in row order.
    uint32_t pairs[2 * kMSysRows] = {};
    if (ioctl(fd.get(), kMSysGetInfo, pairs) != 0) {
        UPDT_FLASH_LOG(__func__, "fail to get partition information, errno = %d", errno);
        return -1;
    }
    uint32_t start = 0;
    for (int i = 0; i < kMSysRows; ++i) {
        unsigned char *entry = fis + static_cast<size_t>(i) * TOVAMTD_FIS_DIR_ENTRY_SIZE;
        memset(entry, 0, TOVAMTD_FIS_DIR_ENTRY_SIZE);
        if (i < gPatchCount)
            memcpy(entry, gPatchTable[i].part, strnlen(gPatchTable[i].part, kFisNameSize));
        memcpy(entry + kFisStartAt, &start, sizeof(start));
        memcpy(entry + kFisSizeAt, &pairs[2 * i], sizeof(uint32_t));
        memcpy(entry + kFisDatalenAt, &pairs[2 * i + 1], sizeof(uint32_t));
        start += pairs[2 * i];
    }
    return kMSysRows;
}

// Formats the whole device first. The partition request, with one block count per row, is sent
// only after the format succeeds. The counts are copied into a local array of exactly kMSysRows,
// which the request receives.
int UPDTMSysFormat(const uint32_t *blocks, int count)
{
    if (blocks == nullptr || count != kMSysRows) {
        UPDT_FLASH_LOG(__func__, "parameter error");
        return -1;
    }
    UniqueFd fd(open(kMSysDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        UPDT_FLASH_LOG(__func__, "failed to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    int units = kMSysUnits;
    if (ioctl(fd.get(), kMSysFormatRequest, &units) != 0) {
        UPDT_FLASH_LOG(__func__, "failed to format, errno = %d", errno);
        return -1;
    }
    uint32_t counts[kMSysRows];
    memcpy(counts, blocks, sizeof(counts));
    if (ioctl(fd.get(), kMSysPartition, counts) != 0) {
        UPDT_FLASH_LOG(__func__, "failed to partition, errno = %d", errno);
        return -1;
    }
    return 0;
}

// Repartitions at most once, when any row's balance is negative, and then sets *repartitioned to
// 1. It never sets it to 0, so otherwise the caller's value stands. After a repartition every row
// is written; otherwise only rows marked fneedupdate are, and the rest only advance the progress.
int UPDTMSysDoPatch(const unsigned char *fis, int count, int *repartitioned)
{
    if (fis == nullptr || count < gPatchCount || repartitioned == nullptr) {
        UPDT_FLASH_LOG(__func__, "parameter error ");
        return -1;
    }
    for (int i = 0; i < gPatchCount; ++i) {
        if (gPatchTable[i].balance >= 0)
            continue;
        UPDT_FLASH_LOG(__func__, "NEED RE-PARTITION!!");
        // UPDTFlashStep makes no dumps in group mode, so here a repartition goes ahead only when
        // every row has its image.
        if (gIsGroup && !MSysAllImagesPresent())
            return -1;
        if (MSysRepartition() != 0)
            return -1;
        *repartitioned = 1;
        break;
    }
    for (int i = 0; i < gPatchCount; ++i) {
        const UPDT_PATCH_INFO &row = gPatchTable[i];
        if (*repartitioned != 1 && row.fneedupdate != 1) {
            UPDT_LOG("%s: skip updating [%s]", __func__, row.part);
            MSysProgress(i);
            continue;
        }
        std::string source = std::string(gszPatchDir) + "/" + row.file;
        // A row without an image is written from its dump, so after a repartition it still gets
        // its old contents back.
        if (access(source.c_str(), F_OK) != 0)
            source = BackupPath(NameOf(fis, i).text);
        if (MSysWrite(source, i) != 0)
            return -1;
        MSysProgress(i);
        UPDT_LOG("%s: Finish updating [%s]", __func__, row.part);
    }
    return 0;
}

// When UPDTMSysDoPatch repartitioned, the old geometry goes back first, each row sized from the
// size field of the given entries. Then every row is written from its dump in b@ckup, changed or
// not. The first failing dd ends the rollback with -1, and later rows stay as they are.
int UPDTMSysRollBack(const unsigned char *fis, int count, int repartitioned)
{
    if (fis == nullptr || count < gPatchCount) {
        UPDT_FLASH_LOG(__func__, "parameter error ");
        return -1;
    }
    if (repartitioned == 1) {
        uint32_t blocks[kMSysRows] = {};
        for (int i = 0; i < count && i < kMSysRows; ++i)
            blocks[i] = MSysBlocks(EntryWord(fis, i, kFisSizeAt));
        if (UPDTMSysFormat(blocks, count) != 0) {
            UPDT_FLASH_LOG(__func__, "fail to resize");
            return -1;
        }
    }
    for (int i = 0; i < gPatchCount; ++i) {
        const std::string dump = BackupPath(NameOf(fis, i).text);
        const std::string device = MSysDevice(i);
        UPDT_FLASH_LOG(__func__, "command=[%s if=\"%s\" of=\"%s\" bs=16384]", UPDT_PROG_DD, dump.c_str(),
                       device.c_str());
        if (RunDd(dump.c_str(), device.c_str(), "16384") != 0)
            return -1;
        MSysProgress(i);
        UPDT_LOG("%s: Finish updating [%s]", __func__, gPatchTable[i].part);
    }
    return 0;
}
