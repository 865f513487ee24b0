// The flash partitions of models without a boot disk: which partitions this
// patch rewrites and how large they become, the dumps taken before anything
// is written, the write itself with its read-back, and the way back from the
// dumps when the upgrade fails after the flash was touched.
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/shared_tmp.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "mtd/mtd.h"
#include "updater/updater.h"

// Partition names mapped to device paths. UPDTFlashSetUp zeroes the map and then fills its first
// rows, so the first entry with a null name ends every lookup in SzUPDTGetDeviceByName.
UPDT_DEVICE_ENTRY UPDT_DEVICE_MAP[UPDT_DEVICE_MAP_MAX] = {};
// The device holding the FIS directory, set by UPDTFlashSetUp. ReadFisEntries reads the entries
// from it, and every FIS entry rewrite after a write or a rollback goes to it.
char gszDevMtdPartition[32] = "";
// Set by ReadEraseBlockSize from the FIS directory's device, or to kMSysBlock by
// UPDTMSysInitPatchInfo. BlocksFor, FillRow and ErrUPDTAdjustPartitionSize divide or multiply by
// it, so it must be set and nonzero before them; ReadEraseBlockSize rejects 0.
uint32_t gEraseBlockSize = 0;

namespace {

// These two devices are the same as the "FIS directory" and "RedBoot" rows of kFlashDevices; a
// change to one must follow the other.
constexpr const char *kFisDevice = "/dev/mtd5";
constexpr const char *kBootloaderDevice = "/dev/mtd0";
// The only image that FillRow compares with what the flash already holds before it decides to
// rewrite; every other present image is always rewritten.
constexpr const char *kBootloaderImage = "RedBoot.msys";
constexpr const char *kFisDirectoryName = "FIS directory";
// FlashSize matches these names case-insensitively against the FIS entries to find the ends of the
// flash.
constexpr const char *kFirstPartitionName = "RedBoot";
// The padded bootloader copy lives here only while its checksum is taken; BootloaderDiffers
// removes it after each comparison, whatever the outcome.
constexpr const char *kPadFile = "/tmp/imgbuff.tmp";

// The row count of both kFlashTemplate and kFlashDevices. UPDTFlashSetUp copies exactly this many
// rows into the shared tables.
constexpr int kFlashRows = 6;
// Layout of one FIS directory entry: a name field at offset 0, then 32-bit words for start, size
// and data length at the offsets below. EntryWord reads these words in host byte order.
constexpr size_t kFisNameSize = 16;
constexpr size_t kFisStartAt = 16;
constexpr size_t kFisSizeAt = 24;
constexpr size_t kFisDatalenAt = 32;

// Must stay equal to 1 << kEraseRangeShift: EraseRanges counts whole ranges with the shift and the
// remainder with a modulo of this value.
constexpr uint32_t kEraseRange = 524288;  // erased in ranges of this size first
constexpr int kEraseRangeShift = 19;
// Erasing counts five work units per byte, against one unit per byte written or compared.
constexpr int kEraseWorkPerByte = 5;
constexpr int kAttempts = 3;
// Also the chunk size of the 0xFF padding in PaddedImageDiffers.
constexpr int kCopyBlock = 16384;
constexpr int kVerifyBlock = 8192;

// The rows are written in this order, and ErrUPDTAdjustPartitionSize moves each row's start by the
// size changes of the movable rows before it. Every row is marked required in its last field.
const UPDT_PATCH_INFO kFlashTemplate[kFlashRows] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS directory", "FIS directory", 0, 0, 0, 0, 0, 0, 1},
};

// Each FIS name is tied to its MTD device here; a row's part name must appear in this list, or
// WriteRow and RollBackRow fail on the lookup.
const UPDT_DEVICE_ENTRY kFlashDevices[kFlashRows] = {
    {"RedBoot", "/dev/mtd0"},        {"zImage", "/dev/mtd1"},         {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},         {"RedBoot Config", "/dev/mtd4"}, {"FIS directory", "/dev/mtd5"},
};

// The work of the flash write, in units: 1 per byte written or compared, 5
// per byte erased. Set only by the write; never reset during a run.
int64_t gWorkTotal = 0;
// TryRow rebuilds this at each try from the bytes of earlier rows and gEraseDone, so a retried
// row's copy and compare work is not counted twice.
int64_t gWorkDone = 0;
// Grows by five units per byte of device size for every completed erase, including the erases of
// tries that are later retried.
int64_t gEraseDone = 0;

// ---- FIS entries -----------------------------------------------------------

const unsigned char *Entry(const unsigned char *fis, int index)
{
    // The index-th entry, TOVAMTD_FIS_DIR_ENTRY_SIZE bytes apiece. Callers keep the index below
    // the entry count they were given.
    return fis + static_cast<size_t>(index) * TOVAMTD_FIS_DIR_ENTRY_SIZE;
}

uint32_t EntryWord(const unsigned char *fis, int index, size_t at)
{
    // Copied out byte by byte, so that an entry at any alignment can be read.
    uint32_t value;
    memcpy(&value, Entry(fis, index) + at, sizeof(value));
    return value;
}

// The entry's name: its 16-byte field, which need not end in a NUL.
struct EntryName {
    // One byte longer than the field. The value-initialisation in NameOf zeroes it, so text always
    // ends in a NUL, even when all 16 name bytes are used.
    char text[kFisNameSize + 1];
};

EntryName NameOf(const unsigned char *fis, int index)
{
    EntryName name{};
    memcpy(name.text, Entry(fis, index), kFisNameSize);
    return name;
}

// The record is value-initialised and the name copied is at most one byte shorter than the field,
// so the record's name always ends in a NUL.
TOVAMTDFisEntry FisRecord(const char *name, uint32_t start, uint32_t size, uint32_t datalen)
{
    TOVAMTDFisEntry record{};
    memcpy(record.name, name, strnlen(name, sizeof(record.name) - 1));
    record.start = start;
    record.size = size;
    record.datalen = datalen;
    return record;
}

uint32_t BlocksFor(uint64_t bytes)
{
    // Rounds up to whole erase blocks. With 0x20000-byte blocks, 300000 bytes give (300000 +
    // 131071) / 131072 = 3 blocks, and 0 bytes give 0 blocks.
    return static_cast<uint32_t>((bytes + gEraseBlockSize - 1) / gEraseBlockSize);
}

// ---- Progress --------------------------------------------------------------

void ReportWork()
{
    // An empty work total (every image to write is empty) shows the start of
    // the write rather than divide by it.
    int64_t value = 60;
    // Maps the work done into 60..100. For example, 50 units done of 200 gives 60 + 40 * 50 / 200
    // = 70.
    if (gWorkTotal > 0)
        value += 40 * gWorkDone / gWorkTotal;
    // The cap applies once the work done passes the total; erase work counts whole devices, not
    // only image bytes.
    UPDTSetProgress('P', static_cast<int>(value > 100 ? 100 : value));
}

