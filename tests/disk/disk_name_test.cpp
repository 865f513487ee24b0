// Names of devices: the letters' number, the partition number in both forms,
// and the name without it.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "disk/disk.h"
#include "lib/tlibc.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/process_fixture.h"
#include "tests/lib/syslog_match.h"

namespace {

// The letters after "sd" (or from the start when there is no "sd") count in base 26 with a=1 to
// z=26, minus one: "sdaa" gives 1*26+1-1 = 26 and "sdzz" gives 26*26+26-1 = 701. Trailing digits
// are ignored, and "sdfxshrxw" lands on INT_MAX-1, so "sdfxshrxx" is exactly INT_MAX and
// "sdfxshrxy" is held there.
TEST(DiskIndexGet, CountsTheLettersFromZero)
{
    // An index of -1 marks a name that has no letters to count.
    struct Case {
        const char *name;
        int index;
    } cases[] = {
        {"sda", 0}, {"/dev/sda", 0}, {"sdz", 25}, {"sdaa", 26}, {"sdaz", 51}, {"sdba", 52}, {"sdzz", 701},
        {"sdaaa", 702}, {"sda3", 0}, {"/dev/sdb12", 1}, {"sd", -1}, {"sd1", -1}, {"", -1}, {nullptr, -1},
        {"b", 1},  // without "sd" the letters count from the first one
        // Too long to count: the largest index, never one that wrapped round.
        {"sdzzzzzzz", INT_MAX}, {"sdaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", INT_MAX}, {"sdfxshrxy", INT_MAX},
        {"sdfxshrxx", INT_MAX}, {"sdfxshrxw", INT_MAX - 1},
    };
    // The ternary keeps a null name from being streamed as a char pointer.
    for (const Case &c : cases)
        EXPECT_EQ(TOVADiskIndexGet(c.name), c.index) << (c.name ? c.name : "(null)");
}

// A name that ends in a digit before its 'p' reads the number after the 'p', as in "mmcblk0p1";
// other names read their trailing digits. Each case fixes both the answer and the disk name that
// is written, which is empty for a refused name.
TEST(DiskPartitionNumGet, ReadsTheNumberInTheFormOfTheName)
{
    struct Case {
        const char *name;
        int result;
        const char *disk;
    } cases[] = {
        {"sda3", 3, "sda"}, {"sda", 0, "sda"}, {"sda10", 10, "sda"}, {"sda0", 0, "sda0"},
        {"mmcblk0p1", 1, "mmcblk0"}, {"nvc1p2", 2, "nvc1"}, {"nvc1", 0, "nvc1"}, {"sysd1p3", 3, "sysd1"},
        {"/dev/sdb2", 2, "/dev/sdb"}, {"1abc", -1, ""}, {"", -1, ""},
        // A name read without the whole input and no number after its 'p'.
        {"mmcblk0p", -1, "mmcblk0"}, {"nvc1px", -1, "nvc1"},
        // The name fills the 16-byte buffer at most; a longer one is refused.
        {"sdaaaaaaaaaaaaa1", 1, "sdaaaaaaaaaaaaa"}, {"sdaaaaaaaaaaaaaa1", -1, ""},
        {"nvcaaaaaaaaaaaaaaaaaaaaaaaap1", -1, ""},
    };
    for (const Case &c : cases) {
        char disk[16];
        // Filling with '#' means that every expected name, even "", must have been written by this
        // call and not left over from the last case.
        memset(disk, '#', sizeof disk);
        EXPECT_EQ(TOVADiskPartitionNumGet(c.name, disk, sizeof disk), c.result) << c.name;
        EXPECT_STREQ(disk, c.disk) << c.name;
    }
    MarkRecord();
    char disk[16];
    // A null name is refused through the library's error code as well as by its answer.
    EXPECT_EQ(TOVADiskPartitionNumGet(nullptr, disk, sizeof disk), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

// "dm-0" keeps its digits as part of the name with number 0, while "md0p1" and "nvme0n1p3" split
// at their last 'p'.
TEST(DevPartitionParse, ReadsTheNumberAfterTheDevPrefix)
{
    struct Case {
        const char *path;
        int result;
        const char *name;
    } cases[] = {
        {"/dev/sda3", 3, "sda"}, {"sda", 0, "sda"}, {"isdb12", 12, "isdb"}, {"/dev/nvc1p2", 2, "nvc1"},
        {"dm-0", 0, "dm-0"}, {"/dev/md0p1", 1, "md0"}, {"nvme0n1p3", 3, "nvme0n1"}, {"/dev/", -1, ""},
        {"pmd", -1, ""}, {"/dev/dm-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", -1, ""},
    };
    for (const Case &c : cases) {
        char name[32];
        EXPECT_EQ(TOVADevPartitionParse(c.path, name, sizeof name), c.result) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
    }
    char name[32];
    MarkRecord();
    // A zero-sized buffer is refused before the path is read, and both refusals are logged at
    // LOG_ERR with the failed condition.
    EXPECT_EQ(TOVADevPartitionParse("sda", name, 0), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Invaild Argument \\(0 < cbDevName\\)=\\[0\\]"));
    EXPECT_EQ(TOVADevPartitionParse(nullptr, name, sizeof name), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Invaild Argument \\(\\(\\(void \\*\\)0\\) != szDevPartName\\)=\\[0\\]"));
}

TEST(DevNameGet, GivesTheNameWithoutDevAndPartition)
{
    char name[32];
    EXPECT_EQ(TOVADevNameGet("/dev/sdc4", name, sizeof name), 0);
    EXPECT_STREQ(name, "sdc");
    EXPECT_EQ(TOVADevNameGet("dm-1", name, sizeof name), 0);
    EXPECT_STREQ(name, "dm-1");
    // The buffer must hold the whole path: "/dev/sdc4" has 9 characters, so 10 bytes pass and 9
    // fail, even though "sdc" needs only 4.
    EXPECT_EQ(TOVADevNameGet("/dev/sdc4", name, 10), 0);
    EXPECT_EQ(TOVADevNameGet("/dev/sdc4", name, 9), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ cbDevName should be longer than string length of szPath"));
    EXPECT_EQ(TOVADevNameGet(nullptr, name, sizeof name), -1);
    EXPECT_EQ(TOVADevNameGet("/dev/", name, sizeof name), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Failed to remove the partion number of /dev/"));
    // Only a leading "/dev/" is dropped, and a null path gives null.
    EXPECT_STREQ(TOVADevPathStripDev("/dev/sda"), "sda");
    EXPECT_STREQ(TOVADevPathStripDev("sda"), "sda");
    EXPECT_EQ(TOVADevPathStripDev(nullptr), nullptr);
}

TEST(DiskPartitionNumRemove, CutsTheNumberOff)
{
    struct Case {
        const char *path;
        const char *disk;
    } cases[] = {
        {"/dev/sda3", "/dev/sda"}, {"/dev/sda", "/dev/sda"}, {"sdb12", "sdb"}, {"/dev/mmcblk0p1", "/dev/mmcblk0"},
        {"/dev/mmcblk0", "/dev/mmcblk0"}, {"nvc1p2", "nvc1"}, {"nvc1p", "nvc1p"}, {"sysd3p1", "sysd3"},
        {"/dev/nvme0n1p1", "/dev/nvme"},
    };
    for (const Case &c : cases) {
        char disk[32];
        EXPECT_EQ(TOVADiskPartitionNumRemove(c.path, disk, sizeof disk), 0) << c.path;
        EXPECT_STREQ(disk, c.disk) << c.path;
    }
    // "/dev/sda" has 8 characters, so an 8-byte buffer is one byte short of the length the call
    // asks for.
    char disk[8];
    EXPECT_EQ(TOVADiskPartitionNumRemove("/dev/sda", disk, sizeof disk), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ buffer size of szDiskPath should be longer than string length of szPartPath"));
    EXPECT_EQ(TOVADiskPartitionNumRemove(nullptr, disk, sizeof disk), -1);
    // A null path is logged at LOG_DEBUG, not at LOG_ERR.
    EXPECT_TRUE(LoggedAt(LOG_DEBUG, ".*:[0-9]+ Bad parameters"));
}

TEST(DiskPortToContainer, OnePerPortTypeThatHasOne)
{
    const int expected[] = {-1, 0x01, 0x08, 0x02, 0x04, -1, -1, 0x20, 0x04, 0x04, -1, 0x80, -1};
    for (int type = 0; type <= 12; ++type) {
        // Resetting to -1 each round lets a refused type match its expected -1 only if the call
        // leaves the output alone.
        int container = -1;
        EXPECT_EQ(TOVADiskPortToContainer(type, &container), expected[type] == -1 ? -1 : 0) << type;
        EXPECT_EQ(container, expected[type]) << type;
    }
    // The value 7 shows that an unknown type leaves the output as it was.
    int container = 7;
    EXPECT_EQ(TOVADiskPortToContainer(-1, &container), -1);
    EXPECT_EQ(container, 7);
    EXPECT_TRUE(LoggedAt(LOG_DEBUG, ".*:[0-9]+ Unknown diskType"));
    EXPECT_EQ(TOVADiskIsSysd("/dev/sysd1"), 1);
    EXPECT_EQ(TOVADiskIsSysd("/dev/sda"), 2);
    EXPECT_EQ(TOVADiskIsSysd(nullptr), 0);
}

}  // namespace

namespace {

// The machine's settings are read once per process: each is asked in a
// process of its own.
TEST(DiskIsSataDisk, FromTheMachinesSettings)
{
    struct Case {
        const char *conf;
        int protocol;
        int sata;
    } cases[] = {
        {"", 0, 1},
        {"supportsas=\"yes\"\n", 0, 0},
        {"tovabios=\"vtova\"\n", 2, 0},
        {"tovabios=\"vtova_lab\"\nsupportsas=\"no\"\n", 2, 0},
    };
    for (const Case &c : cases) {
        sandbox::WriteFile("/etc.defaults/tovainfo.conf", c.conf);
        // Both answers come back from the child joined into one string.
        std::string answer = procfix::InChild([] {
            return std::to_string(TOVADiskScsiProtocolGet("/dev/sda")) + " " +
                   std::to_string(TOVADiskIsSataDisk("/dev/sda"));
        });
        EXPECT_EQ(answer, std::to_string(c.protocol) + " " + std::to_string(c.sata)) << c.conf;
    }
    // In this process a null path gives 0, not -1, with TLIBC_ERR_BAD_PARAMETER as the error for
    // each call.
    MarkRecord();
    EXPECT_EQ(TOVADiskIsSataDisk(nullptr), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    MarkRecord();
    EXPECT_EQ(TOVADiskScsiProtocolGet(nullptr), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

}  // namespace
