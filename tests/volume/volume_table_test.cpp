// Reading the volume table: valid, odd and invalid rows, and the filters.
#include <sys/stat.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lib/err_mark.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"
#include "volume/volume.h"

namespace {

// The path VolumeTableEnum reads; each test writes it with sandbox::WriteFile or leaves it absent.
constexpr const char *kTable = "/run/tovastorage/volumetab";

// 205 bytes, so the row's device field must be cut: the expected value keeps the first 127.
const std::string kLongDevice = "/dev/" + std::string(200, 'd');

// Valid rows, rows with odd words and spacing, and rows that are not rows.
const std::string kTableText =
    "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
    "\n"
    "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-other\n"
    "/dev/md3 /volume3 crashed building loc-eunit cnr-eunit\n"
    "/dev/md4 /volume4 not_support none loc-esata cnr-cross\n"
    "  /dev/md5 \t /volume5\tnormal none   loc-internal cnr-internal  \n"
    "/dev/md6 /volume6 normal none loc-internal\n"
    "/dev/md7 /volume7 normal none loc-internal cnr-internal extra\n"
    "/dev/md8 /volume8 normal none loc-nowhere cnr-internal\n"
    "/dev/md9 /volume9 Crashed BUILDING loc-internal cnr-what\n" +
    kLongDevice + " /volume10 normal none loc-internal cnr-internal";

// A plain copy of a table row's fields, comparable as a whole so that one EXPECT_EQ checks an
// entire list.
struct Row {
    std::string device, mountPoint;
    int status, task, location, container;
    bool operator==(const Row &) const = default;
};

// Lets gtest print rows in failure messages.
std::ostream &operator<<(std::ostream &out, const Row &row)
{
    return out << "{" << row.device << " " << row.mountPoint << " " << row.status << " " << row.task << " "
               << row.location << " " << row.container << "}";
}

// The rows of one enumeration, freed.
class Rows {
public:
    // Frees the list even when an ASSERT leaves the test early.
    ~Rows() { VolumeTableRowListFree(rows_); }
    VOLUME_TABLE_ROW **address() { return &rows_; }
    // Copies the list in its linked order, following next from the head.
    std::vector<Row> Get() const
    {
        std::vector<Row> rows;
        for (const VOLUME_TABLE_ROW *row = rows_; row != nullptr; row = row->next)
            rows.push_back({row->device, row->mountPoint, row->status, row->task, row->location, row->container});
        return rows;
    }
    std::vector<std::string> MountPoints() const
    {
        std::vector<std::string> mountPoints;
        for (const Row &row : Get())
            mountPoints.push_back(row.mountPoint);
        return mountPoints;
    }

private:
    // Stays null when an enumeration hands back no rows, so Get then returns an empty list.
    VOLUME_TABLE_ROW *rows_ = nullptr;
};

// Rows come back last line first. Lines with five or seven words, the empty line and the unknown
// location are skipped, and spaces and tabs around words are allowed. A status or task written in
// other case counts as normal and none, and an unknown container counts as VOLUME_CNR_OTHER. The
// last line needs no newline.
TEST(VolumeTableEnum, ReadsValidRowsInReverseOrder)
{
    sandbox::WriteFile(kTable, kTableText);
    Rows rows;
    // Marks the error record so the check below sees only what this enumeration left.
    MarkRecord();
    // Returns 0 even though four lines are rejected.
    ASSERT_EQ(VolumeTableEnum(rows.address(), nullptr), 0);
    const std::vector<Row> expected{
        {kLongDevice.substr(0, 127), "/volume10", VOLUME_STATUS_NORMAL, VOLUME_TASK_NONE, VOLUME_LOC_INTERNAL,
         VOLUME_CNR_INTERNAL},
        {"/dev/md9", "/volume9", VOLUME_STATUS_NORMAL, VOLUME_TASK_NONE, VOLUME_LOC_INTERNAL, VOLUME_CNR_OTHER},
        {"/dev/md5", "/volume5", VOLUME_STATUS_NORMAL, VOLUME_TASK_NONE, VOLUME_LOC_INTERNAL, VOLUME_CNR_INTERNAL},
        {"/dev/md4", "/volume4", VOLUME_STATUS_NOT_SUPPORT, VOLUME_TASK_NONE, VOLUME_LOC_ESATA, VOLUME_CNR_CROSS},
        {"/dev/md3", "/volume3", VOLUME_STATUS_CRASHED, VOLUME_TASK_BUILDING, VOLUME_LOC_EUNIT, VOLUME_CNR_EUNIT},
        {"/dev/sdq1", "/volumeUSB1/usbshare", VOLUME_STATUS_NORMAL, VOLUME_TASK_NONE, VOLUME_LOC_USB,
         VOLUME_CNR_OTHER},
        {"/dev/vg1/volume_1", "/volume1", VOLUME_STATUS_NORMAL, VOLUME_TASK_NONE, VOLUME_LOC_INTERNAL,
         VOLUME_CNR_INTERNAL},
    };
    EXPECT_EQ(rows.Get(), expected);
    // The row with an unknown location is reported in the record, though
    // the table as a whole was read.
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_VOLUME_TABLE);

