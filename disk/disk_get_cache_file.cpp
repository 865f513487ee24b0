// Readers of the per-disk attribute cache that the storage service keeps
// under "/run/tovastorage/disks/", one directory per drive.
#include <syslog.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr int kPathSize = 256;
constexpr int kLineSize = 128;
constexpr size_t kStrMax = 255;

// The device name after an optional "/dev/" is capped at 31 characters, and snprintf truncates the
// whole path to size.
void CachePath(const char *path, const char *file, char *out, size_t size)
{
    snprintf(out, size, "%s/%.31s/%s", TOVA_DISK_CACHE_DIR, TOVADevPathStripDev(path), file);
}

// The open failure's code again, with this reader's place.
void Restore(const char *file, int line)
{
    TLIBCErrSet(TLIBCErrGet(), file, line);
}

// Shared by the int and int64 readers; format must match Number. Null arguments set BAD_PARAMETER,
// an open failure keeps the open's code, and a file that does not start with a number sets
// READ_FAILED.
template <typename Number>
int CacheNumberGet(const char *path, const char *file, Number *value, const char *format)
{
    if (path == nullptr || file == nullptr || value == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile stream(TOVADiskCacheFileOpen(path, file));
    if (!stream) {
        Restore(__FILE__, __LINE__);
        return -1;
    }
    // Only the first number is read, after any leading blanks; the rest of the file is ignored.
    if (fscanf(stream.get(), format, value) != 1) {
        TLIBC_ERR_SET(TLIBC_ERR_READ_FAILED);
        return -1;
    }
    return 0;
}

}  // namespace

FILE *TOVADiskCacheFileOpen(const char *path, const char *file)
{
    char cache[kPathSize];
    CachePath(path, file, cache, sizeof cache);
    // MISSING and OPEN_FAILED let callers tell an absent cache file from one that could not be
    // opened.
    if (TLIBCFileIsRegular(cache) != 1) {
        TLIBC_ERR_SET(TLIBC_ERR_FILE_MISSING);
        return nullptr;
    }
    // The "e" mode sets close-on-exec on the descriptor.
    FILE *stream = fopen(cache, "re");
    if (stream == nullptr)
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
    return stream;
}

int TOVADiskCacheIntGet(const char *path, const char *file, int *value)
{
    return CacheNumberGet(path, file, value, "%d");
}

int TOVADiskCacheInt64Get(const char *path, const char *file, int64_t *value)
{
    return CacheNumberGet(path, file, value, "%" SCNd64);
}

int TOVADiskCacheStrGet(const char *path, const char *file, char *buf, int size)
{
    if (path == nullptr || file == nullptr || buf == nullptr || size < 1) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile stream(TOVADiskCacheFileOpen(path, file));
    if (!stream) {
        Restore(__FILE__, __LINE__);
        return -1;
    }
    // The text ends where the bytes read end, not at whatever followed them.
    char text[kStrMax + 1] = {};
    // At most 255 bytes are read; longer content is cut here and cut again to size - 1 when copied
    // into buf.
    const size_t length = fread(text, 1, kStrMax, stream.get());
    if (ferror(stream.get())) {
        TLIBC_ERR_SET(TLIBC_ERR_READ_FAILED);
        return -1;
    }
    text[length] = '\0';
    // Copying with "%s" also stops at any NUL byte inside the data.
    snprintf(buf, static_cast<size_t>(size), "%s", text);
    return 0;
}

// Unlike the other readers, name is a bare device name with no "/dev/" to strip.
int TOVADiskTemperatureCacheGet(const char *name)
{
    if (name == nullptr) {
        HW_LOG(LOG_ERR, "Device Path shouldn't be NULL");
        return -1;
    }
    char cache[kPathSize];
    snprintf(cache, sizeof cache, "%s/%s/temperature", TOVA_DISK_CACHE_DIR, name);
    // -1 covers a missing file, an empty file and a line not starting with a number, since sscanf
    // leaves temperature unchanged when nothing matches.
    int temperature = -1;
    UniqueFile stream(fopen(cache, "re"));
    char line[kLineSize];
    if (stream && fgets(line, sizeof line, stream.get()) != nullptr)
        sscanf(line, "%d", &temperature);
    return temperature;
}
