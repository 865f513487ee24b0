// The flash partitions of models without a boot disk: the MTD character
// devices "/dev/mtd0" ... "/dev/mtd5" and the RedBoot FIS directory that
// lists them. Every function logs its failures and answers -1; none stores a
// code in the error record.
#pragma once

#include <cstdint>

// One entry of the FIS directory as it lies on flash; the directory ends at
// the first entry whose first byte is 0xFF.
constexpr int TOVAMTD_FIS_DIR_ENTRY_SIZE = 256;

// The flash driver's request to rewrite the FIS directory entry that bears
// `name` (all 16 bytes compared; NUL-padded, need not end in NUL).
struct TOVAMTDFisEntry {
    char name[16];
    uint32_t start;    // flash start address
    uint32_t size;     // bytes
    uint32_t datalen;  // bytes of image data inside the partition
};
static_assert(sizeof(TOVAMTDFisEntry) == 28, "the flash driver reads 28 bytes");

// Opens the device with `flags` (never creating it): the descriptor, or -1.
[[nodiscard]] int TOVAMTDOpenPartition(const char *device, int flags);
// Reads the FIS directory of `device`. With buf NULL and size 0 only counts;
// otherwise copies every entry whole into buf. The number of entries, with
// 256 times that number in *bytes; -1 (and *bytes untouched) on failure.
[[nodiscard]] int TOVAMTDGetPartitionInfo(const char *device, void *buf, int size, int *bytes);
// The kernel's mtd_info_user (32 bytes) into buf, zeroed first in full;
// length must be at least 32. 0 or -1.
[[nodiscard]] int TOVAMTDGetDeviceInfo(const char *device, void *buf, int length);
// Asks the flash driver to give the partition of `device` this extent. 0 or -1.
[[nodiscard]] int TOVAMTDModifyPartitionSize(const char *device, uint32_t start, uint32_t size);
// Asks the flash driver to rewrite, on the FIS directory device, the entry
// that bears entry->name. 0 or -1.
[[nodiscard]] int TOVAMTDModifyFISEntry(const char *device, const TOVAMTDFisEntry *entry);
// Erases the whole partition. 0 or -1.
[[nodiscard]] int TOVAMTDErasePartition(const char *device);
// Erases [start, start + length) of the open device fd, which stays open;
// `name` only names it in messages. 0 or -1.
[[nodiscard]] int TOVAMTDErasePartitionRange(int fd, const char *name, uint32_t start, uint32_t length);
// Locks the whole partition when lock is 1, else unlocks it. 0 or -1.
[[nodiscard]] int TOVAMTDILock(const char *device, int lock);
[[nodiscard]] int TOVAMTDUnlock(const char *device);
