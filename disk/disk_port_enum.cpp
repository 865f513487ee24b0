// The device names of the disks of given port types, found by globbing
// /sys/block and keeping the names whose port type is wanted.
#include <glob.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "disk/disk.h"
#include "disk/disk_list.h"
#include "disk/hardware_log.h"
#include "external/external.h"
#include "lib/alloc_guard.h"
#include "lib/sz_owner.h"
#include "lib/tlibc.h"

namespace {

// Room for one glob pattern; snprintf cuts a longer one short.
constexpr int kPatternSize = 128;
constexpr int kListSize = 1024;

// Frees the glob result on every return out of GlobNames, the early failures included.
struct GlobOwner {
    glob_t result{};
    ~GlobOwner() { globfree(&result); }
};

// format receives prefix through snprintf. A port type may have several rows: the cache type has
// two, so both "sd" and "nvc" names are globbed for it.
struct PortPatterns {
    int portType;
    const char *format;
    const char *prefix;
};

// Rows of one port type are all globbed, in order.
constexpr PortPatterns kPatterns[] = {
    {TOVA_DISK_PORT_INTERNAL, "/sys/block/%s*", "sd"},
    {TOVA_DISK_PORT_ESATA, "/sys/block/%s*", "sd"},
    {TOVA_DISK_PORT_EBOX, "/sys/block/%s*", "sd"},
    {TOVA_DISK_PORT_USB, "/sys/block/%s*", "sd"},
    {TOVA_DISK_PORT_BOOT, "/sys/block/%s", "tovaboot"},
    {TOVA_DISK_PORT_ISD, "/sys/block/%s*", "isd"},
    {TOVA_DISK_PORT_CACHE, "/sys/block/%s*", "sd"},
    {TOVA_DISK_PORT_CACHE, "/sys/block/%s*", "nvc"},
    {TOVA_DISK_PORT_SYSD, "/sys/block/%s*", "sysd"},
};

// With no types array, every port type except the blocked one is wanted and count is not read;
// otherwise only the listed types are wanted.
bool Wanted(int portType, const int *types, int count)
{
    if (types == nullptr)
        return portType != TOVA_DISK_PORT_BLOCKED;
    for (int i = 0; i < count; ++i) {
        if (types[i] == portType)
            return true;
    }
    return false;
}

// Appends the names matching pattern; false on a glob failure.
bool GlobNames(const char *pattern, const int *types, int count, SzList **names)
{
    GlobOwner found;
    // No match is a success that appends nothing; an aborted read, no memory or any other glob
    // error is a failure.
    switch (glob(pattern, 0, nullptr, &found.result)) {
    case 0:
        break;
    case GLOB_NOMATCH:
        return true;
    case GLOB_ABORTED:
        HW_LOG(LOG_ERR, "read error :%s", pattern);
        return false;
    case GLOB_NOSPACE:
        HW_LOG(LOG_ERR, "out of memory to alloc glob function when looking for:%s", pattern);
        return false;
    default:
        return false;
    }
    for (size_t i = 0; i < found.result.gl_pathc; ++i) {
        // The name is the last path component, so "/sys/block/sdb" yields "sdb", whose port type
        // decides whether it is kept.
        const char *slash = strrchr(found.result.gl_pathv[i], '/');
        if (slash == nullptr)
            continue;
        const char *name = slash + 1;
        // A failed push stops at once; the names already appended stay in the caller's list.
        if (Wanted(TOVADiskPortTypeGet(name), types, count) && TLIBCSzListPush(names, name) < 0)
            return false;
    }
    return true;
}

// A disk the system could be installed on, parsed once.
struct Candidate {
    // parsed is false both when TOVADiskPathParse fails and when parsing was skipped because the
    // name was already listed.
    const char *name;
    TOVADiskInfo record;
    bool parsed;
    bool listed;  // in the caller's list
};

// Two candidates with the same unit and index count as the same disk and cannot be ordered against
// each other.
bool SameDisk(const Candidate &a, const Candidate &b)
{
    return a.record.unit == b.record.unit && a.record.index == b.record.index;
}

// Orders by unit, then by index: (1,3) comes before (2,1), and (2,1) before (2,4).
bool Before(const Candidate &a, const Candidate &b)
{
    return a.record.unit < b.record.unit || (a.record.unit == b.record.unit && a.record.index < b.record.index);
}

// Appends the candidates not yet listed by selection: the smallest (unit,
// index) each round, the earlier one where two cannot be compared.
int SortByUnitAndIndex(SzList *names, SzList **listed)
{
    // Names already in the caller's list are only marked, not parsed, and are never pushed again.
    std::vector<Candidate> candidates;
    candidates.reserve(names->count);
    for (int i = 0; i < names->count; ++i) {
        Candidate c{TLIBCSzListGet(names, i), {}, false, false};
        c.listed = TLIBCSzListFind(*listed, c.name) >= 0;
        if (!c.listed)
            c.parsed = TOVADiskPathParse(c.name, &c.record) == 0;
        candidates.push_back(c);
    }
    for (;;) {
        Candidate *best = nullptr;
        for (Candidate &c : candidates) {
            if (c.listed)
                continue;
            if (best == nullptr) {
                best = &c;
                continue;
            }
            // An unparsed candidate, an unparsed best or a same-disk tie is skipped and the
            // current best is kept. So an unparsed best, the first unlisted candidate, wins its
            // round against everything after it.
            if (!c.parsed || !best->parsed || SameDisk(c, *best)) {
                HW_LOG(LOG_ERR, "Failed to compare system disks.");
                continue;
            }
            if (Before(c, *best))
                best = &c;
        }
        // Every candidate is listed, which ends the selection with success.
        if (best == nullptr)
            return 0;
        if (TLIBCSzListPush(listed, best->name) < 0) {
            HW_LOG(LOG_ERR, "Failed to push system disks.");
            HW_LOG(LOG_ERR, "Fail to sort system disks");
            return -1;
        }
        // Every candidate of that name is listed now, if the list finds it.
        if (TLIBCSzListFind(*listed, best->name) >= 0) {
            // Marking by name also covers names that appear more than once among the candidates,
            // so each is pushed only once.
            for (Candidate &c : candidates)
                c.listed = c.listed || strcmp(c.name, best->name) == 0;
        }
    }
}

}  // namespace

