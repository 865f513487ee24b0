// The text attributes of the per-disk cache that describe the drive.
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "disk/disk.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr int kPathSize = 256;
constexpr const char *kFiles[] = {"model", "serial", "is_bundle_ssd", "type"};

}  // namespace

int TOVADiskAttrStrFromCacheGet(const char *path, int kind, char *buf, int size)
{
    if (path == nullptr || buf == nullptr || size < 1) {
        syslog(LOG_ERR, "%s:%d Invalid input argument", __FILE__, __LINE__);
        return -1;
    }
    memset(buf, 0, static_cast<size_t>(size));
    char name[64];
    if (sscanf(path, "/dev/%63s", name) != 1) {
        syslog(LOG_ERR, "%s:%d Failed ot parse device name from %s", __FILE__, __LINE__, path);
        return -1;
    }
    if (kind < 0 || kind >= static_cast<int>(std::size(kFiles))) {
        syslog(LOG_ERR, "%s:%d Unknown cache file type: %d", __FILE__, __LINE__, kind);
        return -1;
    }
    char cache[kPathSize];
    snprintf(cache, sizeof cache, "%s/%s/%s", TOVA_DISK_CACHE_DIR, name, kFiles[kind]);
    if (TLIBCFileIsRegular(cache) != 1)
        return 1;
    UniqueFile stream(fopen(cache, "re"));
    if (!stream) {
        syslog(LOG_ERR, "%s:%d Failed to open %s: %s", __FILE__, __LINE__, kFiles[kind], strerror(errno));
        return -1;
    }
    const size_t length = fread(buf, 1, static_cast<size_t>(size - 1), stream.get());
    buf[length] = '\0';
    if (ferror(stream.get())) {
        syslog(LOG_ERR, "%s:%d fread failed on %s", __FILE__, __LINE__, cache);
        return -1;
    }
    return 0;
}