// Adds the work of one erased range or one copied or compared block, then reports the progress at
// once.
void AddWork(int64_t units)
{
    gWorkDone += units;
    ReportWork();
}

// ---- Patch table -----------------------------------------------------------

// The size of a patch image; an image that is not a regular file counts as
// missing.
bool FileSize(const char *path, int64_t *size)
{
    struct stat st;
    // The patch path is relative to the working directory. lstat does not follow a link, so a
    // link's own size is never taken for the image's.
    if (!UPDTIsPatchFile(path) || lstat(path, &st) != 0)
        return false;
    *size = st.st_size;
    return true;
}

// blocks is 0 for a row that stays as it is, even though its balance is computed from the FIS data
// length.
void LogRow(const UPDT_PATCH_INFO &row, uint32_t blocks)
{
    syslog(LOG_ERR,
           "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
           "fneedupdate[%d]",
           row.part, row.file, row.start, static_cast<int>(row.size), static_cast<unsigned long>(row.datalen),
           static_cast<int>(blocks), row.balance, row.fneedupdate);
}

// The image padded with 0xFF to the partition's length: `padded` gets its
// checksum word. False when the padded copy cannot be made (the caller
// decides what that means through `rewrite`).
struct PadResult {
    bool compared;  // both checksums were taken
    bool rewrite;   // the bootloader must be rewritten
};

