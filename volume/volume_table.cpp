// The volume table that the storage manager publishes: one volume per line,
// six words each.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "lib/sz_owner.h"
#include "volume/volume.h"
#include "volume/volume_log.h"

namespace {

constexpr const char *kVolumeTable = "/run/tovastorage/volumetab";
constexpr int kListSize = 512;
constexpr const char *kWordSeparators = " \t\n";
constexpr int kColumns = 6;
// Column order within a line; the enumerators are also the word indices passed to TLIBCSzListGet.
enum Column { kDevice, kMountPoint, kStatus, kTask, kLocation, kContainer };

struct WordCode {
    const char *word;
    int code;
};

// Only the listed words get a code. Any other status, task or container word falls back to the
// default that FillRow supplies, while an unknown location rejects the row.
constexpr WordCode kStatusWords[] = {
    {"crashed", VOLUME_STATUS_CRASHED},
    {"not_support", VOLUME_STATUS_NOT_SUPPORT},
};
constexpr WordCode kTaskWords[] = {
    {"building", VOLUME_TASK_BUILDING},
};
constexpr WordCode kLocationWords[] = {
    {"loc-internal", VOLUME_LOC_INTERNAL},
    {"loc-eunit", VOLUME_LOC_EUNIT},
    {"loc-usb", VOLUME_LOC_USB},
    {"loc-esata", VOLUME_LOC_ESATA},
};
constexpr WordCode kContainerWords[] = {
    {"cnr-cross", VOLUME_CNR_CROSS},
    {"cnr-internal", VOLUME_CNR_INTERNAL},
    {"cnr-eunit", VOLUME_CNR_EUNIT},
};

// Linear search of a word table; nullopt when the word is in none of its entries.
template <size_t N>
std::optional<int> CodeOf(const WordCode (&words)[N], const char *word)
{
    for (const WordCode &entry : words) {
        if (strcmp(entry.word, word) == 0)
            return entry.code;
    }
    return std::nullopt;
}

struct RowDeleter {
    void operator()(VOLUME_TABLE_ROW *rows) const { VolumeTableRowListFree(rows); }
};
using UniqueRows = std::unique_ptr<VOLUME_TABLE_ROW, RowDeleter>;

// Fills the row from the six words of a line; false when its location is
// none of the known ones.
bool FillRow(VOLUME_TABLE_ROW &row, SzList *words)
{
    auto word = [words](Column column) { return TLIBCSzListGet(words, column); };
    // snprintf cuts an over-long word to the field and always terminates it.
    snprintf(row.device, sizeof row.device, "%s", word(kDevice));
    snprintf(row.mountPoint, sizeof row.mountPoint, "%s", word(kMountPoint));
    row.status = CodeOf(kStatusWords, word(kStatus)).value_or(VOLUME_STATUS_NORMAL);
    row.task = CodeOf(kTaskWords, word(kTask)).value_or(VOLUME_TASK_NONE);
    row.container = CodeOf(kContainerWords, word(kContainer)).value_or(VOLUME_CNR_OTHER);
    std::optional<int> location = CodeOf(kLocationWords, word(kLocation));
    if (!location) {
        VOLUME_LOG(LOG_DEBUG, "Invalid location [%s] in volumetab column", word(kLocation));
        return false;
    }
    row.location = *location;
    return true;
}

// The row of one table line, or NULL when the line is no valid row.
UniqueRows ParseLine(const char *line, SzList **words)
{
    if (line == nullptr) {
        VOLUME_LOG(LOG_DEBUG, "Null volume table row");
        return nullptr;
    }
    // One words list serves every line, so it is emptied before each split; a line of five or
    // seven words is skipped.
    TLIBCSzListReset(*words);
    if (TLIBCStrTok(line, kWordSeparators, words) != kColumns) {
        VOLUME_LOG(LOG_DEBUG, "Wrong volume table row format [%s]", line);
        return nullptr;
    }
    UniqueRows row(static_cast<VOLUME_TABLE_ROW *>(calloc(1, sizeof(VOLUME_TABLE_ROW))));
    if (!row) {
        VOLUME_LOG(LOG_ERR, "calloc failed. %m");
        return nullptr;
    }
    if (!FillRow(*row, *words)) {
        // The error code is set, yet the enumeration only skips this line and goes on.
        TLIBC_ERR_SET(TLIBC_ERR_VOLUME_TABLE);
        VOLUME_LOG(LOG_DEBUG, "Fail to parse volume table column from [%s]", line);
        return nullptr;
    }
    return row;
}

}  // namespace

// Rows are pushed at the head of the kept list, so the result is in reverse file order: lines A,
// B, C come out as C, B, A. Invalid lines are skipped, not failed. The caller owns the list and
// frees it with VolumeTableRowListFree.
int VolumeTableEnum(VOLUME_TABLE_ROW **out, const VOLUME_TABLE_FILTER *filter)
{
    if (out == nullptr) {
        VOLUME_LOG(LOG_ERR, "Bad parameters");
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // A missing table means no volumes: the answer is 0 and *out is left as it was, so callers
    // preset it to NULL.
    if (!TLIBCFileIsRegular(kVolumeTable))
        return 0;
    OwnedSzList lines(kListSize);
    OwnedSzList words(kListSize);
    if (lines.list == nullptr || words.list == nullptr)
        return -1;
    if (TLIBCFileReadLines(kVolumeTable, &lines.list) != 0) {
        VOLUME_LOG(LOG_DEBUG, "Fail to open [%s]", kVolumeTable);
        return -1;
    }
    UniqueRows kept;
    for (int i = 0; i < lines.list->count; i++) {
        UniqueRows row = ParseLine(TLIBCSzListGet(lines.list, i), &words.list);
        if (!row)
            continue;
        // Without a filter every valid row is kept. Any answer other than drop, abort or
        // keep-and-stop also keeps the row and goes on.
        int answer = filter != nullptr && filter->filter != nullptr ? filter->filter(row.get(), filter->arg) : 0;
        if (answer == VOLUME_FILTER_DROP)
            continue;
        // On abort the rows kept so far are freed by UniqueRows and *out stays unset.
        if (answer == VOLUME_FILTER_ABORT)
            return -1;
        row->next = kept.release();
        kept = std::move(row);
        if (answer == VOLUME_FILTER_KEEP_AND_STOP)
            break;
    }
    *out = kept.release();
    return 0;
}

void VolumeTableRowListFree(VOLUME_TABLE_ROW *rows)
{
    while (rows != nullptr) {
        VOLUME_TABLE_ROW *next = rows->next;
        free(rows);
        rows = next;
    }
}

// The argument points to an int location mask. A row is dropped when its location shares no bit
// with the mask; otherwise the answer is 0, which keeps it and goes on. A NULL mask reads as 0, so
// every row is dropped.
int VolumeTableLocationFilter(const VOLUME_TABLE_ROW *row, void *mask)
{
    if (row == nullptr)
        return VOLUME_FILTER_ABORT;
    const int wanted = mask != nullptr ? *static_cast<const int *>(mask) : 0;
    return (row->location & wanted) == 0 ? VOLUME_FILTER_DROP : 0;
}
