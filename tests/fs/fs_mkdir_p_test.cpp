// Creating a directory with its parents: what is in the way, where the walk
// stops, and the owners and modes of what it made.
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "tests/fs/mount_fixture.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {


// stat follows symlinks, so "/tmp/mk/real/sub" is found as a directory whether it is reached
// through link or not.
bool IsDir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat, unlike IsDir, does not follow a symlink, so only a regular file at that very path passes.
bool IsFile(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// On failure, records a non-fatal failure naming the path and returns the zeroed struct, so the
// mode and owner checks that follow fail too.
struct stat Stat(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// Things in the way of the paths below.
class FSMkdirP : public testing::Test {
protected:
    // Makes /tmp/mk the working directory, so the relative case "rel/x" must land at
    // /tmp/mk/rel/x.
    void SetUp() override
    {
        sandbox::WriteFile("/tmp/mk/file", "in the way");
        sandbox::WriteFile("/tmp/mk/last", "in the way");
        sandbox::WriteFile("/tmp/mk/real/kept", "");
        ASSERT_EQ(symlink("/tmp/mk/real", "/tmp/mk/link"), 0);
        ASSERT_EQ(chdir("/tmp/mk"), 0);
    }
};

TEST_F(FSMkdirP, WalksThePathAndStopsWhereSomethingIsInTheWay)
{
    struct Case {
        const char *path;
        // Nonzero lets a regular file in the way be replaced by a directory; with 0, the same
        // paths fail with ENOTDIR or EEXIST.
        int replace;
        int result;
        int error;              // errno after a failure
        int code;               // error record
        // failedAt points into path, after the last component it dealt with: "/tmp/mk/file/x/y"
        // stops at "/x/y" because file is not a directory, and a trailing slash leaves "/".
        const char *stoppedAt;  // the rest of the path from *failedAt
        const char *directory;  // a directory that must be there afterwards
        const char *file;       // a file that must still be there, or NULL
    } cases[] = {
        {"/tmp/mk/a/b/c", 0, 0, 0, kUntouched, "", "/tmp/mk/a/b/c", nullptr},
        {"/tmp/mk/t/u/", 0, 0, 0, kUntouched, "/", "/tmp/mk/t/u", nullptr},
        {"/tmp/mk//d//e", 0, 0, 0, kUntouched, "", "/tmp/mk/d/e", nullptr},
        {"/tmp/mk", 0, 0, 0, kUntouched, "", "/tmp/mk", nullptr},
        {"rel/x", 0, 0, 0, kUntouched, "", "/tmp/mk/rel/x", nullptr},
        {"/tmp/mk/link/sub", 0, 0, 0, kUntouched, "", "/tmp/mk/real/sub", "/tmp/mk/real/kept"},
        {"/tmp/mk/file/x/y", 0, -1, ENOTDIR, TLIBC_ERR_NOT_DIRECTORY, "/x/y", "/tmp/mk", "/tmp/mk/file"},
        {"/tmp/mk/last", 0, -1, EEXIST, TLIBC_ERR_ALREADY_EXISTS, "", "/tmp/mk", "/tmp/mk/last"},
        {"/tmp/mk/last/", 0, -1, EEXIST, TLIBC_ERR_ALREADY_EXISTS, "/", "/tmp/mk", "/tmp/mk/last"},
        {"/tmp/mk/file/x/y", 1, 0, 0, kUntouched, "", "/tmp/mk/file/x/y", nullptr},
        {"/tmp/mk/last/", 1, 0, 0, kUntouched, "/", "/tmp/mk/last", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.replace ? " replacing" : ""));
        // Resets the error record, so the comparison with c.code sees only what this call set.
        MarkRecord();
        // Cleared so that a failure which sets no errno shows 0, not a leftover value.
        errno = 0;
        char *failedAt = nullptr;
        ASSERT_EQ(TOVAFSMkdirP(c.path, &failedAt, c.replace, -1, -1, 0755), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error) << strerror(errno);
        }
        EXPECT_EQ(TLIBCErrGet(), c.code);
        // failedAt must be set on success too, and must point into c.path itself, not into a copy.
        ASSERT_NE(failedAt, nullptr);
        EXPECT_GE(failedAt, c.path);
        EXPECT_STREQ(failedAt, c.stoppedAt);
        // After a failure only /tmp/mk is checked, since nothing below the obstacle can have been
        // made.
        EXPECT_TRUE(IsDir(c.directory));
        if (c.file != nullptr) {
            EXPECT_TRUE(IsFile(c.file));
        }
    }
}