// Makes the scratch file exclusively, closes it, fills it by cp, appends 0xFF up to flashSize,
// then compares the cksum words. A failed cp answers with rewrite true; every other failure
// answers with rewrite false.
PadResult PaddedImageDiffers(const char *image, int64_t imageSize, const char *flashSum, long long flashSize)
{
    // Made afresh and exclusively, so that nothing planted at this path
    // (a link above all) receives the copy.
    UniqueFd made = TLIBISharedTmpCreate(kPadFile, 0600);
    if (!made) {
        UPDT_LOG("fail to open %s", kPadFile);
        return {false, false};
    }
    // The exclusive descriptor is only there to create the file; it is closed before cp, which
    // writes the image into the same path.
    made.reset();
    // cp runs without a shell. If it fails, no comparison can be made, and the bootloader is
    // rewritten rather than skipped.
    int status = TLIBCExecl(UPDT_PROG_CP, TLIBC_FORK_CLOSE_FDS, image, kPadFile, nullptr);
    if (status != 0) {
        UPDT_LOG("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", image, status);
        return {false, true};
    }
    // O_APPEND puts the padding after the copied image bytes; O_NOFOLLOW refuses a link put at the
    // path after cp.
    UniqueFd pad(open(kPadFile, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!pad) {
        UPDT_LOG("fail to open %s", kPadFile);
        return {false, false};
    }
    // For example, flash 262144 bytes and image 200000 leave 62144 bytes of padding: three chunks
    // of 16384, then one of 12992. An image as large as the flash or larger gets no padding.
    long long missing = flashSize - imageSize;
    const std::vector<unsigned char> ones(kCopyBlock, 0xFF);
    while (missing > 0) {
        size_t chunk = missing < kCopyBlock ? static_cast<size_t>(missing) : ones.size();
        ssize_t written = write(pad.get(), ones.data(), chunk);
        // A failed or empty write stops the padding; the checksum is then taken of the shorter
        // file.
        if (written <= 0)
            break;
        missing -= written;
    }
    pad.reset();
    char sum[16] = "";
    char size[16] = "";
    if (UPDTGetCksum(kPadFile, sum, size) != 0)
        return {false, false};
    // Only the checksum words are compared; the size word is ignored.
    return {true, strcmp(sum, flashSum) != 0};
}

// Whether the bootloader partition must be rewritten with the image.
bool BootloaderDiffers(const char *image, int64_t imageSize)
{
    char flashSum[16] = "";
    char flashSize[16] = "";
    bool rewrite = false;
    // When the flash's own checksum cannot be taken, rewrite stays false and the bootloader is
    // skipped. flashSize gives the padded length.
    if (UPDTGetCksum(kBootloaderDevice, flashSum, flashSize) == 0)
        rewrite = PaddedImageDiffers(image, imageSize, flashSum, atoll(flashSize)).rewrite;
    // Removed on every path, including when no copy was made.
    unlink(kPadFile);
    if (!rewrite)
        UPDT_LOG("Skipping %s due to the checksum matches the given MTD or one of white list checksums", image);
    return rewrite;
}

// Reads the device of the FIS directory for the erase-block size.
bool ReadEraseBlockSize()
{
    // The erase size comes from the FIS directory's device. Its log lines carry the caller's name,
    // UPDTInitPatchInfo.
    const char *device = SzUPDTGetDeviceByName(kFisDirectoryName);
    mtd_info_user info{};
    if (device == nullptr || TOVAMTDGetDeviceInfo(device, &info, sizeof(info)) != 0) {
        UPDT_LOG("%s(%d): fail to get device info", "UPDTInitPatchInfo", __LINE__);
        return false;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        UPDT_LOG("%s(%d): gEraseBlockSize == 0", "UPDTInitPatchInfo", __LINE__);
        return false;
    }
    return true;
}

// The bytes from the flash's first partition to the end of the FIS
// directory, or 0 when they cannot be told.
uint32_t FlashSize(const unsigned char *fis, int count)
{
    // The flash spans from the first partition's start to the end of the directory. For example,
    // RedBoot at 0 and the directory at 0x7E0000 of size 0x20000 give 0x800000. If a name appears
    // more than once, its last entry wins; if no first partition is found, its start is taken as
    // 0.
    uint32_t dirStart = 0, dirSize = 0, first = 0;
    for (int i = 0; i < count; ++i) {
        EntryName name = NameOf(fis, i);
        if (strcasecmp(name.text, kFisDirectoryName) == 0) {
            dirStart = EntryWord(fis, i, kFisStartAt);
            dirSize = EntryWord(fis, i, kFisSizeAt);
        } else if (strcasecmp(name.text, kFirstPartitionName) == 0) {
            first = EntryWord(fis, i, kFisStartAt);
        }
    }
    // There is no directory entry, or the first partition does not lie before it, so no span can
    // be told.
    if (dirSize == 0 || first >= dirStart) {
        UPDT_LOG("%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", "UPDTInitPatchInfo", __LINE__,
                 static_cast<unsigned long>(dirStart), static_cast<unsigned long>(first),
                 static_cast<unsigned long>(dirSize));
        return 0;
    }
    return dirStart + dirSize - first;
}

// Fills one row from its FIS entry and the patch directory: the number of
// erase blocks its new image takes (0 when the row stays as it is).
uint32_t FillRow(UPDT_PATCH_INFO &row, const unsigned char *fis, int index)
{
    // The row takes the FIS entry's current start and size. Only ErrUPDTAdjustPartitionSize
    // changes them afterwards.
    const uint32_t start = EntryWord(fis, index, kFisStartAt);
    const uint32_t length = EntryWord(fis, index, kFisSizeAt);
    int64_t imageSize = 0;
    bool rewrite = false;
    // A missing image only leaves the row as it is; required is not checked here.
    if (!FileSize(row.file, &imageSize))
        UPDT_LOG("%s(%d): file [%s] not included in the patch package ", "UPDTInitPatchInfo", __LINE__, row.file);
    else
        rewrite = strcmp(row.file, kBootloaderImage) != 0 || BootloaderDiffers(row.file, imageSize);
    row.start = start;
    row.size = length;
    // Cleared so that each run's size adjustment starts from zero.
    row.adjust = 0;
    uint32_t blocks = 0;
    if (rewrite) {
        row.datalen = static_cast<int32_t>(imageSize);
        blocks = BlocksFor(static_cast<uint64_t>(imageSize));
        // The spare erase blocks left by the new image. For example, a 0x200000 partition with
        // 0x20000 blocks has 16 blocks; an image needing 18 gives 16 - 18, which wraps as unsigned
        // and casts to -2.
        row.balance = static_cast<int32_t>(length / gEraseBlockSize - blocks);
        row.fneedupdate = 1;
    } else {
        // A kept row keeps the data length the FIS directory records for it, and its balance
        // follows from that.
        const uint32_t datalen = EntryWord(fis, index, kFisDatalenAt);
        row.datalen = static_cast<int32_t>(datalen);
        row.balance = static_cast<int32_t>(length / gEraseBlockSize - BlocksFor(datalen));
        row.fneedupdate = 0;
    }
    LogRow(row, blocks);
    // Only rewritten rows count here. UPDTInitPatchInfo sums these block counts against the flash
    // size.
    return blocks;
}

// ---- Size adjustment -------------------------------------------------------

// The movable row with the most blocks to spare (the earlier on a tie),
// never the receiver itself; -1 when there is none.
int Donor(const UPDT_PATCH_INFO *table, int count, int receiver)
{
    // Fixed partitions never give blocks. The strict comparison keeps the earlier of two rows with
    // equal balance.
    int best = -1;
    for (int i = 0; i < count; ++i) {
        if (i == receiver || UPDTIsFixedPartition(table[i].part))
            continue;
        if (best < 0 || table[i].balance > table[best].balance)
            best = i;
    }
    return best;
}

// ---- Commands --------------------------------------------------------------

std::string BackupPath(const char *name)
{
    // For example, the dump of the "zImage" entry is "mtd_zImage" in the flash backup directory of
    // the patch directory. The FIS name is used as it stands, spaces included.
    return UPDTJoinPath(gszPatchDir, UPDT_FLASH_BACKUP_DIR) + "/mtd_" + name;
}

// Runs dd without a shell, so that a path is one argument whatever it holds.
int RunDd(const char *from, const char *to, const char *blockSize)
{
    const std::string in = std::string("if=") + from;
    const std::string out = std::string("of=") + to;
    const std::string bs = std::string("bs=") + blockSize;
    // Each operand is one argv entry, so a path with spaces such as "mtd_RedBoot Config" reaches
    // dd whole. Any nonzero status counts as failure.
    int status = TLIBCExecl(UPDT_PROG_DD, TLIBC_FORK_CLOSE_FDS, in.c_str(), out.c_str(), bs.c_str(), nullptr);
    if (status != 0) {
        UPDT_LOG("%s(%d): failed to execute cmd=[%s %s %s %s], ret = %d", __func__, __LINE__, UPDT_PROG_DD, in.c_str(),
                 out.c_str(), bs.c_str(), status);
        return -1;
    }
    return 0;
}

// Empties "b@ckup" of the patch directory.
int FreshBackupDir()
{
    const std::string dir = UPDTJoinPath(gszPatchDir, UPDT_FLASH_BACKUP_DIR);
    // The logged text shows a shell form, but both programs run directly through TLIBCExecl.
    syslog(LOG_ERR, "szCmd=[/bin/rm -rf %s; /bin/mkdir -p %s]", dir.c_str(), dir.c_str());
    // Everything an earlier run left in the directory is removed before the dumps are taken.
    if (TLIBCExecl(UPDT_PROG_RM, TLIBC_FORK_CLOSE_FDS, "-rf", dir.c_str(), nullptr) != 0)
        return -1;
    return TLIBCExecl(UPDT_PROG_MKDIR, TLIBC_FORK_CLOSE_FDS, "-p", dir.c_str(), nullptr) == 0 ? 0 : -1;
}

// ---- Write -----------------------------------------------------------------

// Fail ends the row with the "counts failed" message, Abort without it.
enum class Attempt { Done, Retry, Fail, Abort };

// The sum of the data lengths of rows before `row` that are to be updated. UPDTDoPatch calls it
// with gPatchCount to get all of them.
int64_t WrittenBefore(int row)
{
    int64_t bytes = 0;
    for (int i = 0; i < row; ++i) {
        if (gPatchTable[i].fneedupdate == 1)
            bytes += gPatchTable[i].datalen;
    }
    return bytes;
}

// Erases the whole open device: 512 KB ranges, then erase blocks.
void EraseRanges(int fd, const char *device, uint32_t length, uint32_t eraseSize)
{
    // For example, length 0x1A0000 with 0x10000 erase blocks gives 3 ranges of 512 KiB, then the
    // remaining 0x20000 bytes as 2 erase blocks.
    const uint32_t ranges = length >> kEraseRangeShift;
    uint32_t at = 0;
    // A failed range is only logged. The offset and the work still advance, so the erase goes on
    // past it.
    auto erase = [&](uint32_t size) {
        if (TOVAMTDErasePartitionRange(fd, device, at, size) != 0)
            UPDT_LOG("%s: TOVAMTDErasePartitionRange() %d - %d fail", "UPDTDoPatch", static_cast<int>(at),
                     static_cast<int>(at + size));
        at += size;
        AddWork(static_cast<int64_t>(kEraseWorkPerByte) * size);
    };
    for (uint32_t i = 0; i < ranges; ++i)
        erase(kEraseRange);
    for (uint32_t i = 0; i < (length % kEraseRange) / eraseSize; ++i)
        erase(eraseSize);
}

Attempt EraseDevice(const char *device, int attempt)
{
    syslog(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%d/%d]...", __FILE__, __LINE__, "UPDTDoPatch",
           device, attempt, kAttempts);
    mtd_info_user info{};
    if (TOVAMTDGetDeviceInfo(device, &info, sizeof(info)) != 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", device);
        return Attempt::Fail;
    }
    // An erase block larger than the range size gives up on the row at once; no retry is made.
    if (info.erasesize > kEraseRange) {
        syslog(LOG_ERR, "%s:%d(%s) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!", __FILE__,
               __LINE__, "UPDTDoPatch");
        return Attempt::Fail;
    }
    // An erase size of 0 cannot divide the rest: it is no whole multiple.
    const uint32_t rest = info.size % kEraseRange;
    // The remainder after whole ranges must split into whole erase blocks, or EraseRanges would
    // leave part of it unerased.
    if (info.erasesize == 0 || rest % info.erasesize != 0) {
        UPDT_LOG("%s: TOVAMTDErasePartition() fail, Erase MTD rest of size fail !!", "UPDTDoPatch");
        return Attempt::Retry;
    }
    UniqueFd fd(TOVAMTDOpenPartition(device, O_RDWR));
    // A device that cannot be opened ends the row at once, without the "counts failed" message.
    if (!fd)
        return Attempt::Abort;
    EraseRanges(fd.get(), device, info.size, info.erasesize);
    gEraseDone += static_cast<int64_t>(kEraseWorkPerByte) * info.size;
    return Attempt::Done;
}

