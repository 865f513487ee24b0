// The general device-name pair that the device-mapper rules use.
#include <syslog.h>

#include <cstring>

#include "disk/disk.h"
#include "disk/disk_argument.h"
#include "disk/disk_name_scan.h"
#include "disk/hardware_log.h"
#include "lib/tlibc.h"

namespace {

constexpr const char *kDevPrefix = "/dev/";

bool StartsWith(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

const char *TOVADevPathStripDev(const char *path)
{
    if (path == nullptr)
        return nullptr;
    // Only a leading "/dev/" is dropped, so "/dev/sdb1" gives "sdb1" and "sdb1" stays as it is;
    // the result points into the caller's string.
    return StartsWith(path, kDevPrefix) ? path + strlen(kDevPrefix) : path;
}

// Names starting with sd or isd are scanned in the Digit form, all others in the P form. The disk
// name goes into buf; the result is the partition number when the scan read two parts, 0 when it
// read one, and -1 on bad input or no match.
int TOVADevPartitionParse(const char *path, char *buf, int size)
{
    if (!TOVA_DISK_ARGUMENT_HOLDS(path != nullptr, "((void *)0) != szDevPartName", 0) ||
        !TOVA_DISK_ARGUMENT_HOLDS(buf != nullptr, "((void *)0) != szDevName", 0) ||
        !TOVA_DISK_ARGUMENT_HOLDS(size > 0, "0 < cbDevName", size))
        return -1;
    memset(buf, 0, static_cast<size_t>(size));
    const char *name = TOVADevPathStripDev(path);
    const bool sd = StartsWith(name, "sd") || StartsWith(name, "isd");
    int number = 0;
    const int read = TOVADiskNameScan(name, sd ? TOVADiskNameForm::Digit : TOVADiskNameForm::P, buf, size, &number);
    if (read <= 0) {
        HW_LOG(LOG_ERR, "Failed to scanf partition number from %s", path);
        return -1;
    }
    return read == 2 ? number : 0;
}

int TOVADevNameGet(const char *path, char *buf, int size)
{
    if (path == nullptr || buf == nullptr || size <= 0) {
        HW_LOG(LOG_ERR, "Incorrect parameter");
        return -1;
    }
    // The check counts the full path with any "/dev/" prefix, so "/dev/sdb1" needs a size of at
    // least 10 even though the stripped name is shorter.
    if (static_cast<size_t>(size) < strlen(path) + 1) {
        HW_LOG(LOG_ERR, "cbDevName should be longer than string length of szPath");
        return -1;
    }
    // The partition number is thrown away; only failure matters here.
    if (TOVADevPartitionParse(TOVADevPathStripDev(path), buf, size) == -1) {
        HW_LOG(LOG_ERR, "Failed to remove the partion number of %s", path);
        return -1;
    }
    return 0;
}
