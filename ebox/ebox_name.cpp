// The name of the unit that holds a disk: its model and its number.
#include <cstdio>
#include <cstring>

#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

namespace {

// The model and the unit number are formatted here first; longer text is cut by snprintf before
// the prefix is stripped.
constexpr int kNameSize = 32;

}  // namespace

// Returns the disk's position in the first unit whose list holds it, with "model-number" in buf.
// Answers -1 for bad arguments or when no unit lists the disk.
int TOVAEBoxNameGet(const char *disk, char *buf, int size, TOVAEBoxHost *units)
{
    if (disk == nullptr || buf == nullptr || size <= 0 || units == nullptr)
        return -1;
    for (TOVAEBoxHost *unit = units; unit != nullptr; unit = unit->next) {
        const int position = TLIBCSzListFind(unit->disks, disk);
        if (position < 0)
            continue;
        // A unit without slot 7 is named TOVA_EBOX_UNKNOWN.
        const char *model =
            unit->handle.UniqueGet != nullptr ? unit->handle.UniqueGet(&unit->handle) : TOVA_EBOX_UNKNOWN;
        char name[kNameSize] = {};
        snprintf(name, sizeof name, "%s-%u", model, static_cast<unsigned>(unit->unit));
        const size_t prefix = strlen(TOVA_EBOX_BRAND_PREFIX);
        // The brand prefix is dropped only when the name really begins with it.
        const char *shown = strncmp(name, TOVA_EBOX_BRAND_PREFIX, prefix) == 0 ? name + prefix : name;
        snprintf(buf, size, "%s", shown);
        return position;
    }
    return -1;
}

int TOVAEBoxNameOfDisk2(const char *disk, char *buf, int size)
{
    if (disk == nullptr || buf == nullptr)
        return -1;
    // Outside a hold the units are read for this query alone.
    TOVAIEBoxUnitsHeld own;
    // Inside a hold the enumeration is shared by every query. Outside one, own's list is freed by
    // its deleter when this returns.
    TOVAIEBoxUnitsHeld *held = TOVAIEBoxUnitsHeldGet();
    if (held == nullptr)
        held = &own;
    // An enumeration that found nothing still marks the hold read, so later queries in that hold
    // answer -1 without enumerating again.
    if (!held->unitsRead) {
        TOVAEBoxHost *list = nullptr;
        held->unitCount = TOVAEBoxHostEnum(&list);
        held->units.reset(list);
        held->unitsRead = true;
    }
    if (held->unitCount <= 0)
        return -1;
    return TOVAEBoxNameGet(disk, buf, size, held->units.get());
}

int TOVAEBoxNameOfDisk(const char *disk, char *buf, int size)
{
    // Only this entry checks platform support; NameOfDisk2 goes straight to the units.
    if (disk == nullptr || buf == nullptr || TOVAEBoxIsSupported() == 0)
        return -1;
    return TOVAEBoxNameOfDisk2(disk, buf, size);
}
