/*
 * Tests the string helpers: trimming, field splitting, key=value parsing, first-match replacement
 * and ASCII lowercasing. Each helper is checked both writing over its input and writing into a
 * separate buffer, and the source must come out unchanged in the second case. Failing calls are
 * preceded by MarkRecord, and the code then read through TLIBCErrGet must be the one that call
 * reported.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/tlibc.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/sz_list_util.h"

namespace {

// One trim input and the exact text it must become.
struct TrimCase {
    const char *in;
    const char *out;
};

// Runs one trim both in place and into a separate buffer.
template <typename Trim>
void CheckTrim(const TrimCase &c, Trim trim)
{
    SCOPED_TRACE(std::string("input [") + c.in + "]");
    // The trims return the length of the result, so the expected count is simply the length of the
    // expected text.
    const int expected = static_cast<int>(std::strlen(c.out));
    // A null destination makes the trim write its result over the source itself.
    std::string inPlace = c.in;
    EXPECT_EQ(trim(inPlace.data(), nullptr), expected);
    EXPECT_STREQ(inPlace.c_str(), c.out);

    std::string source = c.in;
    // The result is never longer than the input, so input length plus one byte for the NUL is
    // enough; the 'x' filler would show up if the NUL were missing.
    std::vector<char> dst(source.size() + 1, 'x');
    EXPECT_EQ(trim(source.data(), dst.data()), expected);
    EXPECT_STREQ(dst.data(), c.out);
    EXPECT_EQ(source, c.in);
}

// Only space, tab, CR and LF count as blanks, so \v and \f stay. After the blanks go, one pair of
// quotes is removed if both ends hold a quote: "\"\"twice\"\"" keeps its inner pair, and a lone
// quote or a quote on one side only stays.
TEST(StrTrimSpace, BlanksAndOnePairOfQuotes)
{
    const TrimCase cases[] = {
        {"  abc  ", "abc"},
        {"\t\r\n x  y \n\r", "x  y"},
        {"", ""},
        {" \t\r\n ", ""},
        {"\"", "\""},
        {"\"\"", ""},
        {" \"\" ", ""},
        {"\" a b \"", " a b "},
        {"  \"quoted\"\n", "quoted"},
        {"\"left only", "\"left only"},
        {"right only\"", "right only\""},
        {"\"\"twice\"\"", "\"twice\""},
        {"\v vt and ff \f", "\v vt and ff \f"},
    };
    for (const TrimCase &c : cases)
        CheckTrim(c, [](char *src, char *dst) { return TLIBCStrTrimSpace(src, dst); });
}

// With a null set the trim drops the same blanks as TLIBCStrTrimSpace but leaves quotes alone.
TEST(StrTrim, DefaultSetHasNoQuoteRule)
{
    const TrimCase cases[] = {
        {"\t x y \r\n", "x y"},
        {"\"a\"", "\"a\""},
        {"   ", ""},
        {"\va\f", "\va\f"},
    };
    for (const TrimCase &c : cases)
        CheckTrim(c, [](char *src, char *dst) { return TLIBCStrTrim(src, dst, nullptr); });
}

TEST(StrTrim, CallersSet)
{
    // Only bytes of the given set are trimmed, so "  /x/  " is unchanged: the outer spaces stop
    // the trim before any slash is reached.
    const TrimCase slash[] = {
        {"//a b//", "a b"},
        {"  /x/  ", "  /x/  "},
        {"///", ""},
    };
    for (const TrimCase &c : slash)
        CheckTrim(c, [](char *src, char *dst) { return TLIBCStrTrim(src, dst, "/"); });
    // Bytes above 0x7F are characters of the set like any other.
    CheckTrim({"\xe9\xe9x\xe9", "x"}, [](char *src, char *dst) { return TLIBCStrTrim(src, dst, "\xe9"); });
}

TEST(StrTrim, RejectsDestinationInsideSource)
{
    // Both text + 1 and text + len (the NUL itself) lie inside the source, and each is rejected
    // without touching the text.
    char text[] = "  abc  ";
    const size_t len = std::strlen(text);
    // The unary plus turns each captureless lambda into a plain function pointer, so both fit in
    // one initializer list.
    for (auto trim : {+[](char *s, char *d) { return TLIBCStrTrimSpace(s, d); },
                      +[](char *s, char *d) { return TLIBCStrTrim(s, d, nullptr); }}) {
        for (char *dst : {text + 1, text + len}) {
            MarkRecord();
            EXPECT_EQ(trim(text, dst), -1);
            EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
            EXPECT_STREQ(text, "  abc  ");
        }
        MarkRecord();
        EXPECT_EQ(trim(nullptr, nullptr), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
    // A destination before the text may overlap it: the copy moves the bytes.
    char shifted[] = "xx  ab  ";
    // "  ab  " starting two bytes in is trimmed to "ab", length 2, and copied to the start of the
    // same array.
    EXPECT_EQ(TLIBCStrTrimSpace(shifted + 2, shifted), 2);
    EXPECT_STREQ(shifted, "ab");
}

TEST(StrSepNonEmpty, SkipsEmptyFields)
{
    // Any character of ":," splits, and empty fields are skipped, so "::a:,b:" gives only "a" and
    // "b".
    char text[] = "::a:,b:";
    char *cursor = text;
    std::vector<std::string> fields;
    while (char *field = TLIBIStrSepNonEmpty(&cursor, ":,"))
        fields.emplace_back(field);
    EXPECT_EQ(fields, (Strings{"a", "b"}));
    // Once the text is used up the cursor is set to null, and any further call returns null.
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(TLIBIStrSepNonEmpty(&cursor, ":"), nullptr);

    char other[] = "a";
    cursor = other;
    // A null cursor pointer or a null delimiter set also yields null.
    EXPECT_EQ(TLIBIStrSepNonEmpty(nullptr, ":"), nullptr);
    EXPECT_EQ(TLIBIStrSepNonEmpty(&cursor, nullptr), nullptr);
}

TEST(StrSplit, FieldsWithAndWithoutEmptyOnes)
{
    // sep holds the fields TLIBCStrSep must give, empty ones kept; tok holds those of TLIBCStrTok,
    // empty ones dropped. Empty text is one empty field for the first and none for the second, and
    // an empty delimiter set leaves the text as one field.
    struct Case {
        const char *text;
        const char *delimiters;
        Strings sep;
        Strings tok;
    } cases[] = {
        {",a,", ",", {"", "a", ""}, {"a"}},
        {"a,,b", ",", {"a", "", "b"}, {"a", "b"}},
        {"", ",", {""}, {}},
        {"one two\tthree", " \t", {"one", "two", "three"}, {"one", "two", "three"}},
        {"no delimiter", ",", {"no delimiter"}, {"no delimiter"}},
        {"a-b", "", {"a-b"}, {"a-b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("text [") + c.text + "]");
        // The list already holds an item: the result counts only the fields.
        OwnedList sep;
        OwnedList tok;
        // The item pushed first shows that both splits append to the list rather than replace it.
        ASSERT_EQ(TLIBCSzListPush(&sep.p, "old"), 0);
        ASSERT_EQ(TLIBCSzListPush(&tok.p, "old"), 0);
        EXPECT_EQ(TLIBCStrSep(c.text, c.delimiters, &sep.p), static_cast<int>(c.sep.size()));
        EXPECT_EQ(TLIBCStrTok(c.text, c.delimiters, &tok.p), static_cast<int>(c.tok.size()));
        Strings sepExpected{"old"};
        sepExpected.insert(sepExpected.end(), c.sep.begin(), c.sep.end());
        Strings tokExpected{"old"};
        tokExpected.insert(tokExpected.end(), c.tok.begin(), c.tok.end());
        EXPECT_EQ(Contents(sep.p), sepExpected);
        EXPECT_EQ(Contents(tok.p), tokExpected);
    }
}

TEST(StrSplit, GrowsTheListAndLeavesTextAlone)
{
    std::string text;
    // 200 fields, each ending in a comma, make 201 fields, the last one empty.
    for (int i = 0; i < 200; ++i)
        text += "field" + std::to_string(i) + ",";
    const std::string before = text;
    OwnedList list;
    EXPECT_EQ(TLIBCStrSep(text.c_str(), ",", &list.p), 201);
    EXPECT_EQ(text, before);
    ASSERT_EQ(list.p->count, 201);
    EXPECT_STREQ(TLIBCSzListGet(list.p, 199), "field199");
    EXPECT_STREQ(TLIBCSzListGet(list.p, 200), "");
    EXPECT_GT(list.p->size, 512);
}

TEST(StrSplit, RejectsMissingArguments)
{
    OwnedList list;
    SzList *none = nullptr;
    // Both splits share one signature. Null text, null delimiters, a null list pointer and a
    // pointer to a null list all fail, and the owned list stays empty.
    for (auto split : {TLIBCStrSep, TLIBCStrTok}) {
        struct Case {
            const char *text;
            const char *delimiters;
            SzList **list;
        } cases[] = {
            {nullptr, ",", &list.p},
            {"a", nullptr, &list.p},
            {"a", ",", nullptr},
            {"a", ",", &none},
        };
        for (const Case &c : cases) {
            MarkRecord();
            EXPECT_EQ(split(c.text, c.delimiters, c.list), -1);
            EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
        }
    }
    EXPECT_EQ(list.p->count, 0);
}

// The line is split at its first '='. Key and value are then trimmed like TLIBCStrTrimSpace,
// quotes included, so " key\t=  \"v w\" \n" gives "key" and "v w".
TEST(StrSepPair, SplitsAtFirstEquals)
{
    struct Case {
        const char *line;
        const char *key;
        const char *value;
    } cases[] = {
        {"a=b", "a", "b"},
        {"a=", "a", ""},
        {"a = b = c", "a", "b = c"},
        {" key\t=  \"v w\" \n", "key", "v w"},
        {"\"quoted key\"=\"\"", "quoted key", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        OwnedList list;
        EXPECT_EQ(TLIBCStrSepPair(c.line, &list.p), 0);
        EXPECT_EQ(Contents(list.p), (Strings{c.key, c.value}));
    }
}

TEST(StrSepPair, RejectsLinesWithoutKey)
{
    // A key that is empty after trimming, a line without '=' and an empty line all fail and add
    // nothing to the list.
    const char *lines[] = {"=x", "  = x", "\"\"=x", "no pair here", ""};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        OwnedList list;
        MarkRecord();
        EXPECT_EQ(TLIBCStrSepPair(line, &list.p), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
        EXPECT_EQ(list.p->count, 0);
    }
    SzList *none = nullptr;
    MarkRecord();
    EXPECT_EQ(TLIBCStrSepPair("a=b", &none), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

TEST(StrReplace, FirstOccurrenceInPlaceAndIntoOut)
{
    // Only the first match is replaced: "a-b-c" becomes "a+b-c". The result is 1 after a
    // replacement and 0 when old is absent.
    struct Case {
        const char *text;
        const char *old;
        const char *replacement;
        int result;
        const char *expected;
    } cases[] = {
        {"hello world", "world", "there", 1, "hello there"},
        {"a-b-c", "-", "+", 1, "a+b-c"},
        {"aXXb", "XX", "", 1, "ab"},
        {"ab", "b", "longer", 1, "alonger"},
        {"abc", "x", "yy", 0, "abc"},
        {"serial number", " ", "_", 1, "serial_number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Exactly the room the rule asks for: the result and its NUL.
        const int size = static_cast<int>(std::strlen(c.text) - std::strlen(c.old) + std::strlen(c.replacement) + 1);
        // The in-place buffer must still hold the original text, which can be longer than the
        // result: "aXXb" needs 5 bytes while size is 3.
        std::vector<char> inPlace(static_cast<size_t>(std::max<int>(size, std::strlen(c.text) + 1)), '#');
        std::strcpy(inPlace.data(), c.text);
        EXPECT_EQ(TLIBCStrReplace(inPlace.data(), c.old, c.replacement, nullptr, size), c.result);
        EXPECT_STREQ(inPlace.data(), c.expected);

        std::string text = c.text;
        std::vector<char> out(static_cast<size_t>(size), '#');
        EXPECT_EQ(TLIBCStrReplace(text.data(), c.old, c.replacement, out.data(), size), c.result);
        if (c.result == 1) {
            EXPECT_STREQ(out.data(), c.expected);
        } else {
            // When old is absent, nothing is written to out.
            EXPECT_EQ(out[0], '#');
        }
        EXPECT_EQ(text, c.text);
    }
}

TEST(StrReplace, Failures)
{
    char text[] = "abc";
    struct Case {
        const char *old;
        const char *replacement;
        int size;
        int code;
    } cases[] = {
        {"b", "xy", 4, TLIBC_ERR_BUFFER_TOO_SMALL},    // needs 5
        {"zz", "xyz", 4, TLIBC_ERR_BUFFER_TOO_SMALL},  // even though "zz" is absent
        {"b", "x", -1, TLIBC_ERR_BUFFER_TOO_SMALL},
        {nullptr, "x", 10, TLIBC_ERR_BAD_PARAMETER},
        {"b", nullptr, 10, TLIBC_ERR_BAD_PARAMETER},
    };
    for (const Case &c : cases) {
        MarkRecord();
        EXPECT_EQ(TLIBCStrReplace(text, c.old, c.replacement, nullptr, c.size), -1);
        EXPECT_EQ(TLIBCErrGet(), c.code);
        EXPECT_STREQ(text, "abc");
    }
    MarkRecord();
    EXPECT_EQ(TLIBCStrReplace(nullptr, "a", "b", nullptr, 10), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

TEST(StrCaseLower, OnlyAsciiCapitalsChange)
{
    // Every byte value once: only A to Z may change, whatever the sign of char.
    std::string all;
    // Starting at 1 keeps a 0 byte from ending the C string early.
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    std::string expected = all;
    for (char &c : expected) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    }
    std::vector<char> dst(all.size() + 1, '#');
    // On success the destination pointer is returned. dst has exactly room for the 255 bytes and
    // the NUL.
    EXPECT_EQ(TLIBCStrCaseLower(all.c_str(), 0, dst.data(), static_cast<int>(dst.size())), dst.data());
    EXPECT_EQ(std::string(dst.data()), expected);

    std::string inPlace = "MiXeD Case \xc3\x84";
    // A null destination with size 0 lowercases in place and returns the source; the UTF-8 bytes
    // of the final letter stay as they are.
    EXPECT_EQ(TLIBCStrCaseLower(inPlace.data(), 0, nullptr, 0), inPlace.data());
    EXPECT_EQ(inPlace, "mixed case \xc3\x84");
}

TEST(StrCaseLower, Failures)
{
    char dst[4];
    MarkRecord();
    // "ABCD" needs 5 bytes with its NUL, one more than dst holds, while "ABC" just fits.
    EXPECT_EQ(TLIBCStrCaseLower("ABCD", 0, dst, 4), nullptr);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(TLIBCStrCaseLower("ABC", 0, dst, 4), "abc");
    MarkRecord();
    EXPECT_EQ(TLIBCStrCaseLower(nullptr, 0, dst, 4), nullptr);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

}  // namespace
