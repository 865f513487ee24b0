// The enclosure that holds a drive: the expansion unit's name, or the host.
#include <syslog.h>

#include <cstdio>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "lib/tlibc.h"

namespace {

// The key looked up in the port configuration file for a drive the host holds; it is read only
// when hostFlag is nonzero.
constexpr const char *kHostModelKey = "upnpmodelname";
constexpr const char *kUnknownUnit = "Enclosure";

using UnitNameGet = int (*)(const char *disk, char *buf, int size);

// An expansion-unit drive always returns 0: buf gets the unit's name, or "Enclosure-<unit>" when
// unitName fails (unit 2 gives "Enclosure-2"). Any other drive fills buf only when hostFlag is
// nonzero and otherwise leaves buf untouched.
int LocateHost(const char *path, char *buf, int size, int hostFlag, UnitNameGet unitName)
{
    TOVADiskInfo record{};
    if (TOVADiskPathParse(path, &record) != 0) {
        HW_LOG(LOG_ERR, "Failed to parse disk path");
        return -1;
    }
    if (record.container == TOVA_DISK_CONTAINER_EBOX) {
        if (unitName(path, buf, size) < 0) {
            snprintf(buf, static_cast<size_t>(size), "%s-%d", kUnknownUnit, record.unit);
            HW_LOG(LOG_ERR, "Failed to get ebox name of disk: %s", path);
        }
        return 0;
    }
    if (hostFlag != 0 && TLIBCFileGetKeyValue(TOVA_DISK_PORT_CONF, kHostModelKey, buf, size, 0) <= 0) {
        HW_LOG(LOG_ERR, "Failed to get value of %s in %s", kHostModelKey, TOVA_DISK_PORT_CONF);
        return -1;
    }
    return 0;
}

}  // namespace

// The two entry points differ only in the unit-name lookup they hand to LocateHost.
int TOVADiskLocateHostGet(const char *path, char *buf, int size, int hostFlag)
{
    return LocateHost(path, buf, size, hostFlag, TOVAEBoxNameOfDisk);
}

int TOVADiskLocateHostGet2(const char *path, char *buf, int size, int hostFlag)
{
    return LocateHost(path, buf, size, hostFlag, TOVAEBoxNameOfDisk2);
}
