// The name of the unit that holds a disk: its model and its number.
#include <cstdio>
#include <cstring>

#include "ebox/ebox.h"
#include "lib/tlibc.h"

namespace {

constexpr int kNameSize = 32;

// Frees the units of one query.
class Units {
public:
    Units() = default;
    Units(const Units &) = delete;
    Units &operator=(const Units &) = delete;
    ~Units() { TOVAEBoxHostListFree(list_); }
    int Enum() { return TOVAEBoxHostEnum(&list_); }
    TOVAEBoxHost *List() const { return list_; }

private:
    TOVAEBoxHost *list_ = nullptr;
};

}  // namespace

int TOVAEBoxNameGet(const char *disk, char *buf, int size, TOVAEBoxHost *units)
{
    if (disk == nullptr || buf == nullptr || size <= 0 || units == nullptr)
        return -1;
    for (TOVAEBoxHost *unit = units; unit != nullptr; unit = unit->next) {
        const int position = TLIBCSzListFind(unit->disks, disk);
        if (position < 0)
            continue;
        const char *model =
            unit->handle.UniqueGet != nullptr ? unit->handle.UniqueGet(&unit->handle) : TOVA_EBOX_UNKNOWN;
        char name[kNameSize] = {};
        snprintf(name, sizeof name, "%s-%u", model, static_cast<unsigned>(unit->unit));
        const size_t prefix = strlen(TOVA_EBOX_BRAND_PREFIX);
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
    Units units;
    if (units.Enum() <= 0)
        return -1;
    return TOVAEBoxNameGet(disk, buf, size, units.List());
}

int TOVAEBoxNameOfDisk(const char *disk, char *buf, int size)
{
    if (disk == nullptr || buf == nullptr || TOVAEBoxIsSupported() == 0)
        return -1;
    return TOVAEBoxNameOfDisk2(disk, buf, size);
}
