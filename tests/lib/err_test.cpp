/*
 * Checks the per-thread error record that failing library calls fill, and TLIBCErrorLogSet, which
 * appends one line of text to a file. The record tests store values directly with TLIBCErrSet and
 * read them back through the code, file and line getters. The log tests use TLIBCErrorLogSet in
 * two ways: as a call that succeeds without touching the record, and as a call that fails with a
 * known code. Files are written and read back through the sandbox helpers.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lib/tlibc.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

TEST(ErrorRecord, FreshThreadReadsEmpty)
{
    std::thread([] {
        EXPECT_EQ(TLIBCErrGet(), 0);
        EXPECT_EQ(TLIBCErrGetFile(), nullptr);
        EXPECT_EQ(TLIBCErrGetLine(), 0);
    }).join();
}

TEST(ErrorRecord, KeepsLastFailureAcrossSuccess)
{
    TLIBCErrSet(TLIBC_ERR_OPEN_FAILED, "first.c", 10);
    TLIBCErrSet(TLIBC_ERR_WRITE_FAILED, "second.c", 20);
    // A successful call stores nothing.
    ASSERT_EQ(TLIBCErrorLogSet("/tmp/ok.log", "fine"), 0);
    // The second set replaced the first, and the successful log call in between left it alone.
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_WRITE_FAILED);
    EXPECT_STREQ(TLIBCErrGetFile(), "second.c");
    EXPECT_EQ(TLIBCErrGetLine(), 20);
}

TEST(ErrorRecord, IsPerThread)
{
    TLIBCErrSet(TLIBC_ERR_LOCK_FAILED, "main.c", 1);
    // The other thread stores its own code. After join, the main thread must still read what it
    // stored itself.
    std::thread([] {
        TLIBCErrSet(TLIBC_ERR_FORK_FAILED, "other.c", 2);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_FORK_FAILED);
    }).join();
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_LOCK_FAILED);
    EXPECT_STREQ(TLIBCErrGetFile(), "main.c");
}

TEST(ErrorRecord, StoresOwnFileRelativeToRepository)
{
    // A null path makes the call fail, so it stores its own location. The file name is given
    // relative to the repository, not as a full build path.
    ASSERT_EQ(TLIBCErrorLogSet(nullptr, "x"), -1);
    EXPECT_STREQ(TLIBCErrGetFile(), "lib/err.cpp");
    EXPECT_GT(TLIBCErrGetLine(), 0);
}

TEST(ErrorLogSet, CreatesThenAppendsLines)
{
    const char *path = "/tmp/append.log";
    ASSERT_EQ(TLIBCErrorLogSet(path, "first"), 0);
    ASSERT_EQ(TLIBCErrorLogSet(path, "second"), 0);
    // The first call creates the file. Each call writes its text followed by a line feed.
    EXPECT_EQ(sandbox::ReadFile(path), "first\nsecond\n");
}

TEST(ErrorLogSet, AppendsAfterLastByteOfUnterminatedFile)
{
    const char *path = "/tmp/partial.log";
    sandbox::WriteFile(path, "tail");
    ASSERT_EQ(TLIBCErrorLogSet(path, "next"), 0);
    // No line feed is added in front of the new text when the file's last byte is not one.
    EXPECT_EQ(sandbox::ReadFile(path), "tailnext\n");
}

TEST(ErrorLogSet, CreatedFileFollowsUmask)
{
    // The umask is changed only around the call and restored before the checks.
    mode_t old = umask(027);
    ASSERT_EQ(TLIBCErrorLogSet("/tmp/masked.log", "x"), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat("/tmp/masked.log", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ErrorLogSet, Failures)
{
    struct Case {
        const char *path;
        const char *text;
        int code;
    } cases[] = {
        {nullptr, "x", TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/null-text.log", nullptr, TLIBC_ERR_BAD_PARAMETER},
        {"/tmp/no/such/dir.log", "x", TLIBC_ERR_OPEN_FAILED},
        {"/tmp", "x", TLIBC_ERR_OPEN_FAILED},
        {"/dev/full", "x", TLIBC_ERR_WRITE_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        // The record is cleared so that each case's code can only come from this call.
        TLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(TLIBCErrorLogSet(c.path, c.text), -1);
        // The "/tmp" case fails because a directory cannot be opened for writing. The "/dev/full"
        // case opens, but every write to it fails.
        EXPECT_EQ(TLIBCErrGet(), c.code);
    }
    // The null-text case must be refused before the file is created.
    EXPECT_FALSE(sandbox::Exists("/tmp/null-text.log"));
}

}  // namespace
