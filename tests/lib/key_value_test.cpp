/*
 * Tests for the key/value file helpers, run against real files inside the sandbox.
 * TLIBCFileLineKeyMatch splits a single line in place. TLIBCFileGetKeyValue reads a value and can
 * also just measure it, and TLIBCFileCheckKeyValue compares a value without regard to ASCII case.
 * TLIBCFileSetKeyValue rewrites the file through a temporary file beside it, then renames that
 * over the target. The write tests check the result code and the recorded error, and they check
 * the bytes, mode, owner and directory entries left behind. They use an inotify watch, a small
 * tmpfs and child processes that have given up rights.
 */
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/tlibc.h"
#include "tests/lib/dir_entries.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/process_fixture.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

// Turns newline, CR and NUL into visible escapes so traces and failure messages show them, and
// keeps every other byte as it is; for example "a\r\n" becomes the six characters a\r\n.
std::string Printable(const std::string &bytes)
{
    std::string out;
    for (char c : bytes) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

// ---- Splitting one line

TEST(KeyValueLineMatch, MatchesTrimmedKeyFieldAndCutsLineAfterKey)
{
    struct Case {
        std::string line;
        const char *key;
        int match;
        // Read as a C string, so it stops at the first NUL the call wrote; a line with nothing cut
        // comes back whole, newline included.
        std::string keyText;  // what the line holds from its start after the call
    } cases[] = {
        {"key=value\n", "key", 1, "key"},
        {" key = value\n", "key", 1, " key "},
        {"\t\"key\"\t=value\n", "key", 1, "\t\"key\"\t"},
        {"key\n", "key", 1, "key\n"},
        {"key\r\n", "key", 1, "key\r\n"},
        {"Key=value\n", "key", 0, "Key"},
        {"keys=value\n", "key", 0, "keys"},
        {"key value=x\n", "key", 0, "key value"},
        {"\"key=value\n", "key", 0, "\"key"},
        // Comments only in the first column, and they are left as they are.
        {"#key=value\n", "key", 0, "#key=value\n"},
        {";key=value\n", "key", 0, ";key=value\n"},
        {" #key=value\n", "key", 0, " #key"},
        {" #key=value\n", "#key", 1, " #key"},
        {"\n", "key", 0, "\n"},
        {"===\n", "key", 0, ""},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(Printable(c.line) + " / " + c.key);
        // The bytes are copied into a writable, NUL-terminated buffer because the match writes
        // NULs into the line it is given.
        std::vector<char> line(c.line.begin(), c.line.end());
        line.push_back('\0');
        EXPECT_EQ(TLIBCFileLineKeyMatch(line.data(), c.key), c.match);
        // Shows where the line was cut: " key = value\n" becomes " key ", because the '=' was
        // overwritten, while "key\n" has no '=' and stays whole; "===\n" gives "" because its
        // leading '=' signs are cleared.
        EXPECT_EQ(std::string(line.data()), c.keyText);
    }
}

TEST(KeyValueLineMatch, LeadingEqualsSignsArePassedOverAndCleared)
{
    // The array holds 10 characters plus its terminator, so sizeof(line) - 1 compares exactly
    // those 10 bytes, NULs included.
    char line[] = "==key=a=b\n";
    EXPECT_EQ(TLIBCFileLineKeyMatch(line, "key"), 1);
    // Both leading '=' become NUL and so does the '=' after the key, while the value "a=b\n" is
    // left in place for the caller.
    EXPECT_EQ(std::string(line, sizeof(line) - 1), std::string("\0\0key\0a=b\n", 10));
}

TEST(KeyValueLineMatch, RefusesNullArguments)
{
    char line[] = "k=v\n";
    // The error is reset before each call, so the code read afterwards comes from that call alone.
    TLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(TLIBCFileLineKeyMatch(nullptr, "k"), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    TLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(TLIBCFileLineKeyMatch(line, nullptr), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    // A null key also leaves the line unchanged.
    EXPECT_STREQ(line, "k=v\n");
}

// ---- Reading

TEST(KeyValueGet, ParsesFileContent)
{
    const int first = 0;
    // Flag values: 0 takes the first usable line for the key, TLIBC_KV_LAST_MATCH the last.
    const int last = TLIBC_KV_LAST_MATCH;
    struct Case {
        std::string content;
        const char *key;
        int flags;
        // On success this is the value length plus one, e.g. "a b" gives 4 and "" gives 1; "k="
        // with nothing after the '=' counts as absent, while "k= " is an empty value.
        int result;        // 0: absent
        const char *value;  // when found
    } cases[] = {
        {"k = \"a b\" \n", "k", first, 4, "a b"},
        {"k=v", "k", first, 2, "v"},
        {"a=1\nk=v\r\nb=2\n", "k", first, 2, "v"},
        {"\tk\t=\t v \t\n", "k", first, 2, "v"},
        {"k=\n", "k", first, 0, nullptr},
        {"k=", "k", first, 0, nullptr},
        {"k= \n", "k", first, 1, ""},
        {"k=\"\"\n", "k", first, 1, ""},
        {"k=\r\n", "k", first, 1, ""},
        {"k\n", "k", first, 0, nullptr},
        {"K=v\n", "k", first, 0, nullptr},
        {"k=a=b\n", "k", first, 4, "a=b"},
        {"k=v # note\n", "k", first, 9, "v # note"},
        {"k=\"a\"b\"\n", "k", first, 4, "a\"b"},
        {"k=\"v\n", "k", first, 3, "\"v"},
        {"k=\"\n", "k", first, 2, "\""},
        {"k=' v '\n", "k", first, 6, "' v '"},
        {"==k=v\n", "k", first, 2, "v"},
        {"\"k\"=v\n", "k", first, 2, "v"},
        {"#k=1\n;k=2\nk=3\n", "k", first, 2, "3"},
        {" #k=1\n", "k", first, 0, nullptr},
        {" #k=1\n", "#k", first, 2, "1"},
        {"[section]\nk=v\n", "k", first, 2, "v"},
        {"kk=1\nk k=2\n", "k", first, 0, nullptr},
        {"k=1\nk=2\n", "k", first, 2, "1"},
        {"k=1\nk=2\n", "k", last, 2, "2"},
        {"k=1\nk=\n", "k", last, 2, "1"},
        {"k=\nk=2\n", "k", first, 0, nullptr},
        {"k=\nk=2\n", "k", last, 2, "2"},
        {"k=1\nk=22\n", "k", 0x2, 2, "1"},
        {"k=1\nk=22\n", "k", 0x3, 3, "22"},
        {"", "k", first, 0, nullptr},
        {std::string("a\0b=1\nk=v\n", 10), "k", first, 2, "v"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Printable(c.content) + " / " + c.key + " / flags " + std::to_string(c.flags));
        sandbox::WriteFile("/tmp/get.conf", c.content);
        char buf[64];
        // Filling with 'X' shows whether a failed lookup wrote anything; buf[0] must stay 'X' when
        // the key is absent.
        memset(buf, 'X', sizeof(buf));
        MarkRecord();
        int result = TLIBCFileGetKeyValue("/tmp/get.conf", c.key, buf, sizeof(buf), c.flags);
        EXPECT_EQ(result, c.result);
        if (c.result > 0) {
            EXPECT_STREQ(buf, c.value);
            // A successful read must not set any error, so the code still reads kUntouched.
            EXPECT_EQ(TLIBCErrGet(), kUntouched);
        } else {
            EXPECT_EQ(buf[0], 'X');
            EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_KEY_NOT_FOUND);
        }
        // Measuring gives the same answer without a buffer.
        EXPECT_EQ(TLIBCFileGetKeyValue("/tmp/get.conf", c.key, nullptr, 0, c.flags), c.result);
    }
}

TEST(KeyValueGet, BufferMustHoldValueAndNul)
{
    struct Case {
        std::string content;
        int flags;
        // Passed as the buffer size; the value needs length plus one bytes, so size 3 exactly fits
        // "ab" and 2, 0 or -1 fail.
        int size;
        int result;
        int code;
        // "XXXX" means the buffer was never written; with the last-match flag an earlier match
        // that fit stays there even when a later one is too long.
        const char *buf;  // what the buffer holds afterwards
    } cases[] = {
        {"k=ab\n", 0, 3, 3, kUntouched, "ab"},
        {"k=ab\n", 0, 2, -1, TLIBC_ERR_BUFFER_TOO_SMALL, "XXXX"},
        {"k=ab\n", 0, 0, -1, TLIBC_ERR_BUFFER_TOO_SMALL, "XXXX"},
        {"k=ab\n", 0, -1, -1, TLIBC_ERR_BUFFER_TOO_SMALL, "XXXX"},
        // An earlier, shorter match stays in the buffer.
        {"k=1\nk=long\n", TLIBC_KV_LAST_MATCH, 3, -1, TLIBC_ERR_BUFFER_TOO_SMALL, "1"},
        {"k=long\nk=1\n", TLIBC_KV_LAST_MATCH, 3, 2, kUntouched, "1"},
        {"k=long\nk=1\n", 0, 3, -1, TLIBC_ERR_BUFFER_TOO_SMALL, "XXXX"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Printable(c.content) + " / size " + std::to_string(c.size));
        sandbox::WriteFile("/tmp/size.conf", c.content);
        char buf[] = "XXXX";
        MarkRecord();
        EXPECT_EQ(TLIBCFileGetKeyValue("/tmp/size.conf", "k", buf, c.size, c.flags), c.result);
        EXPECT_EQ(TLIBCErrGet(), c.code);
        EXPECT_STREQ(buf, c.buf);
    }
}

TEST(KeyValueGet, ArgumentAndFileErrors)
{
    sandbox::WriteFile("/tmp/args.conf", "k=v\n");
    char buf[8];
    struct Case {
        const char *path;
        const char *key;
        char *buf;
        int size;
        int flags;
        int code;
    } cases[] = {
        {nullptr, "k", buf, 8, 0, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/args.conf", nullptr, buf, 8, 0, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/args.conf", "k", buf, 8, -1, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/args.conf", "k", nullptr, 8, 0, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/missing.conf", "k", buf, 8, 0, TLIBC_ERR_OPEN_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        TLIBCErrSet(0, nullptr, 0);
        // Each case fails with -1, and the error records the library file where it was raised.
        EXPECT_EQ(TLIBCFileGetKeyValue(c.path, c.key, c.buf, c.size, c.flags), -1);
        EXPECT_EQ(TLIBCErrGet(), c.code);
        EXPECT_STREQ(TLIBCErrGetFile(), "lib/key_value.cpp");
    }
}

// ---- Writing

TEST(KeyValueSet, ReplacesFirstLineOfKeyAndKeepsTheRest)
{
    struct Case {
        // nullopt means no file exists before the call, so the writer must create it.
        std::optional<std::string> before;  // nullopt: no file
        const char *key;
        const char *value;
        const char *format;
        std::string after;
    } cases[] = {
        {std::nullopt, "k", "v", nullptr, "k=v\n"},
        {"", "k", "v", nullptr, "k=v\n"},
        {"a=1", "k", "v", nullptr, "a=1\nk=v\n"},
        {"a=1\n", "k", "v", nullptr, "a=1\nk=v\n"},
        {"a=1\nk=old\nb=2\n", "k", "new", nullptr, "a=1\nk=new\nb=2\n"},
        // The first line keeps its spelling of the key; later lines go.
        {" k = 1\nx=y\n\"k\"=2\nk\n#k=3\n", "k", "v", nullptr, " k =v\nx=y\n#k=3\n"},
        {"\"k\" = 1\n", "k", "v", nullptr, "\"k\" =v\n"},
        {"==k=1\n", "k", "v", nullptr, "k=v\n"},
        {"k\n", "k", "v", nullptr, "k=v\n"},
        {"a=1\nk=1", "k", "v", nullptr, "a=1\nk=v\n"},
        // Lines of other keys are copied byte for byte: CR, NUL, odd lines.
        {"a=1\r\nk=1\r\n[s]\n  \n;c\nb", "k", "v", nullptr, "a=1\r\nk=v\n[s]\n  \n;c\nb"},
        {"a=1\r\n[s]\n  \n;c\nb", "k", "v", nullptr, "a=1\r\n[s]\n  \n;c\nb\nk=v\n"},
        {std::string("a\0b=1\nk=1\n", 10), "k", "v", nullptr, std::string("a\0b=1\nk=v\n", 10)},
        {" #k=1\n", "k", "v", nullptr, " #k=1\nk=v\n"},
        {"K=1\n", "k", "v", nullptr, "K=1\nk=v\n"},
        {"k=1\n", "k", "", nullptr, "k=\n"},
        {"k=1\n", "k", "a=b # c", nullptr, "k=a=b # c\n"},
        {"extramsg=\"old\"\n", "extramsg", "two words", "%s=\"%s\"\n", "extramsg=\"two words\"\n"},
        {"k=1\n", "k", "v", "%s: %s 100%%\n", "k: v 100%\n"},
        {std::nullopt, "k", "v", "%s=\"%s\"\n", "k=\"v\"\n"},
    };
    const char *path = "/tmp/set.conf";
    for (const Case &c : cases) {
        SCOPED_TRACE(Printable(c.before.value_or("(missing)")) + " <- " + c.key + "=" + c.value);
        // Removing the file first lets the nullopt cases start with nothing on disk.
        unlink(path);
        if (c.before)
            sandbox::WriteFile(path, *c.before);
        MarkRecord();
        // Success returns 1 and sets no error; a null format writes "key=value\n".
        EXPECT_EQ(TLIBCFileSetKeyValue(path, c.key, c.value, c.format), 1);
        EXPECT_EQ(TLIBCErrGet(), kUntouched);
        // Both sides pass through Printable so a mismatch shows the CR and NUL bytes.
        EXPECT_EQ(Printable(sandbox::ReadFile(path)), Printable(c.after));
    }
    // Nothing but the target is left beside it.
    for (const std::string &name : DirEntries("/tmp"))
        EXPECT_EQ(name.rfind("set.conf.", 0), std::string::npos) << name;
}

TEST(KeyValueSet, WrittenValueReadsBack)
{
    const char *path = "/tmp/round.conf";
    sandbox::WriteFile(path, "# settings\nother = \"x\"\n");
    // Each pass replaces the same k line, so the line appended on the first pass holds only the
    // last value at the end; the quoted format keeps leading and trailing spaces and inner quotes.
    for (const char *value : {"plain", " padded ", "a b", "\"quoted\"", "", "x=y", "#hash", "tab\there"}) {
        SCOPED_TRACE(value);
        ASSERT_EQ(TLIBCFileSetKeyValue(path, "k", value, "%s=\"%s\"\n"), 1);
        char buf[32];
        // The returned length is strlen + 1; "plain", for example, gives 6.
        EXPECT_EQ(TLIBCFileGetKeyValue(path, "k", buf, sizeof(buf), 0), static_cast<int>(strlen(value)) + 1);
        EXPECT_STREQ(buf, value);
    }
    EXPECT_EQ(sandbox::ReadFile(path), "# settings\nother = \"x\"\nk=\"tab\there\"\n");
}

TEST(KeyValueSet, MissingFileBehindLinkIsCreatedThroughIt)
{
    // The link points at a file that does not exist yet, so the writer must create the file
    // through the link rather than replace the link.
    ASSERT_EQ(symlink("/tmp/real.conf", "/tmp/link.conf"), 0);
    ASSERT_EQ(TLIBCFileSetKeyValue("/tmp/link.conf", "k", "v", nullptr), 1);
    EXPECT_EQ(sandbox::ReadFile("/tmp/real.conf"), "k=v\n");
    struct stat st;
    ASSERT_EQ(lstat("/tmp/link.conf", &st), 0);
    // lstat looks at the link itself, so this checks that it is still a symlink.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(KeyValueSet, RefusesArgumentsThatWouldBreakTheFile)
{
    const char *path = "/tmp/refuse.conf";
    const std::string before = "a=1\nk=old\n";
    struct Case {
        const char *path;
        const char *key;
        const char *value;
        const char *format;
    } cases[] = {
        {nullptr, "k", "v", nullptr},
        {path, nullptr, "v", nullptr},
        {path, "k", nullptr, nullptr},
        // Would add a line that reads back as another key.
        {path, "k", "v\nroot=1", nullptr},
        {path, "k\nroot", "v", nullptr},
        {path, "a=1\nk", "v", nullptr},
        {path, "k=x", "v", nullptr},
        // A format must take exactly the key and the value as strings.
        {path, "k", "v", "%s=%d\n"},
        {path, "k", "v", "%s=%s%s\n"},
        {path, "k", "v", "%s\n"},
        {path, "k", "v", "%s=%n%s\n"},
        {path, "k", "v", "%s=%s%"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Printable(std::string(c.key ? c.key : "(null)") + "=" + (c.value ? c.value : "(null)") +
                               " " + (c.format ? c.format : "")));
        // The file is rewritten before every case so each refusal can be checked against the same
        // bytes.
        sandbox::WriteFile(path, before);
        TLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(TLIBCFileSetKeyValue(c.path, c.key, c.value, c.format), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
        EXPECT_EQ(sandbox::ReadFile(path), before);
    }
    EXPECT_FALSE(sandbox::Exists("/tmp/refuse.conf.missing"));
    // A refused value must not create a missing file either.
    EXPECT_EQ(TLIBCFileSetKeyValue("/tmp/refuse.conf.missing", "k", "v\n", nullptr), -1);
    EXPECT_FALSE(sandbox::Exists("/tmp/refuse.conf.missing"));
}

TEST(KeyValueSet, CreatedFileFollowsUmask)
{
    // The umask is restored before any ASSERT can end the test; the created file must have the 027
    // bits cleared and so read 0640.
    mode_t old = umask(027);
    int result = TLIBCFileSetKeyValue("/tmp/created.conf", "k", "v", nullptr);
    umask(old);
    ASSERT_EQ(result, 1);
    struct stat st;
    ASSERT_EQ(stat("/tmp/created.conf", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(sandbox::ReadFile("/tmp/created.conf"), "k=v\n");
}

TEST(KeyValueSet, KeepsOwnerGroupAndModeOfRewrittenFile)
{
    struct Case {
        uid_t uid;
        gid_t gid;
        // The cases include setuid, setgid and sticky bits and mode 0000, which must all carry
        // over to the new file.
        mode_t mode;
    } cases[] = {
        {0, 0, 0644},
        {1234, 5678, 0640},
        {1234, 5678, 04755},
        {99, 0, 06711},
        {0, 42, 01777},
        {7, 7, 0000},
    };
    const char *path = "/tmp/owned.conf";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid) + " " + std::to_string(c.mode));
        sandbox::WriteFile(path, "k=old\n");
        ASSERT_EQ(chown(path, c.uid, c.gid), 0);
        // chmod sets the exact mode, since a mode given at creation is reduced by the umask.
        ASSERT_EQ(chmod(path, c.mode), 0);
        struct stat before;
        ASSERT_EQ(stat(path, &before), 0);
        ASSERT_EQ(TLIBCFileSetKeyValue(path, "k", "new", nullptr), 1);
        struct stat after;
        ASSERT_EQ(stat(path, &after), 0);
        // A different inode shows that a new file was renamed over the old one rather than written
        // in place.
        EXPECT_NE(after.st_ino, before.st_ino);  // a new file moved over the old one
        EXPECT_EQ(after.st_uid, c.uid);
        EXPECT_EQ(after.st_gid, c.gid);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(sandbox::ReadFile(path), "k=new\n");
    }
}

struct DirEvent {
    // The event mask with IN_ISDIR cleared, so files and directories compare alike.
    uint32_t mask;
    std::string name;
};

// Watches a directory for files created, moved and removed in it.
class DirWatch {
public:
    // The descriptor is non-blocking, so Events stops once the queue is empty instead of waiting.
    explicit DirWatch(const char *dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        inotify_add_watch(fd_, dir, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    }
    ~DirWatch() { close(fd_); }

    // Drains every queued event in order; each record is an inotify_event header followed by len
    // bytes of NUL-padded name, and the loop advances by both.
    std::vector<DirEvent> Events()
    {
        std::vector<DirEvent> events;
        // The alignment lets the buffer be cast to inotify_event.
        alignas(inotify_event) char buf[4096];
        ssize_t length;
        while ((length = read(fd_, buf, sizeof(buf))) > 0) {
            for (char *p = buf; p < buf + length;) {
                auto *event = reinterpret_cast<inotify_event *>(p);
                // The name is empty when the event carries none.
                events.push_back({event->mask & ~IN_ISDIR, event->len ? event->name : ""});
                p += sizeof(inotify_event) + event->len;
            }
        }
        return events;
    }

private:
    // The inotify descriptor, closed by the destructor.
    int fd_;
};

// The target's name, a dot and six letters or digits.
bool IsTempName(const std::string &name)
{
    const std::string prefix = "target.conf.";
    // For example "target.conf.a1B2c3" has 12 + 6 characters and passes, while a name with a
    // seventh suffix character or a '-' in the suffix does not.
    return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
           std::all_of(name.begin() + prefix.size(), name.end(), [](unsigned char c) { return isalnum(c); });
}


TEST(KeyValueSet, WritesThroughTemporaryFileBesideTarget)
{
    ASSERT_EQ(mkdir("/tmp/dir", 0755), 0);
    sandbox::WriteFile("/tmp/dir/target.conf", "k=old\n");
    DirWatch watch("/tmp/dir");
    ASSERT_EQ(TLIBCFileSetKeyValue("/tmp/dir/target.conf", "k", "new", nullptr), 1);
    std::vector<DirEvent> events = watch.Events();
    // Exactly three events: the temporary file is created, then renamed onto the target; there is
    // no IN_DELETE because the rename replaces the old target.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].mask, static_cast<uint32_t>(IN_CREATE));
    EXPECT_TRUE(IsTempName(events[0].name)) << events[0].name;
    EXPECT_EQ(events[1].mask, static_cast<uint32_t>(IN_MOVED_FROM));
    EXPECT_EQ(events[1].name, events[0].name);
    EXPECT_EQ(events[2].mask, static_cast<uint32_t>(IN_MOVED_TO));
    EXPECT_EQ(events[2].name, "target.conf");
    EXPECT_EQ(DirEntries("/tmp/dir"), std::set<std::string>{"target.conf"});
}

TEST(KeyValueSet, FailedRenameRemovesTemporaryFile)
{
    // A file with another mounted over it cannot be replaced by rename.
    ASSERT_EQ(mkdir("/tmp/dir", 0755), 0);
    sandbox::WriteFile("/tmp/dir/target.conf", "k=old\n");
    sandbox::WriteFile("/tmp/pinned", "k=old\n");
    // With another file bind-mounted over the target, the rename fails while the content stays
    // readable.
    ASSERT_EQ(mount("/tmp/pinned", "/tmp/dir/target.conf", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    DirWatch watch("/tmp/dir");
    TLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(TLIBCFileSetKeyValue("/tmp/dir/target.conf", "k", "new", nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_RENAME_FAILED);
    std::vector<DirEvent> events = watch.Events();
    // Only the creation and removal of the temporary file are expected, so no partial file
    // survives the failure.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].mask, static_cast<uint32_t>(IN_CREATE));
    EXPECT_TRUE(IsTempName(events[0].name)) << events[0].name;
    EXPECT_EQ(events[1].mask, static_cast<uint32_t>(IN_DELETE));
    EXPECT_EQ(events[1].name, events[0].name);
    EXPECT_EQ(sandbox::ReadFile("/tmp/dir/target.conf"), "k=old\n");
    // The unmount happens before the listing, so the directory is checked as it is without the
    // mount.
    umount("/tmp/dir/target.conf");
    EXPECT_EQ(DirEntries("/tmp/dir"), std::set<std::string>{"target.conf"});
}

TEST(KeyValueSet, FullDiskLeavesTargetAsItWas)
{
    // A 16 KiB tmpfs cannot hold the 64 KiB value, so every write below runs out of space.
    sandbox::TmpfsVolume volume("/mnt/small", 16 * 1024);
    const std::string big(64 * 1024, 'x');
    struct Case {
        const char *path;
        std::optional<std::string> before;
        const char *key;
    } cases[] = {
        {"/mnt/small/kept.conf", "a=1\nk=old\nb=2\n", "k"},
        {"/mnt/small/kept.conf", "a=1\nk=old\nb=2\n", "new"},
        // A missing file must not be left holding a line cut short.
        {"/mnt/small/absent.conf", std::nullopt, "k"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.key);
        if (c.before)
            sandbox::WriteFile(c.path, *c.before);
        // The listing is taken before the call, so any temporary or newly created file left behind
        // shows up as a difference.
        std::set<std::string> entries = DirEntries("/mnt/small");
        TLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(TLIBCFileSetKeyValue(c.path, c.key, big.c_str(), nullptr), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_WRITE_FAILED);
        EXPECT_EQ(DirEntries("/mnt/small"), entries);
        if (c.before) {
            EXPECT_EQ(sandbox::ReadFile(c.path), *c.before);
        }
    }
    // The room is still there for a value that fits.
    EXPECT_EQ(TLIBCFileSetKeyValue("/mnt/small/kept.conf", "k", "small", nullptr), 1);
    EXPECT_EQ(sandbox::ReadFile("/mnt/small/kept.conf"), "a=1\nk=small\nb=2\n");
}

TEST(KeyValueSet, ReadErrorLeavesTargetAsItWas)
{
    // Reading a process's own memory from address 0 fails with EIO.
    ASSERT_EQ(symlink("/proc/self/mem", "/tmp/unreadable"), 0);
    TLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(TLIBCFileSetKeyValue("/tmp/unreadable", "k", "v", nullptr), -1);
    // The read failure is reported as TLIBC_ERR_WRITE_FAILED, and the symlink and its directory
    // must be left as they were.
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_WRITE_FAILED);
    struct stat st;
    ASSERT_EQ(lstat("/tmp/unreadable", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    for (const std::string &name : DirEntries("/tmp"))
        EXPECT_EQ(name.rfind("unreadable.", 0), std::string::npos) << name;
}

// Clears CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the effective set, so the file's mode bits
// apply even to root; a file with mode 0200 then cannot be opened for reading.
void DropFileAccessRights()
{
    // Version 3 uses two data words, and pid 0 names the calling thread; both capabilities are
    // numbered below 32, so they sit in data[0].
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2];
    syscall(SYS_capget, &header, data);
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    syscall(SYS_capset, &header, data);
}

// dup returns the lowest free descriptor number, and setting the limit to that number blocks any
// new open; if descriptors 0 to 4 are open, dup gives 5, and with a limit of 5 the next open
// fails.
void UseUpDescriptors()
{
    int lowest = dup(0);
    close(lowest);
    rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    setrlimit(RLIMIT_NOFILE, &limit);
}

struct Outcome {
    // The writer's return value and error code as reported by the child, or {0, 0} when its text
    // could not be parsed.
    int result;
    int code;
};

// Calls the writer in a child that first gives up some of its rights, so that
// the test process keeps them.
Outcome SetKeyInRestrictedChild(void (*restrict)(), const char *path)
{
    // The lambda's string has the form "result code" and is parsed back with sscanf.
    const std::string text = procfix::InChild([&] {
        restrict();
        const int result = TLIBCFileSetKeyValue(path, "k", "new", nullptr);
        return std::to_string(result) + " " + std::to_string(TLIBCErrGet());
    });
    Outcome outcome{0, 0};
    if (std::sscanf(text.c_str(), "%d %d", &outcome.result, &outcome.code) != 2)
        outcome = {0, 0};
    return outcome;
}

TEST(KeyValueSet, TargetThatCannotBeOpenedIsLeftAlone)
{
    struct Case {
        const char *name;
        void (*restrict)();
        mode_t mode;
    } cases[] = {
        // Writable but not readable: it must not be replaced by the one line.
        {"no read permission", DropFileAccessRights, 0200},
        {"no descriptor left", UseUpDescriptors, 0644},
    };
    const char *path = "/tmp/locked.conf";
    const std::string before = "a=1\nk=old\nb=2\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::WriteFile(path, before, c.mode);
        ASSERT_EQ(chmod(path, c.mode), 0);
        Outcome outcome = SetKeyInRestrictedChild(c.restrict, path);
        // Both restrictions must end in TLIBC_ERR_OPEN_FAILED, with the target unchanged and no
        // temporary file beside it.
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.code, TLIBC_ERR_OPEN_FAILED);
        EXPECT_EQ(sandbox::ReadFile(path), before);
        EXPECT_EQ(DirEntries("/tmp").count("locked.conf"), 1u);
    }
    for (const std::string &name : DirEntries("/tmp"))
        EXPECT_EQ(name.rfind("locked.conf.", 0), std::string::npos) << name;
}

TEST(KeyValueSet, RefusesDirectory)
{
    ASSERT_EQ(mkdir("/tmp/confdir", 0755), 0);
    TLIBCErrSet(0, nullptr, 0);
    // A directory target is refused with TLIBC_ERR_OPEN_FAILED, and nothing is created inside it
    // or next to it.
    EXPECT_EQ(TLIBCFileSetKeyValue("/tmp/confdir", "k", "v", nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_OPEN_FAILED);
    EXPECT_TRUE(DirEntries("/tmp/confdir").empty());
    for (const std::string &name : DirEntries("/tmp"))
        EXPECT_EQ(name.rfind("confdir.", 0), std::string::npos) << name;
}

// ---- Checking

TEST(KeyValueCheck, ComparesValueIgnoringAsciiCase)
{
    // A 511-character value still compares; the next test shows that 512 characters cannot be
    // read.
    const std::string longValue(511, 'y');
    const std::string longUpper(511, 'Y');
    struct Case {
        std::string content;
        const char *expected;
        // Returned when the key is missing or has no value, as with "k=\n".
        int absentResult;
        int result;
    } cases[] = {
        {"k=yes\n", "yes", 0, 1},
        {"k = \"YeS\"\n", "yes", 0, 1},
        {"k=yes\n", "YES", 0, 1},
        {"k=no\n", "yes", 0, 0},
        {"k=yes\n", "ye", 0, 0},
        {"k=ye\n", "yes", 0, 0},
        {"k=\xc3\x89\n", "\xc3\xa9", 0, 0},
        {"k= \n", "", 0, 1},
        {"a=yes\n", "yes", 0, 0},
        {"a=yes\n", "yes", 5, 5},
        {"k=\n", "yes", 5, 5},
        {"k=" + longValue + "\n", longUpper.c_str(), 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Printable(c.content) + " vs " + c.expected);
        sandbox::WriteFile("/tmp/check.conf", c.content);
        EXPECT_EQ(TLIBCFileCheckKeyValue("/tmp/check.conf", "k", c.expected, c.absentResult), c.result);
    }
}

TEST(KeyValueCheck, UnreadableValueGivesZeroAndDebugLine)
{
    sandbox::WriteFile("/tmp/check.conf", "k=" + std::string(512, 'y') + "\n");
    struct Case {
        const char *path;
        int code;
    } cases[] = {
        {"/tmp/check.conf", TLIBC_ERR_BUFFER_TOO_SMALL},
        {"/tmp/no-such.conf", TLIBC_ERR_OPEN_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // A value that cannot be read gives 0, even though the absent result here is 1.
        EXPECT_EQ(TLIBCFileCheckKeyValue(c.path, "k", std::string(512, 'y').c_str(), 1), 0);
        ASSERT_EQ(TLIBCErrGet(), c.code);
        char expected[256];
        // The expected log line carries the error code as four hex digits, e.g. 0x0001 for code 1,
        // together with the line recorded by the error.
        snprintf(expected, sizeof(expected),
                 "lib/key_value\\.cpp:[0-9]+ TLIBCFileGetKeyValue\\(k\\) failed \\[0x%04X lib/key_value\\.cpp:%d\\]",
                 c.code, TLIBCErrGetLine());
        EXPECT_TRUE(LoggedAt(LOG_DEBUG, expected)) << expected << "\n" << sandbox::SyslogText();
    }
}

TEST(KeyValueCheck, RefusesNullArguments)
{
    sandbox::WriteFile("/tmp/check.conf", "k=yes\n");
    const char *args[][3] = {
        {nullptr, "k", "yes"},
        {"/tmp/check.conf", nullptr, "yes"},
        {"/tmp/check.conf", "k", nullptr},
    };
    for (const auto &a : args) {
        TLIBCErrSet(0, nullptr, 0);
        // Null arguments give 0 with TLIBC_ERR_BAD_PARAMETER, not the absent result of 1.
        EXPECT_EQ(TLIBCFileCheckKeyValue(a[0], a[1], a[2], 1), 0);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
}

}  // namespace
