// How the drive commands of a disk must be wrapped: only the virtual-machine
// editions put their disks behind a SAS-speaking layer.
#include "disk/disk.h"
#include "lib/tlibc.h"

namespace {

constexpr int kProtocolSas = 2;

}  // namespace

int TOVADiskScsiProtocolGet(const char *path)
{
    if (path == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    return TLIBCConfIsVirtualPlatform() == 1 ? kProtocolSas : 0;
}
