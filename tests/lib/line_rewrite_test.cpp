/*
 * Tests TLIBIRewriteLines, which passes each line of an old file to a LineRewrite's line callback,
 * then calls its end callback once with whether the last line lacked a newline, and puts what they
 * wrote in the target's place. Recorder supplies all three callbacks and keeps what each was
 * given, and RewriteInPlace opens the target as it stands and hands it over. The cases check the
 * new content and mode, and that the directory holds no extra entry afterwards. They also check
 * that a failing callback, a directory as target or a refused rename return -1 with the matching
 * TLIBC error code and leave the target as it was.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/line_rewrite.h"
#include "lib/tlibc.h"
#include "tests/lib/dir_entries.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

// Copies every line with a '>' in front and ends with "end <open>\n"; records
// what it was given.
struct Recorder {
    std::vector<std::string> lines;
    std::vector<bool> ends;
    // Errno values passed to the third callback, which runs when the rewritten file could not be
    // renamed over the target.
    std::vector<int> notMoved;

    LineRewrite Rewrite()
    {
        return LineRewrite{
            [this](FILE *out, const LineReader &reader) {
                // Size is taken from the reader, so a kept line includes its newline when it has
                // one: "a=1\nb=2" records "a=1\n" and "b=2".
                lines.emplace_back(reader.Line(), reader.Size());
                // The leading '>' makes every write at least one byte, so a true return means
                // fprintf succeeded, even for an empty line.
                return fprintf(out, ">%s", lines.back().c_str()) > 0;
            },
            [this](FILE *out, bool endsOpen) {
                ends.push_back(endsOpen);
                return fprintf(out, "end %d\n", endsOpen ? 1 : 0) > 0;
            },
            [this](int error) { notMoved.push_back(error); },
        };
    }
};

// Rewrites path from the file as it stands; -2 when it cannot be opened.
int RewriteInPlace(const char *path, const LineRewrite &rewrite)
{
    FILE *old = fopen(path, "re");
    if (old == nullptr) {
        ADD_FAILURE() << "cannot open " << path << ": " << strerror(errno);
        return -2;
    }
    // With an old file given, the result keeps the old file's mode rather than taking one from
    // this empty stat: the first test expects 0640 back.
    const int result = TLIBIRewriteLines(path, old, {}, rewrite);
    fclose(old);
    return result;
}

}  // namespace

TEST(LineRewrite, EveryLineGoesThroughTheCallerAndTheFileKeepsItsMode)
{
    struct Case {
        const char *before;
        std::vector<std::string> lines;
        bool endsOpen;
        const char *after;
    } cases[] = {
        {"", {}, false, "end 0\n"},
        {"a=1\nb=2\n", {"a=1\n", "b=2\n"}, false, ">a=1\n>b=2\nend 0\n"},
        {"a=1\nb=2", {"a=1\n", "b=2"}, true, ">a=1\n>b=2end 1\n"},
        {"\n\n", {"\n", "\n"}, false, ">\n>\nend 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        // Each case rewrites the file with mode 0640 so that the check below shows the mode
        // survives the replacement.
        sandbox::WriteFile("/tmp/dir/target.conf", c.before, 0640);
        Recorder recorder;
        EXPECT_EQ(RewriteInPlace("/tmp/dir/target.conf", recorder.Rewrite()), 0);
        EXPECT_EQ(recorder.lines, c.lines);
        EXPECT_EQ(recorder.ends, std::vector<bool>{c.endsOpen});
        EXPECT_TRUE(recorder.notMoved.empty());
        EXPECT_EQ(sandbox::ReadFile("/tmp/dir/target.conf"), c.after);
        struct stat st;
        ASSERT_EQ(stat("/tmp/dir/target.conf", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // Only the target remains, so whatever the rewrite wrote to before renaming is gone.
        EXPECT_EQ(DirEntries("/tmp/dir"), std::set<std::string>{"target.conf"});
    }
}

TEST(LineRewrite, WithoutAnOldFileTheNewOneTakesTheGivenMode)
{
    ASSERT_EQ(mkdir("/tmp/dir", 0755), 0);
    // With no old file there is nothing to copy owner and mode from, so this stat supplies them:
    // the new file must come out 0604.
    struct stat fresh {};
    fresh.st_uid = getuid();
    fresh.st_gid = getgid();
    fresh.st_mode = 0604;
    Recorder recorder;
    EXPECT_EQ(TLIBIRewriteLines("/tmp/dir/new.conf", nullptr, fresh, recorder.Rewrite()), 0);
    EXPECT_TRUE(recorder.lines.empty());
    EXPECT_EQ(recorder.ends, std::vector<bool>{false});
    EXPECT_EQ(sandbox::ReadFile("/tmp/dir/new.conf"), "end 0\n");
    struct stat st;
    ASSERT_EQ(stat("/tmp/dir/new.conf", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST(LineRewrite, AFailingCallerLeavesTheTargetAsItWas)
{
    sandbox::WriteFile("/tmp/dir/target.conf", "a=1\nb=2\n");
    int lines = 0;
    bool ended = false;
    // The line callback succeeds on the first line and fails on the second: ++lines gives 1 < 2,
    // then 2 < 2.
    const LineRewrite failing{
        [&](FILE *, const LineReader &) {
            // Setting the error code inside the callback shows that it survives up to the -1
            // return.
            TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
            return ++lines < 2;
        },
        [&](FILE *, bool) { return ended = true; },
        nullptr,
    };
    // Clears the code so that the check below sees only what this rewrite left.
    TLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(RewriteInPlace("/tmp/dir/target.conf", failing), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_WRITE_FAILED);
    EXPECT_EQ(lines, 2);
    // After a line fails, the end callback is never reached.
    EXPECT_FALSE(ended);
    EXPECT_EQ(sandbox::ReadFile("/tmp/dir/target.conf"), "a=1\nb=2\n");
    EXPECT_EQ(DirEntries("/tmp/dir"), std::set<std::string>{"target.conf"});
}

TEST(LineRewrite, ADirectoryIsNoFileToRewrite)
{
    ASSERT_EQ(mkdir("/tmp/dir", 0755), 0);
    Recorder recorder;
    TLIBCErrSet(0, nullptr, 0);
    // Opening the directory for reading succeeds here, so it is TLIBIRewriteLines that refuses it,
    // with TLIBC_ERR_OPEN_FAILED.
    EXPECT_EQ(RewriteInPlace("/tmp/dir", recorder.Rewrite()), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_OPEN_FAILED);
    EXPECT_TRUE(recorder.ends.empty());
    EXPECT_TRUE(DirEntries("/tmp/dir").empty());
}

TEST(LineRewrite, AFailedRenameIsToldWithItsErrno)
{
    // A file with another mounted over it cannot be replaced by rename.
    sandbox::WriteFile("/tmp/dir/target.conf", "a=1\n");
    sandbox::WriteFile("/tmp/pinned", "a=1\n");
    // The bind mount makes rename over target.conf fail with EBUSY, which is the errno the third
    // callback must receive.
    ASSERT_EQ(mount("/tmp/pinned", "/tmp/dir/target.conf", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    Recorder recorder;
    TLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(RewriteInPlace("/tmp/dir/target.conf", recorder.Rewrite()), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_RENAME_FAILED);
    EXPECT_EQ(recorder.notMoved, std::vector<int>{EBUSY});
    EXPECT_EQ(sandbox::ReadFile("/tmp/dir/target.conf"), "a=1\n");
    EXPECT_EQ(DirEntries("/tmp/dir"), std::set<std::string>{"target.conf"});
}
