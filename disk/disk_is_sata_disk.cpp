// Whether a disk takes ATA commands as they are.
#include "disk/disk.h"
#include "lib/tlibc.h"

namespace {

constexpr int kProtocolSat = 1;

}  // namespace

int TOVADiskIsSataDisk(const char *path)
{
    if (path == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    const int protocol = TOVADiskScsiProtocolGet(path);
    if (protocol != 0)
        return protocol == kProtocolSat ? 1 : 0;
    return TLIBCConfSupportSas() ? 0 : 1;
}
