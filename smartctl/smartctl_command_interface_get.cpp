// Which command interface reaches a drive, from where it is attached and
// which host driver serves it.
#include <syslog.h>

#include "disk/disk_device.h"
#include "disk/hardware_log.h"
#include "smartctl/smartctl.h"

namespace {

enum : int { kProtocolSat = 1, kProtocolSas = 2 };

}  // namespace

TOVASmartCommandInterface TOVASmartCommandInterfaceGet(const char *path)
{
    const int protocol = TOVADiskScsiProtocolGet(path);
    int container = 0;
    if (TOVADiskContainerGet(path, &container) != 0) {
        HW_LOG(LOG_ERR, "Failed to get container of %s, return ata_command_interface instead", path);
        return ata_command_interface;
    }
    // USB bridges and card readers translate every ATA command.
    if (container == TOVA_DISK_CONTAINER_USB || protocol == kProtocolSat)
        return sat_command_interface;
    if (protocol == kProtocolSas)
        return sas_command_interface;
    if (TOVADiskIsMvSocDriver(path) == 1)
        return marvell_command_interface;
    if (TOVADiskIsMv1475Driver(path) == 1)
        return sat_command_interface;
    return ata_command_interface;
}
