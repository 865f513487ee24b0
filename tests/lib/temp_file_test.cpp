// Files replaced whole: the new bytes beside the old file, renamed over it,
// and its directory on the disk before the change counts as made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "lib/sz_owner.h"
#include "lib/temp_file.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "tests/lib/dir_entries.h"
#include "tests/lib/power_cut.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

constexpr const char *kDisk = "/mnt/cut";

int CopyFromFile(const char *source, const char *target, const struct stat &like)
{
    const UniqueFd from(open(source, O_RDONLY | O_CLOEXEC));
    return from ? TLIBIReplaceWithCopy(from.get(), target, like) : -2;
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
