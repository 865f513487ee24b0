// Whether a secure erase runs on a drive: the eraser registers its process
// under the drive's path in "/tmp/diskerasingpid".
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "disk/disk.h"
#include "lib/shared_tmp.h"
#include "lib/tlibc.h"

namespace {

constexpr const char *kErasingPids = "/tmp/diskerasingpid";
constexpr int kValueSize = 1024;

// The process number the value holds, or 0 when it holds none: anything but
// a whole positive decimal number names no eraser.
pid_t EraserOf(const char *value)
{
    char *end;
    errno = 0;
    const long pid = strtol(value, &end, 10);
    if (end == value || *end != '\0' || errno != 0 || pid <= 0 || pid > INT_MAX)
        return 0;
    return static_cast<pid_t>(pid);
}

}  // namespace

int TOVADiskIsSecureErasing(const char *path)
{
    if (path == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // Anyone may put a file at that name; only root's is the register.
    if (!TLIBISharedTmpIsRootOwned(kErasingPids))
        return 0;
    char value[kValueSize] = {};
    if (TLIBCFileGetKeyValue(kErasingPids, path, value, sizeof value, 0) <= 1)
        return 0;
    const pid_t eraser = EraserOf(value);
    return eraser > 0 && TLIBCProcIsAlive(eraser) == 1 ? 1 : 0;
}
