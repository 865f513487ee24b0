/*
 * Tests the library's key=value file functions: TLIBCFileCheckFormat, TLIBCSzHash2File,
 * TLIBCFileSetPair, TLIBCFileGetPair, TLIBCFileGetKeys and TLIBCFileSetKeys. Pairs are kept in
 * SzHash tables wrapped by hashtest::Hash, whose Pairs() lists their content for comparison.
 * Writers emit pairs in bucket order, which kBucketOrder pins down for four keys. Every failure
 * case marks the error record first, so that a call that stores no code can be told apart from one
 * that stores the wrong code. The full-disk cases use a 64 KiB tmpfs volume that FillVolume can
 * fill completely.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/tlibc.h"
#include "tests/lib/dir_entries.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/sz_hash_fixture.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using hashtest::Hash;
using hashtest::Pairs;

// The keys "", "a", "dcba" and "ab" lie in buckets 0, 4, 5 and 13 of a new
// table: files are written in that order, whatever the order of setting.
constexpr char kBucketOrder[] = "=0\na=1\ndcba=2\nab=3\n";

// Fills a small volume to its last byte.
void FillVolume(const std::string &mountPoint)
{
    // Writes 4096-byte blocks until one fails, then single bytes, so that even the space smaller
    // than a block gets used.
    const int fd = open((mountPoint + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    close(fd);
}

// What TLIBCSzHash2File writes to a memory stream; nullopt when it fails.
std::optional<std::string> Written(const char *section, SzHash *hash, const char *format)
{
    char *bytes = nullptr;
    size_t size = 0;
    // open_memstream gathers the output in memory. Only after fclose do bytes and size hold all of
    // it. The text is copied out before the buffer is freed.
    FILE *stream = open_memstream(&bytes, &size);
    const int result = TLIBCSzHash2File(stream, section, hash, format);
    std::fclose(stream);
    std::string text(bytes, size);
    std::free(bytes);
    if (result != 0) {
        EXPECT_EQ(text, "") << "a refused write wrote nothing";
        return std::nullopt;
    }
    return text;
}

TEST(CheckFormat, NeedsKeyEqualsValueAndLineFeed)
{
    // Case results: 1 means the format is accepted, 0 means it is refused. A null format is
    // accepted.
    struct Case {
        const char *format;
        int result;
    } cases[] = {
        {nullptr, 1},
        {"%s=%s\n", 1},
        {"%s=\"%s\"\n", 1},
        {"[%s] %s = %s;\n", 1},
        {"%s: %s\n", 0},
        {"%s=%s", 0},
        {"%s=\n", 0},
        {"=%s%s\n", 0},
        {"%s\n=%s", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format ? c.format : "(null)");
        MarkRecord();
        EXPECT_EQ(TLIBCFileCheckFormat(c.format), c.result);
        // An accepted format leaves the record alone. A refused one stores TLIBC_ERR_BAD_FORMAT.
        EXPECT_EQ(TLIBCErrGet(), c.result == 1 ? kUntouched : TLIBC_ERR_BAD_FORMAT);
    }
}

TEST(Hash2File, WritesLiveBucketsInOrder)
{
    // "gone" is inserted and then removed, so the output shows that removed entries are not
    // written.
    Hash pairs{{"ab", "3"}, {"a", "1"}, {"dcba", "2"}, {"", "0"}, {"gone", "x"}};
    ASSERT_NE(TLIBCSzHashRemoveKey(pairs.hash, "gone"), nullptr);
    Hash empty;
    struct Case {
        const char *section;
        SzHash *hash;
        const char *format;
        const char *bytes;
    } cases[] = {
        {nullptr, pairs.hash, nullptr, kBucketOrder},
        {"s p", pairs.hash, nullptr, "[s p]\n=0\na=1\ndcba=2\nab=3\n"},
        {nullptr, pairs.hash, "%s=\"%s\"\n", "=\"0\"\na=\"1\"\ndcba=\"2\"\nab=\"3\"\n"},
        {nullptr, pairs.hash, "%s = %s%%\n", " = 0%\na = 1%\ndcba = 2%\nab = 3%\n"},
        {"only", nullptr, nullptr, "[only]\n"},
        {nullptr, empty.hash, nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Written(c.section, c.hash, c.format), std::optional<std::string>(c.bytes));
    }
}

// A format that would read arguments never given, or a pair that would
// become two lines, is refused before anything is written.
TEST(Hash2File, RefusesUnsafeFormatsAndLineBreaks)
{
    Hash plain{{"k", "v"}};
    Hash brokenValue{{"k", "v"}, {"x", "1\ny=2"}};
    Hash brokenKey{{"k\nj", "v"}};
    Hash equalsKey{{"k", "v"}, {"a=b", "1"}};
    struct Case {
        const char *what;
        const char *section;
        SzHash *hash;
        const char *format;
    } cases[] = {
        {"no equals sign", nullptr, plain.hash, "%s: %s\n"},
        {"integer conversion", nullptr, plain.hash, "%d%s=%s\n"},
        {"third string", nullptr, plain.hash, "%s=%s%s\n"},
        {"line break in a value", nullptr, brokenValue.hash, nullptr},
        {"line break in a key", nullptr, brokenKey.hash, nullptr},
        {"equals sign in a key", "s", equalsKey.hash, nullptr},
        {"line break in the section", "a]\n[b", plain.hash, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MarkRecord();
        EXPECT_EQ(Written(c.section, c.hash, c.format), std::nullopt);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
    MarkRecord();
    // A null stream is refused as a bad parameter.
    EXPECT_EQ(TLIBCSzHash2File(nullptr, nullptr, plain.hash, nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

TEST(Hash2File, WriteFailure)
{
    Hash plain{{"k", "v"}};
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // With the stream unbuffered, each write reaches /dev/full at once and fails inside the call
    // instead of at fclose.
    setvbuf(full, nullptr, _IONBF, 0);
    struct Case {
        const char *section;
        SzHash *hash;
    } cases[] = {{"s", plain.hash}, {nullptr, plain.hash}};
    for (const Case &c : cases) {
        MarkRecord();
        EXPECT_EQ(TLIBCSzHash2File(full, c.section, c.hash, nullptr), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_WRITE_FAILED);
    }
    std::fclose(full);
}

TEST(SetPair, ReplacesWholeFile)
{
    Hash pairs{{"ab", "3"}, {"a", "1"}, {"dcba", "2"}, {"", "0"}};
    // The comment, section and old pair all disappear: the whole file is replaced by the pairs.
    sandbox::WriteFile("/tmp/pairs.conf", "old=line\n# comment\n[s]\n", 0600);
    ASSERT_EQ(TLIBCFileSetPair("/tmp/pairs.conf", pairs.hash, nullptr), 0);
    EXPECT_EQ(sandbox::ReadFile("/tmp/pairs.conf"), kBucketOrder);

    // The umask is changed only around the creation of the new file and restored before the
    // checks.
    const mode_t old = umask(027);
    ASSERT_EQ(TLIBCFileSetPair("/tmp/new.conf", pairs.hash, "%s=\"%s\"\n"), 0);
    umask(old);
    EXPECT_EQ(sandbox::ReadFile("/tmp/new.conf"), "=\"0\"\na=\"1\"\ndcba=\"2\"\nab=\"3\"\n");
    struct stat status {};
    ASSERT_EQ(stat("/tmp/new.conf", &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST(SetPair, Failures)
{
    sandbox::WriteFile("/tmp/pairs.conf", "kept=1\n");
    Hash pairs{{"k", "v"}};
    Hash broken{{"k", "v\nx=1"}};
    Hash equalsKey{{"a=b", "v"}};
    Hash brokenKey{{"a\nb", "v"}};
    struct Case {
        const char *path;
        SzHash *hash;
        const char *format;
        int code;
    } cases[] = {
        {nullptr, pairs.hash, nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/pairs.conf", nullptr, nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/pairs.conf", pairs.hash, "%s %s\n", TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/pairs.conf", broken.hash, nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/pairs.conf", equalsKey.hash, nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/pairs.conf", brokenKey.hash, nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp", pairs.hash, nullptr, TLIBC_ERR_OPEN_FAILED},
        {"/tmp/no/such/dir.conf", pairs.hash, nullptr, TLIBC_ERR_OPEN_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        MarkRecord();
        EXPECT_EQ(TLIBCFileSetPair(c.path, c.hash, c.format), -1);
        EXPECT_EQ(TLIBCErrGet(), c.code);
    }
    // Every case here is refused before the file is emptied.
    EXPECT_EQ(sandbox::ReadFile("/tmp/pairs.conf"), "kept=1\n");  // refused before emptying it
}

// The pairs fit the stream's buffer, so the full disk shows only at the flush.
TEST(SetPair, FullDiskIsReported)
{
    sandbox::TmpfsVolume volume("/mnt/small", 64 * 1024);
    FillVolume("/mnt/small");
    Hash pairs{{"k", "v"}};
    MarkRecord();
    EXPECT_EQ(TLIBCFileSetPair("/mnt/small/pairs.conf", pairs.hash, nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_WRITE_FAILED);
}

TEST(GetPair, ReadsWholeFile)
{
    // Lines starting with # or ; are comments, but " #blank" is not, because of its leading space.
    // Section lines are skipped, as are lines without "=" or with an empty key. Spaces and quotes
    // around the key and value are removed, the value runs from the first "=", and the last line
    // is read without a line feed.
    sandbox::WriteFile("/tmp/pairs.conf",
                       "# comment=1\n"
                       "; other=2\n"
                       " #blank=first\n"
                       "[section]\n"
                       "k = \"a b\" \n"
                       "k2=x=y\n"
                       "dup=1\n"
                       "dup=2\n"
                       "no pair\n"
                       "=no key\n"
                       "empty=\n"
                       "last=line");
    Hash hash{{"before", "1"}};
    // The result is 7 because both dup lines are counted, yet dup ends up as 2. The existing
    // "before" entry is kept and not counted.
    EXPECT_EQ(TLIBCFileGetPair("/tmp/pairs.conf", &hash.hash), 7);
    EXPECT_EQ(hash.Pairs(), (Pairs{{"before", "1"},
                                   {"#blank", "first"},
                                   {"k", "a b"},
                                   {"k2", "x=y"},
                                   {"dup", "2"},
                                   {"empty", ""},
                                   {"last", "line"}}));
}

TEST(GetPair, Failures)
{
    Hash hash;
    // A pointer to a null hash is refused just like a null pointer.
    SzHash *none = nullptr;
    struct Case {
        const char *path;
        SzHash **hash;
        int code;
    } cases[] = {
        {nullptr, &hash.hash, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/x.conf", nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/x.conf", &none, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/missing.conf", &hash.hash, TLIBC_ERR_OPEN_FAILED},
    };
    for (const Case &c : cases) {
        MarkRecord();
        EXPECT_EQ(TLIBCFileGetPair(c.path, c.hash), -1);
        EXPECT_EQ(TLIBCErrGet(), c.code);
    }
}

TEST(GetKeys, SplitsAtAnyDelimiter)
{
    // Either delimiter splits a line, at its first occurrence. Leading delimiters before the key
    // are skipped, as "::f" shows, and "e==x" keeps "=x" as its value.
    sandbox::WriteFile("/tmp/keys.conf",
                       "a=1\n"
                       "b:2\n"
                       "#c=3\n"
                       ";d=4\n"
                       "e==x\n"
                       "::f : \"q r\" \n"
                       "nodelimiter\n"
                       "g=\n"
                       "a=again\n");
    struct Case {
        std::vector<const char *> keys;
        int result;
        Pairs pairs;
    } cases[] = {
        {{}, 5, {{"a", "again"}, {"b", "2"}, {"e", "=x"}, {"f", "q r"}, {"g", ""}}},
        // Wanted keys: the first occurrence wins; missing ones do not matter.
        {{"a", "f", "zz"}, 2, {{"a", "1"}, {"f", "q r"}}},
        {{"b"}, 1, {{"b", "2"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        OwnedList keys;
        for (const char *key : c.keys)
            ASSERT_GE(TLIBCSzListPush(&keys.p, key), 0);
        Hash hash;
        EXPECT_EQ(TLIBCFileGetKeys("/tmp/keys.conf", c.keys.empty() ? nullptr : keys.p, &hash.hash, "=:"), c.result);
        EXPECT_EQ(hash.Pairs(), c.pairs);
    }
}

// One wanted key is looked for where its bytes stand: in other keys, in
// values and in comments they do not make a match, and the file's first
// and last lines (this one without a line feed) are found.
TEST(GetKeys, OneKeyAmongItsLookalikes)
{
    // The key must match a whole key on its line. Quotes and spaces are stripped before matching,
    // so ` "key" ` matches while "\"key\"key", "#key" and "ke" do not. The first match wins over
    // "key=second".
    sandbox::WriteFile("/tmp/keys.conf",
                       "xkey=at the start\n"
                       "keyx=another\n"
                       "#key=commented\n"
                       "k=key in a value\n"
                       "\"key\"key=quoted and more\n"
                       " \"key\" = \"found\" \n"
                       "key=second\n"
                       "tail=key");
    struct Case {
        const char *key;
        int result;
        Pairs pairs;
    } cases[] = {
        {"key", 1, {{"key", "found"}}},
        {"xkey", 1, {{"xkey", "at the start"}}},
        {"k", 1, {{"k", "key in a value"}}},
        {"tail", 1, {{"tail", "key"}}},
        {"ke", 0, {}},
        {"at the start", 0, {}},
        {"\"key\"key", 1, {{"\"key\"key", "quoted and more"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        OwnedList keys;
        ASSERT_GE(TLIBCSzListPush(&keys.p, c.key), 0);
        Hash hash;
        EXPECT_EQ(TLIBCFileGetKeys("/tmp/keys.conf", keys.p, &hash.hash, "="), c.result);
        EXPECT_EQ(hash.Pairs(), c.pairs);
    }
}

TEST(GetKeys, BlankDelimitersAndEmptyKeyList)
{
    sandbox::WriteFile("/tmp/keys.conf", "key value  more\n\tlead tab\n");
    OwnedList none;
    Hash hash;
    // Blank delimiters work the same way. The value keeps its inner run of spaces, and the tab
    // before "lead" is skipped.
    EXPECT_EQ(TLIBCFileGetKeys("/tmp/keys.conf", none.p, &hash.hash, " \t"), 2);
    EXPECT_EQ(hash.Pairs(), (Pairs{{"key", "value  more"}, {"lead", "tab"}}));
}

TEST(GetKeys, Failures)
{
    Hash hash;
    struct Case {
        const char *path;
        SzHash **hash;
        const char *delimiters;
        int code;
    } cases[] = {
        {nullptr, &hash.hash, "=", TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/x.conf", nullptr, "=", TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/x.conf", &hash.hash, nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/missing.conf", &hash.hash, "=", TLIBC_ERR_OPEN_FAILED},
    };
    for (const Case &c : cases) {
        MarkRecord();
        EXPECT_EQ(TLIBCFileGetKeys(c.path, nullptr, c.hash, c.delimiters), -1);
        EXPECT_EQ(TLIBCErrGet(), c.code);
    }
}

TEST(SetKeys, RewritesFile)
{
    using PairList = std::vector<std::pair<const char *, const char *>>;
    struct Case {
        const char *what;
        std::optional<std::string> before;  // nullopt: no file
        PairList set;
        PairList remove;
        const char *format;
        int result;
        const char *after;
    } cases[] = {
        {"missing file", std::nullopt, {{"b", "2"}}, {}, nullptr, 1, "b=2\n"},
        {"replace and drop", "a=1\nb=2\nc=3\n", {{"b", "20"}}, {{"c", ""}}, nullptr, 2, "a=1\nb=20\n"},
        {"later duplicate kept", "a=1\na=2\n", {{"a", "9"}}, {}, nullptr, 1, "a=9\na=2\n"},
        {"in both hashes", "a=1\nb=2\n", {{"a", "5"}}, {{"a", ""}}, nullptr, 2, "b=2\na=5\n"},
        {"last line open", "z=1", {{"b", "2"}}, {}, nullptr, 1, "z=1\nb=2\n"},
        {"quoted line", "\"x=1\"\n", {{"x", "2"}}, {}, nullptr, 1, "x=2\n"},
        {"others copied as they are", "# a=1\n\n;a=1\n[s]\n  a = 1 \n", {{"a", "2"}}, {}, nullptr, 1,
         "# a=1\n\n;a=1\n[s]\na=2\n"},
        {"format", "k=old\n", {{"k", "a b"}}, {}, "%s=\"%s\"\n", 1, "k=\"a b\"\n"},
        {"appended in bucket order, empty key skipped", "", {{"ab", "3"}, {"a", "1"}, {"dcba", "2"}, {"", "0"}}, {},
         nullptr, 3, "a=1\ndcba=2\nab=3\n"},
    };
    ASSERT_EQ(mkdir("/tmp/set", 0755), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *path = "/tmp/set/keys.conf";
        if (c.before)
            sandbox::WriteFile(path, *c.before);
        else
            unlink(path);
        Hash set, remove;
        set.SetAll(c.set);
        remove.SetAll(c.remove);
        EXPECT_EQ(TLIBCFileSetKeys(path, set.hash, c.remove.empty() ? nullptr : remove.hash, c.format), c.result);
        EXPECT_EQ(sandbox::ReadFile(path), c.after);
        // Only the target may remain in the directory; no temporary file may be left behind.
        EXPECT_EQ(DirEntries("/tmp/set"), std::set<std::string>{"keys.conf"});
    }
}

TEST(SetKeys, ConsumesHandledKeys)
{
    sandbox::WriteFile("/tmp/keys.conf", "a=1\nb=2\n");
    Hash set{{"a", "10"}, {"new", "n"}, {"", "empty"}};
    Hash remove{{"b", ""}, {"absent", ""}};
    // 3 counts "a" replaced, "new" appended and "b" removed. Handled keys are taken out of both
    // hashes, so set keeps only the skipped empty key and remove keeps only the key that was never
    // found.
    EXPECT_EQ(TLIBCFileSetKeys("/tmp/keys.conf", set.hash, remove.hash, nullptr), 3);
    EXPECT_EQ(sandbox::ReadFile("/tmp/keys.conf"), "a=10\nnew=n\n");
    EXPECT_EQ(set.Pairs(), (Pairs{{"", "empty"}}));
    EXPECT_EQ(remove.Pairs(), (Pairs{{"absent", ""}}));
}

TEST(SetKeys, OwnerAndModeOfFile)
{
    Hash set{{"k", "v"}};
    sandbox::WriteFile("/tmp/owned.conf", "k=old\n");
    ASSERT_EQ(chown("/tmp/owned.conf", 123, 456), 0);
    ASSERT_EQ(chmod("/tmp/owned.conf", 04751), 0);
    // The rewritten file keeps its owner, its group and its mode, including the set-user-id bit.
    ASSERT_EQ(TLIBCFileSetKeys("/tmp/owned.conf", set.hash, nullptr, nullptr), 1);
    struct stat status {};
    ASSERT_EQ(stat("/tmp/owned.conf", &status), 0);
    EXPECT_EQ(status.st_uid, 123u);
    EXPECT_EQ(status.st_gid, 456u);
    EXPECT_EQ(status.st_mode & 07777, 04751u);

    Hash fresh{{"k", "v"}};
    const mode_t old = umask(077);
    ASSERT_EQ(TLIBCFileSetKeys("/tmp/created.conf", fresh.hash, nullptr, nullptr), 1);
    umask(old);
    ASSERT_EQ(stat("/tmp/created.conf", &status), 0);
    // A new file gets 0644 even under umask 077, which alone would leave 0600. Its mode therefore
    // does not come from the umask.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_uid, getuid());
    EXPECT_EQ(status.st_gid, getgid());
}

// Every failure leaves the target as it was and no temporary file behind.
TEST(SetKeys, FailuresLeaveTargetUntouched)
{
    sandbox::WriteFile("/tmp/set/keys.conf", "a=1\n");
    ASSERT_EQ(mkdir("/tmp/set/dir", 0755), 0);
    // A link pointing at itself cannot be opened. /proc/self/mem opens but cannot be read.
    ASSERT_EQ(symlink("/tmp/set/loop", "/tmp/set/loop"), 0);
    ASSERT_EQ(symlink("/proc/self/mem", "/tmp/set/mem"), 0);
    Hash set{{"a", "2"}};
    Hash broken{{"a", "2\nb=3"}};
    Hash equalsKey{{"a", "2"}, {"a=b", "3"}};
    Hash brokenKey{{"x\na", "2"}};
    struct Case {
        const char *what;
        const char *path;
        SzHash *set;
        const char *format;
        int code;
    } cases[] = {
        {"no path", nullptr, set.hash, nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"no set", "/tmp/set/keys.conf", nullptr, nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"line break", "/tmp/set/keys.conf", broken.hash, nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"equals sign in a key", "/tmp/set/keys.conf", equalsKey.hash, nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"line break in a key", "/tmp/set/keys.conf", brokenKey.hash, nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"format", "/tmp/set/keys.conf", set.hash, "%s=%d\n", TLIBC_ERR_BAD_PARAMETER},
        {"directory", "/tmp/set/dir", set.hash, nullptr, TLIBC_ERR_OPEN_FAILED},
        {"exists but cannot be opened", "/tmp/set/loop", set.hash, nullptr, TLIBC_ERR_OPEN_FAILED},
        {"no directory for the temporary file", "/tmp/set/none/keys.conf", set.hash, nullptr, TLIBC_ERR_OPEN_FAILED},
        // Opens, then fails to read: a rewrite of what was read so far would
        // drop the rest of the file.
        {"unreadable", "/tmp/set/mem", set.hash, nullptr, TLIBC_ERR_WRITE_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MarkRecord();
        EXPECT_EQ(TLIBCFileSetKeys(c.path, c.set, nullptr, c.format), -1);
        EXPECT_EQ(TLIBCErrGet(), c.code);
    }
    EXPECT_EQ(sandbox::ReadFile("/tmp/set/keys.conf"), "a=1\n");
    char target[64] = {};
    // 13 is the length of "/tmp/set/loop", so the link itself was left untouched.
    EXPECT_EQ(readlink("/tmp/set/loop", target, sizeof target - 1), 13);
    EXPECT_STREQ(target, "/tmp/set/loop");
    EXPECT_EQ(DirEntries("/tmp/set"), (std::set<std::string>{"dir", "keys.conf", "loop", "mem"}));
}

TEST(SetKeys, FullDiskLeavesTargetUntouched)
{
    sandbox::TmpfsVolume volume("/mnt/small", 64 * 1024);
    sandbox::WriteFile("/mnt/small/keys.conf", "a=1\nb=2\n");
    // A 128 KiB value cannot fit on the 64 KiB volume, so the write fails whether it replaces a
    // line or appends one. A failed replacement is also logged with the line it was moving.
    const std::string big(128 * 1024, 'v');
    struct Case {
        const char *what;
        const char *key;
        const char *logged;
    } cases[] = {
        {"replacing a line", "a", "TLIBILineKeyMoveHash2File() failed! szBuf=a=1"},
        {"appending", "new", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Hash set{{c.key, big.c_str()}};
        MarkRecord();
        EXPECT_EQ(TLIBCFileSetKeys("/mnt/small/keys.conf", set.hash, nullptr, nullptr), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_WRITE_FAILED);
        EXPECT_EQ(sandbox::ReadFile("/mnt/small/keys.conf"), "a=1\nb=2\n");
        EXPECT_EQ(DirEntries("/mnt/small"), std::set<std::string>{"keys.conf"});
        if (c.logged) {
            EXPECT_NE(sandbox::SyslogText().find(c.logged), std::string::npos) << sandbox::SyslogText();
        }
    }

    // Small enough for the stream's buffer: the full disk shows at the flush.
    FillVolume("/mnt/small");
    Hash small{{"b", "3"}};
    MarkRecord();
    EXPECT_EQ(TLIBCFileSetKeys("/mnt/small/keys.conf", small.hash, nullptr, nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_WRITE_FAILED);
    EXPECT_EQ(sandbox::ReadFile("/mnt/small/keys.conf"), "a=1\nb=2\n");
}

}  // namespace
