// The flash partitions of models without a boot disk: the device of each
// partition, which partitions this patch rewrites and how large they become.
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/tlibc.h"
#include "lib/unique.h"
#include "mtd/mtd.h"
#include "updater/updater.h"
#include "updater/updater_flash.h"

// Pairs of names and devices. UPDTFlashSetUp fills the first rows, and an entry with a null name
// ends every lookup.
UPDT_DEVICE_ENTRY UPDT_DEVICE_MAP[UPDT_DEVICE_MAP_MAX] = {};
char gszDevMtdPartition[32] = "";
// 0 until ReadEraseBlockSize or UPDTMSysInitPatchInfo sets it; every block count divides by it.
uint32_t gEraseBlockSize = 0;

using namespace flash;

namespace {

constexpr const char *kInitPatchInfo = "UPDTInitPatchInfo";
constexpr const char *kFisDevice = "/dev/mtd5";
constexpr const char *kBootloaderDevice = "/dev/mtd0";
constexpr const char *kBootloaderImage = "RedBoot.msys";
constexpr const char *kFisDirectoryName = "FIS directory";
constexpr const char *kFirstPartitionName = "RedBoot";
// The bytes read from the partition in each comparison round.
constexpr int kCompareBlock = 16384;

constexpr int kFlashRows = 6;

// UPDTFlashSetUp copies these rows into gPatchTable. Each row is later found in the FIS directory
// by its name, ignoring case, so every name here must appear among the entries.
const UPDT_PATCH_INFO kFlashTemplate[kFlashRows] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS directory", "FIS directory", 0, 0, 0, 0, 0, 0, 1},
};

const UPDT_DEVICE_ENTRY kFlashDevices[kFlashRows] = {
    {"RedBoot", "/dev/mtd0"},        {"zImage", "/dev/mtd1"},         {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},         {"RedBoot Config", "/dev/mtd4"}, {"FIS directory", "/dev/mtd5"},
};

// Rounds up: with 0x20000-byte erase blocks, 200000 bytes take 2 blocks and 0 bytes take 0.
uint32_t BlocksFor(uint64_t bytes)
{
    return static_cast<uint32_t>((bytes + gEraseBlockSize - 1) / gEraseBlockSize);
}

void LogRow(const UPDT_PATCH_INFO &row, uint32_t blocks)
{
    syslog(LOG_ERR,
           "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
           "fneedupdate[%d]",
           row.part, row.file, row.start, static_cast<int>(row.size), static_cast<unsigned long>(row.datalen),
           static_cast<int>(blocks), row.balance, row.fneedupdate);
}

enum class Comparison { Equal, Differs, Unreadable };

// Compares the bootloader partition's bytes, as they are read, with the
// image padded with 0xFF to the partition's length: what comparing their
// checksums decides, without a padded copy that needs room in /tmp. An image
// longer than the partition differs.
Comparison ComparePaddedImage(const char *image, const char *device)
{
    const UniqueFd partition(open(device, O_RDONLY | O_CLOEXEC));
    if (!partition) {
        UPDT_LOG("fail to open %s", device);
        return Comparison::Unreadable;
    }
    const UniqueFd patch = UPDTOpenPatchFile(image);
    if (!patch) {
        UPDT_LOG("fail to open %s", image);
        return Comparison::Differs;  // as an image that could not be copied
    }
    std::vector<unsigned char> onFlash(kCompareBlock), inImage(kCompareBlock);
    bool imageEnded = false;
    for (;;) {
        const ssize_t flashBytes = ReadFull(partition.get(), onFlash.data(), onFlash.size());
        if (flashBytes < 0) {
            UPDT_LOG("fail to read %s: %m", device);
            return Comparison::Unreadable;
        }
        // Past the image's end the padding takes its place.
        ssize_t imageBytes = 0;
        if (!imageEnded) {
            // Once the partition has ended, one more byte is asked of the image; any byte there
            // means the image is longer than the partition.
            imageBytes = ReadFull(patch.get(), inImage.data(), flashBytes == 0 ? 1 : static_cast<size_t>(flashBytes));
            if (imageBytes < 0) {
                UPDT_LOG("fail to read %s: %m", image);
                return Comparison::Differs;
            }
        }
        if (flashBytes == 0)
            return imageBytes == 0 ? Comparison::Equal : Comparison::Differs;
        imageEnded = imageBytes < flashBytes;
        // A short image read is padded with 0xFF. For a 32768-byte partition and a 20000-byte
        // image, the second round gets 3616 image bytes and 12768 bytes of padding, and any later
        // round compares padding only.
        std::fill(inImage.begin() + imageBytes, inImage.begin() + flashBytes, 0xFF);
        if (memcmp(onFlash.data(), inImage.data(), static_cast<size_t>(flashBytes)) != 0)
            return Comparison::Differs;
    }
}

// Whether the bootloader partition must be rewritten with the image.
bool BootloaderDiffers(const char *image)
{
    // Only a found difference rewrites the row. An unreadable partition, like an equal one, leaves
    // it as it is.
    const bool rewrite = ComparePaddedImage(image, kBootloaderDevice) == Comparison::Differs;
    if (!rewrite)
        UPDT_LOG("Skipping %s due to the checksum matches the given MTD or one of white list checksums", image);
    return rewrite;
}