int TOVADiskPathGlobAndPortCheck(SzList *patterns, int *types, int count, SzList **names)
{
    // types and count must agree: either types is null with count 0, meaning every port type but
    // the blocked one, or types is non-null with a positive count.
    if ((types != nullptr && count <= 0) || (types == nullptr && count != 0) || names == nullptr ||
        *names == nullptr || patterns == nullptr) {
        HW_LOG(LOG_ERR, "Bad parameter");
        return -1;
    }
    TOVAIDiskUnitsHold units;
    for (int i = 0; i < patterns->count; ++i) {
        // Patterns are globbed in list order. The first failure returns -1 and leaves whatever
        // names were already appended.
        if (!GlobNames(TLIBCSzListGet(patterns, i), types, count, names))
            return -1;
    }
    return 0;
}

int TOVADiskEnumByPortType(int portType, SzList **names)
{
    // TOVA_DISK_PORT_NONE is refused here, because no row of kPatterns carries it.
    if (names == nullptr || *names == nullptr || portType == TOVA_DISK_PORT_NONE) {
        HW_LOG(LOG_ERR, "device name list can not be NULL");
        return -1;
    }
    TOVAIDiskUnitsHold units;
    OwnedSzList patterns(kListSize);
    if (patterns.list == nullptr)
        return -1;
    // For the cache type this builds "/sys/block/sd*" and "/sys/block/nvc*". For the boot type it
    // builds "/sys/block/tovaboot" with no wildcard, which matches only that exact name.
    for (const PortPatterns &row : kPatterns) {
        if (row.portType != portType)
            continue;
        // M.2 SATA devices are left out on machines that block them.
        if (strcmp(row.prefix, "nvc") == 0 && TLIBCConfIsBlockM2Sata() == 1)
            continue;
        char pattern[kPatternSize];
        snprintf(pattern, sizeof pattern, row.format, row.prefix);
        if (TLIBCSzListPush(&patterns.list, pattern) < 0)
            return -1;
    }
    // No patterns means the port type has no row, or that its only rows were "nvc" ones left out.
    if (patterns.list->count == 0) {
        HW_LOG(LOG_ERR, "disk port type doesn't exist");
        return -1;
    }
    // Only names whose port type equals portType itself are kept, even though a pattern such as
    // "sd*" matches disks of several types.
    if (TOVADiskPathGlobAndPortCheck(patterns.list, &portType, 1, names) != 0) {
        HW_LOG(LOG_ERR, "TOVADiskPathGlobAndPortCheck fail!");
        return -1;
    }
    // Sorts the whole list, including any names the caller had in it beforehand.
    TLIBCSzListSort(*names, TLIBC_SORT_STRCMP);
    return 0;
}

