/*
 * Tests the SzList string list, which lives in one block: a 24-byte header, then a table of 4-byte
 * offsets, and string bytes stored downward from the block's end. The tests check byte accounting,
 * growth by doubling, gap items, sorted insertion and search, sorting, removal, joining into a
 * buffer and union. OwnedList frees its block when the test ends, and calls that may replace the
 * block take &list.p so the owner follows the new address. MarkRecord comes before each call whose
 * error code is then read with TLIBCErrGet.
 */
#include <syslog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>

#include "lib/tlibc.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/sz_list_util.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

// Header bytes of every block, so an empty list has size - 24 bytes free; for the default 512-byte
// block that gives the 488 used throughout.
constexpr int kHeader = 24;

// Address of the byte at `offset` from the start of the block, so a test can compare a pointer
// returned by Get with a position it has worked out.
const char *BlockByte(SzList *list, uint32_t offset)
{
    return reinterpret_cast<const char *>(list) + offset;
}

// A list filled by pushes after labelling it with `mode`, so that a sorted
// list places each item by binary search.
void Fill(OwnedList &list, int mode, const Strings &items)
{
    // The mode is written straight into the header before the first push, because each push reads
    // it to choose where the item goes.
    list.p->sort = mode;
    for (const std::string &item : items)
        ASSERT_GE(TLIBCSzListPush(&list.p, item.c_str()), 0) << item;
}

