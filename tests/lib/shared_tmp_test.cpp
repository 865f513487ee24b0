#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "lib/shared_tmp.h"
#include "tests/lib/dir_entries.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

constexpr const char *kMade = "/tmp/made";
constexpr uid_t kNobody = 65534;
constexpr mode_t kMode = 0750;

// What another user may have left elsewhere, which no making may touch.
void PlantOutside()
{
    sandbox::WriteFile("/tmp/outside/kept", "outside\n");
}

void ExpectOutsideKept()
{
    EXPECT_EQ(DirEntries("/tmp/outside"), std::set<std::string>{"kept"});
    EXPECT_EQ(sandbox::ReadFile("/tmp/outside/kept"), "outside\n");
}

TEST(SharedTmpMakeDir, ReplacesWhateverStandsAtTheName)
{
    struct Case {
        const char *what;
        std::function<void()> plant;
    } cases[] = {
        {"nothing", [] {}},
        {"link to a directory", [] { ASSERT_EQ(symlink("/tmp/outside", kMade), 0); }},
        {"dangling link", [] { ASSERT_EQ(symlink("/tmp/nowhere", kMade), 0); }},
        {"regular file", [] { sandbox::WriteFile(kMade, "file\n"); }},
        {"FIFO", [] { ASSERT_EQ(mkfifo(kMade, 0666), 0); }},
        {"directory of another user",
         [] {
             sandbox::WriteFile("/tmp/made/file", "theirs\n");
             sandbox::WriteFile("/tmp/made/sub/deeper/file", "theirs\n");
             ASSERT_EQ(symlink("/tmp/outside/kept", "/tmp/made/sub/to-kept"), 0);
             ASSERT_EQ(symlink("/tmp/outside", "/tmp/made/to-outside"), 0);
             ASSERT_EQ(chown(kMade, kNobody, kNobody), 0);
             ASSERT_EQ(chown("/tmp/made/sub", kNobody, kNobody), 0);
         }},
    };
    const mode_t umaskWas = umask(022);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PlantOutside();
        c.plant();

        EXPECT_EQ(TLIBISharedTmpMakeDir(kMade, kMode), 0);
        struct stat st {};
        ASSERT_EQ(lstat(kMade, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, kMode);
        EXPECT_EQ(DirEntries(kMade), std::set<std::string>{});
        ExpectOutsideKept();
        ASSERT_EQ(rmdir(kMade), 0);
    }
    umask(umaskWas);
}

