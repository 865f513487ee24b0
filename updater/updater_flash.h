// What the files of the flash partitions share: the FIS entries as the flash
// driver stores them, the state the flash work keeps for the length of a run,
// the dumps in "b@ckup", and the form of their log lines.
#pragma once

#include <sys/types.h>
#include <syslog.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "lib/unique.h"
#include "mtd/mtd.h"
#include "updater/backup_record.h"
#include "updater/updater.h"

// The flash messages name the operation the caller asked for, whichever
// helper logs them: "Operation(line): text" after the tool's own prefix, or
// "file:line(Operation) text" in place of it.
#define UPDT_FLASH_LOG(operation, fmt, ...) \
    UPDT_LOG("%s(%d): " fmt, operation, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define UPDT_FLASH_TRACE(operation, fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, __FILE__, __LINE__, operation __VA_OPT__(, ) __VA_ARGS__)

namespace flash {

// ---- FIS entries -----------------------------------------------------------

constexpr size_t kFisNameSize = 16;
constexpr size_t kFisStartAt = 16;
constexpr size_t kFisSizeAt = 24;
constexpr size_t kFisDatalenAt = 32;

inline const unsigned char *Entry(const unsigned char *fis, int index)
{
    return fis + static_cast<size_t>(index) * TOVAMTD_FIS_DIR_ENTRY_SIZE;
}

inline uint32_t EntryWord(const unsigned char *fis, int index, size_t at)
{
    uint32_t value;
    memcpy(&value, Entry(fis, index) + at, sizeof(value));
    return value;
}

// The entry's name: its 16-byte field, which need not end in a NUL.
struct EntryName {
    char text[kFisNameSize + 1];
};

inline EntryName NameOf(const unsigned char *fis, int index)
{
    EntryName name{};
    memcpy(name.text, Entry(fis, index), kFisNameSize);
    return name;
}

// ---- The run's flash state ---------------------------------------------------

struct FlashState {
    // The FIS directory as the flash step read it: the old geometry and
    // entries that the rollback puts back. Kept until the run's end.
    std::unique_ptr<unsigned char[]> fis;
    int fisCount = 0;
    // The FIS directory of dumps kept from an earlier run that did not
    // finish: the flash may hold that run's geometry by now, so the rollback
    // puts back this one instead.
    std::unique_ptr<unsigned char[]> keptFis;
    int keptFisCount = 0;
    // The work of the flash write, in units: 1 per byte written or compared,
    // 5 per byte erased. Set only by the write; never reset during a run.
    int64_t workTotal = 0;
    int64_t workDone = 0;
    int64_t eraseDone = 0;
    // "b@ckup" as the dumps were made or kept in, open, and the record of
    // their checksums: the rollback writes back only what these hold.
    UniqueFd dumpDir;
    BackupRecord dumps;
};

// The one state of the run, for the public functions to hand to their helpers.
FlashState &RunState();

// ---- Shared by the flash of FIS models and of MSys devices --------------------

// The size of a patch image; an image that is not a regular file counts as
// missing.
[[nodiscard]] bool FileSize(const char *path, int64_t *size);
// Reads up to size bytes, as much as the file gives: the count, or -1.
[[nodiscard]] ssize_t ReadFull(int fd, unsigned char *buffer, size_t size);
// The dump of the named partition in "b@ckup" of the patch directory.
std::string BackupPath(const char *name);
// Runs dd without a shell, so that a path is one argument whatever it holds.
// 0, or -1 (logged).
[[nodiscard]] int RunDd(const char *from, const char *to, const char *blockSize);

}  // namespace flash
