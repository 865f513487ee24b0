// Gives back the entries of the action files.
#include <syslog.h>

#include <cstdlib>

#include "disk/disk.h"
#include "disk/hardware_log.h"

int TOVADiskParseEnumFree(TOVADiskActionTable *table)
{
    if (table == nullptr) {
        HW_LOG(LOG_ERR, "argument fail");
        return -1;
    }
    free(table->entries);
    table->entries = nullptr;
    return 0;
}
