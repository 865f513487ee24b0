// The debug status file, through which a tester gives chosen drives fixed
// SMART answers: one section per drive, named by its serial number.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "disk/disk.h"
#include "lib/shared_tmp.h"
#include "lib/sz_owner.h"
#include "lib/tlibc.h"
#include "smartctl/smartctl.h"

namespace {

// Read only when root owns it; each drive's values sit in the section named by its serial number.
constexpr const char *kDebugFile = "/tmp/.disk_status_debug";
constexpr int kHashSize = 1024;
constexpr int kIdSize = 32;
// Must stay one more than the 31-character widths in the smart_info sscanf format, or a field
// would overrun its buffer.
constexpr int kFieldSize = 32;

struct SmartTestState {
    const char *text;
    int state;
};

// Text not listed here makes the smart_test getter give 0 and set *state to 0.
constexpr SmartTestState kSmartTestStates[] = {
    {"completed", 1}, {"aborted", 2}, {"interrupted", 3}, {"damage", 4}, {"none", 6},
};

// Passes on the lookup's result when it is not 1 (-1 error, 0 no value), gives 0 when strtol
// reports EINVAL or ERANGE, and otherwise gives 1 with *value set; text after the digits is
// ignored, so "45C" gives 45.
int NumberGet(const char *path, const char *key, int *value)
{
    if (path == nullptr || value == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char text[TOVA_DISK_STATUS_DEBUG_VALUE_SIZE];
    const int found = TOVADiskStatusDebugGet(path, key, text);
    if (found != 1)
        return found;
    // strtol sets errno only when it fails, so a stale value left from an earlier call would look
    // like a failure.
    errno = 0;
    const long number = strtol(text, nullptr, 10);
    if (errno == EINVAL || errno == ERANGE)
        return 0;
    *value = static_cast<int>(number);
    return 1;
}

// A field the scan did not fill stays null rather than becoming an empty copy; null with given
// true means strdup ran out of memory.
char *CopyOrNull(const char *field, bool given)
{
    return given ? strdup(field) : nullptr;
}

}  // namespace

// Gives 1 with the value copied, cut to TOVA_DISK_STATUS_DEBUG_VALUE_SIZE bytes, which value must
// hold. Gives 0 when debugging is off, the file is not root's or the key is missing. Gives -1 on
// bad input, allocation or serial-read failure, and the section read's own result when that finds
// no pairs.
int TOVADiskStatusDebugGet(const char *path, const char *key, char *value)
{
    if (path == nullptr || key == nullptr || value == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (TLIBCConfSupportDiskStatusDebug() == 0)
        return 0;
    OwnedSzHash section(kHashSize);
    if (section.hash == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // Only the serial is used, to pick the section; the firmware buffer is there because the call
    // fills both.
    char firmware[kIdSize], serial[kIdSize];
    if (SmartFirmAndSerialRead(path, firmware, sizeof firmware, serial, sizeof serial) != 0) {
        TLIBC_ERR_SET(TLIBC_ERR_EXEC_FAILED);
        return -1;
    }
    // Anyone may put a file at that name; only root's speaks for the drives.
    if (!TLIBISharedTmpIsRootOwned(kDebugFile))
        return 0;
    const int pairs = TLIBCFileGetSection(kDebugFile, serial, &section.hash);
    if (pairs <= 0)
        return pairs;
    const char *found = TLIBCSzHashGetValue(section.hash, key);
    if (found == nullptr)
        return 0;
    snprintf(value, TOVA_DISK_STATUS_DEBUG_VALUE_SIZE, "%s", found);
    return 1;
}

int TOVADiskStatusDebugTempGet(const char *path, int *value)
{
    return NumberGet(path, "temp", value);
}

int TOVADiskStatusDebugUncGet(const char *path, int *value)
{
    return NumberGet(path, "unc", value);
}

int TOVADiskStatusDebugLifeGet(const char *path, int *value)
{
    return NumberGet(path, "life", value);
}

int TOVADiskStatusDebugAdvCodeGet(const char *path, char *buf, int size)
{
    if (path == nullptr || buf == nullptr || size <= 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char text[TOVA_DISK_STATUS_DEBUG_VALUE_SIZE];
    const int found = TOVADiskStatusDebugGet(path, "adv_code", text);
    if (found != 1)
        return found;
    snprintf(buf, static_cast<size_t>(size), "%s", text);
    return 1;
}

int TOVADiskStatusDebugSmartTestGet(const char *path, int *state)
{
    if (path == nullptr || state == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char text[TOVA_DISK_STATUS_DEBUG_VALUE_SIZE];
    const int found = TOVADiskStatusDebugGet(path, "smart_test", text);
    if (found != 1)
        return found;
    for (const SmartTestState &known : kSmartTestStates) {
        if (strcmp(text, known.text) == 0) {
            *state = known.state;
            return 1;
        }
    }
    *state = 0;
    return 0;
}

int TOVADiskStatusDebugSmartInfoGet(const char *path, TOVADiskSmartInfo **list)
{
    if (path == nullptr || list == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char text[TOVA_DISK_STATUS_DEBUG_VALUE_SIZE];
    const int found = TOVADiskStatusDebugGet(path, "smart_info", text);
    if (found != 1)
        return found;
    TOVADiskSmartInfo *head = nullptr;
    TOVADiskSmartInfo **tail = &head;
    char *cursor = text;
    // Entries are split on ';' with empty ones skipped, each shaped "#a, b, c, d". Fewer fields
    // leave the later slots null, and an entry not starting with '#' still adds a node whose
    // fields are all null.
    while (char *entry = TLIBIStrSepNonEmpty(&cursor, ";")) {
        char fields[4][kFieldSize] = {};
        const int read = sscanf(entry, "#%31[^,], %31[^,], %31[^,], %31[^,]", fields[0], fields[1], fields[2],
                                fields[3]);
        // A failed calloc leaves copied false, so the list built so far is freed and -1 returned.
        auto node = static_cast<TOVADiskSmartInfo *>(calloc(1, sizeof(TOVADiskSmartInfo)));
        // The entry's four fields fill the second, third, fourth and sixth.
        const int slots[4] = {1, 2, 3, 5};
        bool copied = node != nullptr;
        for (int i = 0; copied && i < 4; ++i) {
            node->fields[slots[i]] = CopyOrNull(fields[i], i < read);
            copied = i >= read || node->fields[slots[i]] != nullptr;
        }
        // The node joins the list before the copy check, so a half-filled node is freed along with
        // the rest.
        if (node != nullptr) {
            *tail = node;
            tail = &node->next;
        }
        if (!copied) {
            TOVADiskSmartInfoListFree(head);
            TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    *list = head;
    // Reached only on success; empty text gives 1 with *list null, and on -1 *list is left
    // untouched.
    return 1;
}

// Frees every field slot (null ones too, which free ignores) and then each node; a null list does
// nothing.
void TOVADiskSmartInfoListFree(TOVADiskSmartInfo *list)
{
    while (list != nullptr) {
        TOVADiskSmartInfo *next = list->next;
        for (char *field : list->fields)
            free(field);
        free(list);
        list = next;
    }
}
