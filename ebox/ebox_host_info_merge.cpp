// Chip hosts merged into units: each head chip makes a unit, numbered by the
// unit sequence, and each chained chip joins the unit on the same SATA host,
// or else on the same port.
#include <fcntl.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/shared_tmp.h"
#include "lib/sz_owner.h"
#include "lib/tlibc.h"

namespace {

// A device path begins with this; the names in the sequence follow it.
constexpr size_t kDevPrefixLength = 5;  // "/dev/"
constexpr int kFdPathSize = 32;

struct ChainDeleter {
    void operator()(TOVAEBoxHandle *chain) const { TOVAEBoxHandleChainFree(chain); }
};
using Chain = std::unique_ptr<TOVAEBoxHandle, ChainDeleter>;

// The value of the unit sequence, read only from a regular file of root's:
// anyone may put a file or a link at a name in /tmp.
bool ReadSequence(char *value, int size)
{
    UniqueFd fd = TLIBISharedTmpOpen(TOVA_EBOX_UNIT_SEQ_FILE);
    if (!fd)
        return false;
    // The key=value reader opens by name: it is given the file already open.
    char opened[kFdPathSize];
    snprintf(opened, sizeof opened, "/proc/self/fd/%d", fd.get());
    return TLIBCFileGetKeyValue(opened, TOVA_EBOX_UNIT_SEQ_KEY, value, size, 0) > 0;
}

// The position (from 1) of the first sequence entry that begins the name of
// the unit's first disk, 0 when none does. Empty entries begin every name
// and stand for no unit.
int UnitNumber(SzList *disks, SzList *sequence)
{
    const char *first = TLIBCSzListGet(disks, 0);
    if (first == nullptr || strlen(first) <= kDevPrefixLength)
        return 0;
    const char *name = first + kDevPrefixLength;
    for (int i = 0; i < sequence->count; ++i) {
        const char *entry = TLIBCSzListGet(sequence, i);
        if (entry != nullptr && entry[0] != '\0' && strncmp(name, entry, strlen(entry)) == 0)
            return i + 1;
    }
    return 0;
}

std::optional<long> Emid(TOVAEBoxHost *record)
{
    char emid[TOVA_EBOX_EMID_SIZE] = {};
    if (TOVAEBoxHostInfoDeviceEmidGet(&record->handle, emid, sizeof emid) != 1) {
        HW_LOG(LOG_ERR, "Failed to get EMID of %s", record->hostPath);
        return std::nullopt;
    }
    return strtol(emid, nullptr, 10);
}

bool MergeAsUnit(TOVAEBoxHost **units, TOVAIEBoxHostList record, SzList *sequence)
{
    TOVAEBoxHost *unit = record.get();
    if (TOVAEBoxUnitHandleGet(unit->hostPath, &unit->handle, unit->host) != 1 ||
        TOVAEBoxHandleGet(unit->hostPath, unit->handle.next, unit->host) != 1)
        return false;
    unit->disks = TLIBCSzListAlloc(TOVA_EBOX_DEVICE_LIST_SIZE);
    char list[TOVA_EBOX_DEVICE_LIST_SIZE] = {};
    if (unit->disks == nullptr || TOVAEBoxHostInfoDeviceListGet(&unit->handle, list, sizeof list) != 1 ||
        TLIBCStrSep(list, ",", &unit->disks) < 0)
        return false;
    unit->unit = sequence == nullptr ? 1 : UnitNumber(unit->disks, sequence);
    TOVAEBoxHost **end = units;
    while (*end != nullptr)
        end = &(*end)->next;
    *end = record.release();
    return true;
}

// Chips stand in ascending order of their EMID, after those of an equal one.
bool MergeAsChip(TOVAEBoxHost **chips, TOVAIEBoxHostList record)
{
    if (TOVAEBoxHandleGet(record->hostPath, &record->handle, record->host) != 1)
        return false;
    std::optional<long> emid;
    TOVAEBoxHost **place = chips;
    for (; *place != nullptr; place = &(*place)->next) {
        if (!emid && !(emid = Emid(record.get())))
            return false;
        const std::optional<long> other = Emid(*place);
        if (!other)
            return false;
        if (*emid < *other)
            break;
    }
    record->next = *place;
    *place = record.release();
    return true;
}

// The first unit whose first chip reads the same value with the reader.
TOVAEBoxHost *UnitWithSame(TOVAEBoxHost *units, int (*reader)(TOVAEBoxHandle *, char *, int), const char *value)
{
    for (TOVAEBoxHost *unit = units; unit != nullptr; unit = unit->next) {
        char own[TOVA_EBOX_SATA_HOST_SIZE > TOVA_EBOX_PORT_NO_SIZE ? TOVA_EBOX_SATA_HOST_SIZE
                                                                   : TOVA_EBOX_PORT_NO_SIZE] = {};
        if (unit->handle.next != nullptr && reader(unit->handle.next, own, sizeof own) == 1 && strcmp(own, value) == 0)
            return unit;
    }
    return nullptr;
}

// Hands the chip's new handle to the unit on its SATA host, or else on its
// port; a handle that no unit takes is freed.
void AttachChip(TOVAEBoxHost *units, TOVAEBoxHost *chip)
{
    Chain handle(TOVAIEBoxHandleNew());
    if (!handle || TOVAEBoxHandleGet(chip->hostPath, handle.get(), chip->host) != 1)
        return;
    char sataHost[TOVA_EBOX_SATA_HOST_SIZE] = {};
    if (TOVAEBoxHostInfoSataHostGet(handle.get(), sataHost, sizeof sataHost) != 1)
        return;
    TOVAEBoxHost *unit = UnitWithSame(units, TOVAEBoxHostInfoSataHostGet, sataHost);
    if (unit != nullptr && TOVAEBoxHandleAppend(unit, handle.get()) == 1) {
        handle.release();
        return;
    }
    char portNo[TOVA_EBOX_PORT_NO_SIZE] = {};
    if (TOVAEBoxHostInfoPortNoGet(handle.get(), portNo, sizeof portNo) != 1)
        return;
    unit = UnitWithSame(units, TOVAEBoxHostInfoPortNoGet, portNo);
    if (unit != nullptr && TOVAEBoxHandleAppend(unit, handle.get()) == 1)
        handle.release();
}

}  // namespace

