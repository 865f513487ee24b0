// Whether a drive is of the maker's own brand: its vendor names the maker.
#include <syslog.h>

#include "disk/disk.h"

namespace {

constexpr const char *kOwnBrand = "Quorvane";

}  // namespace

int TOVADiskIsOwnBrand(const char *path)
{
    if (path == nullptr) {
        syslog(LOG_ERR, "%s:%d Invalide input parameters", __FILE__, __LINE__);
        return -1;
    }
    return TOVADiskVendorMatch(path, kOwnBrand) != 0 ? 1 : 0;
}