// Reads the device of the FIS directory for the erase-block size.
bool ReadEraseBlockSize()
{
    // The device comes from UPDT_DEVICE_MAP, so UPDTFlashSetUp must have run first.
    const char *device = SzUPDTGetDeviceByName(kFisDirectoryName);
    mtd_info_user info{};
    if (device == nullptr || TOVAMTDGetDeviceInfo(device, &info, sizeof(info)) != 0) {
        UPDT_FLASH_LOG(kInitPatchInfo, "fail to get device info");
        return false;
    }
    gEraseBlockSize = info.erasesize;
    // Rejected because every block count divides by it.
    if (gEraseBlockSize == 0) {
        UPDT_FLASH_LOG(kInitPatchInfo, "gEraseBlockSize == 0");
        return false;
    }
    return true;
}

// The bytes from the flash's first partition to the end of the FIS
// directory, or 0 when they cannot be told.
uint32_t FlashSize(const unsigned char *fis, int count)
{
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
    // A missing directory entry leaves dirSize at 0. A first partition at or past the directory
    // also fails.
    if (dirSize == 0 || first >= dirStart) {
        UPDT_FLASH_LOG(kInitPatchInfo, "ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx",
                       static_cast<unsigned long>(dirStart), static_cast<unsigned long>(first),
                       static_cast<unsigned long>(dirSize));
        return 0;
    }
    // For example, the first partition at 0 and the directory at 0xFE0000 with size 0x20000 give
    // 0x1000000 bytes.
    return dirStart + dirSize - first;
}

// Fills one row from its FIS entry and the patch directory: the number of
// erase blocks its new image takes (0 when the row stays as it is).
uint32_t FillRow(UPDT_PATCH_INFO &row, const unsigned char *fis, int index)
{
    const uint32_t start = EntryWord(fis, index, kFisStartAt);
    const uint32_t length = EntryWord(fis, index, kFisSizeAt);
    int64_t imageSize = 0;
    bool rewrite = false;
    if (!FileSize(row.file, &imageSize))
        UPDT_FLASH_LOG(kInitPatchInfo, "file [%s] not included in the patch package ", row.file);
    else
        rewrite = strcmp(row.file, kBootloaderImage) != 0 || BootloaderDiffers(row.file);
    row.start = start;
    row.size = length;
    row.adjust = 0;
    uint32_t blocks = 0;
    if (rewrite) {
        row.datalen = static_cast<int32_t>(imageSize);
        blocks = BlocksFor(static_cast<uint64_t>(imageSize));
        // A 0x200000-byte partition with 0x20000-byte blocks has 16 blocks. A 0x250000-byte image
        // needs 19, so balance is -3 and ErrUPDTAdjustPartitionSize must find 3 blocks.
        row.balance = static_cast<int32_t>(length / gEraseBlockSize - blocks);
        row.fneedupdate = 1;
    } else {
        // A row left as it is keeps its stored data length, and its balance is the spare room it
        // can lend. Its blocks are not counted against the flash size.
        const uint32_t datalen = EntryWord(fis, index, kFisDatalenAt);
        row.datalen = static_cast<int32_t>(datalen);
        row.balance = static_cast<int32_t>(length / gEraseBlockSize - BlocksFor(datalen));
        row.fneedupdate = 0;
    }
    LogRow(row, blocks);
    return blocks;
}

// ---- Size adjustment -------------------------------------------------------

// The movable row with the most blocks to spare (the earlier on a tie),
// never the receiver itself; -1 when there is none.
int Donor(const UPDT_PATCH_INFO *table, int count, int receiver)
{
    int best = -1;
    for (int i = 0; i < count; ++i) {
        if (i == receiver || UPDTIsFixedPartition(table[i].part))
            continue;
        if (best < 0 || table[i].balance > table[best].balance)
            best = i;
    }
    return best;
}

}  // namespace

