#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/shared_tmp.h"
#include "tests/fusesim/user_mount.h"
#include "tests/lib/dir_entries.h"
#include "tests/lib/shared_dir_user.h"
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
    // A file system root mounted at the name itself, open to all: emptying it
    // would empty what is mounted.
    sandbox::TmpfsVolume openMount("/tmp/open-mount", 64 * 1024);
    sandbox::WriteFile("/tmp/open-mount/data", "mounted\n");
    ASSERT_EQ(chmod("/tmp/open-mount", 01777), 0);
    struct Case {
        const char *path;
        int error;
    } cases[] = {
        {"/tmp/file/made", ENOTDIR},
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
    EXPECT_EQ(sandbox::ReadFile("/tmp/open-mount/data"), "mounted\n");
    EXPECT_EQ(sandbox::ReadFile("/tmp/file"), "a file\n");
}

// The entries beside path that a set-aside made of what stood at it.
std::vector<std::string> SetAsideOf(const std::string &path)
{
    const std::string parent = path.substr(0, path.rfind('/'));
    const std::string prefix = path.substr(parent.size() + 1) + ".set-aside.";
    std::vector<std::string> found;
    for (const std::string &name : DirEntries(parent)) {
        if (name.rfind(prefix, 0) == 0)
            found.push_back(parent + "/" + name);
    }
    return found;
}

constexpr int kDeep = 2000;

