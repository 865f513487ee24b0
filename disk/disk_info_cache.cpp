// The enumeration cache "/tmp/enumlist_det": the disk records as the
// hardware daemon last wrote them, so callers list disks without globbing
// sysfs or waking drives for their temperature.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk/disk.h"
#include "disk/disk_list.h"
#include "disk/hardware_log.h"
#include "lib/shared_tmp.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

// Readers open this name, and the rebuild fills kCacheTemp and then renames it here, so a reader
// opens either the previous file or a complete new one.
constexpr const char *kCache = "/tmp/enumlist_det";
constexpr const char *kCacheTemp = "/tmp/enumlist_det.tmp";
constexpr const char *kDaemon = "zelkd";
// Owner may read and write; everyone else may only read.
constexpr mode_t kCacheMode = 0644;

// The file is raw records back to back, so record n starts at byte n * 312; moving any field
// changes how every existing file is read.
static_assert(sizeof(TOVADiskInfoCacheRecord) == 312 && offsetof(TOVADiskInfoCacheRecord, name) == 20 &&
              offsetof(TOVADiskInfoCacheRecord, path) == 36 && offsetof(TOVADiskInfoCacheRecord, model) == 164 &&
              offsetof(TOVADiskInfoCacheRecord, size) == 296 &&
              offsetof(TOVADiskInfoCacheRecord, temperature) == 304 &&
              offsetof(TOVADiskInfoCacheRecord, blockSize) == 308);

// The port types the writer enumerates, in its order.
constexpr int kRebuildOrder[] = {TOVA_DISK_PORT_INTERNAL, TOVA_DISK_PORT_EBOX, TOVA_DISK_PORT_CACHE,
                                 TOVA_DISK_PORT_SYSD,     TOVA_DISK_PORT_USB,  TOVA_DISK_PORT_ESATA};

// A text field of the file, ended inside its own width whatever it holds.
template <size_t Out, size_t In>
void FieldCopy(char (&out)[Out], const char (&in)[In])
{
    // At most In - 1 characters plus the terminator are written, so out never overflows; a 16-byte
    // in fills at most 16 bytes of out.
    static_assert(Out >= In);
    // Bounded by In - 1 because a field read from the file need not be terminated: sixteen letters
    // in a 16-byte field come out as the first fifteen.
    const size_t length = strnlen(in, In - 1);
    memcpy(out, in, length);
    out[length] = '\0';
}

// Makes a heap copy of a file record for the caller to free with TOVADiskInfoFree; calloc zeroes
// every field the file does not carry.
TOVADiskInfo *RecordFrom(const TOVADiskInfoCacheRecord &cached)
{
    auto record = static_cast<TOVADiskInfo *>(calloc(1, sizeof(TOVADiskInfo)));
    if (record == nullptr)
        return nullptr;
    record->index = cached.index;
    record->slot = cached.slot;
    record->container = cached.container;
    record->unit = cached.unit;
    record->partition = cached.partition;
    FieldCopy(record->name, cached.name);
    FieldCopy(record->path, cached.path);
    FieldCopy(record->model, cached.model);
    record->size = cached.size;
    record->temperature = cached.temperature;
    record->blockSize = cached.blockSize;
    // The file holds no erase state, so it is asked of the drive at read time.
    record->erasing = TOVADiskIsSecureErasing(record->path) != 0 ? 1 : 0;
    return record;
}

// The kept records of the file; -1 on a read error.
int CacheRead(int fd, const TOVADiskEnumFilter *filter, TOVADiskInfoList **out)
{
    // The size gives the record count; a failing fstat reads as an empty cache, which sends the
    // caller to a live enumeration.
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    // Once fdopen succeeds the stream owns fd; when it fails, fd is closed by hand below.
    UniqueFile stream(fdopen(fd, "rb"));
    if (!stream) {
        close(fd);
        return 0;
    }
    const bool all = filter == nullptr || filter->containers == nullptr;
    // Only whole records count: a 700-byte file gives 2 records, and the trailing 76 bytes are
    // never read.
    const off_t records = st.st_size / static_cast<off_t>(sizeof(TOVADiskInfoCacheRecord));
    TOVADiskInfoList *list = nullptr;
    int kept = 0;
    for (off_t i = 0; i < records; ++i) {
        TOVADiskInfoCacheRecord cached;
        // A short read discards every record kept so far, so the caller never gets part of the
        // file.
        if (fread(&cached, sizeof cached, 1, stream.get()) != 1) {
            HW_LOG(LOG_ERR, "fread fail");
            TOVADiskInfoListFree(list);
            return -1;
        }
        // A record is kept when its container shares at least one bit with the filter's mask.
        if (!all && (cached.container & *filter->containers) == 0)
            continue;
        TOVADiskInfo *record = RecordFrom(cached);
        // A failed append leaves the record with us, so it is freed here along with the list.
        if (record == nullptr || !TOVAIDiskListAppend(&list, record)) {
            TOVADiskInfoFree(record);
            TOVADiskInfoListFree(list);
            return -1;
        }
        ++kept;
    }
    *out = list;
    return kept;
}

}  // namespace