    // The logged row may keep its newline, hence \n? before the closing bracket; the empty line
    // logs as an empty pair of brackets.
    for (const char *pattern : {
             R"(volume/volume_table\.cpp:\d+ Wrong volume table row format \[\n?\])",
             R"(volume/volume_table\.cpp:\d+ Wrong volume table row format \[/dev/md6 /volume6 normal none loc-internal\n?\])",
             R"(volume/volume_table\.cpp:\d+ Wrong volume table row format \[/dev/md7 .* extra\n?\])",
             R"(volume/volume_table\.cpp:\d+ Invalid location \[loc-nowhere\] in volumetab column)",
             R"(volume/volume_table\.cpp:\d+ Fail to parse volume table column from \[/dev/md8 /volume8 normal none loc-nowhere cnr-internal\n?\])",
         })
        EXPECT_TRUE(LoggedAt(LOG_DEBUG, pattern)) << pattern << "\n" << sandbox::SyslogText();
}

// A missing table and a directory at its path both read as an empty table: 0 is returned, the out
// pointer is not written and the error record is untouched.
TEST(VolumeTableEnum, NoTableIsAnEmptyTable)
{
    // A sentinel shows whether the out pointer is overwritten.
    VOLUME_TABLE_ROW sentinel{};
    VOLUME_TABLE_ROW *out = &sentinel;
    MarkRecord();
    EXPECT_EQ(VolumeTableEnum(&out, nullptr), 0);
    EXPECT_EQ(out, &sentinel);
    ASSERT_EQ(mkdir("/run/tovastorage", 0755), 0);
    ASSERT_EQ(mkdir(kTable, 0755), 0);
    EXPECT_EQ(VolumeTableEnum(&out, nullptr), 0);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(TLIBCErrGet(), kUntouched);

    // Only a null out pointer is refused here, with -1 and an error-level log.
    EXPECT_EQ(VolumeTableEnum(nullptr, nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(volume/volume_table\.cpp:\d+ Bad parameters)")) << sandbox::SyslogText();
}

// VolumeTableLocationFilter keeps rows whose location bit is set in the int its argument points
// to. A mask of 0 or a null argument keeps none, and the kept rows stay in reverse order.
TEST(VolumeTableEnum, LocationFilter)
{
    sandbox::WriteFile(kTable, kTableText);
    struct Case {
        int mask;
        std::vector<std::string> expected;
    } cases[] = {
        {VOLUME_LOC_INTERNAL, {"/volume10", "/volume9", "/volume5", "/volume1"}},
        {VOLUME_LOC_INTERNAL | VOLUME_LOC_EUNIT, {"/volume10", "/volume9", "/volume5", "/volume3", "/volume1"}},
        {VOLUME_LOC_USB | VOLUME_LOC_ESATA, {"/volume4", "/volumeUSB1/usbshare"}},
        {VOLUME_LOC_ESATA, {"/volume4"}},
        {0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        int mask = c.mask;
        const VOLUME_TABLE_FILTER filter{VolumeTableLocationFilter, &mask};
        Rows rows;
        ASSERT_EQ(VolumeTableEnum(rows.address(), &filter), 0);
        EXPECT_EQ(rows.MountPoints(), c.expected);
    }
    const VOLUME_TABLE_FILTER noMask{VolumeTableLocationFilter, nullptr};
    Rows none;
    ASSERT_EQ(VolumeTableEnum(none.address(), &noMask), 0);
    EXPECT_EQ(none.MountPoints(), std::vector<std::string>{});

    int mask = VOLUME_LOC_INTERNAL;
    // With no row to look at, the filter answers VOLUME_FILTER_ABORT.
    EXPECT_EQ(VolumeTableLocationFilter(nullptr, &mask), VOLUME_FILTER_ABORT);
}

// A filter that answers `answer` for the row of `mountPoint`, keeps the others.
struct ScriptedFilter {
    const char *mountPoint;
    int answer;
    // Answers for the row whose mount point equals mountPoint, and 0 for every other row, which
    // keeps it.
    static int Call(const VOLUME_TABLE_ROW *row, void *arg)
    {
        const auto *self = static_cast<const ScriptedFilter *>(arg);
        return std::string(row->mountPoint) == self->mountPoint ? self->answer : 0;
    }
};

// Reading runs in file order, with each kept row put in front. KEEP_AND_STOP keeps "/volume3" and
// ends there, so only it and the two rows before it come back. DROP leaves out just that row, and
// 7, an answer outside the named ones, keeps it.
TEST(VolumeTableEnum, FilterAnswers)
{
    sandbox::WriteFile(kTable, kTableText);
    struct Case {
        int answer;
        int result;
        std::vector<std::string> expected;
    } cases[] = {
        {VOLUME_FILTER_DROP, 0,
         {"/volume10", "/volume9", "/volume5", "/volume4", "/volumeUSB1/usbshare", "/volume1"}},
        {VOLUME_FILTER_KEEP_AND_STOP, 0, {"/volume3", "/volumeUSB1/usbshare", "/volume1"}},
        {7, 0, {"/volume10", "/volume9", "/volume5", "/volume4", "/volume3", "/volumeUSB1/usbshare", "/volume1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        ScriptedFilter script{"/volume3", c.answer};
        const VOLUME_TABLE_FILTER filter{ScriptedFilter::Call, &script};
        Rows rows;
        ASSERT_EQ(VolumeTableEnum(rows.address(), &filter), c.result);
        EXPECT_EQ(rows.MountPoints(), c.expected);
    }

    // ABORT fails the whole call with -1 and hands back none of the rows read so far, so the
    // sentinel stays.
    ScriptedFilter abort{"/volume3", VOLUME_FILTER_ABORT};
    const VOLUME_TABLE_FILTER filter{ScriptedFilter::Call, &abort};
    VOLUME_TABLE_ROW sentinel{};
    VOLUME_TABLE_ROW *out = &sentinel;
    EXPECT_EQ(VolumeTableEnum(&out, &filter), -1);
    EXPECT_EQ(out, &sentinel);
}

}  // namespace