TEST(SzListAccounting, AllocSizes)
{
    struct Case {
        int request;
        int size;
    } cases[] = {{0, 512}, {-5, 512}, {511, 512}, {512, 512}, {1000, 1000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        OwnedList list(c.request);
        ASSERT_NE(list.p, nullptr);
        EXPECT_EQ(list.p->size, c.size);
        EXPECT_EQ(list.p->free, c.size - kHeader);
        EXPECT_EQ(list.p->count, 0);
        EXPECT_EQ(list.p->sort, 0);
        // An empty list has no string bytes, so strStart sits one past the last byte.
        EXPECT_EQ(list.p->strStart, static_cast<uint32_t>(c.size));
        // The marker is the block's last byte and holds a NUL; later tests show gap items point at
        // it.
        EXPECT_EQ(list.p->marker, static_cast<uint32_t>(c.size - 1));
        EXPECT_EQ(*BlockByte(list.p, list.p->marker), '\0');
    }
}

TEST(SzListAccounting, StringsStoredDownwardFromTheEnd)
{
    OwnedList list;
    EXPECT_EQ(TLIBCSzListPush(&list.p, "abc"), 0);
    EXPECT_EQ(TLIBCSzListPush(&list.p, "de"), 1);
    // Each item costs its bytes, its NUL and a 4-byte offset.
    EXPECT_EQ(list.p->free, 488 - (3 + 1 + 4) - (2 + 1 + 4));
    // "abc\0" fills 508..511 and "de\0" fills 505..507, so strStart is 505 and free is 488 - 8 - 7
    // = 473.
    EXPECT_EQ(list.p->strStart, 512u - 4 - 3);
    // The first string ends on the last byte: its NUL is the marker byte.
    EXPECT_EQ(TLIBCSzListGet(list.p, 0), BlockByte(list.p, 508));
    EXPECT_EQ(TLIBCSzListGet(list.p, 1), BlockByte(list.p, 505));
    EXPECT_EQ(Contents(list.p), (Strings{"abc", "de"}));
}

TEST(SzListAccounting, DoublesUntilTheItemFits)
{
    struct Case {
        size_t length;
        int size;
    } cases[] = {{483, 512}, {484, 1024}, {600, 1024}, {1200, 2048}, {5000, 8192}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        OwnedList list;
        SzList *before = list.p;
        const std::string big(c.length, 'x');
        EXPECT_EQ(TLIBCSzListPush(&list.p, big.c_str()), 0);
        EXPECT_EQ(list.p->size, c.size);
        EXPECT_EQ(list.p->free, c.size - kHeader - 4 - static_cast<int>(c.length) - 1);
        EXPECT_EQ(list.p->strStart, static_cast<uint32_t>(c.size) - c.length - 1);
        EXPECT_EQ(TLIBCSzListGet(list.p, 0), big);
        // The block address changes only in the cases where the block had to grow.
        EXPECT_EQ(list.p != before, c.size != 512);
    }
}

TEST(SzListAccounting, GrowthKeepsItemsAndDropsRemovedBytes)
{
    OwnedList list;
    Strings expected;
    for (int i = 0; i < 40; ++i) {
        expected.push_back("item-" + std::to_string(i));
        ASSERT_EQ(TLIBCSzListPush(&list.p, expected.back().c_str()), i);
    }
    // "item-0".."item-9" cost 6 + 1 + 4 = 11 bytes each and "item-10".."item-39" cost 12, leaving
    // 488 - 110 - 360 = 18.
    ASSERT_EQ(list.p->free, 488 - 10 * (7 + 4) - 30 * (8 + 4));
    ASSERT_STREQ(TLIBCSzListRemove(list.p, 0), "item-0");
    expected.erase(expected.begin());
    // Removing gives back only the 4-byte offset (18 + 4 = 22); the string's bytes stay counted as
    // used.
    ASSERT_EQ(list.p->free, 22);
    // 8 bytes, an offset and three gap items: 24 bytes, more than is free.
    ASSERT_EQ(TLIBCSzListInsert(&list.p, 42, "the-end"), 42);
    // Count is 39 after the removal, so inserting at 42 adds gap items at 39, 40 and 41, for 43
    // items in all.
    expected.insert(expected.end(), {"", "", "", "the-end"});
    EXPECT_EQ(list.p->size, 1024);
    EXPECT_EQ(Contents(list.p), expected);
    // The rebuilt block holds only live strings; gap items cost their offset.
    int bytes = 0;
    for (const std::string &s : expected)
        bytes += s.empty() ? 0 : static_cast<int>(s.size()) + 1;
    // 43 offsets at 4 bytes each, plus the bytes of the non-empty strings only.
    EXPECT_EQ(list.p->free, 1024 - kHeader - 4 * 43 - bytes);
    EXPECT_EQ(list.p->strStart, static_cast<uint32_t>(1024 - bytes));
    // Gap items read as empty strings but are never matched by Find.
    EXPECT_EQ(TLIBCSzListFind(list.p, ""), -1);
}

// After the push, the insert at 2 and the shift, item 0 is a gap and item 1 is "kept"; Expand must
// carry the gap over and drop the 5 bytes of "gone", so free is 1024 - 24 - 8 - 5.
TEST(SzListAccounting, ExpandDoublesAndKeepsGaps)
{
    OwnedList list;
    ASSERT_EQ(TLIBCSzListPush(&list.p, "gone"), 0);
    ASSERT_EQ(TLIBCSzListInsert(&list.p, 2, "kept"), 2);
    ASSERT_NE(TLIBCSzListShift(list.p), nullptr);
    list.p->sort = 7;  // an unknown mode travels as a label
    SzList *grown = TLIBCSzListExpand(list.p);
    ASSERT_NE(grown, nullptr);
    // The owner takes the returned block so that it is the one freed at the end.
    list.p = grown;
    EXPECT_EQ(grown->size, 1024);
    EXPECT_EQ(grown->sort, 7);
    EXPECT_EQ(Contents(grown), (Strings{"", "kept"}));
    EXPECT_EQ(grown->free, 1024 - kHeader - 2 * 4 - 5);
    // Item 0 is a gap of the new block, not a pointer into the old one.
    EXPECT_EQ(TLIBCSzListGet(grown, 0), BlockByte(grown, grown->marker));
    EXPECT_EQ(TLIBCSzListGet(grown, 1), BlockByte(grown, 1024 - 5));
}

TEST(SzListAccounting, ResetKeepsBlockAndMode)
{
    OwnedList list;
    Fill(list, TLIBC_SORT_STRCMP, {"b", "a", "c"});
    SzList *block = list.p;
    // Reset empties the list in place: count, free and strStart go back to their empty values
    // while the block and its sort label stay, so the later pushes still land in order.
    TLIBCSzListReset(list.p);
    EXPECT_EQ(list.p, block);
    EXPECT_EQ(list.p->count, 0);
    EXPECT_EQ(list.p->free, 488);
    EXPECT_EQ(list.p->strStart, 512u);
    EXPECT_EQ(list.p->sort, TLIBC_SORT_STRCMP);
    Fill(list, TLIBC_SORT_STRCMP, {"z", "y"});
    EXPECT_EQ(Contents(list.p), (Strings{"y", "z"}));
    // Both functions accept a null list and return without touching anything.
    TLIBCSzListReset(nullptr);
    TLIBCSzListFree(nullptr);
}

TEST(SzListInsert, StringFromTheSameListWhileGrowing)
{
    OwnedList list;
    const std::string item(100, 'q');
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(TLIBCSzListPush(&list.p, item.c_str()), i);
    // Four 100-byte items cost 4 * 105 = 420, leaving 68 free, so a fifth copy (105 bytes) forces
    // growth.
    ASSERT_EQ(list.p->size, 512);
    // The fifth copy no longer fits: the block is replaced while the string
    // to insert still lives in it.
    SzList *before = list.p;
    // The argument points into the block that the push replaces, and the copy must still read
    // correctly.
    EXPECT_EQ(TLIBCSzListPush(&list.p, TLIBCSzListGet(list.p, 2)), 4);
    EXPECT_NE(list.p, before);
    EXPECT_EQ(list.p->size, 1024);
    EXPECT_EQ(Contents(list.p), Strings(5, item));
    // Without growth too, and at the front.
    EXPECT_EQ(TLIBCSzListUnshift(&list.p, TLIBCSzListGet(list.p, 4)), 0);
    EXPECT_EQ(Contents(list.p), Strings(6, item));
}

TEST(SzListInsert, GapItemsReadEmptyAndAreNeverFound)
{
    OwnedList list;
    EXPECT_EQ(TLIBCSzListInsert(&list.p, 5, "x"), 5);
    EXPECT_EQ(list.p->count, 6);
    // One offset and two string bytes for "x", plus 4 bytes for each of the five gap items before
    // it.
    EXPECT_EQ(list.p->free, 488 - (1 + 1 + 4) - 5 * 4);
    EXPECT_EQ(Contents(list.p), (Strings{"", "", "", "", "", "x"}));
    EXPECT_EQ(TLIBCSzListFind(list.p, ""), -1);
    EXPECT_EQ(TLIBCSzListCaseFind(list.p, ""), -1);
    EXPECT_EQ(TLIBCSzListFind(list.p, "x"), 5);
    // Inserting inside the list moves the later items up.
    EXPECT_EQ(TLIBCSzListInsert(&list.p, 1, "y"), 1);
    EXPECT_EQ(Contents(list.p), (Strings{"", "y", "", "", "", "", "x"}));
    // Sorting drops gap items, so only "x" and "y" remain and free regains the offsets of the
    // gaps.
    TLIBCSzListSort(list.p, TLIBC_SORT_STRCMP);
    EXPECT_EQ(Contents(list.p), (Strings{"x", "y"}));
    EXPECT_EQ(list.p->free, 488 - 2 * (1 + 1 + 4));
}

TEST(SzListInsert, EmptyFirstStringLiesOnTheMarker)
{
    OwnedList list;
    // The first empty string's NUL lands on the last byte, which is the marker byte, so it cannot
    // be told apart from a gap.
    ASSERT_EQ(TLIBCSzListPush(&list.p, ""), 0);
    ASSERT_EQ(TLIBCSzListPush(&list.p, ""), 1);
    EXPECT_EQ(TLIBCSzListGet(list.p, 0), BlockByte(list.p, list.p->marker));
    EXPECT_NE(TLIBCSzListGet(list.p, 1), BlockByte(list.p, list.p->marker));
    // The first one is taken for a gap, the second is a real empty string.
    EXPECT_EQ(TLIBCSzListFind(list.p, ""), 1);
    // The sort drops the first empty string as a gap, leaving one item.
    TLIBCSzListSort(list.p, TLIBC_SORT_STRCMP);
    EXPECT_EQ(list.p->count, 1);
}

TEST(SzListInsert, RequestsThatCannotBeMet)
{
    OwnedList list;
    ASSERT_EQ(TLIBCSzListPush(&list.p, "a"), 0);
    SzList *before = list.p;
    // Gap items up to INT_MAX would need more than any 32-bit block holds.
    for (int index : {INT_MAX, INT_MAX / 4, 600'000'000}) {
        SCOPED_TRACE(index);
        MarkRecord();
        EXPECT_EQ(TLIBCSzListInsert(&list.p, index, "b"), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(list.p, before);
        EXPECT_EQ(Contents(list.p), Strings{"a"});
        // A failed insert leaves the block, its contents and its accounting as they were; "a"
        // costs 1 + 1 + 4 = 6.
        EXPECT_EQ(list.p->free, 488 - 6);
    }
}

// A null list pointer, a pointer to a null list, a null string and a negative index are each
// rejected with BAD_PARAMETER; the list stays empty throughout.
TEST(SzListInsert, BadArguments)
{
    OwnedList list;
    SzList *none = nullptr;
    struct Case {
        SzList **list;
        int index;
        const char *str;
    } cases[] = {
        {nullptr, 0, "a"},
        {&none, 0, "a"},
        {&list.p, 0, nullptr},
        {&list.p, -1, "a"},
    };
    for (const Case &c : cases) {
        MarkRecord();
        EXPECT_EQ(TLIBCSzListInsert(c.list, c.index, c.str), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
    for (auto add : {TLIBCSzListPush, TLIBCSzListUnshift}) {
        MarkRecord();
        EXPECT_EQ(add(&none, "a"), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
        MarkRecord();
        EXPECT_EQ(add(&list.p, nullptr), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
    EXPECT_EQ(list.p->count, 0);
}

// `indexes` holds the position each push returns. For {"b", "A", "a", "B"} in case order: "b" goes
// to 0, "A" to 0, "a" to 0 ahead of the equal "A", and "B" to 2 ahead of the equal "b".
TEST(SzListSorted, InsertionPlacesByBinarySearch)
{
    struct Case {
        int mode;
        Strings pushed;
        std::vector<int> indexes;
        Strings result;
    } cases[] = {
        {TLIBC_SORT_STRCMP, {"b", "a", "b"}, {0, 0, 1}, {"a", "b", "b"}},
        // Bytes compare unsigned: UTF-8 letters sort after ASCII.
        {TLIBC_SORT_STRCMP, {"z", "\xc3\xa9", "a", "B"}, {0, 1, 0, 0}, {"B", "a", "z", "\xc3\xa9"}},
        // An equal item without regard to case: the new one goes before it.
        {TLIBC_SORT_CASE_UTF8, {"A", "a"}, {0, 0}, {"a", "A"}},
        {TLIBC_SORT_CASE_UTF8, {"b", "A", "a", "B"}, {0, 0, 0, 2}, {"a", "A", "B", "b"}},
        {TLIBC_SORT_CASE_UTF8, {"z", "\xc3\xa9", "E", "f"}, {0, 0, 0, 2}, {"E", "\xc3\xa9", "f", "z"}},
    };
    for (const Case &c : cases) {
        OwnedList list;
        list.p->sort = c.mode;
        std::vector<int> indexes;
        for (const std::string &s : c.pushed)
            indexes.push_back(TLIBCSzListPush(&list.p, s.c_str()));
        EXPECT_EQ(indexes, c.indexes);
        EXPECT_EQ(Contents(list.p), c.result);
    }
}

// In a sorted list the given index is ignored: "b" goes to 1 wherever it was asked for, and
// unshifting "d" puts it at the end.
TEST(SzListSorted, IndexIsIgnored)
{
    OwnedList list;
    Fill(list, TLIBC_SORT_STRCMP, {"a", "c"});
    EXPECT_EQ(TLIBCSzListInsert(&list.p, 40, "b"), 1);
    EXPECT_EQ(TLIBCSzListUnshift(&list.p, "d"), 3);
    EXPECT_EQ(Contents(list.p), (Strings{"a", "b", "c", "d"}));
}

// Many random strings, through growth, against the standard sort.
TEST(SzListSorted, MatchesReferenceOrderThroughGrowth)
{
    // A fixed seed makes every run use the same items; bytes 1..255 keep NUL out of the strings,
    // and length 0 allows empty ones.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> length(0, 12);
    std::uniform_int_distribution<int> byte(1, 255);
    Strings items;
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        for (int n = length(rng); n > 0; --n)
            s += static_cast<char>(byte(rng));
        items.push_back(s);
    }
    OwnedList pushed;
    Fill(pushed, TLIBC_SORT_STRCMP, items);
    OwnedList sorted;
    // The same items pushed unsorted and then sorted once must agree with the list built in order.
    Fill(sorted, 0, items);
    TLIBCSzListSort(sorted.p, TLIBC_SORT_STRCMP);

    Strings reference = items;
    std::sort(reference.begin(), reference.end(),
              [](const std::string &a, const std::string &b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
    EXPECT_EQ(Contents(pushed.p), reference);
    // Sorting drops the one empty string that happened to land on the marker
    // (the first pushed, if it was empty); compare without empty strings.
    Strings nonEmpty;
    std::copy_if(reference.begin(), reference.end(), std::back_inserter(nonEmpty),
                 [](const std::string &s) { return !s.empty(); });
    Strings sortedItems = Contents(sorted.p);
    sortedItems.erase(std::remove(sortedItems.begin(), sortedItems.end(), ""), sortedItems.end());
    EXPECT_EQ(sortedItems, nonEmpty);
    // The first, a middle and the last item must be found; the check compares the string at the
    // returned index because duplicates may sit at other indexes.
    for (const std::string &s : {items[0], items[999], items[1999]}) {
        int at = TLIBCSzListFind(pushed.p, s.c_str());
        ASSERT_GE(at, 0);
        EXPECT_EQ(TLIBCSzListGet(pushed.p, at), s);
    }
}

TEST(SzListFind, ByModeOfTheList)
{
    struct Case {
        int mode;
        Strings items;
        const char *str;
        int find;      // TLIBCSzListFind
        int caseFind;  // TLIBCSzListCaseFind
        int findCode;
        int caseFindCode;
    } cases[] = {
        {0, {"abc", "ABC", "abc"}, "ABC", 1, 0, kUntouched, kUntouched},
        {0, {"abc", "x"}, "nope", -1, -1, kUntouched, kUntouched},
        {0, {"stra\xc3\x9f" "e"}, "STRASSE", -1, 0, kUntouched, kUntouched},
        {TLIBC_SORT_STRCMP, {"c", "a", "b"}, "b", 1, -1, kUntouched, TLIBC_ERR_BAD_PARAMETER},
        {TLIBC_SORT_STRCMP, {"c", "a", "b"}, "B", -1, -1, kUntouched, TLIBC_ERR_BAD_PARAMETER},
        {TLIBC_SORT_CASE_UTF8, {"c", "a", "b"}, "B", -1, 1, TLIBC_ERR_BAD_PARAMETER, kUntouched},
        {TLIBC_SORT_CASE_UTF8, {"c", "a", "b"}, "d", -1, -1, TLIBC_ERR_BAD_PARAMETER, kUntouched},
        // Unknown modes are labels: searched from the front.
        {4, {"b", "a", "A"}, "a", 1, 1, kUntouched, kUntouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.str) + " in mode " + std::to_string(c.mode));
        OwnedList list;
        Fill(list, c.mode, c.items);
        MarkRecord();
        EXPECT_EQ(TLIBCSzListFind(list.p, c.str), c.find);
        EXPECT_EQ(TLIBCErrGet(), c.findCode);
        MarkRecord();
        EXPECT_EQ(TLIBCSzListCaseFind(list.p, c.str), c.caseFind);
        EXPECT_EQ(TLIBCErrGet(), c.caseFindCode);
    }
    for (auto find : {TLIBCSzListFind, TLIBCSzListCaseFind}) {
        OwnedList list;
        MarkRecord();
        EXPECT_EQ(find(nullptr, "a"), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
        MarkRecord();
        EXPECT_EQ(find(list.p, nullptr), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
}

// Sort reorders only a list whose mode is 0; a list that already has a mode keeps its order and
// only takes the new label.
TEST(SzListSort, SortsOnlyAnUnsortedList)
{
    struct Case {
        Strings items;
        std::vector<int> modes;  // applied in turn
        Strings result;
        int label;
    } cases[] = {
        {{"c", "a", "B"}, {TLIBC_SORT_STRCMP}, {"B", "a", "c"}, TLIBC_SORT_STRCMP},
        {{"c", "a", "B"}, {TLIBC_SORT_CASE_UTF8}, {"a", "B", "c"}, TLIBC_SORT_CASE_UTF8},
        // A list that has a mode is only relabelled.
        {{"c", "a", "B"}, {TLIBC_SORT_STRCMP, TLIBC_SORT_CASE_UTF8}, {"B", "a", "c"}, TLIBC_SORT_CASE_UTF8},
        {{"c", "a", "B"}, {4, TLIBC_SORT_STRCMP}, {"c", "a", "B"}, TLIBC_SORT_STRCMP},
        {{"c", "a", "B"}, {0}, {"c", "a", "B"}, 0},
        // Bit 0x1 wins over bit 0x10; the whole value becomes the label.
        {{"c", "a", "B"}, {0x11}, {"B", "a", "c"}, 0x11},
    };
    for (const Case &c : cases) {
        OwnedList list;
        Fill(list, 0, c.items);
        for (int mode : c.modes)
            TLIBCSzListSort(list.p, mode);
        EXPECT_EQ(Contents(list.p), c.result);
        EXPECT_EQ(list.p->sort, c.label);
    }
    // A null list is accepted and nothing happens.
    TLIBCSzListSort(nullptr, TLIBC_SORT_STRCMP);
}

TEST(SzListSort, CaseOrderSurvivesItemsThatFailToCompare)
{
    // Invalid UTF-8 makes every comparison with it fail; the sort must still
    // keep every item and stay inside the table.
    Strings items = {"m", "\xff", "B", "a", "\xc3", "z", "\xff\xfe", "C", "b"};
    for (int i = 0; i < 40; ++i)
        items.push_back(i % 3 == 0 ? "\xff" + std::to_string(i) : "w" + std::to_string(i));
    OwnedList list;
    Fill(list, 0, items);
    TLIBCSzListSort(list.p, TLIBC_SORT_CASE_UTF8);
    Strings result = Contents(list.p);
    Strings expected = items;
    // Both sides are sorted with std::sort, so the test checks that no item is lost or duplicated,
    // not the sort order.
    std::sort(result.begin(), result.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(result, expected);
}

TEST(SzListRemove, RemoveShiftPop)
{
    OwnedList list;
    Fill(list, 0, {"a", "b", "c", "d"});
    const int freeBefore = list.p->free;
    EXPECT_STREQ(TLIBCSzListRemove(list.p, 1), "b");
    // The removed string's 4-byte offset is returned; after four removals free has gained 16.
    EXPECT_EQ(list.p->free, freeBefore + 4);  // the string's bytes stay used
    EXPECT_STREQ(TLIBCSzListShift(list.p), "a");
    EXPECT_STREQ(TLIBCSzListPop(list.p), "d");
    EXPECT_EQ(Contents(list.p), Strings{"c"});
    EXPECT_STREQ(TLIBCSzListPop(list.p), "c");
    EXPECT_EQ(list.p->free, freeBefore + 16);

    // Once the list is empty, Pop, Shift and Remove(0) fail like calls on a null list: they return
    // null and set BAD_PARAMETER.
    struct Case {
        char *(*remove)(SzList *);
        SzList *list;
    } cases[] = {
        {TLIBCSzListPop, list.p},
        {TLIBCSzListShift, list.p},
        {[](SzList *l) { return TLIBCSzListRemove(l, 0); }, list.p},
        {TLIBCSzListPop, nullptr},
        {TLIBCSzListShift, nullptr},
    };
    for (const Case &c : cases) {
        MarkRecord();
        EXPECT_EQ(c.remove(c.list), nullptr);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
}

TEST(SzListRemove, IndexOutOfRange)
{
    OwnedList list;
    Fill(list, 0, {"a", "b"});
    // Both ends are checked: -1 below, and the count (2) and INT_MAX above.
    for (int index : {-1, 2, INT_MAX}) {
        MarkRecord();
        EXPECT_EQ(TLIBCSzListRemove(list.p, index), nullptr);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
        MarkRecord();
        EXPECT_EQ(TLIBCSzListGet(list.p, index), nullptr);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
    MarkRecord();
    EXPECT_EQ(TLIBCSzListGet(nullptr, 0), nullptr);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(Contents(list.p), (Strings{"a", "b"}));
}

TEST(SzListDump2Str, JoinsIntoTheBuffer)
{
    struct Case {
        Strings items;
        const char *separator;
        int size;
        int result;
        const char *buf;
    } cases[] = {
        {{"a", "bb", "c"}, ", ", 9, 8, "a, bb, c"},
        {{"a", "bb", "c"}, ", ", 8, -1, "a, bb"},
        {{"a", "bb", "c"}, "", 5, 4, "abbc"},
        {{"abc"}, ",", 3, -1, ""},
        {{}, ",", 1, 0, ""},
        {{"x", "", "y"}, "|", 16, 4, "x||y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        OwnedList list;
        Fill(list, 0, c.items);
        // Prefilling with '#' makes any byte that was not zeroed show up in the check below.
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        MarkRecord();
        EXPECT_EQ(TLIBCSzListDump2Str(list.p, c.separator, buf, c.size), c.result);
        EXPECT_STREQ(buf, c.buf);
        // The whole buffer is zeroed first.
        EXPECT_EQ(std::string(buf + std::strlen(c.buf), buf + c.size), std::string(c.size - std::strlen(c.buf), '\0'));
        EXPECT_EQ(TLIBCErrGet(), c.result < 0 ? TLIBC_ERR_TOO_LONG : kUntouched);
    }
}

TEST(SzListDump2Str, GapItemsJoinAsEmpty)
{
    OwnedList list;
    ASSERT_EQ(TLIBCSzListInsert(&list.p, 2, "z"), 2);
    char buf[8];
    // Items 0 and 1 are gaps and join as empty strings, giving "--z" of length 3.
    EXPECT_EQ(TLIBCSzListDump2Str(list.p, "-", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "--z");
}

TEST(SzListDump2Str, BadArgumentsAreLogged)
{
    OwnedList list;
    char buf[8];
    struct Case {
        SzList *list;
        const char *separator;
        char *buf;
        int size;
    } cases[] = {
        {nullptr, ",", buf, 8},
        {list.p, nullptr, buf, 8},
        {list.p, ",", nullptr, 8},
        {list.p, ",", buf, 0},
    };
    for (const Case &c : cases) {
        MarkRecord();
        EXPECT_EQ(TLIBCSzListDump2Str(c.list, c.separator, c.buf, c.size), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
    int logged = 0;
    for (const sandbox::SyslogLine &line : sandbox::Syslog()) {
        // Each of the four rejected calls must leave one LOG_ERR line whose prefix is the
        // library's source path and whose end is " Parameter error".
        if (line.message.starts_with("lib/sz_list.cpp:") && line.message.ends_with(" Parameter error")) {
            EXPECT_EQ(line.priority, LOG_ERR);
            ++logged;
        }
    }
    EXPECT_EQ(logged, 4);
}

// One union case: the input lists with their modes, then the expected result and mode of the
// in-place union and of the new list.
struct OrCase {
    const char *name;
    int modeA;
    Strings a;
    int modeB;
    Strings b;
    Strings inPlace;  // a afterwards without the new-list option
    Strings made;     // the new list with it
    int inPlaceMode;
    int madeMode;
};

TEST(SzListOr, UnionWithoutDuplicates)
{
    const int kBytes = TLIBC_SORT_STRCMP;
    const int kCase = TLIBC_SORT_CASE_UTF8;
    const OrCase cases[] = {
        {"both unsorted", 0, {"x", "y", "x"}, 0, {"y", "z", "z", "w"},
         {"x", "y", "x", "z", "w"}, {"x", "y", "x", "z", "w"}, 0, 0},
        {"both in byte order", kBytes, {"a", "c"}, kBytes, {"b", "c", "d"},
         {"a", "b", "c", "d"}, {"a", "b", "c", "d"}, kBytes, kBytes},
        {"a sorted, b not", kBytes, {"a", "c"}, 0, {"d", "b", "a"},
         {"a", "b", "c", "d"}, {"a", "c", "d", "b"}, kBytes, 0},
        {"b sorted, a not", 0, {"c", "x", "a"}, kBytes, {"c", "a", "b"},
         {"x", "a", "b", "c"}, {"a", "b", "c", "x"}, 0, 0},
        {"case order", kCase, {"a", "B"}, 0, {"A", "c", "b"},
         {"a", "B", "c"}, {"a", "B", "c"}, kCase, 0},
        {"case order from b", 0, {"X", "a"}, kCase, {"A", "b"},
         {"X", "A", "b"}, {"A", "b", "X"}, 0, 0},
    };
    for (const OrCase &c : cases) {
        SCOPED_TRACE(c.name);
        OwnedList a;
        OwnedList b;
        Fill(a, c.modeA, c.a);
        Fill(b, c.modeB, c.b);

        // A new list leaves a as it was.
        const Strings aBefore = Contents(a.p);
        SzList *const blockBefore = a.p;
        const int freeBefore = a.p->free;
        // With TLIBC_SZLIST_OR_NEW the union goes into a separate list that the test must free;
        // a's block, free count and contents stay as they were.
        SzList *made = TLIBCSzListOr(&a.p, b.p, TLIBC_SZLIST_OR_NEW);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(Contents(made), c.made);
        EXPECT_EQ(made->sort, c.madeMode);
        TLIBCSzListFree(made);
        EXPECT_EQ(a.p, blockBefore);
        EXPECT_EQ(a.p->free, freeBefore);
        EXPECT_EQ(Contents(a.p), aBefore);

        SzList *result = TLIBCSzListOr(&a.p, b.p, 0);
        EXPECT_EQ(result, a.p);
        EXPECT_EQ(Contents(a.p), c.inPlace);
        EXPECT_EQ(a.p->sort, c.inPlaceMode);
        // b is never changed by either form of the call.
        EXPECT_EQ(b.p->count, static_cast<int>(c.b.size()));
    }
}

TEST(SzListOr, InPlaceDropsGapsAndGrows)
{
    OwnedList a;
    ASSERT_EQ(TLIBCSzListInsert(&a.p, 2, "first"), 2);
    OwnedList b;
    Strings expected{"first"};
    for (int i = 0; i < 40; ++i) {
        std::string s = "from-b-" + std::to_string(i) + std::string(10, '.');
        ASSERT_GE(TLIBCSzListPush(&b.p, s.c_str()), 0);
        expected.push_back(s);
    }
    // Gaps in a (items 0 and 1) and in b (40..44) must not appear in the union, and b's forty long
    // items force a's block to grow.
    ASSERT_EQ(TLIBCSzListInsert(&b.p, 45, "last"), 45);
    expected.push_back("last");
    SzList *block = a.p;
    SzList *result = TLIBCSzListOr(&a.p, b.p, 0);
    ASSERT_NE(result, nullptr);
    // In place, growth replaces a's block; the call both returns the new block and stores it
    // through &a.p.
    EXPECT_NE(a.p, block);
    EXPECT_EQ(result, a.p);
    EXPECT_EQ(Contents(a.p), expected);
}

TEST(SzListOr, BadArguments)
{
    OwnedList bytes;
    OwnedList caseOrder;
    bytes.p->sort = TLIBC_SORT_STRCMP;
    caseOrder.p->sort = TLIBC_SORT_CASE_UTF8;
    SzList *none = nullptr;
    struct Case {
        SzList **a;
        SzList *b;
    } cases[] = {
        {nullptr, bytes.p},
        {&none, bytes.p},
        {&bytes.p, nullptr},
        {&bytes.p, caseOrder.p},
        {&caseOrder.p, bytes.p},
    };
    for (const Case &c : cases) {
        for (int option : {0, int{TLIBC_SZLIST_OR_NEW}}) {
            MarkRecord();
            EXPECT_EQ(TLIBCSzListOr(c.a, c.b, option), nullptr);
            EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
        }
    }
}

}  // namespace