Attempt TryRow(int index, const char *device, int attempt)
{
    const UPDT_PATCH_INFO &row = gPatchTable[index];
    // Each earlier updated byte was written once and compared once, hence twice its length. The
    // erase work done so far is added on top.
    gWorkDone = 2 * WrittenBefore(index) + gEraseDone;
    ReportWork();
    // A failed unlock counts as a retryable try, like a failed copy or compare.
    if (TOVAMTDUnlock(device) != 0) {
        UPDT_LOG("%s: unlock [%s] fail", "UPDTDoPatch", device);
        return Attempt::Retry;
    }
    if (Attempt erased = EraseDevice(device, attempt); erased != Attempt::Done)
        return erased;
    const std::string image = UPDTJoinPath(gszPatchDir, row.file);
    syslog(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%d/%d]...", __FILE__, __LINE__, "UPDTDoPatch",
           device, attempt, kAttempts);
    // The image is written from the start of the freshly erased device, up to its end of file.
    if (UPDTCopyFile(image.c_str(), device, row.datalen, kCopyBlock) != 0)
        return Attempt::Retry;
    syslog(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%d/%d]...", __FILE__, __LINE__, "UPDTDoPatch",
           device, attempt, kAttempts);
    // The device is read back from its start and compared with the whole image.
    if (UPDTVerifyFile(image.c_str(), device, row.datalen, kVerifyBlock) != 0)
        return Attempt::Retry;
    return Attempt::Done;
}

void LogRowFailed(const char *device, int attempts)
{
    syslog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %d counts failed ...", __FILE__, __LINE__, "UPDTDoPatch", device,
           attempts);
}

// Sets the partition's geometry, then tries the row up to three times, then records the new entry.
// The FIS directory changes only after a write that verified.
int WriteRow(int index)
{
    const UPDT_PATCH_INFO &row = gPatchTable[index];
    const char *device = SzUPDTGetDeviceByName(row.part);
    if (device == nullptr) {
        UPDT_LOG("%s(%d): fail to get device path", "UPDTDoPatch", __LINE__);
        return -1;
    }
    // The geometry comes from the row, which ErrUPDTAdjustPartitionSize may have moved or resized,
    // and is set before anything is erased.
    if (TOVAMTDModifyPartitionSize(device, row.start, row.size) != 0) {
        UPDT_LOG("%s: TOVAMTDModifyPartitionSize() fail", "UPDTDoPatch");
        return -1;
    }
    Attempt result = Attempt::Retry;
    int attempt = 0;
    // Only Retry loops. Done, Fail and Abort all end the loop, and three Retries end it too.
    for (; attempt < kAttempts && result == Attempt::Retry; ++attempt)
        result = TryRow(index, device, attempt);
    if (result == Attempt::Abort)
        return -1;
    if (result != Attempt::Done) {
        // attempt has already been incremented past the try that failed. After a Fail it therefore
        // gives that try's zero-based index, as the erase log counts; after three retries it gives
        // the full count.
        LogRowFailed(device, result == Attempt::Fail ? attempt - 1 : kAttempts);
        return -1;
    }
    // The recorded data length is the size of the new image.
    TOVAMTDFisEntry entry = FisRecord(row.part, row.start, row.size, static_cast<uint32_t>(row.datalen));
    if (TOVAMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        UPDT_LOG("%s: TOVAMTDModifyFISEntry() fail", "UPDTDoPatch");
        return -1;
    }
    UPDT_LOG("%s: Finish updating [%s]", "UPDTDoPatch", row.part);
    return 0;
}

// The partition's blocks: the image and the device compared, or the image
// copied onto the device.
struct Transfer {
    // Both descriptors close with the Transfer on every return path of UPDTCopyFile and
    // UPDTVerifyFile.
    UniqueFd image;
    UniqueFd device;
};

bool OpenTransfer(Transfer &t, const char *image, const char *device, int deviceFlags, const char *func)
{
    t.image = UPDTOpenPatchFile(image);
    if (!t.image) {
        syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", __FILE__, __LINE__, func, image, errno,
               strerror(errno));
        return false;
    }
    // O_WRONLY is used for the copy and O_RDONLY for the compare; either way the device is read or
    // written from offset 0.
    t.device.reset(open(device, deviceFlags | O_CLOEXEC));
    if (!t.device) {
        syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", __FILE__, __LINE__, func, device, errno,
               strerror(errno));
        return false;
    }
    return true;
}

void LogShortImage(const char *image, int64_t copied, int64_t length, const char *func)
{
    // A mismatch between the bytes read from the image and the row's length is only logged; the
    // caller's result stays 0.
    if (copied != length)
        syslog(LOG_ERR, "%s:%d(%s) read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", __FILE__,
               __LINE__, func, image, static_cast<long long>(copied), static_cast<long long>(length), errno,
               strerror(errno));
}

void LogIoError(const char *what, const char *path, const char *func)
{
    syslog(LOG_ERR, "%s:%d(%s) %s file [%s] error: (%d) %s.", __FILE__, __LINE__, func, what, path, errno,
           strerror(errno));
}

