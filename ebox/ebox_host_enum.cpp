// The machine's chip hosts, one record each, merged into units.
#include <fnmatch.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/sz_owner.h"
#include "lib/tlibc.h"

namespace {

// The fnmatch pattern for host directory entries, so "host3" passes but also "host" alone or
// "hostX", which HostNumber then refuses.
constexpr const char *kHostPattern = "host*";
constexpr const char *kHostWord = "host";
constexpr int kInfoBufferSize = 512;
constexpr const char *kYes = "yes";

// The number after the first "host" of name: digits only, within an int.
bool HostNumber(const char *name, int *number)
{
    const char *word = strstr(name, kHostWord);
    if (word == nullptr)
        return false;
    const char *digits = word + strlen(kHostWord);
    char *end = nullptr;
    errno = 0;
    const long value = strtol(digits, &end, 10);
    // The first character is checked for a digit because strtol would accept leading spaces or a
    // sign; errno and INT_MAX reject numbers too large for an int.
    if (end == digits || *digits < '0' || *digits > '9' || errno != 0 || value > INT_MAX)
        return false;
    *number = static_cast<int>(value);
    return true;
}

// Copies a slot's answer through buf into the record's field.
int CopyThrough(int (*slot)(TOVAEBoxHandle *, char *, int), TOVAEBoxHost *host, char *buf, int size, char *field,
                size_t fieldSize)
{
    if (host == nullptr || buf == nullptr || size <= 0 || slot == nullptr)
        return 0;
    memset(buf, 0, size);
    // The slot must return exactly 1; any other value leaves the field as it was.
    if (slot(&host->handle, buf, size) != 1)
        return 0;
    // The driver's ids fit the fields; one that does not is not cut.
    const size_t length = strnlen(buf, size);
    // A value too long for the field is refused whole, leaving the field unchanged.
    if (length >= fieldSize)
        return 0;
    memcpy(field, buf, length + 1);
    return 1;
}

}  // namespace

bool TOVAIEBoxHostDir::IsHost(int i) const
{
    return fnmatch(kHostPattern, Name(i), 0) == 0;
}

int TOVAEBoxHostVendorIdInit(TOVAEBoxHost *host, char *buf, int size)
{
    return host == nullptr ? 0
                           : CopyThrough(host->handle.VendorIdGet, host, buf, size, host->vendorId,
                                         sizeof host->vendorId);
}

int TOVAEBoxHostDeviceIdInit(TOVAEBoxHost *host, char *buf, int size)
{
    return host == nullptr ? 0
                           : CopyThrough(host->handle.DeviceIdGet, host, buf, size, host->deviceId,
                                         sizeof host->deviceId);
}

int TOVAEBoxHostDiskListInit(TOVAEBoxHost *host, char *buf, int size)
{
    // The buffer must hold a full device list, as TOVAEBoxHostInfoDeviceListGet refuses anything
    // smaller.
    if (host == nullptr || buf == nullptr || size < TOVA_EBOX_DEVICE_LIST_SIZE || host->handle.DiskPathGet == nullptr)
        return 0;
    memset(buf, 0, size);
    if (host->handle.DiskPathGet(&host->handle, buf, size) != 1)
        return 0;
    OwnedSzList disks(TOVA_EBOX_DEVICE_LIST_SIZE);
    // The comma-separated list is split into a new list, so a failure keeps host->disks as it was.
    if (disks.list == nullptr || TLIBCStrSep(buf, ",", &disks.list) < 0)
        return 0;
    // The old list is freed only once the new one is complete, and the new one then belongs to
    // host.
    TLIBCSzListFree(host->disks);
    host->disks = std::exchange(disks.list, nullptr);
    return 1;
}

int TOVAEBoxHostDeepSleepInit(TOVAEBoxHost *host, char *buf, int size)
{
    if (host == nullptr || buf == nullptr || size <= 0)
        return 0;
    memset(buf, 0, size);
    // A chip that does not say supports no deep sleep.
    if (TOVAEBoxHostInfoGet(TOVA_EBOX_KEY_DEEP_SLEEP, host->handle.infoPath, buf, size) != 1)
        snprintf(buf, size, "no");
    // Only the exact text "yes" sets deepSleep; anything else, including the "no" written above,
    // gives 0.
    host->deepSleep = strcmp(buf, kYes) == 0 ? 1 : 0;
    return 1;
}