int TOVAEBoxHandleAppend(TOVAEBoxHost *unit, TOVAEBoxHandle *chip)
{
    if (unit == nullptr || chip == nullptr || unit->disks == nullptr)
        return 0;
    char list[TOVA_EBOX_DEVICE_LIST_SIZE] = {};
    if (TOVAEBoxHostInfoDeviceListGet(chip, list, sizeof list) != 1)
        return 0;
    // The unit's disks and the chip's in a new list, so that a failure
    // half-way leaves the unit's list whole: the chip may still go to
    // another unit.
    OwnedSzList disks(unit->disks->size);
    if (disks.list == nullptr)
        return 0;
    for (int i = 0; i < unit->disks->count; ++i) {
        if (TLIBCSzListPush(&disks.list, TLIBCSzListGet(unit->disks, i)) < 0)
            return 0;
    }
    if (TLIBCStrSep(list, ",", &disks.list) < 0)
        return 0;
    TLIBCSzListFree(std::exchange(unit->disks, std::exchange(disks.list, nullptr)));
    TOVAEBoxHandle **end = &unit->handle.next;
    while (*end != nullptr)
        end = &(*end)->next;
    *end = chip;
    return 1;
}

int TOVAEBoxHostInfoMergeOne(TOVAEBoxHost **target, TOVAEBoxHost *host, SzList *sequence, bool asUnit)
{
    if (target == nullptr || host == nullptr)
        return 0;
    TOVAIEBoxHostList record(TOVAIEBoxHostNew());
    if (!record)
        return 0;
    memcpy(record->vendorId, host->vendorId, sizeof record->vendorId);
    memcpy(record->deviceId, host->deviceId, sizeof record->deviceId);
    // The path's text: its buffer is not read past the text's end.
    snprintf(record->hostPath, sizeof record->hostPath, "%s", host->hostPath);
    record->host = host->host;
    record->deepSleep = host->deepSleep;
    const bool merged = asUnit ? MergeAsUnit(target, std::move(record), sequence)
                               : MergeAsChip(target, std::move(record));
    return merged ? 1 : 0;
}

TOVAEBoxHost *TOVAEBoxHostInfoMerge(TOVAEBoxHost *hosts)
{
    if (hosts == nullptr)
        return nullptr;
    OwnedSzList sequence(0);
    char value[TOVA_EBOX_UNIT_SEQ_SIZE] = {};
    const bool numbered = ReadSequence(value, sizeof value);
    if (numbered) {
        if (sequence.list == nullptr) {
            HW_LOG(LOG_ERR, "no mem space available.");
            return nullptr;
        }
        if (TLIBCStrSep(value, ",", &sequence.list) < 0) {
            HW_LOG(LOG_ERR, "failed to parse host sequence.");
            return nullptr;
        }
    }
    TOVAEBoxHost *unitList = nullptr;
    TOVAEBoxHost *chipList = nullptr;
    for (TOVAEBoxHost *host = hosts; host != nullptr; host = host->next) {
        const bool head = TOVAEBoxHostIsHead(host) == 1;
        if (TOVAEBoxHostInfoMergeOne(head ? &unitList : &chipList, host, numbered ? sequence.list : nullptr, head) != 1)
            HW_LOG(LOG_ERR, "failed to merge host %u", static_cast<unsigned>(host->host));
    }
    TOVAIEBoxHostList units(unitList);
    TOVAIEBoxHostList chips(chipList);
    for (TOVAEBoxHost *chip = chips.get(); chip != nullptr && units; chip = chip->next)
        AttachChip(units.get(), chip);
    return units.release();
}