// Reads up to size bytes, as much as the file gives: the count, or -1.
ssize_t ReadFull(int fd, unsigned char *buffer, size_t size)
{
    // Retries on EINTR and stops early only at end of file. For example, a 20000-byte file read in
    // 16384-byte blocks gives 16384, then 3616, then 0.
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// ---- Rollback --------------------------------------------------------------

int RollBackRow(int rowIndex, const unsigned char *fis, int count)
{
    // The old geometry and name come from the FIS entries read before any write, found by the
    // row's part name.
    const UPDT_PATCH_INFO &row = gPatchTable[rowIndex];
    const int index = GetIdxByName(row.part, fis, count);
    if (index < 0) {
        UPDT_LOG("%s(%d): get idx of partition %d [%s] fail", "UPDTRollBack", __LINE__, rowIndex, row.part);
        return -1;
    }
    const char *device = SzUPDTGetDeviceByName(row.part);
    if (device == nullptr) {
        UPDT_LOG("%s(%d): fail to get device path", "UPDTRollBack", __LINE__);
        return -1;
    }
    const EntryName name = NameOf(fis, index);
    const uint32_t start = EntryWord(fis, index, kFisStartAt);
    const uint32_t size = EntryWord(fis, index, kFisSizeAt);
    // The old start and size are put back first, so that the erase and the dump cover the
    // partition as it was when it was dumped.
    if (TOVAMTDModifyPartitionSize(device, start, size) != 0) {
        UPDT_LOG("%s: TOVAMTDModifyPartitionSize() fail", "UPDTRollBack");
        return -1;
    }
    if (TOVAMTDUnlock(device) != 0) {
        UPDT_LOG("%s: unlock [%s] fail", "UPDTRollBack", device);
        return -1;
    }
    syslog(LOG_ERR, "%s:%d(%s) TOVAMTDErasePartition(%s)...", __FILE__, __LINE__, "UPDTRollBack", device);
    if (TOVAMTDErasePartition(device) != 0) {
        UPDT_LOG("%s: TOVAMTDErasePartition() fail", "UPDTRollBack");
        return -1;
    }
    // This is the same name UPDTBackupOldPartition used, because both take the FIS entry's own
    // name text.
    const std::string dump = BackupPath(name.text);
    UPDT_LOG("%s(%d): command=[%s if=\"%s\" of=\"%s\" bs=131072]", "UPDTRollBack", __LINE__, UPDT_PROG_DD, dump.c_str(),
             device);
    if (RunDd(dump.c_str(), device, "131072") != 0)
        return -1;
    // The entry is restored with the data length it had before the write.
    TOVAMTDFisEntry entry = FisRecord(name.text, start, size, EntryWord(fis, index, kFisDatalenAt));
    if (TOVAMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        UPDT_LOG("%s: TOVAMTDModifyFISEntry() fail", "UPDTRollBack");
        return -1;
    }
    return 0;
}

}  // namespace

