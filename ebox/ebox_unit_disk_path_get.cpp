// The device lists of all chips of a unit, joined in chain order.
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"

namespace {

constexpr int kBytesPerDisk = 32;

}  // namespace

int TOVAEBoxUnitDiskPathGet(TOVAEBoxHandle *unit, char *buf, int size)
{
    if (unit == nullptr || buf == nullptr || size < TOVA_EBOX_DEVICE_LIST_SIZE)
        return 0;
    // The lists are joined into an empty text, whatever the buffer held.
    buf[0] = '\0';
    for (TOVAEBoxHandle *chip = unit->next; chip != nullptr; chip = chip->next) {
        if (chip->DiskPathGet == nullptr)
            continue;
        // A count the model does not give (-1) sizes nothing.
        const int disks = chip->MaxDiskGet != nullptr ? chip->MaxDiskGet(chip) : -1;
        std::unique_ptr<char[]> list;
        const int listSize = std::max(disks * kBytesPerDisk, TOVA_EBOX_DEVICE_LIST_SIZE);
        if (disks >= 0)
            list.reset(new (std::nothrow) char[static_cast<size_t>(listSize)]());
        if (!list) {
            HW_LOG(LOG_ERR, "Failed to alloc Buf");
            return 0;
        }
        if (chip->DiskPathGet(chip, list.get(), listSize) == 0) {
            HW_LOG(LOG_ERR, "Failed to get disk path of Host %u", static_cast<unsigned>(chip->host));
            return 0;
        }
        const size_t used = strlen(buf);
        const size_t room = static_cast<size_t>(size) - 1 - used;
        strncat(buf, list.get(), room);
    }
    return 1;
}
