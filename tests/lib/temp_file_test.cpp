// Files replaced whole: the new bytes beside the old file, renamed over it,
// and its directory on the disk before the change counts as made.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "lib/sz_owner.h"
#include "lib/temp_file.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "tests/lib/dir_entries.h"
#include "tests/lib/other_process_lock.h"
#include "tests/lib/power_cut.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

constexpr const char *kDisk = "/mnt/cut";

int CopyFromFile(const char *source, const char *target, const struct stat &like)
{
    const UniqueFd from(open(source, O_RDONLY | O_CLOEXEC));
    return from ? TLIBIReplaceWithCopy(from.get(), target, like) : -2;
}

// A writer of target killed between the make of its new file and the
// rename, as a cut leaves it; the name of what it left beside target.
std::string CutOffWriter(const std::string &target)
{
    const std::set<std::string> before = DirEntries(std::filesystem::path(target).parent_path());
    const pid_t writer = fork();
    if (writer == 0) {
        TempFileBeside file;
        if (file.Create(target.c_str()) && fputs("a=cut\n", file.Stream()) >= 0 && fflush(file.Stream()) == 0)
            raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    if (writer < 0 || waitpid(writer, &status, 0) != writer || !WIFSIGNALED(status))
        return "";
    for (const std::string &name : DirEntries(std::filesystem::path(target).parent_path()))
        if (before.count(name) == 0)
            return name;
    return "";
}

}  // namespace

// A power cut right after a writer reported its change keeps the change:
// the rename that made it is on the disk, not only in the kernel's cache.
TEST(ReplaceWhole, ACutAfterTheChangeKeepsIt)
{
    struct Case {
        const char *what;
        std::function<bool(const char *path)> change;
        const char *after;
    } cases[] = {
        {"one key", [](const char *path) { return TLIBCFileSetKeyValue(path, "a", "2", nullptr) == 1; }, "a=2\n"},
        {"keys",
         [](const char *path) {
             OwnedSzHash set(1024);
             return TLIBCSzHashSetValue(&set.hash, "a", "3") >= 0 &&
                    TLIBCFileSetKeys(path, set.hash, nullptr, nullptr) == 1;
         },
         "a=3\n"},
        {"copy",
         [](const char *path) {
             sandbox::WriteFile("/tmp/source", "copied\n");
             return CopyFromFile("/tmp/source", path, TLIBIOwnerAndModeOf(path, 0644)) == 0;
         },
         "copied\n"},
    };
    const CutDisk disk(kDisk);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = std::string(kDisk) + "/keys.conf";
        sandbox::WriteFile(path, "a=1\n");
        disk.Settle();
        ASSERT_EQ(disk.AfterCut("/keys.conf"), "a=1\n");
        ASSERT_TRUE(c.change(path.c_str()));
        EXPECT_EQ(disk.AfterCut("/keys.conf"), c.after);
    }
}