// A chain of kDeep directories "d" below dir, the other user's, a file at
// its bottom. The user goes down by chdir, holding nothing open.
int BuildDeepChain(const std::string &dir)
{
    if (chdir(dir.c_str()) != 0)
        return 1;
    for (int level = 0; level < kDeep; ++level) {
        if (mkdir("d", 0755) != 0 || chdir("d") != 0)
            return 1;
    }
    const int fd = open("bottom", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return fd >= 0 && close(fd) == 0 ? 0 : 1;
}

// True when the chain below dir is whole, to its file at the bottom; one
// descriptor held at a time.
bool DeepChainWhole(const std::string &dir)
{
    UniqueFd at(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (int level = 0; at && level < kDeep; ++level)
        at.reset(openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    return at && fstatat(at.get(), "bottom", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == kNobody;
}

// What root's step left at the name: its own directory or file, or nothing.
void ExpectRootsOwn(const char *path, mode_t type)
{
    struct stat st {};
    if (type == 0) {
        EXPECT_NE(lstat(path, &st), 0) << path;
        return;
    }
    ASSERT_EQ(lstat(path, &st), 0) << path;
    EXPECT_EQ(st.st_mode & S_IFMT, type);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
}

const std::function<bool(const char *)> kMakeDir = [](const char *path) {
    return TLIBISharedTmpMakeDir(path, 0755) == 0;
};
const std::function<bool(const char *)> kMakeNewDir = [](const char *path) {
    return static_cast<bool>(TLIBISharedTmpMakeNewDir(path, 0700));
};
const std::function<bool(const char *)> kCreate = [](const char *path) {
    return static_cast<bool>(TLIBISharedTmpCreate(path, 0600));
};
const std::function<bool(const char *)> kRemove = [](const char *path) { return TLIBISharedTmpRemove(path) == 0; };

// A user's tree at one of root's names, deeper than the tool has
// descriptors, is never walked: the whole tree is set aside in one rename,
// kept as the user left it, logged with its owner, and the step has the
// name. Inside a directory of root's own, a directory others may write is
// the user's to fill as deep, and goes the same way.
TEST(SharedTmpRemove, SetsAsideAnotherUsersTreeOfAnyDepthWhole)
{
    sandbox::TmpfsVolume volume("/volume1", 64 << 20);
    ASSERT_EQ(chmod("/volume1", 0777), 0);
    struct Case {
        const char *path;
        const char *chain;  // where the user's chain starts
        std::function<void()> plant;
        std::function<bool(const char *)> step;
        mode_t left;  // what root's step leaves at the name
        const char *aside;  // the name the tree is set aside beside
    } cases[] = {
        {"/tmp/bootmnt", "/tmp/bootmnt", [] {}, kMakeDir, S_IFDIR, "/tmp/bootmnt"},
        {"/tmp/checksum.tova.tmp", "/tmp/checksum.tova.tmp", [] {}, kCreate, S_IFREG, "/tmp/checksum.tova.tmp"},
        {"/tmp/ha", "/tmp/ha", [] {}, kMakeDir, S_IFDIR, "/tmp/ha"},
        {"/volume1/tovab@ckup", "/volume1/tovab@ckup", [] {}, kMakeNewDir, S_IFDIR, "/volume1/tovab@ckup"},
        {"/tmp/roots", "/tmp/roots/open",
         [] {
             ASSERT_EQ(mkdir("/tmp/roots", 0755), 0);
             ASSERT_EQ(mkdir("/tmp/roots/open", 0755), 0);
             ASSERT_EQ(chown("/tmp/roots/open", kNobody, kNobody), 0);
         },
         kRemove, 0, "/tmp/roots"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        c.plant();
        ASSERT_EQ(shareddir::AsOtherUser([&] {
                      if (mkdir(c.chain, 0755) != 0 && errno != EEXIST)
                          return 1;
                      return BuildDeepChain(c.chain);
                  }),
                  0);
        {
            const shareddir::ServiceDescriptors limit;
            EXPECT_TRUE(c.step(c.path)) << strerror(errno);
        }
        ExpectRootsOwn(c.path, c.left);
        const std::vector<std::string> aside = SetAsideOf(c.aside);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(DeepChainWhole(aside[0]));
        EXPECT_TRUE(sandbox::SyslogText().find(std::string(c.chain) + ": a directory of uid 65534 (mode 0") !=
                    std::string::npos)
            << sandbox::SyslogText();
    }
}

// What else stands at the name is set aside, not removed, and root still
// removes what is its own where only root renames.
TEST(SharedTmpRemove, RemovesOnlyRootsOwnAndSetsAsideTheRest)
{
    struct Case {
        const char *what;
        std::function<void()> plant;
        bool removed;
        bool mountInside = false;
    } cases[] = {
        {"root's file", [] { sandbox::WriteFile(kMade, "root's\n"); }, true},
        {"root's directory of its own", [] { sandbox::WriteFile("/tmp/made/sub/file", "root's\n"); }, true},
        {"another user's file",
         [] {
             sandbox::WriteFile(kMade, "theirs\n");
             ASSERT_EQ(chown(kMade, kNobody, kNobody), 0);
         },
         false},
        {"another user's link", [] { ASSERT_EQ(shareddir::AsOtherUser([] { return symlink("/tmp/outside", kMade); }), 0); },
         false},
        {"root's directory open to all",
         [] {
             sandbox::WriteFile("/tmp/made/file", "root's\n");
             ASSERT_EQ(chmod(kMade, 01777), 0);
         },
         false},
        {"another user's directory with a file system mounted inside",
         [] { ASSERT_EQ(chown(kMade, kNobody, kNobody), 0); }, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<sandbox::TmpfsVolume> inside;
        if (c.mountInside) {
            inside.emplace("/tmp/made/mount", 64 * 1024);
            sandbox::WriteFile("/tmp/made/mount/data", "mounted\n");
        }
        c.plant();
        struct stat before {};
        ASSERT_EQ(lstat(kMade, &before), 0);

        EXPECT_EQ(TLIBISharedTmpRemove(kMade), 0);
        struct stat st {};
        EXPECT_NE(lstat(kMade, &st), 0);
        const std::vector<std::string> aside = SetAsideOf(kMade);
        ASSERT_EQ(aside.size(), c.removed ? 0u : 1u);
        if (!c.removed) {
            ASSERT_EQ(lstat(aside[0].c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, before.st_ino);
            EXPECT_EQ(st.st_uid, before.st_uid);
            EXPECT_TRUE(sandbox::SyslogText().find("set aside as " + aside[0].substr(5)) != std::string::npos)
                << sandbox::SyslogText();
        }
        if (c.mountInside) {
            EXPECT_EQ(sandbox::ReadFile(aside[0] + "/mount/data"), "mounted\n");
            EXPECT_EQ(umount2((aside[0] + "/mount").c_str(), MNT_DETACH), 0);
        }
        for (const std::string &left : aside)
            std::filesystem::remove_all(left);
    }
}

// A user's FUSE mount, which lets not even root look inside, inside the
// user's directory at the name or on the user's file there: the directory or
// file is set aside with the mount, and root has the name.
TEST(SharedTmpMakeDir, TakesTheNameFromAUsersMountInsideOrOnAFile)
{
    struct Case {
        const char *path;
        const char *mountAt;
        fusesim::UserMount::Kind kind;
        std::function<bool(const char *)> step;
        mode_t left;
    } cases[] = {
        {"/tmp/bootmnt", "/tmp/bootmnt/m", fusesim::UserMount::Kind::kDirectory, kMakeDir, S_IFDIR},
        {"/tmp/ha", "/tmp/ha/m", fusesim::UserMount::Kind::kDirectory, kMakeDir, S_IFDIR},
        {"/tmp/checksum.tova.tmp", "/tmp/checksum.tova.tmp", fusesim::UserMount::Kind::kFile, kCreate, S_IFREG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mountAt);
        if (std::string(c.mountAt) != c.path) {
            ASSERT_EQ(mkdir(c.path, 0755), 0);
            ASSERT_EQ(chown(c.path, kNobody, kNobody), 0);
        }
        fusesim::UserMount theirs(c.mountAt, c.kind);
        ASSERT_TRUE(theirs.mounted());

        EXPECT_TRUE(c.step(c.path)) << strerror(errno);
        ExpectRootsOwn(c.path, c.left);
        EXPECT_EQ(SetAsideOf(c.path).size(), 1u);
    }
}

// A user who mounts again at the name as soon as root detached the mount
// there only delays the make, which outlasts them every time.
TEST(SharedTmpMakeDir, OutlastsAUserWhoKeepsMountingAtTheName)
{
    constexpr const char *kAt = "/tmp/bootmnt";
    fusesim::UserMount theirs(kAt, fusesim::UserMount::Kind::kRemounting);
    ASSERT_TRUE(theirs.mounted());
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(sandbox::AwaitReady([&] { return sandbox::IsMounted(kAt); }));
        ASSERT_EQ(TLIBISharedTmpMakeDir(kAt, 0755), 0) << strerror(errno);
        ASSERT_TRUE(shareddir::IsRootOwnDir(kAt));
        // The name is the user's to take again once root lets it go.
        ASSERT_EQ(rmdir(kAt), 0);
    }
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