// Uses the cache only while its writer runs and the file opens and yields records. A missing
// daemon, an unopenable file, or no kept records fall back to DiskInfoEnum. A read error returns
// -1.
int TOVADiskInfoEnumCached(TOVADiskEnumFilter *filter, TOVADiskInfoList **out)
{
    if (out == nullptr) {
        HW_LOG(LOG_ERR, "Bad parameters");
        return -1;
    }
    // Without the writing daemon running, the file may describe disks that have since changed.
    if (TLIBCProcIsProcAlive(kDaemon) != 1) {
        const int count = DiskInfoEnum(filter, out);
        if (count < 0)
            HW_LOG(LOG_ERR, "DiskInfoEnum failed");
        return count;
    }
    // Anyone may put a file at that name; only root's is the daemon's.
    UniqueFd fd = TLIBISharedTmpOpen(kCache);
    if (!fd) {
        const int count = DiskInfoEnum(filter, out);
        if (count < 0)
            HW_LOG(LOG_ERR, "can't find enumlist_det, try to diskInfoEnum failed");
        return count;
    }
    TOVADiskInfoList *list = nullptr;
    // CacheRead takes over the descriptor and closes it through its stream.
    const int kept = CacheRead(fd.release(), filter, &list);
    if (kept < 0)
        return -1;
    // An empty file, or one with no disk of the asked containers, still gets a live answer.
    if (kept > 0) {
        *out = list;
        return kept;
    }
    const int count = DiskInfoEnum(filter, out);
    if (count < 0)
        HW_LOG(LOG_ERR, "SZF_ENUM_DETAIL_LIST disk count is 0, and try to diskInfoEnum failed");
    return count;
}

// The caller's record is copied into one zero-filled, fixed-size record, so unused bytes go out as
// zeros; the erase state is not written. Returns 0 when the whole record was written.
int TOVADiskInfoCacheWrite(FILE *stream, const TOVADiskInfo *record)
{
    if (stream == nullptr || record == nullptr)
        return -1;
    TOVADiskInfoCacheRecord cached{};
    cached.index = record->index;
    cached.slot = record->slot;
    cached.container = record->container;
    cached.unit = record->unit;
    cached.partition = record->partition;
    FieldCopy(cached.name, record->name);
    FieldCopy(cached.path, record->path);
    FieldCopy(cached.model, record->model);
    cached.size = record->size;
    cached.temperature = record->temperature;
    cached.blockSize = record->blockSize;
    return fwrite(&cached, sizeof cached, 1, stream) == 1 ? 0 : -1;
}

// Enumerates every port type into one list, using the filter to skip temperatures. Returns -1 when
// an enumeration fails and the total count when the file could not be written. Returns 0 once the
// file is written, whether or not the rename then succeeds.
int TOVADiskInfoCacheRebuild(TOVADiskHibernationFilter *filter)
{
    // Held around all six TOVADiskInfoEnumType calls for the whole rebuild.
    TOVAIDiskUnitsHold units;
    TOVADiskInfoList *list = nullptr;
    int total = 0;
    for (int portType : kRebuildOrder) {
        const int count = TOVADiskInfoEnumType(&list, portType, filter);
        if (count < 0) {
            TOVADiskInfoListFree(list);
            return -1;
        }
        total += count;
    }
    // Registered only after the loop, whose error path frees the list itself; from here on, every
    // return frees it.
    ScopeExit freeList([&list] { TOVADiskInfoListFree(list); });
    // A new file each time: nothing another user left at the name is written through.
    UniqueFd fd = TLIBISharedTmpCreate(kCacheTemp, kCacheMode);
    // fdopen is tried only when the temporary file was created.
    UniqueFile stream(fd ? fdopen(fd.get(), "wb") : nullptr);
    if (!stream) {
        HW_LOG(LOG_ERR, "fail to save enumlist, device is busy....\n");
        return total;
    }
    // The stream now owns the descriptor, and releasing fd keeps it from being closed twice.
    fd.release();
    bool written = true;
    for (TOVADiskInfoList *node = list; node != nullptr && node->info != nullptr && written; node = node->next)
        written = TOVADiskInfoCacheWrite(stream.get(), node->info) == 0;
    // A cache short of records would be read as the whole list: only a file
    // written in full takes the name.
    if (fclose(stream.release()) != 0 || !written) {
        // The partial file is removed so no half-written cache is left behind.
        unlink(kCacheTemp);
        HW_LOG(LOG_ERR, "fail to save enumlist, device is busy....\n");
        return total;
    }
    // A failed rename leaves the previous cache in place; it is only logged.
    if (rename(kCacheTemp, kCache) != 0)
        HW_LOG(LOG_WARNING, "Failed to rename %s into %s.", kCacheTemp, kCache);
    return 0;
}
