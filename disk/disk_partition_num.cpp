// The partition number at the end of a disk's name, and the name without it.
#include <syslog.h>

#include <cstring>

#include "disk/disk.h"
#include "disk/disk_name_scan.h"
#include "disk/hardware_log.h"
#include "lib/tlibc.h"

namespace {

// Devices whose partitions are written "<name>p<number>".
bool HasPartitionP(const char *name)
{
    return strstr(name, "mmcblk") != nullptr || strstr(name, "nvc") != nullptr || strstr(name, "sysd") != nullptr;
}

}  // namespace

int TOVADiskPartitionNumGet(const char *name, char *buf, int size)
{
    if (name == nullptr || buf == nullptr || size <= 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    memset(buf, 0, static_cast<size_t>(size));
    int number = -1;
    const int read = TOVADiskNameScan(name, HasPartitionP(name) ? TOVADiskNameForm::P : TOVADiskNameForm::Digit,
                                      buf, size, &number);
    if (read <= 0)
        return -1;
    // A name alone is a whole disk only when it took all of the input; a
    // 'p' with no number after it leaves the number unread.
    if (read == 1)
        return strcmp(buf, name) == 0 ? 0 : -1;
    return number;
}

int TOVADiskPartitionNumRemove(const char *path, char *out, int size)
{
    if (path == nullptr || out == nullptr || size <= 0) {
        HW_LOG(LOG_DEBUG, "Bad parameters");
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t length = strlen(path);
    if (static_cast<size_t>(size) <= length) {
        HW_LOG(LOG_ERR, "buffer size of szDiskPath should be longer than string length of szPartPath");
        return -1;
    }
    size_t cut = length;
    if (HasPartitionP(path)) {
        const char *p = strrchr(path, 'p');
        if (p != nullptr && p[1] >= '0' && p[1] <= '9')
            cut = static_cast<size_t>(p - path);
    } else {
        cut = strcspn(path, "0123456789");
    }
    memcpy(out, path, cut);
    out[cut] = '\0';
    return 0;
}
