// Gives back the entries of the action files.
#include <syslog.h>

#include <cstdlib>

#include "disk/disk.h"

int TOVADiskParseEnumFree(TOVADiskActionTable *table)
{
    if (table == nullptr) {
        syslog(LOG_ERR, "%s:%d argument fail", __FILE__, __LINE__);
        return -1;
    }
    free(table->entries);
    table->entries = nullptr;
    return 0;
}
