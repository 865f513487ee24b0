/*
 * Tests the library's Unicode helpers: UTF-8 and UTF-16 upper-casing, a collator shared between
 * callers, and case-insensitive comparison of UTF-8 text. Each test walks a table of cases and
 * traces the input, so a failing row can be found in the output. Each test checks the returned
 * count or ordering together with what was written. Failing calls are checked by their return
 * value (-1 for upper-casing, -2 for comparison) and by the code TLIBCErrGet reports afterwards.
 * MarkRecord is called before each failing call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/tlibc.h"
#include "tests/lib/err_mark.h"

namespace {

TEST(UnicodeUpper, Utf8RootLocale)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"abc xyz", "ABC XYZ"},
        {"stra\xc3\x9f" "e", "STRASSE"},           // sharp s grows to two letters
        {"istanbul", "ISTANBUL"},                  // no Turkish dotted capital I
        {"\xef\xac\x81" "le", "FILE"},             // fi ligature
        {"\xce\xb1\xce\xb2\xce\xb3", "\xce\x91\xce\x92\xce\x93"},  // Greek
        {"\xd0\xbf\xd1\x80\xd0\xb8", "\xd0\x9f\xd0\xa0\xd0\x98"},  // Cyrillic
        {"\xe6\x97\xa5\xe6\x9c\xac 1-2", "\xe6\x97\xa5\xe6\x9c\xac 1-2"},
        {"\xf0\x9d\x90\x80 a", "\xf0\x9d\x90\x80 A"},  // outside the BMP
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // The expected count is taken from the output, not the input, because upper-casing can
        // change the byte length: the ligature row goes from 5 input bytes to the 4 of "FILE".
        const int len = static_cast<int>(std::strlen(c.out));
        char dst[64];
        // Prefilling with '#' makes a missing terminator show: EXPECT_STREQ would run into the
        // filler instead of passing on a leftover zero.
        std::memset(dst, '#', sizeof dst);
        EXPECT_EQ(TLIBCUnicodeUtf8StrUpper(c.in, dst, sizeof dst), len);
        EXPECT_STREQ(dst, c.out);
        // Size 0 measures without writing.
        EXPECT_EQ(TLIBCUnicodeUtf8StrUpper(c.in, nullptr, 0), len);
    }
}

TEST(UnicodeUpper, Utf8WritesOnlyWhatFits)
{
    const char *sharpS = "\xc3\x9f";
    struct Case {
        int size;
        const char *dst;
    } cases[] = {
        {1, ""},
        {2, ""},  // "SS" needs 3 bytes with its NUL
        {3, "SS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // Seven '#' and a NUL, so any byte the call does not overwrite is still visible to
        // EXPECT_STREQ.
        char dst[8] = "#######";
        // The return is 2 for every size, so a caller learns the needed length even when nothing
        // was written. When the result plus its NUL does not fit, the buffer holds an empty
        // string, not a partial "S".
        EXPECT_EQ(TLIBCUnicodeUtf8StrUpper(sharpS, dst, c.size), 2);
        EXPECT_STREQ(dst, c.dst);
    }
    char dst[4] = "###";
    // Empty input writes just the terminator and returns 0, with or without a buffer.
    EXPECT_EQ(TLIBCUnicodeUtf8StrUpper("", dst, sizeof dst), 0);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(TLIBCUnicodeUtf8StrUpper("", nullptr, 0), 0);
}

TEST(UnicodeUpper, Utf8Failures)
{
    char dst[16];
    struct Case {
        const char *src;
        char *dst;
        int size;
        int code;
    } cases[] = {
        {nullptr, dst, 16, TLIBC_ERR_BAD_PARAMETER},
        {"a", dst, -1, TLIBC_ERR_BAD_PARAMETER},
        {"a", nullptr, 4, TLIBC_ERR_BAD_PARAMETER},
        {"a\xff", dst, 16, TLIBC_ERR_UNICODE},
        {"\xc3", dst, 16, TLIBC_ERR_UNICODE},            // cut short
        {"\xed\xa0\x80", dst, 16, TLIBC_ERR_UNICODE},    // encoded surrogate
        {"\xc0\xaf", dst, 16, TLIBC_ERR_UNICODE},        // overlong slash
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src ? c.src : "(null)");
        MarkRecord();
        EXPECT_EQ(TLIBCUnicodeUtf8StrUpper(c.src, c.dst, c.size), -1);
        EXPECT_EQ(TLIBCErrGet(), c.code);
    }
}

TEST(UnicodeUpper, Utf16GrowsTheCallersBuffer)
{
    // The source is 6 UTF-16 units and the result is 7, so the output is longer than the input.
    const std::u16string src = u"stra\u00dfe";
    const std::u16string upper = u"STRASSE";
    // Capacities too small (including exactly the length, which leaves no
    // room for the NUL) and large enough.
    for (int capacity : {1, 6, 7, 8, 32}) {
        SCOPED_TRACE(capacity);
        // The buffer comes from malloc and is passed by address, because the function may replace
        // it with a larger block. buf is read and freed only after the call, so it refers to
        // whatever block the call left.
        auto *buf = static_cast<UChar *>(std::malloc(sizeof(UChar) * capacity));
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(TLIBCUnicodeUtf16StrUpper(src.c_str(), &buf, capacity), 7);
        EXPECT_EQ(std::u16string(buf), upper);
        std::free(buf);
    }
}

TEST(UnicodeUpper, Utf16Failures)
{
    auto *buf = static_cast<UChar *>(std::malloc(sizeof(UChar) * 4));
    struct Case {
        const UChar *src;
        UChar **dst;
        int capacity;
    } cases[] = {
        {nullptr, &buf, 4},
        {u"a", nullptr, 4},
        {u"a", &buf, 0},
        {u"a", &buf, -3},
    };
    for (const Case &c : cases) {
        MarkRecord();
        EXPECT_EQ(TLIBCUnicodeUtf16StrUpper(c.src, c.dst, c.capacity), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
    std::free(buf);
}

TEST(UnicodeCollator, OpenedOnceAndKept)
{
    UCollator *first = TLIBCUnicodeOpenCollator();
    ASSERT_NE(first, nullptr);
    // A second call returns the same pointer, so the test does not close it: later callers receive
    // that same object.
    EXPECT_EQ(TLIBCUnicodeOpenCollator(), first);
}

TEST(UnicodeCaseCmp, OrderWithoutRegardToCase)
{
    struct Case {
        const char *a;
        const char *b;
        // Results are exactly -1, 0 or 1, not just any value of the right sign.
        int result;
    } cases[] = {
        {"stra\xc3\x9f" "e", "STRASSE", 0},
        {"Stra\xc3\x9f" "e", "strasse", 0},
        {"abc", "ABC", 0},
        {"a", "B", -1},
        {"B", "a", 1},
        {"", "", 0},
        {"", "a", -1},
        {"a", "", 1},
        {"file10", "FILE2", -1},                 // character by character
        {"\xc3\xa4pfel", "Birne", -1},           // collation, not byte order
        {"z", "\xc3\xa4", 1},
        {"\xce\xb1", "\xce\x91", 0},             // Greek alpha
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(TLIBCUnicodeUtf8StrCaseCmp(c.a, c.b), c.result);
    }
}

TEST(UnicodeCaseCmp, ErrorsGiveMinusTwo)
{
    struct Case {
        const char *a;
        const char *b;
        int code;
    } cases[] = {
        {nullptr, "a", TLIBC_ERR_BAD_PARAMETER},
        {"a", nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"a\xff", "a", TLIBC_ERR_UNICODE},
        {"a", "\xe2\x82", TLIBC_ERR_UNICODE},
    };
    for (const Case &c : cases) {
        MarkRecord();
        // -2 is the error value because -1 is a valid "less than" result.
        EXPECT_EQ(TLIBCUnicodeUtf8StrCaseCmp(c.a, c.b), -2);
        EXPECT_EQ(TLIBCErrGet(), c.code);
    }
}

}  // namespace
