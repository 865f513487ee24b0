// Inside the disk layer: appending that tells whether the node was made,
// and the units read once for a whole enumeration.
#pragma once

#include "disk/disk.h"
#include "ebox/ebox.h"

// Appends record at the tail of *list; false (the record still the
// caller's) when no node could be allocated.
bool TOVAIDiskListAppend(TOVADiskInfoList **list, TOVADiskInfo *record);

// The expansion units as one enumeration call reads them: every disk of the
// call asks the same reading for its unit and its port, and the next call
// reads the machine afresh.
class TOVAIDiskUnitsHold {
public:
    TOVAIDiskUnitsHold() { TOVAEBoxUnitsHold(); }
    TOVAIDiskUnitsHold(const TOVAIDiskUnitsHold &) = delete;
    TOVAIDiskUnitsHold &operator=(const TOVAIDiskUnitsHold &) = delete;
    ~TOVAIDiskUnitsHold() { TOVAEBoxUnitsRelease(); }
};