int TOVADiskEnumInternal(SzList **names)
{
    if (names == nullptr || *names == nullptr) {
        HW_LOG(LOG_ERR, "device name list can not be NULL");
        return -1;
    }
    OwnedSzList internal(kListSize);
    if (internal.list == nullptr || TOVADiskEnumByPortType(TOVA_DISK_PORT_INTERNAL, &internal.list) != 0) {
        HW_LOG(LOG_ERR, "Fail to enumerate the internal disks");
        return -1;
    }
    for (int i = 0; i < internal.list->count; ++i) {
        const char *name = TLIBCSzListGet(internal.list, i);
        // Drops "nvc" names and keeps the sorted order of the internal list.
        if (strstr(name, "nvc") == nullptr && TLIBCSzListPush(names, name) < 0)
            return -1;
    }
    return 0;
}

int TOVADiskEnumSystemInstallable(SzList **names)
{
    if (names == nullptr || *names == nullptr) {
        HW_LOG(LOG_ERR, "device name list can not be NULL");
        return -1;
    }
    TOVAIDiskUnitsHold units;
    OwnedSzList candidates(kListSize);
    if (candidates.list == nullptr) {
        HW_LOG(LOG_ERR, "Failed to allocate list.");
        return -1;
    }
    // Isolated root takes precedence, then dual head; otherwise the internal disks are the
    // candidates.
    const int portType = TLIBCConfIsRootOnIsolatedDisk() == 1 ? TOVA_DISK_PORT_SYSD
                         : TLIBCConfSupportDualHead() == 1   ? TOVA_DISK_PORT_EBOX
                                                             : TOVA_DISK_PORT_INTERNAL;
    if (TOVADiskEnumByPortType(portType, &candidates.list) != 0) {
        HW_LOG(LOG_ERR, "Fail to enumerate the disks those can be used to install system.");
        return -1;
    }
    if (*names == nullptr) {
        HW_LOG(LOG_ERR, "device name list can not be NULL.");
        return -1;
    }
    // Candidates already in the caller's list are not appended again; the rest follow in ascending
    // (unit, index) order.
    return FailOnBadAlloc([&] { return SortByUnitAndIndex(candidates.list, names); });
}

int TOVADiskEnumM2Adapter(SzList **names)
{
    if (names == nullptr || *names == nullptr) {
        HW_LOG(LOG_ERR, "device name list can not be NULL");
        return -1;
    }
    OwnedSzList patterns(kListSize);
    if (patterns.list == nullptr)
        return -1;
    // When M.2 SATA is blocked, no pattern is pushed, nothing is globbed, and the call returns 0
    // with names unchanged.
    if (TLIBCConfIsBlockM2Sata() != 1) {
        char pattern[kPatternSize];
        snprintf(pattern, sizeof pattern, "/sys/block/%s*", "nvc");
        if (TLIBCSzListPush(&patterns.list, pattern) < 0)
            return -1;
    }
    if (TOVADiskPathGlobAndPortCheck(patterns.list, nullptr, 0, names) != 0) {
        HW_LOG(LOG_ERR, "TOVADiskPathGlobAndPortCheck fail!");
        return -1;
    }
    TLIBCSzListSort(*names, TLIBC_SORT_STRCMP);
    return 0;
}

int TOVADiskEnumNone(SzList **names)
{
    if (names == nullptr || *names == nullptr) {
        HW_LOG(LOG_ERR, "device name list can not be NULL");
        return -1;
    }
    OwnedSzList found(kListSize);
    if (found.list == nullptr) {
        HW_LOG(LOG_ERR, "unable to allocate pDisklList");
        return -1;
    }
    OwnedSzList patterns(kListSize);
    if (patterns.list == nullptr) {
        HW_LOG(LOG_ERR, "unable to allocate pListPatterns");
        return -1;
    }
    // patterns is never filled here, so no glob runs; whatever found holds is then copied into
    // names.
    if (TOVADiskPathGlobAndPortCheck(patterns.list, nullptr, 0, &found.list) != 0) {
        HW_LOG(LOG_ERR, "TOVADiskPathGlobAndPortCheck fail!");
        return -1;
    }
    for (int i = 0; i < found.list->count; ++i) {
        if (TLIBCSzListPush(names, TLIBCSzListGet(found.list, i)) < 0)
            return -1;
    }
    // Sorts the caller's whole list, not only the names appended.
    TLIBCSzListSort(*names, TLIBC_SORT_STRCMP);
    return 0;
}
