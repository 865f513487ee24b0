// The binding progress in "/tmp/.ha.status", the tests built on it and on
// the pair's address lists, and the two line-file operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ha/ha.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "tests/ha/ha_fixture.h"
#include "tests/lib/power_cut.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using ::testing::IsEmpty;

constexpr const char *kStatus = "/tmp/.ha.status";
constexpr const char *kPassiveMarker = "/tmp/.ha_passive_is_binding";
// The doubled slash names the same file as a single one.
constexpr const char *kLocalAddresses = "/var/lib/ha//ip.local";
constexpr const char *kRemoteAddresses = "/var/lib/ha//ip.remote";

TEST(HABindingProgress, WrittenQuotedAndReadBack)
{
    // Setting BINDING again replaces its line in place, ahead of UNBINDING, rather than adding a
    // second line.
    EXPECT_EQ(HASetBindingProgress(3), 0);
    EXPECT_EQ(HASetUnbindingProgress(12), 0);
    EXPECT_EQ(HASetBindingProgress(7), 0);
    EXPECT_EQ(sandbox::ReadFile(kStatus), "BINDING=\"7\"\nUNBINDING=\"12\"\n");
    EXPECT_TRUE(hafix::IsRootRegular(kStatus));
    int progress = -1;
    EXPECT_EQ(HAGetBindingProgress(&progress), 0);
    EXPECT_EQ(progress, 7);
    EXPECT_EQ(HAGetUnbindingProgress(&progress), 0);
    EXPECT_EQ(progress, 12);
}

