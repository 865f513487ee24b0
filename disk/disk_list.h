// Inside the disk layer: appending that tells whether the node was made.
#pragma once

#include "disk/disk.h"

// Appends record at the tail of *list; false (the record still the
// caller's) when no node could be allocated.
bool TOVAIDiskListAppend(TOVADiskInfoList **list, TOVADiskInfo *record);