int TOVAEBoxHostInfoInit(TOVAEBoxHost *host)
{
    char buf[kInfoBufferSize];
    // Stops at the first step that fails, so later fields keep what they held; every step clears
    // buf before using it.
    return TOVAEBoxHostVendorIdInit(host, buf, sizeof buf) == 1 && TOVAEBoxHostDeviceIdInit(host, buf, sizeof buf) == 1 &&
                   TOVAEBoxHostDiskListInit(host, buf, sizeof buf) == 1 &&
                   TOVAEBoxHostDeepSleepInit(host, buf, sizeof buf) == 1
               ? 1
               : 0;
}

int TOVAEBoxHostInit(const char *name, TOVAEBoxHost *host)
{
    int number = 0;
    if (name == nullptr || host == nullptr || !HostNumber(name, &number))
        return 0;
    host->host = number;
    // Each chip record starts as unit 1; merged unit records take their number from the unit
    // sequence instead.
    host->unit = 1;
    // A path such as TOVA_EBOX_HOST_DIR followed by "host3/"; the trailing slash lets the gpio and
    // info file names be appended directly.
    const int length = snprintf(host->hostPath, sizeof host->hostPath, "%s%s/", TOVA_EBOX_HOST_DIR, name);
    if (length < 0 || length >= TOVA_EBOX_PATH_SIZE)
        return 0;
    if (TOVAEBoxHandleGet(host->hostPath, &host->handle, number) != 1)
        return 0;
    return TOVAEBoxHostInfoInit(host);
}

int TOVAEBoxHostIsHead(TOVAEBoxHost *host)
{
    char emid[TOVA_EBOX_EMID_SIZE] = {};
    return host != nullptr && TOVAEBoxHostInfoDeviceEmidGet(&host->handle, emid, sizeof emid) == 1 &&
                   strcmp(emid, "0") == 0
               ? 1
               : 0;
}

int TOVAEBoxHostEnum(TOVAEBoxHost **list)
{
    if (list == nullptr)
        return -1;
    TOVAIEBoxHostDir entries;
    if (!entries.Read())
        return -1;
    TOVAIEBoxHostList hosts;
    TOVAEBoxHost *last = nullptr;
    // Entries that are not hosts, or whose record fails to set up, are skipped; record keeps
    // ownership of a failed record.
    for (int i = 0; i < entries.Count(); ++i) {
        if (!entries.IsHost(i))
            continue;
        TOVAIEBoxHostList record(TOVAIEBoxHostNew());
        if (!record || TOVAEBoxHostInit(entries.Name(i), record.get()) != 1)
            continue;
        // Records are chained in directory order, with hosts owning the first one.
        TOVAEBoxHost *added = record.release();
        if (last == nullptr)
            hosts.reset(added);
        else
            last->next = added;
        last = added;
    }
    // Merging builds new records rather than moving the ones in hosts.
    TOVAEBoxHost *units = TOVAEBoxHostInfoMerge(hosts.get());
    // With no unit made, the chip records go to the caller instead and 0 is returned, even when
    // that list is not empty.
    if (units == nullptr) {
        *list = hosts.release();
        return 0;
    }
    *list = units;
    int count = 0;
    for (TOVAEBoxHost *unit = units; unit != nullptr; unit = unit->next)
        ++count;
    // The number of unit records in the list given to the caller.
    return count;
}

// A record's own handle is a member of the record, so only the handles chained after it are freed
// separately.
void TOVAEBoxHostListFree(TOVAEBoxHost *list)
{
    while (list != nullptr) {
        TOVAEBoxHost *record = std::exchange(list, list->next);
        TLIBCSzListFree(record->disks);
        TOVAEBoxHandleChainFree(record->handle.next);
        TOVAIEBoxHostDelete(record);
    }
}

namespace {

// Per thread, as every caller's enumeration runs in its own.
thread_local int gHoldDepth = 0;
// Null outside any hold, or when the allocation in TOVAEBoxUnitsHold failed.
thread_local std::unique_ptr<TOVAIEBoxUnitsHeld> gHeld;

}  // namespace

// Holds nest: only the outermost call allocates, and only the matching last release frees.
void TOVAEBoxUnitsHold()
{
    // Without memory for it each question reads the units itself.
    if (gHoldDepth++ == 0)
        gHeld.reset(new (std::nothrow) TOVAIEBoxUnitsHeld);
}

void TOVAEBoxUnitsRelease()
{
    // A release without a hold is ignored, so the depth never drops below zero.
    if (gHoldDepth > 0 && --gHoldDepth == 0)
        gHeld.reset();
}

TOVAIEBoxUnitsHeld *TOVAIEBoxUnitsHeldGet()
{
    return gHeld.get();
}
