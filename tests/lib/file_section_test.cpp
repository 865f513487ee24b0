/*
 * Tests parsing of bracketed section headers and of key=value lines beneath them, from single
 * lines up to whole files. The line tests check header recognition and name extraction, honouring
 * the length given. The file tests read a section header list, all pairs of one section into an
 * SzHash, or a single value, mostly from the shared kSections text written into /tmp by each test.
 * MarkRecord is called before each checked call, so the error code read back is the one that call
 * left; kUntouched shows where it left none.
 */
#include <syslog.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/tlibc.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/sz_hash_fixture.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using hashtest::Hash;
using hashtest::Pairs;

// Two sections named "disk" (only the first is read), a header with blanks
// after its bracket, one with text after it, comments and malformed lines.
constexpr char kSections[] =
    "top=level\n"
    "[disk]\n"
    "model = \"WD Red\"\n"
    "size=4\n"
    "# note=kept\n"
    "#bare comment\n"
    "malformed line\n"
    "empty=\n"
    "size = 8\n"
    "[disk] trailing\n"
    "after=trailing\n"
    "[disk]\n"
    "model=second\n"
    "[other] \t\r\n"
    "a=b\n"
    "[ spaced ]\n"
    "s=1\n"
    "[junk]\n"
    "no pair here\n"
    "[last]\n"
    "end=of file";

