// The node's own host name: as the high-availability package recorded it
// when the pair was made, or else the system's.
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ha/ha.h"
#include "ha/ha_log.h"
#include "ha/shared_file.h"
#include "lib/unique.h"

namespace {

constexpr const char *kRecordedName = "/tmp/.ha.hostname.original";
constexpr const char *kKeptRecordedName = "/var/lib/ha/ha.hostname.original";
constexpr int kHostNameSize = 64;
constexpr int kHostLockSeconds = 5;

// The recorded name's file: the one in "/tmp" when root made it, else the
// one the package keeps.
UniqueFile OpenRecordedName()
{
    UniqueFile file = HAOpenRootFile(kRecordedName);
    if (!file)
        file.reset(fopen(kKeptRecordedName, "re"));
    return file;
}

}  // namespace

int HAGetLocalHostname(char *buf)
{
    if (buf == nullptr) {
        HA_ERR("Bad parameter.");
        return -1;
    }
    if (UniqueFile file = OpenRecordedName()) {
        // The whole first line is the name, as it stands.
        char line[kHostNameSize] = {};
        if (TLIBCProcFgets(line, sizeof line, file.get()) != nullptr && line[0] != '\0') {
            snprintf(buf, kHostNameSize, "%s", line);
            return 1;
        }
    }
    const int found = HANetLnxGetHostname(buf);
    if (found != 1)
        HA_ERR("Failed to get hostname.[0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
    return found;
}

int HANetLnxGetHostname(char *buf)
{
    if (buf == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (TLIBCFileLock(TLIBC_LOCK_HOST | LOCK_SH | LOCK_NB, kHostLockSeconds) != 0) {
        TLIBC_ERR_SET(TLIBC_ERR_LOCK_FAILED);
        return -1;
    }
    const ScopeExit unlock([] { (void)TLIBCFileUnlock(TLIBC_LOCK_HOST); });  // nothing to do about a failed release
    char name[kHostNameSize] = {};
    errno = 0;
    // A name cut to fit is reported as too long, by the call or in errno.
    if (gethostname(name, sizeof name) != 0 || errno == ENAMETOOLONG) {
        TLIBC_ERR_SET(TLIBC_ERR_SYSCALL_FAILED);
        return -1;
    }
    name[kHostNameSize - 1] = '\0';
    name[strcspn(name, ".")] = '\0';
    snprintf(buf, kHostNameSize, "%s", name);
    return name[0] != '\0' ? 1 : 0;
}

HAFixedText<64> HAGetLocalHostnameString()
{
    HAFixedText<64> name{};
    if (HAGetLocalHostname(name.str) != 1) {
        HA_ERR("Failed to get hostname.");
        name.str[0] = '\0';
    }
    return name;
}