TEST_F(FSMkdirP, FailedMkdirOnAReadOnlyFileSystem)
{
    // A read-only tmpfs, so the mkdir of "new" fails with EROFS even with replace set; failedAt
    // then points just past "new", leaving "/deeper".
    fsfixture::Mount readOnly("ro", "/tmp/mk/ro", "tmpfs", MS_RDONLY);
    const char *path = "/tmp/mk/ro/new/deeper";
    char *failedAt = nullptr;
    errno = 0;
    EXPECT_EQ(TOVAFSMkdirP(path, &failedAt, 1, -1, -1, -1), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_MKDIR_FAILED);
    EXPECT_STREQ(failedAt, "/deeper");
    // No position asked for: the same answer.
    EXPECT_EQ(TOVAFSMkdirP(path, nullptr, 0, -1, -1, -1), -1);
}

TEST_F(FSMkdirP, ModesUnderARestrictiveUmask)
{
    // Made with 0700 before the umask changes, and checked at the end to show an existing
    // directory's mode is left alone.
    ASSERT_EQ(mkdir("/tmp/mk/old", 0700), 0);
    // Under umask 077 the cases expect the mode given to be applied unmasked, 01777 keeping its
    // sticky bit, while mode -1 yields 0700.
    umask(077);
    struct Case {
        const char *path;
        int mode;
        mode_t expected;
    } cases[] = {
        {"/tmp/mk/old/m1/m2", 0755, 0755},
        {"/tmp/mk/old/s1/s2", 01777, 01777},
        {"/tmp/mk/old/d1/d2", -1, 0700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(TOVAFSMkdirP(c.path, nullptr, 0, -1, -1, c.mode), 0);
        // The path up to its last slash, e.g. "/tmp/mk/old/m1" for "/tmp/mk/old/m1/m2", so the
        // intermediate directory is checked too.
        std::string parent(c.path, strrchr(c.path, '/'));
        EXPECT_EQ(Stat(parent).st_mode & 07777, c.expected);
        EXPECT_EQ(Stat(c.path).st_mode & 07777, c.expected);
        // umask(077) answers the previous mask while setting 077 again, so the check also keeps
        // the mask for the next case.
        EXPECT_EQ(umask(077), 077u) << "the caller's umask is put back";
    }
    EXPECT_EQ(Stat("/tmp/mk/old").st_mode & 07777, 0700u) << "existing directories keep their mode";
}

TEST_F(FSMkdirP, OwnersOfTheDirectoriesItMakes)
{
    ASSERT_EQ(mkdir("/tmp/mk/own", 0755), 0);
    // A uid or gid of -1 must leave that id as the test's effective one.
    struct Case {
        const char *path;
        int uid, gid;
        uid_t expectedUid;
        gid_t expectedGid;
    } cases[] = {
        {"/tmp/mk/own/both/x", 1234, 5678, 1234, 5678},
        {"/tmp/mk/own/group/x", -1, 5678, geteuid(), 5678},
        {"/tmp/mk/own/user/x", 1234, -1, 1234, getegid()},
        {"/tmp/mk/own/none/x", -1, -1, geteuid(), getegid()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(TOVAFSMkdirP(c.path, nullptr, 0, c.uid, c.gid, 0755), 0);
        std::string parent(c.path, strrchr(c.path, '/'));
        for (const std::string &dir : {parent, std::string(c.path)}) {
            struct stat st = Stat(dir);
            EXPECT_EQ(st.st_uid, c.expectedUid) << dir;
            EXPECT_EQ(st.st_gid, c.expectedGid) << dir;
        }
    }
    EXPECT_EQ(Stat("/tmp/mk/own").st_uid, geteuid()) << "an existing directory keeps its owner";

    // A directory made in place of a file is one it made.
    ASSERT_EQ(TOVAFSMkdirP("/tmp/mk/file", nullptr, 1, 4321, 8765, 0750), 0);
    struct stat st = Stat("/tmp/mk/file");
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(FSMkdirP, BadArguments)
{
    // A null and an empty path must both fail with TLIBC_ERR_BAD_PARAMETER and log at LOG_ERR; the
    // patterns match any line number through \d+.
    struct Case {
        const char *path;
        const char *logged;
    } cases[] = {
        {nullptr, R"(fs/fs_mkdir_p\.cpp:\d+ Invaild Argument \(\(\(void \*\)0\) != szPath\)=\[0\]\n?)"},
        {"", R"(fs/fs_mkdir_p\.cpp:\d+ Invaild Argument \(0 != \*szPath\)=\[0\]\n?)"},
    };
    for (const Case &c : cases) {
        // The empty case is the only one with a non-null path.
        SCOPED_TRACE(c.path ? "empty" : "NULL");
        MarkRecord();
        EXPECT_EQ(TOVAFSMkdirP(c.path, nullptr, 0, -1, -1, 0755), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
        EXPECT_TRUE(LoggedAt(LOG_ERR, c.logged)) << sandbox::SyslogText();
    }
}

}  // namespace
