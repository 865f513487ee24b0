// The board's hardware-control device, opened by the disk layer, the
// expansion-unit layer and the reboot replacement alike.
#include <fcntl.h>

#include "external/external.h"

int TOVABiosOpen()
{
    return open(TOVA_BIOS_DEVICE, O_RDWR | O_CLOEXEC);
}
