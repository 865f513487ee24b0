// File and directory tests, the directory lister, the line matcher and the
// line reader.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/tlibc.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/sz_list_util.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

// Takes its argument by value and returns it sorted, so expected name lists can be compared
// whatever order the directory is read in.
std::vector<std::string> Sorted(std::vector<std::string> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

// Binding an AF_UNIX stream socket to a path creates a socket node there, which gives the lister
// an entry that is neither file, directory nor link.
void MakeSocket(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy writes at most sizeof sun_path - 1 bytes and adds no terminator; the value-initialised
    // addr supplies the trailing NUL, and a longer path would be cut short.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Closing the descriptor does not remove the node, so the socket file stays in the directory
    // for the tests that list it.
    close(fd);
}

// Regular files and links that resolve to them give 1; a directory, a link to a directory, a
// dangling link, a missing name, a device and null all give 0, and no case stores an error code.
TEST(FileIsRegular, FollowsLinksAndStoresNothing)
{
    sandbox::WriteFile("/tmp/reg/file", "x");
    ASSERT_EQ(symlink("/tmp/reg/file", "/tmp/reg/to-file"), 0);
    ASSERT_EQ(symlink("/tmp/reg/gone", "/tmp/reg/dangling"), 0);
    ASSERT_EQ(symlink("/tmp/reg", "/tmp/reg/to-dir"), 0);
    struct Case {
        const char *path;
        int expected;
    } cases[] = {
        {"/tmp/reg/file", 1},  {"/tmp/reg/to-file", 1}, {"/tmp/reg", 0},  {"/tmp/reg/to-dir", 0},
        {"/tmp/reg/dangling", 0}, {"/tmp/reg/missing", 0}, {"/dev/null", 0}, {nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        // Marks the error record before each call, so the check after it shows whether that call
        // stored a code.
        MarkRecord();
        EXPECT_EQ(TLIBCFileIsRegular(c.path), c.expected);
        EXPECT_EQ(TLIBCErrGet(), kUntouched);
    }
}

// A missing directory is a plain "no" with no code, while a path that runs through a regular file
// fails the query itself and stores the stat code. The root, relative paths, the empty string and
// null are all rejected as bad parameters.
TEST(FileCheckDir, AnswersAndCodes)
{
    sandbox::WriteFile("/tmp/cd/file", "x");
    ASSERT_EQ(symlink("/tmp/cd", "/tmp/cd/link"), 0);
    struct Case {
        const char *path;
        int expected;
        int code;
    } cases[] = {
        {"/tmp/cd", 1, kUntouched},
        {"/tmp/cd/link", 1, kUntouched},
        {"/tmp/cd/file", 0, kUntouched},
        {"/tmp/cd/missing", 0, kUntouched},
        // A path through a regular file is a failed query, not an absent one.
        {"/tmp/cd/file/below", 0, TLIBC_ERR_STAT_FAILED},
        {"/", 0, TLIBC_ERR_BAD_PARAMETER},
        {"tmp", 0, TLIBC_ERR_BAD_PARAMETER},
        {"tmp/cd", 0, TLIBC_ERR_BAD_PARAMETER},
        {"", 0, TLIBC_ERR_BAD_PARAMETER},
        {nullptr, 0, TLIBC_ERR_BAD_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        MarkRecord();
        EXPECT_EQ(TLIBCFileCheckDir(c.path), c.expected);
        EXPECT_EQ(TLIBCErrGet(), c.code);
    }
}

TEST(FileTouch, CreatesMissingAndLeavesRegularUntouched)
{
    sandbox::WriteFile("/tmp/touch/kept", "content");
    // Touching an existing regular file succeeds without truncating it, so its content must read
    // back unchanged.
    EXPECT_EQ(TLIBCFileTouch("/tmp/touch/kept"), 0);
    EXPECT_EQ(sandbox::ReadFile("/tmp/touch/kept"), "content");

    EXPECT_EQ(TLIBCFileTouch("/tmp/touch/new"), 0);
    EXPECT_EQ(TLIBCFileIsRegular("/tmp/touch/new"), 1);
    EXPECT_EQ(sandbox::ReadFile("/tmp/touch/new"), "");
}

TEST(FileTouch, Failures)
{
    // A null path returns -1, stores the bad-parameter code and logs at LOG_ERR with the source
    // file and line.
    EXPECT_EQ(TLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(lib/file\.cpp:\d+ Bad parameters)")) << sandbox::SyslogText();

    // A directory cannot be made a file; that is logged but stores no code.
    ASSERT_EQ(mkdir("/tmp/touch-dir", 0755), 0);
    // Re-marked here because the null case above left a code behind; the directory case must be
    // seen to store none of its own.
    MarkRecord();
    EXPECT_EQ(TLIBCFileTouch("/tmp/touch-dir"), -1);
    EXPECT_EQ(TLIBCErrGet(), kUntouched);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(lib/file\.cpp:\d+ file exist: /tmp/touch-dir, errno=Is a directory)"))
        << sandbox::SyslogText();
    // A name whose parent directories do not exist fails; only the result is checked, not the code
    // or the log.
    EXPECT_EQ(TLIBCFileTouch("/tmp/no/such/dir/file"), -1);
}

// Anyone may put a link or a FIFO at a name in /tmp first.
TEST(FileTouch, NeverFollowsALinkNorWaitsOnAFifo)
{
    // The link's target lies outside /tmp and must not come into being through the link.
    ASSERT_EQ(mkdir("/tmp/touch-planted", 0755), 0);
    ASSERT_EQ(symlink("/root/made-through-link", "/tmp/touch-planted/link"), 0);
    EXPECT_EQ(TLIBCFileTouch("/tmp/touch-planted/link"), -1);
    EXPECT_NE(access("/root/made-through-link", F_OK), 0) << "the link's target was made";

    // Even a link to an existing regular file is refused, and the target's content must stay as
    // written.
    sandbox::WriteFile("/root/kept-through-link", "content");
    ASSERT_EQ(symlink("/root/kept-through-link", "/tmp/touch-planted/to-regular"), 0);
    EXPECT_EQ(TLIBCFileTouch("/tmp/touch-planted/to-regular"), -1);
    EXPECT_EQ(sandbox::ReadFile("/root/kept-through-link"), "content");

    // With no reader, a blocking open for writing would wait for ever.
    ASSERT_EQ(mkfifo("/tmp/touch-planted/fifo", 0666), 0);
    // The FIFO has no reader, so this returning -1 at all shows the call did not block opening it
    // for writing.
    EXPECT_EQ(TLIBCFileTouch("/tmp/touch-planted/fifo"), -1);
}

// A directory holding one of every kind of entry the lister must tell apart.
class FileEnumDir : public testing::Test {
protected:
    // The entries are two regular files, two directories (one holding a file), a link to a regular
    // file, a dangling link, a FIFO and a socket. The expected lists show the link counted as a
    // file, while the dangling link, FIFO and socket are never listed.
    void SetUp() override
    {
        sandbox::WriteFile("/tmp/enum/system.log", "x");
        sandbox::WriteFile("/tmp/enum/LOG.txt", "x");
        sandbox::WriteFile("/tmp/enum/logs/inner", "x");
        ASSERT_EQ(mkdir("/tmp/enum/Archive", 0755), 0);
        ASSERT_EQ(symlink("/tmp/enum/system.log", "/tmp/enum/link.log"), 0);
        ASSERT_EQ(symlink("/tmp/enum/nowhere", "/tmp/enum/dangling.log"), 0);
        ASSERT_EQ(mkfifo("/tmp/enum/fifo.log", 0644), 0);
        MakeSocket("/tmp/enum/socket.log");
    }
};

// Flags 0 lists the same entries as both kind flags together. Without match flags a pattern
// matches case-sensitively anywhere in the name: "log" finds "logs" and "system.log" but not
// "LOG.txt". Kind and match flags combine, as in the last-but-one case, where "arch" finds
// "Archive" only among directories and only when case is ignored.
TEST_F(FileEnumDir, KindsAndPatterns)
{
    struct Case {
        const char *pattern;
        int flags;
        std::vector<std::string> names;
    } cases[] = {
        {nullptr, 0, {"Archive", "LOG.txt", "link.log", "logs", "system.log"}},
        {nullptr, TLIBC_ENUM_DIRS | TLIBC_ENUM_FILES, {"Archive", "LOG.txt", "link.log", "logs", "system.log"}},
        {nullptr, TLIBC_ENUM_DIRS, {"Archive", "logs"}},
        {nullptr, TLIBC_ENUM_FILES, {"LOG.txt", "link.log", "system.log"}},
        {"log", 0, {"link.log", "logs", "system.log"}},
        {".log", TLIBC_MATCH_SUFFIX, {"link.log", "system.log"}},
        {"log", TLIBC_MATCH_PREFIX, {"logs"}},
        {"log", TLIBC_MATCH_PREFIX | TLIBC_MATCH_NOCASE, {"LOG.txt", "logs"}},
        {"arch", TLIBC_ENUM_DIRS | TLIBC_MATCH_NOCASE, {"Archive"}},
        {"nothing", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.pattern ? c.pattern : "(null)") << " flags 0x" << std::hex << c.flags);
        OwnedList list;
        int count = TLIBCFileEnumDir("/tmp/enum", c.pattern, &list.p, c.flags);
        ASSERT_EQ(count, static_cast<int>(c.names.size()));
        EXPECT_EQ(Sorted(Contents(list.p, count)), c.names);
    }
}

// The returned count is the list's total size, not the names added: 1 earlier item + 2 directories
// = 3. Reading index 0 shows new names are appended after what was there.
TEST_F(FileEnumDir, CountsItemsAlreadyInList)
{
    OwnedList list;
    ASSERT_EQ(TLIBCSzListPush(&list.p, "earlier"), 0);
    EXPECT_EQ(TLIBCFileEnumDir("/tmp/enum", nullptr, &list.p, TLIBC_ENUM_DIRS), 3);
    EXPECT_EQ(Contents(list.p, 1), std::vector<std::string>{"earlier"});
}

// Two hundred names of about 27 bytes each force the list to grow; finding the last-written name
// shows nothing was dropped while it grew.
TEST_F(FileEnumDir, GrowsListForManyNames)
{
    for (int i = 0; i < 200; i++)
        sandbox::WriteFile("/tmp/many/entry-with-a-long-name-" + std::to_string(i), "");
    OwnedList list;
    ASSERT_EQ(TLIBCFileEnumDir("/tmp/many", nullptr, &list.p, 0), 200);
    std::vector<std::string> names = Contents(list.p, 200);
    EXPECT_NE(std::find(names.begin(), names.end(), "entry-with-a-long-name-199"), names.end());
}

// Flags of -1 and a null list pointer or null list are rejected before the directory is opened. A
// missing path and a non-directory both fail at opening.
TEST(FileEnumDirFailures, Codes)
{
    OwnedList list;
    SzList *empty = nullptr;
    struct Case {
        const char *dir;
        SzList **list;
        int flags;
        int code;
    } cases[] = {
        {nullptr, &list.p, 0, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp", nullptr, 0, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp", &empty, 0, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp", &list.p, -1, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/absent", &list.p, 0, TLIBC_ERR_OPEN_FAILED},
        {"/dev/null", &list.p, 0, TLIBC_ERR_OPEN_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir ? c.dir : "(null)");
        MarkRecord();
        EXPECT_EQ(TLIBCFileEnumDir(c.dir, nullptr, c.list, c.flags), -1);
        EXPECT_EQ(TLIBCErrGet(), c.code);
    }
}

// The default match is a case-sensitive substring test. The suffix test ignores one trailing line
// feed of the text but not of the pattern, and is taken at the end of the whole text, even across
// an inner line feed. An empty pattern matches any text, including empty text. Text starting with
// '#' or ';' never matches, even an empty pattern, but a leading blank stops it counting as a
// comment.
TEST(FileLineMatch, Table)
{
    struct Case {
        const char *text;
        const char *pattern;
        int flags;
        int expected;
    } cases[] = {
        {"key=value\n", "value", 0, 1},
        {"key=value\n", "VALUE", 0, 0},
        {"key=value\n", "key", TLIBC_MATCH_PREFIX, 1},
        {"key=value\n", "value", TLIBC_MATCH_PREFIX, 0},
        {"key=value\n", "value", TLIBC_MATCH_SUFFIX, 1},
        {"key=value", "value", TLIBC_MATCH_SUFFIX, 1},
        {"key=value\n", "value\n", TLIBC_MATCH_SUFFIX, 0},
        {"key=val\nue\n", "ue", TLIBC_MATCH_SUFFIX, 1},
        {"key=value\n", "key", TLIBC_MATCH_SUFFIX, 0},
        // Prefix wins when both are asked.
        {"key=value", "key", TLIBC_MATCH_PREFIX | TLIBC_MATCH_SUFFIX, 1},
        {"abc", "ABC", TLIBC_MATCH_NOCASE, 1},
        {"Straße", "STRASSE", TLIBC_MATCH_NOCASE, 1},
        {"Straße", "strasse", TLIBC_MATCH_NOCASE | TLIBC_MATCH_PREFIX, 1},
        // Text that cannot be upper-cased matches nothing.
        {"ab\xFF", "AB", TLIBC_MATCH_NOCASE, 0},
        {"ab\xFF", "ab", 0, 1},
        {"abc", "", 0, 1},
        {"", "", 0, 1},
        {"", "a", 0, 0},
        {"# abc", "abc", 0, 0},
        {"; abc", "abc", 0, 0},
        {"#", "", 0, 0},
        {" # abc", "abc", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " / " << c.pattern << " flags 0x" << std::hex << c.flags);
        EXPECT_EQ(TLIBCFileLineMatch(c.text, c.pattern, c.flags), c.expected);
    }
}

// Upper-casing can lengthen a text: U+0149 (two bytes) becomes U+02BC U+004E
// (three bytes), more than a buffer the size of the original holds.
TEST(FileLineMatch, CaseFoldThatGrowsIsNotTruncated)
{
    // Each case folds one side to a longer byte sequence than it started with, in either
    // direction, so a fold cut at the input's size would fail the expected matches.
    struct Case {
        const char *text;
        const char *pattern;
        int expected;
    } cases[] = {
        {"xyz", "\xC5\x89", 0},
        {"\xCA\xBC" "N", "\xC5\x89", 1},
        {"\xC5\x89", "N", 1},
        {"\xC5\x89", "\xCA\xBC" "N", 1},
        {"\xC5\x89", "X", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " / " << c.pattern);
        EXPECT_EQ(TLIBCFileLineMatch(c.text, c.pattern, TLIBC_MATCH_NOCASE), c.expected);
    }
}

// Bad arguments give 0, the same as "no match", so only the stored bad-parameter code tells them
// apart.
TEST(FileLineMatch, BadArguments)
{
    struct Case {
        const char *text;
        const char *pattern;
        int flags;
    } cases[] = {
        {nullptr, "a", 0},
        {"a", nullptr, 0},
        {"a", "a", -1},
    };
    for (const Case &c : cases) {
        MarkRecord();
        EXPECT_EQ(TLIBCFileLineMatch(c.text, c.pattern, c.flags), 0);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
}

TEST(FileReadLines, SplitsLinesAndLongLines)
{
    // 2000 bytes split into a first piece of 1023 bytes and a second of 2000 - 1023 = 977 bytes
    // plus the line feed.
    const std::string longLine(2000, 'z');
    sandbox::WriteFile("/tmp/lines", "first\n\n" + longLine + "\nlast without feed");
    OwnedList list;
    ASSERT_EQ(TLIBCFileReadLines("/tmp/lines", &list.p), 0);
    // Expecting "(null)" in the sixth place checks that nothing follows the last line, which is
    // kept without a line feed.
    EXPECT_EQ(Contents(list.p, 6), (std::vector<std::string>{
                                 "first\n",
                                 "\n",
                                 longLine.substr(0, 1023),
                                 longLine.substr(1023) + "\n",
                                 "last without feed",
                                 "(null)",
                             }));
}

// An empty file succeeds, adds no item and leaves the item already in the list.
TEST(FileReadLines, EmptyFileAddsNothing)
{
    sandbox::WriteFile("/tmp/empty", "");
    OwnedList list;
    ASSERT_EQ(TLIBCSzListPush(&list.p, "kept"), 0);
    ASSERT_EQ(TLIBCFileReadLines("/tmp/empty", &list.p), 0);
    EXPECT_EQ(Contents(list.p, 2), (std::vector<std::string>{"kept", "(null)"}));
}

TEST(FileReadLines, Failures)
{
    OwnedList list;
    SzList *empty = nullptr;
    struct Case {
        const char *path;
        SzList **list;
        int code;
    } cases[] = {
        {nullptr, &list.p, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/lines", nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/lines", &empty, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/absent", &list.p, TLIBC_ERR_OPEN_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        MarkRecord();
        EXPECT_EQ(TLIBCFileReadLines(c.path, c.list), -1);
        EXPECT_EQ(TLIBCErrGet(), c.code);
    }
    // A directory opens but cannot be read.
    EXPECT_EQ(TLIBCFileReadLines("/tmp", &list.p), -1);
}

}  // namespace
