// Whether a drive is of the maker's own brand: its vendor names the maker.
#include <syslog.h>

#include "disk/disk.h"
#include "disk/hardware_log.h"

namespace {

constexpr const char *kOwnBrand = "Quorvane";

}  // namespace

int TOVADiskIsOwnBrand(const char *path)
{
    if (path == nullptr) {
        HW_LOG(LOG_ERR, "Invalide input parameters");
        return -1;
    }
    return TOVADiskVendorMatch(path, kOwnBrand) != 0 ? 1 : 0;
}