// A copy that finds no room leaves the old file as it was, and nothing of
// its own beside it; one that is made keeps the old file's owner and mode.
TEST(ReplaceWhole, ACopyTakesTheOldFilesPlaceOnlyWhole)
{
    const std::string dir = "/mnt/small";
    const std::string target = dir + "/data";
    const sandbox::TmpfsVolume volume(dir, 64 * 1024);
    sandbox::WriteFile(target, "old\n", 0640);
    ASSERT_EQ(chown(target.c_str(), 4100, 4200), 0);

    sandbox::WriteFile("/tmp/large", std::string(200000, 'x'));
    EXPECT_EQ(CopyFromFile("/tmp/large", target.c_str(), TLIBIOwnerAndModeOf(target.c_str(), 0644)), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(sandbox::ReadFile(target), "old\n");
    EXPECT_EQ(DirEntries(dir), std::set<std::string>{"data"});

    sandbox::WriteFile("/tmp/small", "new\n");
    ASSERT_EQ(CopyFromFile("/tmp/small", target.c_str(), TLIBIOwnerAndModeOf(target.c_str(), 0644)), 0);
    EXPECT_EQ(sandbox::ReadFile(target), "new\n");
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4100u);
    EXPECT_EQ(st.st_gid, 4200u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(DirEntries(dir), std::set<std::string>{"data"});

    // Where nothing stood, the file is the caller's with the mode given,
    // whatever the umask says.
    const mode_t mask = umask(0);
    ASSERT_EQ(CopyFromFile("/tmp/small", (dir + "/fresh").c_str(), TLIBIOwnerAndModeOf((dir + "/fresh").c_str(), 0644)),
              0);
    umask(mask);
    ASSERT_EQ(lstat((dir + "/fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A writer killed before its rename leaves "<name>.XXXXXX" beside the file;
// the next whole replace of that name, or the next writer's make, removes
// it, where only root writes.
TEST(ReplaceWhole, TheNextReplaceRemovesWhatACutWriterLeft)
{
    struct Case {
        const char *what;
        std::function<bool(const char *path)> change;
    } cases[] = {
        {"one key", [](const char *path) { return TLIBCFileSetKeyValue(path, "a", "2", nullptr) == 1; }},
        {"copy",
         [](const char *path) {
             sandbox::WriteFile("/tmp/source", "a=2\n");
             return CopyFromFile("/tmp/source", path, TLIBIOwnerAndModeOf(path, 0644)) == 0;
         }},
    };
    const std::string dir = "/mnt/rootonly";
    const std::string target = dir + "/keys.conf";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::WriteFile(target, "a=1\n");
        const std::string first = CutOffWriter(target);
        ASSERT_NE(first, "");
        // A second cut writer removed the first's file: they do not pile up.
        const std::string second = CutOffWriter(target);
        ASSERT_NE(second, "");
        EXPECT_EQ(DirEntries(dir), (std::set<std::string>{"keys.conf", second}));
        ASSERT_TRUE(c.change(target.c_str()));
        EXPECT_EQ(sandbox::ReadFile(target), "a=2\n");
        EXPECT_EQ(DirEntries(dir), std::set<std::string>{"keys.conf"});
    }
}

// Only root's own regular files of exactly the writer's temporary names,
// that no live writer holds, go, and only in a directory nobody but root
// writes in: a user's file, a link, a name of another shape or another
// target, and anything in a directory users write in, stay as they are.
TEST(ReplaceWhole, LeftoversAreOnlyRootsOwnOfTheWritersNames)
{
    constexpr uid_t kUser = 4100;
    struct Entry {
        const char *name;
        uid_t owner;
        bool link;
    };
    const Entry kPlanted[] = {
        {"keys.conf.Ab3xYz", 0, false},     {"keys.conf.Qw9rTy", kUser, false}, {"keys.conf.Lk0aBc", 0, true},
        {"keys.conf.Ab3xYz7", 0, false},    {"keys.conf.ab-d12", 0, false},     {"other.conf.Ab3xYz", 0, false},
        {"keys.confXAb3xYz", 0, false},
    };
    struct Case {
        const char *dir;
        mode_t mode;
        std::set<std::string> removed;
    } cases[] = {
        {"/mnt/rootonly", 0755, {"keys.conf.Ab3xYz"}},
        {"/mnt/shared", 01777, {}},
        {"/mnt/group", 0775, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        std::filesystem::create_directories(c.dir);
        ASSERT_EQ(chmod(c.dir, c.mode), 0);
        const std::string target = std::string(c.dir) + "/keys.conf";
        sandbox::WriteFile(target, "a=1\n");
        // A writer of the same name at work: its file is held until its
        // rename (made first, as its make removes leftovers too).
        auto live = std::make_shared<TempFileBeside>();
        OtherProcessLock writer([&] { return live->Create(target.c_str()); }, [] {});
        ASSERT_TRUE(writer.holds());
        sandbox::WriteFile("/tmp/linked", "root's own\n");
        for (const Entry &e : kPlanted) {
            const std::string path = std::string(c.dir) + "/" + e.name;
            if (e.link) {
                ASSERT_EQ(symlink("/tmp/linked", path.c_str()), 0);
            } else {
                sandbox::WriteFile(path, "planted\n", 0600);
                ASSERT_EQ(chown(path.c_str(), e.owner, e.owner), 0);
            }
        }
        std::set<std::string> expected = DirEntries(c.dir);
        ASSERT_EQ(expected.size(), std::size(kPlanted) + 2);

        ASSERT_EQ(TLIBCFileSetKeyValue(target.c_str(), "a", "2", nullptr), 1);
        for (const std::string &name : c.removed)
            expected.erase(name);
        EXPECT_EQ(DirEntries(c.dir), expected);
        EXPECT_EQ(sandbox::ReadFile(target), "a=2\n");
        EXPECT_EQ(sandbox::ReadFile("/tmp/linked"), "root's own\n");
    }
}