// Must run before the flash step: the FIS device, the six rows and the device map all come from
// here.
void UPDTFlashSetUp()
{
    snprintf(gszDevMtdPartition, sizeof(gszDevMtdPartition), "%s", kFisDevice);
    memcpy(gPatchTable, kFlashTemplate, sizeof(kFlashTemplate));
    gPatchCount = kFlashRows;
    // Zeroing first leaves every entry after the six copied ones with a null name, which ends the
    // lookup scan.
    memset(UPDT_DEVICE_MAP, 0, sizeof(UPDT_DEVICE_MAP));
    memcpy(UPDT_DEVICE_MAP, kFlashDevices, sizeof(kFlashDevices));
    UPDT_LOG("This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}

const char *SzUPDTGetDeviceByName(const char *name)
{
    if (name == nullptr) {
        UPDT_LOG("%s(%d): parameter error", __func__, __LINE__);
        return nullptr;
    }
    // The match is case-insensitive, and the first matching entry wins.
    for (int i = 0; i < UPDT_DEVICE_MAP_MAX && UPDT_DEVICE_MAP[i].name != nullptr; ++i) {
        if (strcasecmp(UPDT_DEVICE_MAP[i].name, name) == 0)
            return UPDT_DEVICE_MAP[i].device;
    }
    // %.16s keeps the log within one FIS name's length, even when the name given has no NUL within
    // it.
    UPDT_LOG("%s(%d): unknown partition name [%.16s]", __func__, __LINE__, name);
    return nullptr;
}

int GetIdxByName(const char *name, const unsigned char *fis, int count)
{
    if (name == nullptr || fis == nullptr) {
        UPDT_LOG("%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        // The match is case-insensitive, and the first matching entry wins; the name compared is
        // always NUL-terminated through EntryName.
        if (strcasecmp(NameOf(fis, i).text, name) == 0)
            return i;
    }
    UPDT_LOG("%s(%d): unknown partition name [%.16s]", __func__, __LINE__, name);
    return -1;
}

// A fixed partition neither gives blocks nor moves: ErrUPDTAdjustPartitionSize skips it in both
// passes. Null counts as not fixed.
int UPDTIsFixedPartition(const char *name)
{
    if (name == nullptr)
        return 0;
    for (const char *fixed : {"vendor", "RedBoot Config", "FIS directory"}) {
        if (strcasecmp(name, fixed) == 0)
            return 1;
    }
    return 0;
}

int UPDTGetCksum(const char *path, char *cksum, char *size)
{
    // Without a shell: the path is one argument whatever it holds.
    UniqueFile pipe(TLIBCPopen(UPDT_PROG_CKSUM, "r", path, nullptr));
    if (!pipe) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", path);
        return -1;
    }
    // Each word is read up to 15 characters, for the 16-byte buffers the callers pass.
    if (fscanf(pipe.get(), "%15s", cksum) != 1)
        UPDT_LOG("Fail to get checksum, err=%m");
    if (fscanf(pipe.get(), "%15s", size) != 1)
        UPDT_LOG("Fail to get file size, err=%m");
    TLIBCPclose(pipe.release());
    return 0;
}

int UPDTInitPatchInfo(const unsigned char *fis, int count)
{
    if (fis == nullptr || count <= 0) {
        UPDT_LOG("%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (!ReadEraseBlockSize())
        return -1;
    const uint32_t flashSize = FlashSize(fis, count);
    if (flashSize == 0) {
        UPDT_LOG("%s(%d): flashsize == 0", __func__, __LINE__);
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, gEraseBlockSize);
    uint64_t total = 0;
    // Every row must have a FIS entry of its name, or the whole table is rejected.
    for (int i = 0; i < gPatchCount; ++i) {
        const int index = GetIdxByName(gPatchTable[i].part, fis, count);
        if (index < 0) {
            UPDT_LOG("%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, i, gPatchTable[i].part);
            return -1;
        }
        total += FillRow(gPatchTable[i], fis, index);
    }
    // The new images' blocks must fit in the flash measured in erase blocks. For example, 0x800000
    // / 0x20000 allows 64 blocks.
    if (total > flashSize / gEraseBlockSize) {
        UPDT_LOG("%s(%d): the binary size exceeds flash size limit(total = %d)", __func__, __LINE__,
                 static_cast<int>(total));
        return -1;
    }
    return 0;
}

// First covers every negative balance one block at a time from the row Donor picks. Then it walks
// the rows in order, moving each movable row by the blocks gained before it and resizing it by its
// own adjust.
int ErrUPDTAdjustPartitionSize(UPDT_PATCH_INFO *table, int count)
{
    for (int receiver = 0; receiver < count; ++receiver) {
        while (table[receiver].balance < 0) {
            const int donor = Donor(table, count, receiver);
            // A donor with no spare block cannot give one; the rows are left partly adjusted.
            if (donor < 0 || table[donor].balance < 1) {
                UPDT_LOG("%s(%d): negative balance", __func__, __LINE__);
                return -1;
            }
            --table[donor].balance;
            --table[donor].adjust;
            ++table[receiver].balance;
            ++table[receiver].adjust;
        }
    }
    int32_t shift = 0;
    for (int i = 0; i < count; ++i) {
        UPDT_PATCH_INFO &row = table[i];
        // Rows before the first change keep their place. Fixed rows keep their place even after a
        // change.
        if (UPDTIsFixedPartition(row.part) || (shift == 0 && row.adjust == 0))
            continue;
        // A moved or resized row is rewritten whether or not its image changed, since its old
        // contents sit in a new place.
        row.fneedupdate = 1;
        // A negative shift converted to unsigned wraps, so the addition subtracts. For example, A
        // gaining 2 blocks from B makes A's size +2 blocks (shift 2); B then starts 2 blocks later
        // and is 2 blocks smaller (shift back to 0).
        row.start += static_cast<uint32_t>(shift) * gEraseBlockSize;
        row.size += static_cast<uint32_t>(row.adjust) * gEraseBlockSize;
        shift += row.adjust;
    }
    return 0;
}

int UPDTBackupOldPartition(const unsigned char *fis, int count)
{
    if (fis == nullptr || count <= 0) {
        UPDT_LOG("%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (FreshBackupDir() != 0)
        return -1;
    // Dumps every FIS entry, not only the rows of the table. Each entry's name must map to a
    // device.
    for (int i = 0; i < count; ++i) {
        const EntryName name = NameOf(fis, i);
        const char *device = SzUPDTGetDeviceByName(name.text);
        if (device == nullptr) {
            UPDT_LOG("%s(%d): fail to get device path", __func__, __LINE__);
            return -1;
        }
        const std::string dump = BackupPath(name.text);
        UPDT_LOG("%s(%d): command=[%s if=\"%s\" of=\"%s\" bs=16384]", __func__, __LINE__, UPDT_PROG_DD, device, dump.c_str());
        if (RunDd(device, dump.c_str(), "16384") != 0)
            return -1;
        // Advances by five per dump from 30.
        UPDTSetProgress('P', 30 + 5 * i);
    }
    return 0;
}

int UPDTDoPatch(const unsigned char *fis, int count)
{
    if (fis == nullptr || count <= 0) {
        UPDT_LOG("%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (gPatchCount <= 0)
        return 0;
    // One negative balance is enough to adjust the whole table, once.
    for (int i = 0; i < gPatchCount; ++i) {
        if (gPatchTable[i].balance >= 0)
            continue;
        UPDT_LOG("%s(%d): NEED RESIZE THE PARTITION", __func__, __LINE__);
        if (ErrUPDTAdjustPartitionSize(gPatchTable, gPatchCount) != 0) {
            UPDT_LOG("%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
        break;
    }
    // Taken after the adjustment, which may have marked more rows for update, as 7.7 times their
    // bytes.
    gWorkTotal = static_cast<int64_t>(static_cast<double>(WrittenBefore(gPatchCount)) * 7.7);
    for (int i = 0; i < gPatchCount; ++i) {
        if (gPatchTable[i].fneedupdate == 0) {
            UPDT_LOG("%s: skip updating [%s]", __func__, gPatchTable[i].part);
            continue;
        }
        // Rows written before a failing one stay written; the caller then sets rollback.
        if (WriteRow(i) != 0)
            return -1;
    }
    return 0;
}

int UPDTCopyFile(const char *image, const char *device, int64_t length, int blockSize)
{
    // A zero length rejects the row. Otherwise length only feeds the short-image log, since the
    // copy runs to the image's end.
    if (image == nullptr || device == nullptr || length == 0 || blockSize <= 0)
        return -1;
    Transfer t;
    if (!OpenTransfer(t, image, device, O_WRONLY, __func__))
        return -1;
    // nothrow allocation: a failed allocation returns null, which is logged, rather than throwing.
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[blockSize]);
    if (!block) {
        syslog(LOG_ERR, "%s:%d(%s) malloc [%d] fail: (%d) %s.", __FILE__, __LINE__, __func__, blockSize, errno,
               strerror(errno));
        return -1;
    }
    int64_t copied = 0;
    for (;;) {
        ssize_t got = ReadFull(t.image.get(), block.get(), static_cast<size_t>(blockSize));
        if (got < 0) {
            LogIoError("read", image, __func__);
            return -1;
        }
        if (got == 0)
            break;
        // A short write to the device fails the copy, and TryRow retries the row.
        if (write(t.device.get(), block.get(), static_cast<size_t>(got)) != got) {
            LogIoError("write", device, __func__);
            return -1;
        }
        copied += got;
        AddWork(got);
    }
    LogShortImage(image, copied, length, __func__);
    return 0;
}

int UPDTVerifyFile(const char *image, const char *device, int64_t length, int blockSize)
{
    if (image == nullptr || device == nullptr || length == 0 || blockSize <= 0)
        return -1;
    Transfer t;
    if (!OpenTransfer(t, image, device, O_RDONLY, __func__))
        return -1;
    std::unique_ptr<unsigned char[]> mine(new (std::nothrow) unsigned char[blockSize]);
    std::unique_ptr<unsigned char[]> theirs(new (std::nothrow) unsigned char[blockSize]);
    if (!mine || !theirs) {
        syslog(LOG_ERR, "%s:%d(%s) malloc [%d] fail: (%d) %s.", __FILE__, __LINE__, __func__, blockSize, errno,
               strerror(errno));
        return -1;
    }
    int64_t compared = 0;
    for (;;) {
        ssize_t got = ReadFull(t.image.get(), mine.get(), static_cast<size_t>(blockSize));
        if (got < 0) {
            LogIoError("read", image, __func__);
            return -1;
        }
        if (got == 0)
            break;
        // The device must give as many bytes as the image block, or the compare fails.
        if (ReadFull(t.device.get(), theirs.get(), static_cast<size_t>(got)) != got) {
            LogIoError("read", device, __func__);
            return -1;
        }
        // The logged offset is the start of the differing block, not the byte itself.
        if (memcmp(mine.get(), theirs.get(), static_cast<size_t>(got)) != 0) {
            syslog(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%lld", __FILE__, __LINE__,
                   __func__, image, device, static_cast<long long>(compared));
            return -1;
        }
        compared += got;
        AddWork(got);
    }
    LogShortImage(image, compared, length, __func__);
    return 0;
}

int UPDTRollBack(const unsigned char *fis, int count)
{
    if (fis == nullptr || count <= 0) {
        UPDT_LOG("%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    // Rows with fneedupdate 0 were never written and keep their contents. The first row that
    // cannot be rolled back stops the rest.
    for (int i = 0; i < gPatchCount; ++i) {
        if (gPatchTable[i].fneedupdate == 0) {
            UPDT_LOG("%s: skip recoverying [%s]", __func__, gPatchTable[i].part);
            continue;
        }
        if (RollBackRow(i, fis, count) != 0)
            return -1;
    }
    return 0;
}

// ---- The flash step of the boot-medium step ---------------------------------

namespace {

// The FIS directory as the flash step read it: the old geometry and entries
// that the rollback puts back. Kept until the run's end.
std::unique_ptr<unsigned char[]> gFisEntries;
// Zero until ReadFisEntries succeeds. UPDTFlashEntriesRead reports whether the entries were read.
int gFisCount = 0;

int ReadFisEntries()
{
    int bytes = 0;
    // The first call, without a buffer, only learns how many bytes the entries take.
    if (TOVAMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes) < 0) {
        UPDT_LOG("fail to get partition info");
        return UPDT_ERR_FIS_READ;
    }
    // At least one byte is allocated, even when the size reported is 0.
    gFisEntries.reset(new (std::nothrow) unsigned char[bytes > 0 ? bytes : 1]);
    if (!gFisEntries) {
        UPDT_LOG("malloc fail, errno = %d, %s", ENOMEM, strerror(ENOMEM));
        return UPDT_ERR_NO_MEMORY;
    }
    const int count = TOVAMTDGetPartitionInfo(gszDevMtdPartition, gFisEntries.get(), bytes, &bytes);
    if (count < 0) {
        UPDT_LOG("fail to get partition info");
        return UPDT_ERR_FIS_READ;
    }
    // Set only after a successful read, so a failed read leaves the count as it was.
    gFisCount = count;
    UPDT_LOG("number of partitions = [%d]", count);
    for (int i = 0; i < count; ++i)
        UPDT_LOG("[%s]  0x%08X  0x%08X  0x%08X\n", NameOf(gFisEntries.get(), i).text,
                 EntryWord(gFisEntries.get(), i, kFisStartAt), EntryWord(gFisEntries.get(), i, kFisSizeAt),
                 EntryWord(gFisEntries.get(), i, kFisDatalenAt));
    return 0;
}

}  // namespace

int UPDTFlashStep(int *rollback)
{
    *rollback = 0;
    // The order matters: read the old entries, size the rows, dump the old partitions, then write.
    // The rollback relies on both the entries and the dumps.
    if (int result = ReadFisEntries(); result != 0)
        return result;
    UPDTSetProgress('P', gIsEmmc ? 60 : 10);
    if (UPDTInitPatchInfo(gFisEntries.get(), gFisCount) != 0) {
        UPDT_LOG("fail to initialize patch info ");
        return UPDT_ERR_PATCH_TABLE;
    }
    UPDTSetProgress('P', gIsEmmc ? 70 : 20);
    // A group update takes no dumps.
    if (!gIsGroup && UPDTBackupOldPartition(gFisEntries.get(), gFisCount) != 0) {
        UPDT_LOG("fail to backup old patch info ");
        return UPDT_ERR_BACKUP;
    }
    UPDTSetProgress('P', gIsEmmc ? 80 : 60);
    if (UPDTDoPatch(gFisEntries.get(), gFisCount) != 0) {
        UPDT_LOG("fail to patch new binaries!!");
        *rollback = 1;
        return UPDT_ERR_FLASH_WRITE;
    }
    UPDTSetProgress('P', 100);
    return 0;
}

int UPDTFlashRollBack()
{
    // Works on the entries UPDTFlashStep read. Before that, the null entries give UPDTRollBack's
    // parameter error.
    return UPDTRollBack(gFisEntries.get(), gFisCount);
}

int UPDTFlashEntriesRead()
{
    return gFisCount > 0;
}

void UPDTFlashRelease()
{
    // After this, UPDTFlashEntriesRead reports false and UPDTFlashRollBack fails on its
    // parameters.
    gFisEntries.reset();
    gFisCount = 0;
}

// ---- The flash of MSys devices: one device, fixed blocks ----------------------

namespace {

constexpr const char *kMSysDevice = "/dev/mtd0";
constexpr uint32_t kMSysBlock = 16384;
// The compare in UPDTMSysInitPatchInfo and the format request both use this count.
constexpr int kMSysUnits = 967;  // blocks the device offers
// UPDTMSysGetPartitionInfo always fills this many entries, and UPDTMSysFormat accepts no other
// count.
constexpr int kMSysRows = 8;
constexpr unsigned long kMSysGetInfo = 0x80044D1A;
constexpr unsigned long kMSysFormatRequest = 0x40044D18;
constexpr unsigned long kMSysPartition = 0x40044D19;

uint32_t MSysBlocks(uint64_t bytes)
{
    // Rounds up to whole 16384-byte blocks. For example, 20000 bytes give 2 blocks.
    return static_cast<uint32_t>((bytes + kMSysBlock - 1) / kMSysBlock);
}

void MSysProgress(int row)
{
    // Row 7 reaches 100.
    UPDTSetProgress('P', 65 + 5 * row);
}

std::string MSysDevice(int row)
{
    // Row i is device /dev/mtd<i>, so row 0 is also the device the ioctls use.
    return "/dev/mtd" + std::to_string(row);
}

// Writes one row's partition from source with dd; logs the command first.
int MSysWrite(const std::string &source, int row)
{
    const std::string device = MSysDevice(row);
    syslog(LOG_ERR, "szCmd=[%s if=\"%s\" of=\"%s\" bs=16384]", UPDT_PROG_DD, source.c_str(), device.c_str());
    return RunDd(source.c_str(), device.c_str(), "16384");
}

bool MSysAllImagesPresent()
{
    // A group update repartitions only when every row's image is in the patch; access() checks the
    // relative path.
    for (int i = 0; i < gPatchCount; ++i) {
        if (access(gPatchTable[i].file, F_OK) != 0) {
            UPDT_LOG("%s(%d): failed to update. [%s] does not exist", "UPDTMSysDoPatch", __LINE__,
                     gPatchTable[i].file);
            return false;
        }
    }
    return true;
}

int MSysRepartition()
{
    uint32_t blocks[kMSysRows] = {};
    // New sizes come from the adjusted rows, rounded up to blocks. Rows beyond eight are ignored,
    // and UPDTMSysFormat requires the table to have exactly eight.
    if (ErrUPDTAdjustPartitionSize(gPatchTable, gPatchCount) == 0) {
        for (int i = 0; i < gPatchCount && i < kMSysRows; ++i)
            blocks[i] = MSysBlocks(gPatchTable[i].size);
        if (UPDTMSysFormat(blocks, gPatchCount) == 0)
            return 0;
    }
    UPDT_LOG("%s(%d): fail to resize", "UPDTMSysDoPatch", __LINE__);
    return -1;
}

}  // namespace

int UPDTMSysInitPatchInfo(const unsigned char *fis, int count)
{
    // Rows map to entries by position, not by name, so fis must hold at least one entry per row.
    if (fis == nullptr || count < gPatchCount) {
        UPDT_LOG("%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    gEraseBlockSize = kMSysBlock;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", kMSysUnits, kMSysBlock);
    uint64_t total = 0;
    for (int i = 0; i < gPatchCount; ++i) {
        UPDT_PATCH_INFO &row = gPatchTable[i];
        int64_t imageSize = 0;
        // On this model every present image is rewritten; there is no checksum comparison.
        const bool present = FileSize(row.file, &imageSize);
        if (!present)
            UPDT_LOG("%s(%d): file [%s] not included in the patch package ", __func__, __LINE__, row.file);
        row.start = EntryWord(fis, i, kFisStartAt);
        row.size = EntryWord(fis, i, kFisSizeAt);
        row.datalen = present ? static_cast<int32_t>(imageSize) : static_cast<int32_t>(EntryWord(fis, i, kFisDatalenAt));
        row.fneedupdate = present ? 1 : 0;
        // Kept rows count too, with their FIS data length, so total covers all the flash in use.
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
    // For example, 968 blocks in all exceed the device's 967.
    if (total > kMSysUnits) {
        UPDT_LOG("%s(%d): the binary size exceeds flash size limit(total = %d blocks)", __func__, __LINE__,
                 static_cast<int>(total));
        return -1;
    }
    return 0;
}

int UPDTMSysGetPartitionInfo(unsigned char *fis)
{
    UniqueFd fd(open(kMSysDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        UPDT_LOG("%s(%d): fail to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    // The ioctl fills one pair per row: its size, then its data length.
    uint32_t pairs[2 * kMSysRows] = {};
    if (ioctl(fd.get(), kMSysGetInfo, pairs) != 0) {
        UPDT_LOG("%s(%d): fail to get partition information, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    // Starts accumulate from 0. For example, sizes 100 and 200 give starts 0, 100 and 300.
    uint32_t start = 0;
    for (int i = 0; i < kMSysRows; ++i) {
        unsigned char *entry = fis + static_cast<size_t>(i) * TOVAMTD_FIS_DIR_ENTRY_SIZE;
        memset(entry, 0, TOVAMTD_FIS_DIR_ENTRY_SIZE);
        // Names come from the patch table; entries past gPatchCount keep empty names. The caller's
        // buffer must hold eight entries.
        if (i < gPatchCount)
            memcpy(entry, gPatchTable[i].part, strnlen(gPatchTable[i].part, kFisNameSize));
        memcpy(entry + kFisStartAt, &start, sizeof(start));
        memcpy(entry + kFisSizeAt, &pairs[2 * i], sizeof(uint32_t));
        memcpy(entry + kFisDatalenAt, &pairs[2 * i + 1], sizeof(uint32_t));
        start += pairs[2 * i];
    }
    return kMSysRows;
}

int UPDTMSysFormat(const uint32_t *blocks, int count)
{
    if (blocks == nullptr || count != kMSysRows) {
        UPDT_LOG("%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    UniqueFd fd(open(kMSysDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        UPDT_LOG("%s(%d): failed to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    // The device is formatted to its full unit count first, then split by the per-row block
    // counts.
    int units = kMSysUnits;
    if (ioctl(fd.get(), kMSysFormatRequest, &units) != 0) {
        UPDT_LOG("%s(%d): failed to format, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    uint32_t counts[kMSysRows];
    // The counts are copied into a local array, which is what is handed to the ioctl.
    memcpy(counts, blocks, sizeof(counts));
    if (ioctl(fd.get(), kMSysPartition, counts) != 0) {
        UPDT_LOG("%s(%d): failed to partition, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}

int UPDTMSysDoPatch(const unsigned char *fis, int count, int *repartitioned)
{
    // *repartitioned is only ever set to 1 here, so the caller must initialise it.
    if (fis == nullptr || count < gPatchCount || repartitioned == nullptr) {
        UPDT_LOG("%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    for (int i = 0; i < gPatchCount; ++i) {
        if (gPatchTable[i].balance >= 0)
            continue;
        UPDT_LOG("%s(%d): NEED RE-PARTITION!!", __func__, __LINE__);
        // A group update cannot fall back on dumps, so every image must be present before
        // repartitioning.
        if (gIsGroup && !MSysAllImagesPresent())
            return -1;
        if (MSysRepartition() != 0)
            return -1;
        *repartitioned = 1;
        break;
    }
    for (int i = 0; i < gPatchCount; ++i) {
        const UPDT_PATCH_INFO &row = gPatchTable[i];
        // After a repartition, every row is written, changed or not.
        if (*repartitioned != 1 && row.fneedupdate != 1) {
            UPDT_LOG("%s: skip updating [%s]", __func__, row.part);
            MSysProgress(i);
            continue;
        }
        std::string source = UPDTJoinPath(gszPatchDir, row.file);
        // An image missing from the patch is written back from its dump, found by the FIS entry's
        // name at the same position.
        if (access(source.c_str(), F_OK) != 0)
            source = BackupPath(NameOf(fis, i).text);
        if (MSysWrite(source, i) != 0)
            return -1;
        MSysProgress(i);
        UPDT_LOG("%s: Finish updating [%s]", __func__, row.part);
    }
    return 0;
}

int UPDTMSysRollBack(const unsigned char *fis, int count, int repartitioned)
{
    if (fis == nullptr || count < gPatchCount) {
        UPDT_LOG("%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    // The old block counts come from the FIS sizes, rounded up. The count passed must be eight, or
    // UPDTMSysFormat rejects it.
    if (repartitioned == 1) {
        uint32_t blocks[kMSysRows] = {};
        for (int i = 0; i < count && i < kMSysRows; ++i)
            blocks[i] = MSysBlocks(EntryWord(fis, i, kFisSizeAt));
        if (UPDTMSysFormat(blocks, count) != 0) {
            UPDT_LOG("%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
    }
    // Every row is written back from its dump, whether it was updated or not; the first failure
    // stops the rest.
    for (int i = 0; i < gPatchCount; ++i) {
        const std::string dump = BackupPath(NameOf(fis, i).text);
        const std::string device = MSysDevice(i);
        UPDT_LOG("%s(%d): command=[%s if=\"%s\" of=\"%s\" bs=16384]", __func__, __LINE__, UPDT_PROG_DD, dump.c_str(),
                 device.c_str());
        if (RunDd(dump.c_str(), device.c_str(), "16384") != 0)
            return -1;
        MSysProgress(i);
        UPDT_LOG("%s: Finish updating [%s]", __func__, gPatchTable[i].part);
    }
    return 0;
}
