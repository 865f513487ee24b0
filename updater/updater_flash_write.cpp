// The flash partitions of models without a boot disk: the dumps taken before
// anything is written, the write itself with its read-back, and the way back
// from the dumps when the upgrade fails after the flash was touched.
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "lib/temp_file.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "mtd/mtd.h"
#include "updater/backup_record.h"
#include "updater/updater.h"
#include "updater/updater_flash.h"

using namespace flash;

namespace {

// Tags that begin the log lines of the write and of the rollback.
constexpr const char *kDoPatch = "UPDTDoPatch";
constexpr const char *kRollBack = "UPDTRollBack";
// The partition name whose dump KeepDumps must be able to read back as a directory, when the live
// directory has an entry by this name.
constexpr const char *kFisDirectory = "FIS directory";

// Erase ranges of 512 KB. kEraseRangeShift is its power of two (2^19 = 524288), so a right shift
// of a length gives the number of whole ranges.
constexpr uint32_t kEraseRange = 524288;  // erased in ranges of this size first
constexpr int kEraseRangeShift = 19;
// Progress units per byte erased. The copy and the verification each add one unit per byte.
constexpr int kEraseWorkPerByte = 5;
// Tries per row before WriteRow stops retrying.
constexpr int kAttempts = 3;
constexpr int kCopyBlock = 16384;
constexpr int kVerifyBlock = 8192;

// Builds the entry for TOVAMTDModifyFISEntry. The record is zeroed first and at most sizeof(name)
// - 1 bytes of the name are copied, so a longer name is cut and the name still ends in a NUL.
TOVAMTDFisEntry FisRecord(const char *name, uint32_t start, uint32_t size, uint32_t datalen)
{
    TOVAMTDFisEntry record{};
    memcpy(record.name, name, strnlen(name, sizeof(record.name) - 1));
    record.start = start;
    record.size = size;
    record.datalen = datalen;
    return record;
}

// ---- Progress --------------------------------------------------------------

void ReportWork(const FlashState &state)
{
    // An empty work total (every image to write is empty) shows the start of
    // the write rather than divide by it.
    int64_t value = 60;
    // Example: with workTotal 7700 and workDone 3850 the bar shows 60 + 20 = 80. The cap at 100
    // matters because erase work from retried tries keeps adding to workDone.
    if (state.workTotal > 0)
        value += 40 * state.workDone / state.workTotal;
    (void)UPDTSetProgress('P', static_cast<int>(value > 100 ? 100 : value));  // progress only informs
}

// Adds the units and reports at once. It is called for each erase step and for each block copied
// or compared.
void AddWork(FlashState &state, int64_t units)
{
    state.workDone += units;
    ReportWork(state);
}

// ---- Dumps -----------------------------------------------------------------

constexpr size_t kDumpBlock = 16384;
constexpr size_t kRollBackBlock = 131072;

// The dump directory below the patch directory. BackupPath builds the same path followed by
// "/mtd_" and the name.
std::string DumpDir()
{
    return UPDTJoinPath(gszPatchDir, UPDT_FLASH_BACKUP_DIR);
}

// Makes "b@ckup" of the patch directory anew, root's own, and keeps it open
// for the dumps to go in through.
int FreshBackupDir()
{
    // The state keeps the directory's descriptor and a record bound to it. Later dumps, and the
    // record's Write, go through these.
    FlashState &state = flash::RunState();
    const std::string dir = DumpDir();
    syslog(LOG_ERR, "szCmd=[/bin/rm -rf %s; /bin/mkdir -p %s]", dir.c_str(), dir.c_str());
    state.dumpDir = BackupMakeDir(dir);
    state.dumps = BackupRecord(state.dumpDir.get(), dir);
    // Fails only when BackupMakeDir gave no descriptor.
    return state.dumpDir ? 0 : -1;
}

// The dumps' names in "b@ckup".
std::string DumpName(const char *entry)
{
    return std::string("mtd_") + entry;
}

// A record of exactly this directory's partitions, each with its dump.
bool RecordsEveryDump(const BackupRecord &record, const unsigned char *fis, int count)
{
    // A set of dump names, so partitions that share a name collapse into one. With three entries
    // of which two are alike, the record must hold exactly two entries.
    std::set<std::string> dumps;
    for (int i = 0; i < count; ++i)
        dumps.insert(DumpName(NameOf(fis, i).text));
    // The entry counts must match first, so a record that holds an extra dump is refused even when
    // every needed one is present.
    if (dumps.size() != record.Entries().size())
        return false;
    for (const std::string &dump : dumps) {
        if (!record.HasCopy(dump))
            return false;
    }
    return true;
}

// The FIS directory as its kept dump holds it, for the rollback: read from
// the dump the record vouches for, by the name this process has for it.
bool ReadKeptDirectory(FlashState &state)
{
    const UniqueFd kept = state.dumps.OpenCopy(DumpName(kFisDirectory));
    if (!kept)
        return false;
    // The partition reader is handed the already opened dump through /proc/self/fd. It reads that
    // file, not whatever the name in the directory refers to now.
    const std::string dump = "/proc/self/fd/" + std::to_string(kept.get());
    int bytes = 0;
    // The first call, with no buffer, only reports in bytes the size it needs. A count of 0 or
    // less means no entries.
    if (TOVAMTDGetPartitionInfo(dump.c_str(), nullptr, 0, &bytes) <= 0)
        return false;
    std::unique_ptr<unsigned char[]> fis(new (std::nothrow) unsigned char[static_cast<size_t>(bytes)]);
    if (!fis)
        return false;
    // The second call fills the buffer and returns the entry count. Only after both calls succeed
    // do the buffer and count move into the state, for the rollback.
    const int count = TOVAMTDGetPartitionInfo(dump.c_str(), fis.get(), bytes, &bytes);
    if (count <= 0)
        return false;
    state.keptFis = std::move(fis);
    state.keptFisCount = count;
    return true;
}

// Keeps the dumps of an earlier run that did not finish, when a sound record
// names every partition's. True when kept.
bool KeepDumps(const unsigned char *fis, int count)
{
    FlashState &state = flash::RunState();
    const std::string dir = DumpDir();
    state.dumpDir = BackupOpenDir(dir);
    state.dumps = BackupRecord(state.dumpDir.get(), dir);
    // The dumps are kept only if the directory opens, the record loads, the record matches these
    // partitions exactly and, when the live directory names a FIS directory partition, that
    // partition's dump reads back as a directory.
    if (!state.dumpDir || !state.dumps.Load() || !RecordsEveryDump(state.dumps, fis, count) ||
        (GetIdxByName(kFisDirectory, fis, count) >= 0 && !ReadKeptDirectory(state))) {
        // Drops the record and closes the directory, so that FreshBackupDir starts from nothing.
        state.dumps = BackupRecord();
        state.dumpDir.reset();
        return false;
    }
    UPDT_LOG("keep the partitions dumped in %s by an earlier run", dir.c_str());
    return true;
}

// Records the dumps just made, each flushed to disk first.
bool RecordDumps(const unsigned char *fis, int count)
{
    FlashState &state = flash::RunState();
    // Adds one record entry per partition, in directory order. The first refused entry returns
    // false before Write is called.
    for (int i = 0; i < count; ++i) {
        if (!state.dumps.AddCopy(DumpName(NameOf(fis, i).text)))
            return false;
    }
    return state.dumps.Write();
}

// The partition read into its dump, made in "b@ckup" through the
// directory's descriptor: no link at the dump's name is followed.
int DumpPartition(const char *device, const char *name)
{
    FlashState &state = flash::RunState();
    const std::string dump = DumpName(name);
    const UniqueFd in(open(device, O_RDONLY | O_CLOEXEC));
    bool done = false;
    // unlinkat removes an earlier dump of this name. errno is looked at only when unlinkat fails,
    // and ENOENT (no earlier dump) is accepted. If the device does not open, neither call runs.
    if (in && (unlinkat(state.dumpDir.get(), dump.c_str(), 0) == 0 || errno == ENOENT)) {
        // O_CREAT with O_EXCL and O_NOFOLLOW makes a new file or fails; it never opens an existing
        // file or link.
        const UniqueFd out(
            openat(state.dumpDir.get(), dump.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   UPDT_BACKUP_COPY_MODE));
        done = out && TLIBICopyBytes(in.get(), out.get(), kDumpBlock);
    }
    if (!done) {
        // %m prints the errno of the last call that failed.
        UPDT_FLASH_LOG(__func__, "fail to dump [%s] to [%s]: %m", device, BackupPath(name).c_str());
        return -1;
    }
    return 0;
}

// The dump, checked against the record, written onto the partition.
int WriteBackDump(int dump, const char *name, const char *device)
{
    // dump is the caller's descriptor. The copy starts at its current offset and goes in 128 KB
    // blocks.
    const UniqueFd out(open(device, O_WRONLY | O_CLOEXEC));
    if (!out || !TLIBICopyBytes(dump, out.get(), kRollBackBlock)) {
        UPDT_FLASH_LOG(__func__, "fail to write [%s] back to [%s]: %m", BackupPath(name).c_str(), device);
        return -1;
    }
    return 0;
}

// ---- Write -----------------------------------------------------------------

// Fail ends the row with the "counts failed" message, Abort without it.
enum class Attempt { Done, Retry, Fail, Abort };

// Sums datalen over the rows before row whose fneedupdate is 1. Example: flagged rows of 100 and
// 200 bytes at indices 0 and 1 give 300 for row 2. WrittenBefore(gPatchCount) gives the sum over
// the whole table.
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
void EraseRanges(FlashState &state, int fd, const char *device, uint32_t length, uint32_t eraseSize)
{
    // Example: a 1,310,720-byte device with 65,536-byte erase blocks gets 2 ranges (1,048,576
    // bytes), then 262,144 / 65,536 = 4 blocks.
    const uint32_t ranges = length >> kEraseRangeShift;
    uint32_t at = 0;
    // Each step moves at forward and adds its work whether the erase failed or not. A failed range
    // is only logged.
    auto erase = [&](uint32_t size) {
        if (TOVAMTDErasePartitionRange(fd, device, at, size) != 0)
            UPDT_LOG("%s: TOVAMTDErasePartitionRange() %d - %d fail", kDoPatch, static_cast<int>(at),
                     static_cast<int>(at + size));
        at += size;
        AddWork(state, static_cast<int64_t>(kEraseWorkPerByte) * size);
    };
    for (uint32_t i = 0; i < ranges; ++i)
        erase(kEraseRange);
    // EraseDevice has already checked that the remainder is a whole multiple of eraseSize, so
    // these blocks reach the device's end.
    for (uint32_t i = 0; i < (length % kEraseRange) / eraseSize; ++i)
        erase(eraseSize);
}

// One try of a row's erase, write or verification.
void LogTry(const char *what, const char *device, int attempt)
{
    UPDT_FLASH_TRACE(kDoPatch, "Try to %s MTD Partition(%s), [%d/%d]...", what, device, attempt, kAttempts);
}

Attempt EraseDevice(FlashState &state, const char *device, int attempt)
{
    LogTry("Erase", device, attempt);
    mtd_info_user info{};
    if (TOVAMTDGetDeviceInfo(device, &info, sizeof(info)) != 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", device);
        return Attempt::Fail;
    }
    // An erase block larger than a range cannot be covered by whole range steps, so the row fails
    // with no retry.
    if (info.erasesize > kEraseRange) {
        UPDT_FLASH_TRACE(kDoPatch, "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
        return Attempt::Fail;
    }
    // An erase size of 0 cannot divide the rest: it is no whole multiple.
    const uint32_t rest = info.size % kEraseRange;
    if (info.erasesize == 0 || rest % info.erasesize != 0) {
        UPDT_LOG("%s: TOVAMTDErasePartition() fail, Erase MTD rest of size fail !!", kDoPatch);
        return Attempt::Retry;
    }
    // A failed open ends the whole write without the counts-failed message.
    UniqueFd fd(TOVAMTDOpenPartition(device, O_RDWR));
    if (!fd)
        return Attempt::Abort;
    EraseRanges(state, fd.get(), device, info.size, info.erasesize);
    // eraseDone holds the erase work of every erase so far, including those of tries that were
    // later retried, because TryRow rebuilds workDone from it.
    state.eraseDone += static_cast<int64_t>(kEraseWorkPerByte) * info.size;
    return Attempt::Done;
}

Attempt TryRow(FlashState &state, int index, const char *device, int attempt)
{
    const UPDT_PATCH_INFO &row = gPatchTable[index];
    // workDone is rebuilt on each try: two units per byte of the earlier rows (copy and verify)
    // plus all erase work so far. Partial copy work from a failed try is dropped.
    state.workDone = 2 * WrittenBefore(index) + state.eraseDone;
    ReportWork(state);
    // Unlock, erase, write and verify run again in full on every retry.
    if (TOVAMTDUnlock(device) != 0) {
        UPDT_LOG("%s: unlock [%s] fail", kDoPatch, device);
        return Attempt::Retry;
    }
    if (Attempt erased = EraseDevice(state, device, attempt); erased != Attempt::Done)
        return erased;
    const std::string image = UPDTJoinPath(gszPatchDir, row.file);
    LogTry("Write", device, attempt);
    // The image is written, then read back and compared over the same length, using smaller
    // blocks.
    if (UPDTCopyFile(image.c_str(), device, row.datalen, kCopyBlock) != 0)
        return Attempt::Retry;
    LogTry("Verify", device, attempt);
    if (UPDTVerifyFile(image.c_str(), device, row.datalen, kVerifyBlock) != 0)
        return Attempt::Retry;
    return Attempt::Done;
}

void LogRowFailed(const char *device, int attempts)
{
    UPDT_FLASH_TRACE(kDoPatch, "Try to Update [%s] %d counts failed ...", device, attempts);
}

int WriteRow(FlashState &state, int index)
{
    const UPDT_PATCH_INFO &row = gPatchTable[index];
    const char *device = SzUPDTGetDeviceByName(row.part);
    if (device == nullptr) {
        UPDT_FLASH_LOG(kDoPatch, "fail to get device path");
        return -1;
    }
    // The device is resized to the row's start and size once, before any try.
    if (TOVAMTDModifyPartitionSize(device, row.start, row.size) != 0) {
        UPDT_LOG("%s: TOVAMTDModifyPartitionSize() fail", kDoPatch);
        return -1;
    }
    // Starting at Retry enters the loop. It ends on Done, Fail or Abort, or after kAttempts tries.
    Attempt result = Attempt::Retry;
    int attempt = 0;
    for (; attempt < kAttempts && result == Attempt::Retry; ++attempt)
        result = TryRow(state, index, device, attempt);
    if (result == Attempt::Abort)
        return -1;
    if (result != Attempt::Done) {
        // The loop has already counted the failing try, so a Fail on the second try (attempt 1)
        // leaves attempt at 2 and reports 1. Running out of retries reports kAttempts.
        LogRowFailed(device, result == Attempt::Fail ? attempt - 1 : kAttempts);
        return -1;
    }
    // The FIS entry is rewritten only after the image has been verified, so the directory gives
    // the new data length only for a partition that holds the new data.
    TOVAMTDFisEntry entry = FisRecord(row.part, row.start, row.size, static_cast<uint32_t>(row.datalen));
    if (TOVAMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        UPDT_LOG("%s: TOVAMTDModifyFISEntry() fail", kDoPatch);
        return -1;
    }
    UPDT_LOG("%s: Finish updating [%s]", kDoPatch, row.part);
    return 0;
}

// The partition's blocks: the image and the device compared, or the image
// copied onto the device.
struct Transfer {
    // Both descriptors are owned and closed when the Transfer goes out of scope, including when
    // OpenTransfer fails partway.
    UniqueFd image;
    UniqueFd device;
};

bool OpenTransfer(Transfer &t, const char *image, const char *device, int deviceFlags, const char *func)
{
    t.image = UPDTOpenPatchFile(image);
    if (!t.image) {
        UPDT_FLASH_TRACE(func, "open [%s] error: (%d) %s.", image, errno, strerror(errno));
        return false;
    }
    t.device.reset(open(device, deviceFlags | O_CLOEXEC));
    if (!t.device) {
        UPDT_FLASH_TRACE(func, "open [%s] error: (%d) %s.", device, errno, strerror(errno));
        return false;
    }
    return true;
}

void LogShortImage(const char *image, int64_t copied, int64_t length, const char *func)
{
    // Logs only when the bytes moved differ from the expected length. The errno shown is whatever
    // the last call left.
    if (copied != length)
        UPDT_FLASH_TRACE(func, "read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", image,
                         static_cast<long long>(copied), static_cast<long long>(length), errno, strerror(errno));
}

void LogIoError(const char *what, const char *path, const char *func)
{
    UPDT_FLASH_TRACE(func, "%s file [%s] error: (%d) %s.", what, path, errno, strerror(errno));
}

// The whole image, block by block, through `step` with the device's
// descriptor: the copy writes each block, the verification compares it with
// the device's, in the second of the `blocks` blocks of memory it is given.
// 0, or -1 when anything fails, logged in the name of func.
template <typename Step>
int TransferBlocks(const char *image, const char *device, int deviceFlags, int64_t length, int blockSize, int blocks,
                   const char *func, Step step)
{
    // A zero length or a non-positive block size is refused before anything is opened.
    if (image == nullptr || device == nullptr || length == 0 || blockSize <= 0)
        return -1;
    FlashState &state = flash::RunState();
    Transfer t;
    if (!OpenTransfer(t, image, device, deviceFlags, func))
        return -1;
    const size_t blockBytes = static_cast<size_t>(blockSize);
    // The buffer is blocks times the block size: one block for the copy, two for the verification,
    // which reads the device into the second block.
    std::unique_ptr<unsigned char[]> memory(new (std::nothrow) unsigned char[static_cast<size_t>(blocks) * blockBytes]);
    if (!memory) {
        UPDT_FLASH_TRACE(func, "malloc [%d] fail: (%d) %s.", blockSize, errno, strerror(errno));
        return -1;
    }
    int64_t done = 0;
    // The loop reads until the image ends. length does not bound it and only feeds the short-image
    // log, so the whole image is transferred whatever its size.
    for (;;) {
        const ssize_t got = ReadFull(t.image.get(), memory.get(), blockBytes);
        if (got < 0) {
            LogIoError("read", image, func);
            return -1;
        }
        if (got == 0)
            break;
        // step receives the bytes read and this block's offset in the image. A false result
        // returns -1 without the short-image log.
        if (!step(t.device.get(), memory.get(), got, done))
            return -1;
        done += got;
        // Each block adds its bytes as work, so the copy and the verification each add the image's
        // size once.
        AddWork(state, got);
    }
    LogShortImage(image, done, length, func);
    return 0;
}

// ---- Rollback --------------------------------------------------------------

int RollBackRow(int rowIndex, const unsigned char *fis, int count)
{
    const UPDT_PATCH_INFO &row = gPatchTable[rowIndex];
    // The partition is looked up in the given directory by the row's name. Start, size and data
    // length come from that entry, not from the patch table.
    const int index = GetIdxByName(row.part, fis, count);
    if (index < 0) {
        UPDT_FLASH_LOG(kRollBack, "get idx of partition %d [%s] fail", rowIndex, row.part);
        return -1;
    }
    const char *device = SzUPDTGetDeviceByName(row.part);
    if (device == nullptr) {
        UPDT_FLASH_LOG(kRollBack, "fail to get device path");
        return -1;
    }
    const EntryName name = NameOf(fis, index);
    // Checked before the partition is touched: a dump that is not what was
    // saved leaves the partition as it stands.
    const UniqueFd saved = flash::RunState().dumps.OpenCopy(DumpName(name.text));
    if (!saved)
        return -1;
    const uint32_t start = EntryWord(fis, index, kFisStartAt);
    const uint32_t size = EntryWord(fis, index, kFisSizeAt);
    // The steps run in the same order as in WriteRow (resize, unlock, erase, write), but once,
    // with no retry and no read-back.
    if (TOVAMTDModifyPartitionSize(device, start, size) != 0) {
        UPDT_LOG("%s: TOVAMTDModifyPartitionSize() fail", kRollBack);
        return -1;
    }
    if (TOVAMTDUnlock(device) != 0) {
        UPDT_LOG("%s: unlock [%s] fail", kRollBack, device);
        return -1;
    }
    UPDT_FLASH_TRACE(kRollBack, "TOVAMTDErasePartition(%s)...", device);
    if (TOVAMTDErasePartition(device) != 0) {
        UPDT_LOG("%s: TOVAMTDErasePartition() fail", kRollBack);
        return -1;
    }
    const std::string dump = BackupPath(name.text);
    UPDT_FLASH_LOG(kRollBack, "command=[%s if=\"%s\" of=\"%s\" bs=131072]", UPDT_PROG_DD, dump.c_str(), device);
    if (WriteBackDump(saved.get(), name.text, device) != 0)
        return -1;
    // Restores the data length the given directory recorded.
    TOVAMTDFisEntry entry = FisRecord(name.text, start, size, EntryWord(fis, index, kFisDatalenAt));
    if (TOVAMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        UPDT_LOG("%s: TOVAMTDModifyFISEntry() fail", kRollBack);
        return -1;
    }
    return 0;
}

}  // namespace

std::string flash::BackupPath(const char *name)
{
    // The same path as DumpDir() followed by "/" and DumpName(name).
    return UPDTJoinPath(gszPatchDir, UPDT_FLASH_BACKUP_DIR) + "/mtd_" + name;
}

int flash::RunDd(const char *from, const char *to, const char *blockSize)
{
    const std::string in = std::string("if=") + from;
    const std::string out = std::string("of=") + to;
    const std::string bs = std::string("bs=") + blockSize;
    // dd gets the if=, of= and bs= operands built above. Any nonzero status is logged with the
    // command and gives -1.
    int status = TLIBCExecl(UPDT_PROG_DD, TLIBC_FORK_CLOSE_FDS, in.c_str(), out.c_str(), bs.c_str(), nullptr);
    if (status != 0) {
        UPDT_FLASH_LOG(__func__, "failed to execute cmd=[%s %s %s %s], ret = %d", UPDT_PROG_DD, in.c_str(),
                       out.c_str(), bs.c_str(), status);
        return -1;
    }
    return 0;
}

int UPDTBackupOldPartition(const unsigned char *fis, int count)
{
    if (fis == nullptr || count <= 0) {
        UPDT_FLASH_LOG(__func__, "parameter error ");
        return -1;
    }
    // With kept dumps no partition is read again, but progress still steps through 30 + 5i for
    // each partition: 30, 35, 40 for three.
    if (KeepDumps(fis, count)) {
        for (int i = 0; i < count; ++i)
            (void)UPDTSetProgress('P', 30 + 5 * i);  // progress only informs
        return 0;
    }
    if (FreshBackupDir() != 0)
        return -1;
    for (int i = 0; i < count; ++i) {
        const EntryName name = NameOf(fis, i);
        // Partitions are dumped in directory order. The first one with no device path, or whose
        // dump fails, stops the run, leaving dumps in the directory with no record.
        const char *device = SzUPDTGetDeviceByName(name.text);
        if (device == nullptr) {
            UPDT_FLASH_LOG(__func__, "fail to get device path");
            return -1;
        }
        const std::string dump = BackupPath(name.text);
        UPDT_FLASH_LOG(__func__, "command=[%s if=\"%s\" of=\"%s\" bs=16384]", UPDT_PROG_DD, device, dump.c_str());
        if (DumpPartition(device, name.text) != 0)
            return -1;
        (void)UPDTSetProgress('P', 30 + 5 * i);  // progress only informs
    }
    // Only dumps on record are kept by a run after this one: a run that
    // wrote the flash without one would leave a retry nothing but the new
    // partitions to dump.
    if (!RecordDumps(fis, count)) {
        UPDT_LOG("fail to record the backup in %s", DumpDir().c_str());
        return -1;
    }
    return 0;
}

int UPDTDoPatch(const unsigned char *fis, int count)
{
    if (fis == nullptr || count <= 0) {
        UPDT_FLASH_LOG(__func__, "parameter error ");
        return -1;
    }
    // No rows means nothing to write, which counts as success.
    if (gPatchCount <= 0)
        return 0;
    // One negative balance anywhere triggers a single resize of the whole table, and the loop
    // stops after it.
    for (int i = 0; i < gPatchCount; ++i) {
        if (gPatchTable[i].balance >= 0)
            continue;
        UPDT_FLASH_LOG(__func__, "NEED RESIZE THE PARTITION");
        if (ErrUPDTAdjustPartitionSize(gPatchTable, gPatchCount) != 0) {
            UPDT_FLASH_LOG(__func__, "fail to resize");
            return -1;
        }
        break;
    }
    FlashState &state = flash::RunState();
    // workTotal is 7.7 units per byte to write. Erase work counts per device byte, and the copy
    // plus the verification count 2 per data byte.
    state.workTotal = static_cast<int64_t>(static_cast<double>(WrittenBefore(gPatchCount)) * 7.7);
    for (int i = 0; i < gPatchCount; ++i) {
        // Rows flagged 0 are skipped. The first failing row stops the rest, leaving the earlier
        // rows written for UPDTRollBack to restore.
        if (gPatchTable[i].fneedupdate == 0) {
            UPDT_LOG("%s: skip updating [%s]", __func__, gPatchTable[i].part);
            continue;
        }
        if (WriteRow(state, i) != 0)
            return -1;
    }
    return 0;
}

int UPDTCopyFile(const char *image, const char *device, int64_t length, int blockSize)
{
    // One block buffer. Each block must be written whole; a short write counts as a failure.
    return TransferBlocks(image, device, O_WRONLY, length, blockSize, 1, __func__,
                          [&, func = __func__](int fd, unsigned char *block, ssize_t got, int64_t) {
                              if (write(fd, block, static_cast<size_t>(got)) == got)
                                  return true;
                              LogIoError("write", device, func);
                              return false;
                          });
}

int UPDTVerifyFile(const char *image, const char *device, int64_t length, int blockSize)
{
    return TransferBlocks(image, device, O_RDONLY, length, blockSize, 2, __func__,
                          [&, func = __func__](int fd, unsigned char *mine, ssize_t got, int64_t offset) {
                              unsigned char *theirs = mine + blockSize;
                              if (ReadFull(fd, theirs, static_cast<size_t>(got)) != got) {
                                  LogIoError("read", device, func);
                                  return false;
                              }
                              if (memcmp(mine, theirs, static_cast<size_t>(got)) == 0)
                                  return true;
                              UPDT_FLASH_TRACE(func, "compare file [%s] vs [%s] error at offset 0x%lld", image, device,
                                               static_cast<long long>(offset));
                              return false;
                          });
}

int UPDTRollBack(const unsigned char *fis, int count)
{
    if (fis == nullptr || count <= 0) {
        UPDT_FLASH_LOG(__func__, "parameter error ");
        return -1;
    }
    // Rows are restored in table order, skipping the same rows UPDTDoPatch skips. The first
    // failing row stops the run and leaves the later rows as they stand.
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