TEST(HABindingProgress, UnreadableGivesZeroAndTheRecord)
{
    struct Case {
        const char *what;
        std::function<void()> plant;
        const char *code;
    } cases[] = {
        {"missing", [] {}, "0x0900"},
        {"without the key", [] { sandbox::WriteFile(kStatus, "UNBINDING=\"2\"\n"); }, "0x2000"},
        {"empty value", [] { sandbox::WriteFile(kStatus, "BINDING=\"\"\n"); }, "0x2000"},
        // Any user can put a file at the name first.
        {"another user's", [] { hafix::PlantAsUser(kStatus, "BINDING=\"3\"\n"); }, "0x0900"},
        {"a link", [] { hafix::PlantLink(kStatus, "BINDING=\"3\"\n"); }, "0x0900"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(kStatus);
        c.plant();
        int progress = -1;
        EXPECT_EQ(HAGetBindingProgress(&progress), -1);
        // Progress is set to 0 even when the read fails, overwriting the -1.
        EXPECT_EQ(progress, 0);
        EXPECT_TRUE(LoggedAt(LOG_ERR, std::string("\\[HA-ERROR\\] .*: Failed to get binding progress \\[") + c.code +
                                          " .*:\\d+\\]"))
            << sandbox::SyslogText();
    }
    int progress = -1;
    // The status file left by the last case is a link, so the unbinding read fails as well.
    EXPECT_EQ(HAGetUnbindingProgress(&progress), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: Failed to get unbinding progress \\[0x.*\\]"));
}

// What a user put at the name is replaced, not written through.
TEST(HABindingProgress, SetReplacesWhatRootDidNotMake)
{
    hafix::PlantLink(kStatus, "BINDING=\"1\"\n");
    EXPECT_EQ(HASetBindingProgress(4), 0);
    EXPECT_TRUE(hafix::IsRootRegular(kStatus));
    EXPECT_EQ(sandbox::ReadFile(kStatus), "BINDING=\"4\"\n");
    // The link's target keeps its bytes: the name was replaced rather than written through.
    EXPECT_EQ(sandbox::ReadFile("/root/.ha.status.target"), "BINDING=\"1\"\n");
    std::filesystem::remove(kStatus);
    hafix::PlantAsUser(kStatus, "UNBINDING=\"5\"\n");
    EXPECT_EQ(HASetBindingProgress(6), 0);
    EXPECT_TRUE(hafix::IsRootRegular(kStatus));
    // The rewritten file holds only BINDING; the planted UNBINDING line is not carried over.
    EXPECT_EQ(sandbox::ReadFile(kStatus), "BINDING=\"6\"\n");
}

TEST(HAIsPassiveBinding, MarkerOrUnfinishedBinding)
{
    struct Case {
        const char *what;
        std::function<void()> plant;
        int binding;
    } cases[] = {
        {"nothing", [] {}, 0},
        {"marker", [] { sandbox::WriteFile(kPassiveMarker, ""); }, 1},
        {"marker and finished binding",
         [] {
             sandbox::WriteFile(kPassiveMarker, "");
             sandbox::WriteFile(kStatus, "BINDING=\"7\"\n");
         },
         1},
        {"binding under way", [] { sandbox::WriteFile(kStatus, "BINDING=\"3\"\n"); }, 1},
        {"binding finished", [] { sandbox::WriteFile(kStatus, "BINDING=\"7\"\n"); }, 0},
        {"unbinding only", [] { sandbox::WriteFile(kStatus, "UNBINDING=\"3\"\n"); }, 0},
        {"another user's marker", [] { hafix::PlantAsUser(kPassiveMarker, ""); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both names are cleared so each case starts with neither file.
        std::filesystem::remove(kStatus);
        std::filesystem::remove(kPassiveMarker);
        c.plant();
        EXPECT_EQ(HAIsPassiveBinding(), c.binding);
    }
}

TEST(HAIsHAIP, AddressesOfThePair)
{
    // Blank lines, leading spaces, tabs and a CR are trimmed from the list's lines.
    sandbox::WriteFile(kLocalAddresses, "\n  192.168.10.11 \t\r\n192.168.10.10\n");
    sandbox::WriteFile(kRemoteAddresses, "192.168.10.12\n");
    // Before the running marker exists, even a listed address answers 0.
    EXPECT_EQ(HAIsHAIP("192.168.10.11"), 0) << "the pair does not run";
    sandbox::WriteFile(hafix::kRunning, "");
    for (const char *address : {"192.168.10.11", "192.168.10.10", "192.168.10.12"})
        EXPECT_EQ(HAIsHAIP(address), 1) << address;
    for (const char *address : {"192.168.10.1", "192.168.10.1 ", "", "192.168.10"})
        EXPECT_EQ(HAIsHAIP(address), 0) << address;
    EXPECT_EQ(HAIsHAIP(nullptr), 0);
    std::filesystem::remove(kLocalAddresses);
    EXPECT_EQ(HAIsHAIP("192.168.10.12"), 1) << "the remote list alone";
}

TEST(HAFileHasLine, TrimmedLinesEqualToTheText)
{
    // The 1500-character line sits before "gamma", which has no line end, so a long line must not
    // hide the lines after it.
    sandbox::WriteFile("/root/lines", "alpha\n\t beta  \n\n" + std::string(1500, 'g') + "\ngamma");
    for (const char *text : {"alpha", "beta", "gamma"})
        EXPECT_EQ(HAFileHasLine("/root/lines", text), 1) << text;
    for (const char *text : {"alph", " beta", ""})
        EXPECT_EQ(HAFileHasLine("/root/lines", text), 0) << text;
    EXPECT_EQ(HAFileHasLine("/root/missing", "alpha"), 0);
    EXPECT_EQ(HAFileHasLine(nullptr, "alpha"), 0);
    EXPECT_EQ(HAFileHasLine("/root/lines", nullptr), 0);
}

// ---- Pop of the first line ----------------------------------------------------

TEST(HAFilePopFirstLine, TakesTheFirstLineKeepingOwnerAndMode)
{
    struct Case {
        const char *what;
        std::string content;
        int size;
        std::string buf;  // "untouched" when it is left as it was
        std::string rest;
    } cases[] = {
        {"three lines", "first\nsecond\nthird\n", 64, "first\n", "second\nthird\n"},
        {"cut to the buffer", "first line\nsecond\n", 6, "first", "second\n"},
        {"one line without its end", "only", 64, "only", ""},
        {"empty", "", 64, "untouched", ""},
        {"a long line after", "x\n" + std::string(10000, 'l') + "\nend", 64, "x\n", std::string(10000, 'l') + "\nend"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::WriteFile("/srv/queue", c.content, 0640);
        // A group different from the owner lets the test see that uid and gid are each kept.
        ASSERT_EQ(chown("/srv/queue", hafix::kUser, hafix::kUser + 1), 0);
        char buf[64] = "untouched";
        EXPECT_EQ(HAFilePopFirstLine("/srv/queue", buf, c.size), 0);
        EXPECT_EQ(std::string(buf), c.buf);
        EXPECT_EQ(sandbox::ReadFile("/srv/queue"), c.rest);
        struct stat st {};
        ASSERT_EQ(lstat("/srv/queue", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, hafix::kUser);
        EXPECT_EQ(st.st_gid, hafix::kUser + 1);
    }
    // Only "queue" may remain in /srv after every case.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/srv"), {}), 1) << "no temporary file is left";
}

TEST(HAFilePopFirstLine, RefusesWhatItCannotDo)
{
    char buf[16] = "untouched";
    EXPECT_EQ(HAFilePopFirstLine(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(HAFilePopFirstLine("/srv/queue", nullptr, 16), -1);
    EXPECT_EQ(HAFilePopFirstLine("/srv/queue", buf, 0), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "\\[HA-ERROR\\] .*: Invalid argument")) << sandbox::SyslogText();
    EXPECT_EQ(HAFilePopFirstLine("/srv/missing", buf, sizeof buf), -1);
    // A missing file fails before the buffer is written.
    EXPECT_STREQ(buf, "untouched");
}

// The lines after the first do not fit beside the file: it stays whole and
// no temporary file is left.
TEST(HAFilePopFirstLine, FullDirectoryLeavesTheFileWhole)
{
    // With 64 KiB and about 20 KB already in the queue, the filler takes what is left, so the
    // rewritten rest has no room.
    const sandbox::TmpfsVolume volume("/srv/full", 64 * 1024);
    const std::string content = "first\n" + std::string(20000, 'r') + "\n";
    sandbox::WriteFile("/srv/full/queue", content);
    {
        const UniqueFd filler(open("/srv/full/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(filler);
        const std::string block(4096, 'f');
        // Writes until the volume is full and write returns 0 or -1.
        while (write(filler.get(), block.data(), block.size()) > 0) {
        }
    }
    char buf[64] = "untouched";
    EXPECT_EQ(HAFilePopFirstLine("/srv/full/queue", buf, sizeof buf), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_WRITE_FAILED);
    // The queue keeps its first line and all its bytes.
    EXPECT_EQ(sandbox::ReadFile("/srv/full/queue"), content);
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator("/srv/full"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"filler", "queue"}));
}

// A line taken stays taken after a power cut right after the pop.
TEST(HAFilePopFirstLine, ACutAfterThePopKeepsItDone)
{
    const CutDisk disk("/srv/cut");
    sandbox::WriteFile("/srv/cut/queue", "first\nsecond\n");
    // Settle puts the starting contents on disk, so the cut can only lose what the pop did.
    disk.Settle();
    char buf[64] = "";
    ASSERT_EQ(HAFilePopFirstLine("/srv/cut/queue", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "first\n");
    // AfterCut gives the file's contents as they stand after a simulated power cut.
    EXPECT_EQ(disk.AfterCut("/queue"), "second\n");
}

}  // namespace