// Retries reads interrupted by a signal and stops at end of file, so a count below size means the
// file ended there.
ssize_t flash::ReadFull(int fd, unsigned char *buffer, size_t size)
{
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

// A path that UPDTIsPatchFile rejects counts as missing without being examined. lstat reports a
// symbolic link itself, not its target, and *size is written only on success.
bool flash::FileSize(const char *path, int64_t *size)
{
    struct stat st;
    if (!UPDTIsPatchFile(path) || lstat(path, &st) != 0)
        return false;
    *size = st.st_size;
    return true;
}

// Must run before UPDTInitPatchInfo. It sets the FIS device and fills gPatchTable from the
// template. It zeroes the device map before copying the six pairs, so any row after them has a
// null name that ends lookups.
void UPDTFlashSetUp()
{
    snprintf(gszDevMtdPartition, sizeof(gszDevMtdPartition), "%s", kFisDevice);
    memcpy(gPatchTable, kFlashTemplate, sizeof(kFlashTemplate));
    gPatchCount = kFlashRows;
    memset(UPDT_DEVICE_MAP, 0, sizeof(UPDT_DEVICE_MAP));
    memcpy(UPDT_DEVICE_MAP, kFlashDevices, sizeof(kFlashDevices));
    UPDT_LOG("This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}

const char *SzUPDTGetDeviceByName(const char *name)
{
    if (name == nullptr) {
        UPDT_FLASH_LOG(__func__, "parameter error");
        return nullptr;
    }
    // Matches ignoring case, and the first match wins.
    for (int i = 0; i < UPDT_DEVICE_MAP_MAX && UPDT_DEVICE_MAP[i].name != nullptr; ++i) {
        if (strcasecmp(UPDT_DEVICE_MAP[i].name, name) == 0)
            return UPDT_DEVICE_MAP[i].device;
    }
    UPDT_FLASH_LOG(__func__, "unknown partition name [%.16s]", name);
    return nullptr;
}

// The index of the first entry whose name, read as at most 16 bytes, matches ignoring case.
int GetIdxByName(const char *name, const unsigned char *fis, int count)
{
    if (name == nullptr || fis == nullptr) {
        UPDT_FLASH_LOG(__func__, "parameter error");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (strcasecmp(NameOf(fis, i).text, name) == 0)
            return i;
    }
    UPDT_FLASH_LOG(__func__, "unknown partition name [%.16s]", name);
    return -1;
}

// The rows that ErrUPDTAdjustPartitionSize never resizes, moves or takes blocks from.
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

// Reads the first two words the checksum tool prints, each at most 15 characters, so both buffers
// need room for 16 bytes. A word that cannot be read is only logged; once the tool has started,
// the result is 0.
int UPDTGetCksum(const char *path, char *cksum, char *size)
{
    // Without a shell: the path is one argument whatever it holds.
    UniqueFile pipe(TLIBCPopen(UPDT_PROG_CKSUM, "r", path, nullptr));
    if (!pipe) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", path);
        return -1;
    }
    if (fscanf(pipe.get(), "%15s", cksum) != 1)
        UPDT_LOG("Fail to get checksum, err=%m");
    if (fscanf(pipe.get(), "%15s", size) != 1)
        UPDT_LOG("Fail to get file size, err=%m");
    (void)TLIBCPclose(pipe.release());  // only the output is wanted
    return 0;
}

// FillRow counts in blocks, so the erase-block size is read before any row is filled. Every
// template row needs an entry of its name, or the whole table fails. The blocks of the new images
// are then checked against the flash as a whole: 0x1000000 bytes with 0x20000-byte blocks allow
// 128.
int UPDTInitPatchInfo(const unsigned char *fis, int count)
{
    if (fis == nullptr || count <= 0) {
        UPDT_FLASH_LOG(__func__, "parameter error ");
        return -1;
    }
    if (!ReadEraseBlockSize())
        return -1;
    const uint32_t flashSize = FlashSize(fis, count);
    if (flashSize == 0) {
        UPDT_FLASH_LOG(__func__, "flashsize == 0");
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, gEraseBlockSize);
    uint64_t total = 0;
    for (int i = 0; i < gPatchCount; ++i) {
        const int index = GetIdxByName(gPatchTable[i].part, fis, count);
        if (index < 0) {
            UPDT_FLASH_LOG(__func__, "get idx of partition %d [%s] fail", i, gPatchTable[i].part);
            return -1;
        }
        total += FillRow(gPatchTable[i], fis, index);
    }
    if (total > flashSize / gEraseBlockSize) {
        UPDT_FLASH_LOG(__func__, "the binary size exceeds flash size limit(total = %d)", static_cast<int>(total));
        return -1;
    }
    return 0;
}

// Works in two passes. The first lends one block at a time from the best donor to each row in
// deficit until its balance reaches 0, and fails when no donor has a block to spare. The second
// walks the rows in order: each changed row grows or shrinks by its adjust, and each movable row
// after a change moves by the sum of the adjusts before it. With adjusts 0, +3, -3, the first row
// is skipped, the second grows by 3 blocks, and the third moves 3 blocks later and shrinks by 3.
int ErrUPDTAdjustPartitionSize(UPDT_PATCH_INFO *table, int count)
{
    for (int receiver = 0; receiver < count; ++receiver) {
        while (table[receiver].balance < 0) {
            const int donor = Donor(table, count, receiver);
            if (donor < 0 || table[donor].balance < 1) {
                UPDT_FLASH_LOG(__func__, "negative balance");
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
        // A row is skipped only while nothing before it has changed and it has no adjust of its
        // own.
        if (UPDTIsFixedPartition(row.part) || (shift == 0 && row.adjust == 0))
            continue;
        // A moved or resized row must be rewritten.
        row.fneedupdate = 1;
        // A negative shift or adjust wraps in the unsigned product, and the unsigned sum turns it
        // back into a subtraction.
        row.start += static_cast<uint32_t>(shift) * gEraseBlockSize;
        row.size += static_cast<uint32_t>(row.adjust) * gEraseBlockSize;
        shift += row.adjust;
    }
    return 0;
}