// A header starts with '[' in the first column and may be followed only by whitespace after its
// closing bracket. Blanks inside the brackets stay in the name, and the name runs to the last ']',
// so "[a]]" gives "a]". "[]" is a header with an empty name, while text after the bracket or a
// leading blank makes a line no header.
TEST(SectionLine, HeadersAndNames)
{
    struct Case {
        const char *line;
        bool header;
        const char *name;
    } cases[] = {
        {"[a]\n", true, "a"},
        {"[a] \t\v\f\r\n", true, "a"},
        {"[ a b ]\n", true, " a b "},
        {"[a]]\n", true, "a]"},
        {"[]", true, ""},
        {"[a] x\n", false, nullptr},
        {"[a\n", false, nullptr},
        {"[\n", false, nullptr},
        {" [a]\n", false, nullptr},
        {"a]\n", false, nullptr},
        {"", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const int length = static_cast<int>(std::strlen(c.line));
        EXPECT_EQ(TLIBILineIsSection(c.line, length), c.header ? 1 : 0);
        // Seeded so a call that does not find a header can be seen to leave the buffer unwritten.
        char name[16] = "untouched";
        EXPECT_EQ(TLIBILineSectionGet(c.line, length, name, sizeof name), c.header ? 1 : 0);
        EXPECT_STREQ(name, c.header ? c.name : "untouched");
    }
}

// Bytes past the given length are never looked at: "[a]xyz" with length 3 is a header, and "[a]"
// with length 2 loses its bracket. A negative length or a null line gives 0 rather than an error.
TEST(SectionLine, LengthBoundsTheScan)
{
    EXPECT_EQ(TLIBILineIsSection("[a]xyz", 3), 1);
    EXPECT_EQ(TLIBILineIsSection("[a]", 2), 0);
    EXPECT_EQ(TLIBILineIsSection("[a]", -1), 0);
    EXPECT_EQ(TLIBILineIsSection(nullptr, 3), 0);

    const char *start = nullptr;
    int length = -1;
    // Parse returns a pointer into the line and a length rather than a copy: here start points
    // just after '[' with length 4, and the trailing blank and line feed are not counted.
    ASSERT_EQ(TLIBILineSectionParse("[name] \n", 8, &start, &length), 1);
    EXPECT_EQ(std::string(start, static_cast<size_t>(length)), "name");

    char buf[5];
    EXPECT_EQ(TLIBILineSectionGet("[name]", 6, buf, 5), 1);  // four characters and the NUL
    EXPECT_STREQ(buf, "name");
    // A buffer of 4 cannot hold "name" and its NUL, so the call fails rather than cutting the
    // name.
    EXPECT_EQ(TLIBILineSectionGet("[name]", 6, buf, 4), 0);
    EXPECT_EQ(TLIBILineSectionGet("[name]", 6, nullptr, 5), 0);
}

// Matching is a whole-name, case-sensitive comparison of the bracketed bytes: "[ a ]" matches " a
// " but not "a", and "[ab]" does not match "a".
TEST(SectionLine, MatchesExactNameOnly)
{
    struct Case {
        const char *line;
        const char *name;
        int result;
    } cases[] = {
        {"[a]\n", "a", 1},
        {"[a] \t\n", "a", 1},
        {"[ a ]\n", " a ", 1},
        {"[ a ]\n", "a", 0},
        {"[A]\n", "a", 0},
        {"[a]x\n", "a", 0},
        {"[ab]\n", "a", 0},
        {"[a]\n", "ab", 0},
        {"a\n", "a", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(TLIBCFileMatchSection(c.line, static_cast<int>(std::strlen(c.line)), c.name), c.result);
    }
    EXPECT_EQ(TLIBCFileMatchSection("[a]xyz", 3, "a"), 1);

    // Unlike the line checks above, which give 0 for a null line, a null argument here gives -1
    // and sets bad parameter.
    MarkRecord();
    EXPECT_EQ(TLIBCFileMatchSection(nullptr, 3, "a"), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    MarkRecord();
    EXPECT_EQ(TLIBCFileMatchSection("[a]", 3, nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

// Names are appended after what the list already holds, duplicates kept. "[disk] trailing" is not
// listed, so six headers are found, and the result, 7, is the list's length including "before".
TEST(EnumSection, ListsEveryHeaderInFileOrder)
{
    sandbox::WriteFile("/tmp/sections.conf", kSections);
    OwnedList names{"before"};
    EXPECT_EQ(TLIBCFileEnumSection("/tmp/sections.conf", &names.p), 7);
    EXPECT_EQ(Contents(names.p), (Strings{"before", "disk", "disk", "other", " spaced ", "junk", "last"}));
}

TEST(EnumSection, HeaderLineLimit)
{
    // 1020 letters plus two brackets and the line feed make 1023 bytes; the next header, one
    // letter longer, makes 1024.
    const std::string longest = "[" + std::string(1020, 'n') + "]\n";  // 1023 with the line feed
    sandbox::WriteFile("/tmp/long.conf", longest + "[" + std::string(1021, 'n') + "]\n[after]\n");
    OwnedList names;
    MarkRecord();
    // The too-long line fails the whole call without setting an error code, yet the name read
    // before it stays in the list and "[after]" is never reached.
    EXPECT_EQ(TLIBCFileEnumSection("/tmp/long.conf", &names.p), -1);
    EXPECT_EQ(TLIBCErrGet(), kUntouched);
    EXPECT_EQ(Contents(names.p), (Strings{std::string(1020, 'n')}));
}

TEST(EnumSection, Failures)
{
    OwnedList names;
    MarkRecord();
    EXPECT_EQ(TLIBCFileEnumSection("/tmp/missing.conf", &names.p), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_OPEN_FAILED);
    MarkRecord();
    // A null path or a null list pointer is refused before the file is opened, with bad parameter
    // rather than open failed.
    EXPECT_EQ(TLIBCFileEnumSection(nullptr, &names.p), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    MarkRecord();
    EXPECT_EQ(TLIBCFileEnumSection("/tmp/missing.conf", nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

// The result is the number of pairs in the hash afterwards, so the repeated size counts once in
// disk's 4. Quotes around "WD Red" are stripped, blanks around '=' are trimmed, and lines without
// '=' are skipped. A section name must match with its blanks, a section without pairs gives 0, and
// a missing section gives 0 rather than -1.
TEST(GetSection, ReadsFirstSectionOfTheName)
{
    sandbox::WriteFile("/tmp/sections.conf", kSections);
    struct Case {
        const char *section;
        int result;
        Pairs pairs;
    } cases[] = {
        // Comments are not recognised inside a section; the later size wins;
        // a header with text after its bracket still ends the section.
        {"disk", 4, {{"model", "WD Red"}, {"size", "8"}, {"# note", "kept"}, {"empty", ""}}},
        {"other", 1, {{"a", "b"}}},
        {" spaced ", 1, {{"s", "1"}}},
        {"spaced", 0, {}},
        {"junk", 0, {}},
        {"last", 1, {{"end", "of file"}}},
        {"missing", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.section);
        Hash hash;
        EXPECT_EQ(TLIBCFileGetSection("/tmp/sections.conf", c.section, &hash.hash), c.result);
        EXPECT_EQ(hash.Pairs(), c.pairs);
    }
}

TEST(GetSection, AddsToPairsAlreadyInTheHash)
{
    sandbox::WriteFile("/tmp/sections.conf", kSections);
    Hash hash{{"a", "old"}, {"kept", "1"}};
    // "a" is overwritten with the file's "b" while "kept" stays, and the result 2 counts both
    // pairs now in the hash.
    EXPECT_EQ(TLIBCFileGetSection("/tmp/sections.conf", "other", &hash.hash), 2);
    EXPECT_EQ(hash.Pairs(), (Pairs{{"a", "b"}, {"kept", "1"}}));
}

TEST(GetSection, Failures)
{
    Hash hash;
    SzHash *none = nullptr;
    struct Case {
        const char *path;
        const char *section;
        SzHash **hash;
        int code;
    } cases[] = {
        {nullptr, "s", &hash.hash, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/x.conf", nullptr, &hash.hash, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/x.conf", "s", nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/x.conf", "s", &none, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/missing.conf", "s", &hash.hash, TLIBC_ERR_OPEN_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        MarkRecord();
        EXPECT_EQ(TLIBCFileGetSection(c.path, c.section, c.hash), -1);
        EXPECT_EQ(TLIBCErrGet(), c.code);
    }
}

TEST(GetSectionValue, Values)
{
    sandbox::WriteFile("/tmp/sections.conf", kSections);
    struct Case {
        const char *section;
        const char *key;
        int size;
        int result;
        int code;
        const char *value;
    } cases[] = {
        // The malformed line of the section leaves the splitter's code behind,
        // so a success is told by the result alone.
        {"disk", "model", 64, 0, 0, "WD Red"},
        {"disk", "size", 64, 0, 0, "8"},
        {"disk", "empty", 64, 0, 0, ""},
        {"disk", "model", 3, 0, 0, "WD"},  // cut without notice
        {"disk", "after", 64, -1, TLIBC_ERR_KEY_NOT_FOUND, "unchanged"},
        {"junk", "no pair here", 64, -1, TLIBC_ERR_SECTION_NOT_FOUND, "unchanged"},
        {"missing", "a", 64, -1, TLIBC_ERR_SECTION_NOT_FOUND, "unchanged"},
        {"last", "end", 64, 0, 0, "of file"},  // the last line, without a line feed
        {"other", "a", 64, 0, 0, "b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        char buf[64] = "unchanged";
        MarkRecord();
        EXPECT_EQ(TLIBCFileGetSectionValue("/tmp/sections.conf", c.section, c.key, buf, c.size), c.result);
        if (c.result != 0) {
            EXPECT_EQ(TLIBCErrGet(), c.code);
        }
        EXPECT_STREQ(buf, c.value);
    }
    char buf[8];
    MarkRecord();
    // A missing file is reported as section not found, not open failed, unlike the other readers
    // above.
    EXPECT_EQ(TLIBCFileGetSectionValue("/tmp/missing.conf", "disk", "model", buf, sizeof buf), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_SECTION_NOT_FOUND);
}

// The header and the key are looked for where their bytes stand: in values,
// in other keys, in other sections' names and in text after a header they
// make no match. The record is as the former reader left it, on success too.
TEST(GetSectionValue, KeysAndHeadersAmongTheirLookalikes)
{
    sandbox::WriteFile("/tmp/sections.conf",
                       "key=before any section\n"
                       "note=[s] is the section\n"
                       "[s] not yet\n"
                       "key=after a line that is no header\n"
                       "[s2]\n"
                       "key=in another section\n"
                       "[s]\n"
                       "keys=plural\n"
                       "akey=prefixed\n"
                       "k=key\n"
                       "\"k\"=quoted\n"
                       "[s]\n"
                       "key=in the second section of the name\n"
                       "[t]\n"
                       "note=key\n"
                       "[u]\n"
                       "u=first\n"
                       "no pair here\n"
                       "u=last");
    // "[s] not yet" opens no section, so the first real [s] is the one after [s2], and its keys
    // keys, akey, k and "k" all differ from "key". The key in the second [s] is never read, and
    // "key" as a value under [t] makes no match. "s]" and the empty name match no header.
    struct Case {
        const char *section;
        const char *key;
        int result;
        int code;
        const char *value;
    } cases[] = {
        {"s", "key", -1, TLIBC_ERR_KEY_NOT_FOUND, "unchanged"},
        {"s", "keys", 0, kUntouched, "plural"},
        {"s", "k", 0, kUntouched, "quoted"},  // the later of the two wins
        {"s2", "key", 0, kUntouched, "in another section"},
        {"t", "key", -1, TLIBC_ERR_KEY_NOT_FOUND, "unchanged"},
        // Every line of the section is split, the one without the key's
        // bytes too: its code stays behind on success.
        {"u", "u", 0, TLIBC_ERR_BAD_PARAMETER, "last"},
        {"s]", "key", -1, TLIBC_ERR_SECTION_NOT_FOUND, "unchanged"},
        {"", "key", -1, TLIBC_ERR_SECTION_NOT_FOUND, "unchanged"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        char buf[64] = "unchanged";
        MarkRecord();
        EXPECT_EQ(TLIBCFileGetSectionValue("/tmp/sections.conf", c.section, c.key, buf, sizeof buf), c.result);
        // The code is checked on success too: kUntouched shows the call set nothing, while the [u]
        // case keeps the splitter's bad parameter from the line with no pair.
        EXPECT_EQ(TLIBCErrGet(), c.code);
        EXPECT_STREQ(buf, c.value);
    }
}

// Each refused argument is also written to syslog at LOG_ERR, prefixed with the file and line held
// in the error record and naming the failed check.
TEST(GetSectionValue, ArgumentChecksAreLogged)
{
    char buf[8];
    struct Case {
        const char *path;
        const char *section;
        const char *key;
        char *buf;
        int size;
        const char *test;
    } cases[] = {
        {nullptr, "s", "k", buf, 8, "((void *)0) != szFile"},
        {"/tmp/x", nullptr, "k", buf, 8, "((void *)0) != szSection"},
        {"/tmp/x", "s", nullptr, buf, 8, "((void *)0) != szKey"},
        {"/tmp/x", "s", "k", nullptr, 8, "((void *)0) != szValue"},
        {"/tmp/x", "s", "k", buf, 0, "0 < cbValue"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.test);
        MarkRecord();
        EXPECT_EQ(TLIBCFileGetSectionValue(c.path, c.section, c.key, c.buf, c.size), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
        const std::string expected = std::string(TLIBCErrGetFile()) + ":" + std::to_string(TLIBCErrGetLine()) +
                                     " Invaild Argument (" + c.test + ")=[0]";
        bool logged = false;
        for (const sandbox::SyslogLine &line : sandbox::Syslog())
            logged = logged || (line.priority == LOG_ERR && line.message.rfind(expected, 0) == 0);
        EXPECT_TRUE(logged) << expected << "\n" << sandbox::SyslogText();
    }
}

}  // namespace
