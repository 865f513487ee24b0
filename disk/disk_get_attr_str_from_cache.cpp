// The text attributes of the per-disk cache that describe the drive.
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr int kPathSize = 256;
// The kind argument indexes this array: 0 model, 1 serial, 2 is_bundle_ssd, 3 type.
constexpr const char *kFiles[] = {"model", "serial", "is_bundle_ssd", "type"};

}  // namespace

int TOVADiskAttrStrFromCacheGet(const char *path, int kind, char *buf, int size)
{
    if (path == nullptr || buf == nullptr || size < 1) {
        HW_LOG(LOG_ERR, "Invalid input argument");
        return -1;
    }
    // Cleared first, so buf holds an empty string after every failure return below.
    memset(buf, 0, static_cast<size_t>(size));
    char name[64];
    // Only paths that start with "/dev/" parse; the device name is capped at 63 characters to fit
    // name.
    if (sscanf(path, "/dev/%63s", name) != 1) {
        HW_LOG(LOG_ERR, "Failed ot parse device name from %s", path);
        return -1;
    }
    if (kind < 0 || kind >= static_cast<int>(std::size(kFiles))) {
        HW_LOG(LOG_ERR, "Unknown cache file type: %d", kind);
        return -1;
    }
    char cache[kPathSize];
    snprintf(cache, sizeof cache, "%s/%s/%s", TOVA_DISK_CACHE_DIR, name, kFiles[kind]);
    // A missing or non-regular cache file is not an error: the result is 1 with buf left empty.
    if (TLIBCFileIsRegular(cache) != 1)
        return 1;
    UniqueFile stream(fopen(cache, "re"));
    if (!stream) {
        HW_LOG(LOG_ERR, "Failed to open %s: %s", kFiles[kind], strerror(errno));
        return -1;
    }
    // At most size - 1 bytes are read so the terminator always fits; a longer file is cut short
    // and any trailing newline is kept.
    const size_t length = fread(buf, 1, static_cast<size_t>(size - 1), stream.get());
    buf[length] = '\0';
    if (ferror(stream.get())) {
        HW_LOG(LOG_ERR, "fread failed on %s", cache);
        return -1;
    }
    return 0;
}
