// Matching a drive against the patterns of the drive tables (its vendor and
// adapter card), and the per-drive actions that apply to a disk.
#include <regex.h>
#include <strings.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "disk/disk.h"
#include "disk/disk_list.h"
#include "disk/hardware_log.h"
#include "external/external.h"
#include "lib/tlibc.h"
#include "smartctl/smartctl.h"

namespace {

constexpr int kVendorSize = 32;

}  // namespace

int TOVADiskVendorMatch(const char *path, const char *pattern)
{
    if (path == nullptr || pattern == nullptr) {
        HW_LOG(LOG_ERR, "Invalid arguments");
        return 0;
    }
    if (pattern[0] == '\0')
        return 1;
    char vendor[kVendorSize] = {};
    if (TOVADiskVendorGet(path, vendor, sizeof vendor) != 0) {
        HW_LOG(LOG_ERR, "Fail to get disk vendor name of %s", path);
        return 0;
    }
    // The kernel pads a vendor with blanks: "$" is never the end of its text.
    return TOVARegexMatch(vendor, pattern, REG_EXTENDED, REG_NOTEOL, 0);
}

namespace {

constexpr const char *kVersionFile = "/etc.defaults/VERSION";
constexpr const char *kBuildKey = "buildnumber";
constexpr const char *kAll = "ALL";
constexpr char kOpenEnd = '$';

// A decimal number as "%d" reads it at text (blanks, a sign, digits), to
// *end past it; one that does not fit an int is no number, where "%d" would
// be undefined.
bool ScanInt(const char *text, int *value, const char **end)
{
    char *stop = nullptr;
    errno = 0;
    const long number = strtol(text, &stop, 10);
    if (stop == text || errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return false;
    *value = static_cast<int>(number);
    *end = stop;
    return true;
}

// "low-high" at item: 2 when both were read, 1 when only low, 0 when none;
// the text past the '-' in *rest.
int ScanRange(const char *item, int *low, int *high, const char **rest)
{
    const char *end = nullptr;
    if (!ScanInt(item, low, &end) || *end != '-')
        return 0;
    *rest = end + 1;
    return ScanInt(*rest, high, &end) ? 2 : 1;
}

// Comparisons are unsigned: a negative bound stands above every build.
bool InRange(int build, int low, int high)
{
    return static_cast<unsigned>(low) <= static_cast<unsigned>(build) &&
           static_cast<unsigned>(build) <= static_cast<unsigned>(high);
}

// The item that runs up to the next ',' or the end of the list.
bool ItemHolds(int build, const char *item, bool last)
{
    int low = 0;
    int high = 0;
    const char *rest = nullptr;
    const int read = ScanRange(item, &low, &high, &rest);
    if (read == 2)
        return InRange(build, low, high);
    return last && read == 1 && *rest == kOpenEnd && static_cast<unsigned>(build) >= static_cast<unsigned>(low);
}

// The facts of a disk that the entries are matched against.
struct DiskFacts {
    const char *path;
    char model[TOVA_DISK_ACTION_FIELD_SIZE];
    char firmware[TOVA_DISK_ACTION_FIELD_SIZE];
    char serial[TOVA_DISK_ACTION_FIELD_SIZE];
    int container;
    int build;
};

bool ReadBuild(int *build)
{
    char text[TOVA_DISK_ACTION_FIELD_SIZE] = {};
    if (TLIBCFileGetKeyValue(kVersionFile, kBuildKey, text, sizeof text, 0) <= 0) {
        HW_LOG(LOG_ERR, "Failed to get value of %s in %s", kBuildKey, kVersionFile);
        return false;
    }
    const char *end = nullptr;
    if (!ScanInt(text, build, &end)) {
        HW_LOG(LOG_ERR, "Failed to get HLX Version %s", text);
        return false;
    }
    return true;
}

bool ReadFacts(const char *path, DiskFacts *facts)
{
    facts->path = path;
    if (TOVADiskModelGet(path, facts->model, sizeof facts->model) != 0) {
        HW_LOG(LOG_ERR, "Get Disk Model Error %s", path);
        return false;
    }
    if (TLIBCStrTrimSpace(facts->model, nullptr) < 1) {
        HW_LOG(LOG_ERR, "Trim space error %s", path);
        return false;
    }
    if (SmartFirmAndSerialRead(path, facts->firmware, sizeof facts->firmware, facts->serial, sizeof facts->serial) !=
        0) {
        HW_LOG(LOG_ERR, "SmartFirmAndSerialRead error %s", path);
        return false;
    }
    if (TOVADiskContainerGet(path, &facts->container) != 0) {
        HW_LOG(LOG_ERR, "Can't get %s container info\n", path);
        return false;
    }
    return ReadBuild(&facts->build);
}

// An empty eunit applies anywhere; any other only to a disk of an expansion
// unit whose name holds it (or to every unit's disk for "ALL").
bool EunitApplies(const TOVADiskActionEntry &entry, const DiskFacts &facts)
{
    if (entry.eunit[0] == '\0')
        return true;
    if (facts.container != TOVA_DISK_CONTAINER_EBOX)
        return false;
    if (strcasecmp(entry.eunit, kAll) == 0)
        return true;
    char unit[TOVA_DISK_ACTION_FIELD_SIZE] = {};
    return TOVADiskLocateHostGet(facts.path, unit, sizeof unit, 0) == 0 && strcasestr(unit, entry.eunit) != nullptr;
}

bool EntryApplies(const TOVADiskActionEntry &entry, const DiskFacts &facts)
{
    // The kernel pads a model with blanks: "$" is never the end of its text.
    return (strcasecmp(entry.model, kAll) == 0 ||
            TOVARegexMatch(facts.model, entry.model, REG_EXTENDED, REG_NOTEOL, 0) == 1) &&
           (entry.version[0] == '\0' || TOVABuildInRange(facts.build, entry.version) == 1) &&
           (entry.vendor[0] == '\0' || TOVADiskVendorMatch(facts.path, entry.vendor) == 1) &&
           (entry.adapterCard[0] == '\0' || TOVADiskAdapterMatch(facts.path, entry.adapterCard) == 1) &&
           (entry.firmware[0] == '\0' || strcasestr(facts.firmware, entry.firmware) != nullptr) &&
           (entry.internal != 1 || facts.container == TOVA_DISK_CONTAINER_INTERNAL) && EunitApplies(entry, facts);
}

// The entries of both files for as long as the call runs.
struct ActionTable {
    TOVADiskActionTable table{};
    ActionTable() = default;
    ActionTable(const ActionTable &) = delete;
    ActionTable &operator=(const ActionTable &) = delete;
    ~ActionTable() { (void)TOVADiskParseEnumFree(&table); }  // fails only for no table
};

bool ReadTable(TOVADiskActionTable *table)
{
    if (TOVADiskParseEnum(TOVA_DISK_ACTION_FILE, table, TOVA_DISK_ACTION_XPATH, 0) != 0 ||
        TOVADiskParseEnum(TOVA_DISK_ACTION_CUSTOM_FILE, table, TOVA_DISK_ACTION_CUSTOM_XPATH, 1) != 0) {
        TLIBC_ERR_SET(TLIBC_ERR_DISK_ACTION_BAD);
        return false;
    }
    return true;
}

// Appends a node for the entry at *tail and moves the tail on to it.
bool Append(DISK_ACTION_LIST ***tail, const TOVADiskActionEntry &entry)
{
    auto *node = static_cast<DISK_ACTION_LIST *>(calloc(1, sizeof(DISK_ACTION_LIST)));
    if (node == nullptr) {
        HW_LOG(LOG_ERR, "Allocate DISK_ACTION_LIST failed");
        return false;
    }
    node->code = entry.code;
    memcpy(node->extraInfo, entry.extraInfo, sizeof node->extraInfo);
    **tail = node;
    *tail = &node->next;
    return true;
}

int Collect(const char *path, int *mask, DISK_ACTION_LIST **list)
{
    ActionTable entries;
    DiskFacts facts{};
    if (!ReadTable(&entries.table) || !ReadFacts(path, &facts))
        return -1;
    DISK_ACTION_LIST **tail = list;
    for (int i = 0; i < entries.table.count; ++i) {
        const TOVADiskActionEntry &entry = entries.table.entries[i];
        if (!EntryApplies(entry, facts))
            continue;
        if (!Append(&tail, entry)) {
            HW_LOG(LOG_ERR, "Failed to append new disk action to action list");
            return -1;
        }
        *mask |= 1 << entry.code;
    }
    return 0;
}

}  // namespace

int TOVABuildInRange(int build, const char *ranges)
{
    if (ranges == nullptr)
        return 0;
    const char *lastComma = strrchr(ranges, ',');
    for (const char *item = ranges;; ++item) {
        const bool last = lastComma == nullptr || item > lastComma;
        if (ItemHolds(build, item, last))
            return 1;
        item = strchr(item, ',');
        if (item == nullptr)
            return 0;
    }
}

int TOVADiskAdapterMatch(const char *path, const char *pattern)
{
    if (path == nullptr || pattern == nullptr) {
        HW_LOG(LOG_ERR, "Invalid arguments");
        return 0;
    }
    if (pattern[0] == '\0')
        return 1;
    const int card = TOVAM2CardModelIdGet(path);
    const char *name = card != TOVA_M2_CARD_UNKNOWN ? TOVAM2CardNameGet(card) : nullptr;
    if (name == nullptr)
        return 0;
    return TOVARegexMatch(name, pattern, REG_EXTENDED, REG_NOTEOL, 0);
}

void TOVADiskActionListFree(DISK_ACTION_LIST **list)
{
    if (list == nullptr) {
        HW_LOG(LOG_ERR, "ERROR: Invalid argument");
        return;
    }
    while (*list != nullptr) {
        DISK_ACTION_LIST *next = (*list)->next;
        free(*list);
        *list = next;
    }
}

int TOVADiskConfigDiskActionGet(const char *path, int *mask, DISK_ACTION_LIST **list)
{
    if (path == nullptr || mask == nullptr || list == nullptr || *list != nullptr) {
        HW_LOG(LOG_ERR, "Invalid parameter.");
        if (list != nullptr)
            TOVADiskActionListFree(list);
        return -1;
    }
    *mask = 0;
    // Every entry for a unit asks for the disk's unit: one reading of the
    // units serves them all, and the next call reads them afresh.
    const TOVAIDiskUnitsHold units;
    if (Collect(path, mask, list) != 0) {
        TOVADiskActionListFree(list);
        return -1;
    }
    return 0;
}