// Root's own directory is kept with all it holds; one others may write is
// not root's doing inside, and is made afresh.
TEST(SharedTmpMakeDir, KeepsOnlyADirectoryNoOtherUserMayWrite)
{
    struct Case {
        const char *what;
        mode_t mode;
        bool kept;
    } cases[] = {
        {"root's, 0755", 0755, true},
        {"root's, 0700", 0700, true},
        {"root's, sticky and open to all", 01777, false},
        {"root's, open to its group", 0775, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::WriteFile("/tmp/made/file", "root's\n");
        ASSERT_EQ(chmod(kMade, c.mode), 0);
        struct stat before {};
        ASSERT_EQ(lstat(kMade, &before), 0);

        const UniqueFd made = TLIBISharedTmpMakeOwnDir(kMade, kMode);
        ASSERT_TRUE(made);
        struct stat opened {}, after {};
        ASSERT_EQ(fstat(made.get(), &opened), 0);
        ASSERT_EQ(lstat(kMade, &after), 0);
        EXPECT_EQ(opened.st_ino, after.st_ino);
        EXPECT_EQ(opened.st_uid, 0u);
        EXPECT_EQ(opened.st_mode & (S_IWGRP | S_IWOTH), 0u);
        EXPECT_EQ(after.st_ino == before.st_ino, c.kept);
        EXPECT_EQ(DirEntries(kMade), c.kept ? std::set<std::string>{"file"} : std::set<std::string>{});
        std::filesystem::remove_all(kMade);
    }
}

// A user who keeps making the directory first, with a file in it made and
// removed again and again, only delays root, who gets a directory of its own.
TEST(SharedTmpMakeDir, OutlastsAUserWhoKeepsMakingItFirst)
{
    const pid_t user = fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
        if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(1);
        for (;;) {
            if (mkdir(kMade, 0777) == 0)
                (void)chmod(kMade, 0777);
            const int fd = open("/tmp/made/file", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0)
                close(fd);
            (void)unlink("/tmp/made/file");
            (void)rmdir(kMade);
        }
    }
    constexpr int kRounds = 200;
    int mine = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int made = TLIBISharedTmpMakeDir(kMade, kMode);
        struct stat st {};
        if (made == 0 && lstat(kMade, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            ++mine;
        else
            ADD_FAILURE() << "round " << round << ": made " << made << ", errno " << errno;
        // Root's directory in the sticky /tmp is the user's to race for
        // again only once root removes it.
        std::filesystem::remove_all(kMade);
    }
    kill(user, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(user, &status, 0), user);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the user's loop ended by itself: " << status;
    EXPECT_EQ(mine, kRounds);
}

TEST(SharedTmpMakeOwnDir, RefusesAModeThatLetsOthersWrite)
{
    for (const mode_t mode : {0775, 0757, 01777}) {
        SCOPED_TRACE(mode);
        errno = 0;
        EXPECT_FALSE(TLIBISharedTmpMakeOwnDir(kMade, mode));
        EXPECT_EQ(errno, EINVAL);
        struct stat st {};
        EXPECT_NE(lstat(kMade, &st), 0);
    }
}

TEST(SharedTmpMakeDir, MakesMissingParents)
{
    ASSERT_EQ(symlink("/tmp/outside", "/tmp/parent-link"), 0);
    PlantOutside();
    struct Case {
        const char *path;
        const char *madeAt;  // where the new directory is seen through no link
    } cases[] = {
        {"/tmp/a/b/c", "/tmp/a/b/c"},
        {"/tmp/parent-link/new", "/tmp/outside/new"},  // a parent is followed, as by "mkdir -p"
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(TLIBISharedTmpMakeDir(c.path, kMode), 0);
        struct stat st {};
        ASSERT_EQ(lstat(c.madeAt, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    struct stat parent {};
    ASSERT_EQ(lstat("/tmp/a/b", &parent), 0);
    EXPECT_TRUE(S_ISDIR(parent.st_mode));
}

TEST(SharedTmpMakeDir, Failures)
{
    sandbox::WriteFile("/tmp/file", "a file\n");
    // Another file system mounted inside a directory of another user: its
    // files are not this directory's to remove.
    sandbox::TmpfsVolume volume("/tmp/held/mount", 64 * 1024);
    sandbox::WriteFile("/tmp/held/mount/data", "mounted\n");
    ASSERT_EQ(chown("/tmp/held", kNobody, kNobody), 0);
    // A file system mounted at the name itself, open to all: emptying it
    // would empty what is mounted.
    sandbox::TmpfsVolume openMount("/tmp/open-mount", 64 * 1024);
    sandbox::WriteFile("/tmp/open-mount/data", "mounted\n");
    ASSERT_EQ(chmod("/tmp/open-mount", 01777), 0);
    struct Case {
        const char *path;
        int error;
    } cases[] = {
        {"/tmp/file/made", ENOTDIR},
        {"/tmp/held", EBUSY},
        {"/tmp/open-mount", EBUSY},
        {"", EINVAL},
        {nullptr, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        errno = 0;
        EXPECT_EQ(TLIBISharedTmpMakeDir(c.path, kMode), -1);
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(sandbox::ReadFile("/tmp/held/mount/data"), "mounted\n");
    EXPECT_EQ(sandbox::ReadFile("/tmp/open-mount/data"), "mounted\n");
    EXPECT_EQ(sandbox::ReadFile("/tmp/file"), "a file\n");
}


// Only a regular file at the name itself is opened (a root-owned one of a
// single name for TLIBISharedTmpOpen, and only that counts as root's for
// TLIBISharedTmpIsRootOwned), and nothing planted there can hold the open.
TEST(SharedTmpOpen, TakesOnlyTheRegularFileAtTheName)
{
    constexpr const char *kAt = "/tmp/opened";
    struct Case {
        const char *what;
        std::function<void()> plant;
        bool rootsOpens, anyOpens;
    } cases[] = {
        {"root's file", [] { sandbox::WriteFile(kAt, "bytes\n"); }, true, true},
        {"another user's file",
         [] {
             sandbox::WriteFile(kAt, "bytes\n");
             ASSERT_EQ(chown(kAt, kNobody, kNobody), 0);
         },
         false, true},
        {"link to root's file",
         [] {
             sandbox::WriteFile("/tmp/target", "bytes\n");
             ASSERT_EQ(symlink("/tmp/target", kAt), 0);
         },
         false, false},
        // A second name of a root file elsewhere (the name is the user's
        // doing, the file is not).
        {"hard link to root's file",
         [] {
             sandbox::WriteFile("/tmp/target", "bytes\n");
             ASSERT_EQ(link("/tmp/target", kAt), 0);
         },
         false, true},
        {"fifo", [] { ASSERT_EQ(mkfifo(kAt, 0644), 0); }, false, false},
        {"directory", [] { sandbox::WriteFile(std::string(kAt) + "/inside", ""); }, false, false},
        {"nothing", [] {}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(kAt);
        c.plant();
        EXPECT_EQ(TLIBISharedTmpIsRootOwned(kAt), c.rootsOpens);
        for (const bool rootOnly : {true, false}) {
            const UniqueFd fd = rootOnly ? TLIBISharedTmpOpen(kAt) : TLIBISharedTmpOpenRegular(kAt);
            ASSERT_EQ(static_cast<bool>(fd), rootOnly ? c.rootsOpens : c.anyOpens) << "root only: " << rootOnly;
            if (!fd)
                continue;
            char bytes[16] = "";
            EXPECT_EQ(read(fd.get(), bytes, sizeof(bytes)), 6);
            EXPECT_STREQ(bytes, "bytes\n");
        }
    }
}

// Only what is mounted at the name itself goes, all of it: never a mount a
// link there leads to, nor the one a directory lies in.
constexpr const char *kMountAt = "/tmp/mounted";
constexpr const char *kElsewhere = "/tmp/elsewhere";
constexpr const char *kInside = "/tmp/elsewhere/inner";

TEST(SharedTmpUnmount, TakesOnlyTheMountsAtTheNameItself)
{
    const auto mountTmpfs = [](const char *at) {
        std::filesystem::create_directories(at);
        ASSERT_EQ(mount("tmpfs", at, "tmpfs", 0, "size=64k"), 0) << at;
    };
    struct Case {
        const char *what;
        std::function<void()> plant;
        const char *path;
        int result;
        bool elsewhereMounted;  // kElsewhere is still mounted after
    } cases[] = {
        {"one mount", [&] { mountTmpfs(kMountAt); }, kMountAt, 1, false},
        {"two stacked",
         [&] {
             mountTmpfs(kMountAt);
             mountTmpfs(kMountAt);
         },
         kMountAt, 1, false},
        {"a plain directory", [] { std::filesystem::create_directories(kMountAt); }, kMountAt, 0, false},
        {"nothing", [] {}, kMountAt, 0, false},
        {"link to a mount",
         [&] {
             mountTmpfs(kElsewhere);
             ASSERT_EQ(symlink(kElsewhere, kMountAt), 0);
         },
         kMountAt, 0, true},
        {"directory inside a mount",
         [&] {
             mountTmpfs(kElsewhere);
             std::filesystem::create_directories(kInside);
         },
         kInside, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        EXPECT_EQ(TLIBISharedTmpIsMountPoint(c.path), c.result == 1);
        EXPECT_EQ(TLIBISharedTmpUnmount(c.path), c.result);
        EXPECT_FALSE(TLIBISharedTmpIsMountPoint(c.path));
        EXPECT_FALSE(sandbox::IsMounted(kMountAt));
        EXPECT_EQ(sandbox::IsMounted(kElsewhere), c.elsewhereMounted);
        while (umount(kElsewhere) == 0) {
        }
        std::filesystem::remove_all(kMountAt);
    }
}

// Below the directory given, only what stands at each name is taken: a link
// or a FIFO anywhere on the way, or "..", opens nothing (and blocks nothing);
// the directory given may itself be reached through a link.
TEST(OpenBeneath, TakesNoLinkBelowTheDirectory)
{
    constexpr const char *kTree = "/tmp/tree";
    const std::string outside = "/tmp/outside/";
    struct Case {
        const char *what;
        const char *name;
        mode_t type;
        std::function<void()> plant;
        const char *expected;  // the file's bytes, "" for a directory, null when nothing opens
        int error;
    } cases[] = {
        {"file two levels down", "a/b/file", S_IFREG, [] {}, "inside\n", 0},
        {"directory", "a/b", S_IFDIR, [] {}, "", 0},
        {"empty and dot components", "a//./b/file", S_IFREG, [] {}, "inside\n", 0},
        {"link at the last directory", "a/link/file", S_IFREG,
         [&] { ASSERT_EQ(symlink(outside.c_str(), "/tmp/tree/a/link"), 0); }, nullptr, ENOTDIR},
        {"link at the first directory", "link/b/file", S_IFREG,
         [&] { ASSERT_EQ(symlink(outside.c_str(), "/tmp/tree/link"), 0); }, nullptr, ENOTDIR},
        {"link at the file", "a/b/link", S_IFREG,
         [&] { ASSERT_EQ(symlink((outside + "b/file").c_str(), "/tmp/tree/a/b/link"), 0); }, nullptr, EINVAL},
        {"link asked for as a directory", "a/link", S_IFDIR,
         [&] { ASSERT_EQ(symlink(outside.c_str(), "/tmp/tree/a/link"), 0); }, nullptr, ENOTDIR},
        {"parent of a directory", "a/../../outside/b/file", S_IFREG, [] {}, nullptr, EPERM},
        {"parent at the end", "a/..", S_IFDIR, [] {}, nullptr, EINVAL},
        {"FIFO at the file", "a/b/fifo", S_IFREG,
         [] { ASSERT_EQ(mkfifo("/tmp/tree/a/b/fifo", 0644), 0); }, nullptr, EINVAL},
        {"FIFO on the way", "a/fifo/file", S_IFREG,
         [] { ASSERT_EQ(mkfifo("/tmp/tree/a/fifo", 0644), 0); }, nullptr, ENOTDIR},
        {"file asked for as a directory", "a/b/file", S_IFDIR, [] {}, nullptr, ENOTDIR},
        {"directory asked for as a file", "a/b", S_IFREG, [] {}, nullptr, EINVAL},
        {"nothing there", "a/none/file", S_IFREG, [] {}, nullptr, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(kTree);
        std::filesystem::remove_all(outside);
        sandbox::WriteFile("/tmp/tree/a/b/file", "inside\n");
        sandbox::WriteFile(outside + "file", "outside\n");
        sandbox::WriteFile(outside + "b/file", "outside\n");
        c.plant();
        errno = 0;
        const UniqueFd fd = TLIBIOpenBeneath(kTree, c.name, c.type);
        ASSERT_EQ(static_cast<bool>(fd), c.expected != nullptr);
        if (!fd) {
            EXPECT_EQ(errno, c.error) << strerror(errno);
            continue;
        }
        struct stat st {};
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        if (c.type == S_IFREG) {
            char bytes[16] = "";
            EXPECT_GT(read(fd.get(), bytes, sizeof(bytes) - 1), 0);
            EXPECT_STREQ(bytes, c.expected);
        }
    }
    // The directory given is the caller's to trust, link or not.
    ASSERT_EQ(symlink(kTree, "/tmp/tree-link"), 0);
    EXPECT_TRUE(TLIBIOpenBeneath("/tmp/tree-link", "a/b/file", S_IFREG));
    EXPECT_FALSE(TLIBIOpenBeneath("/tmp/tree", "a/b/file", S_IFIFO));
}

}  // namespace
