// The partition geometry from the first line of the partition program's
// listing, through the sandbox's stand-in that prints a fixture line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/system.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

constexpr const char *kSfdisk = "/sbin/sfdisk";
// Text written here is what the listing for partition 3 of sda prints in the sandbox.
constexpr const char *kListing = "/etc/sandbox/sfdisk/sda.3";

TEST(PartitionGeometry, ReadsStartSectorsAndIdFromTheFirstListingLine)
{
    // sectors is the return value, taken from the fourth word; start is the second word and id the
    // fifth, read as hex. The id 100000000 is 2^32 in hex, one past the largest uint32_t, so it is
    // expected to clamp to 0xFFFFFFFF.
    const struct {
        const char *what;
        std::string line;
        int64_t sectors;
        uint64_t start;
        uint32_t id;
    } cases[] = {
        {"device, numbers, id and system", "/dev/sda3          2048       4095       2048  83  Linux\n", 2048, 2048,
         0x83},
        {"no device, leading blanks", "            2048       4095       2048  83  Linux\n", 2048, 2048, 0x83},
        {"tabs", "/dev/sda3\t4196352\t8390655\t4194304\tfd\tLinux raid autodetect\n", 4194304, 4196352, 0xFD},
        {"blanks after the id", "/dev/sda3 2048 4095 2048 83 \n", 2048, 2048, 0x83},
        {"beyond 32 bits", "/dev/sda3 8589934592 25769803775 17179869184 7 HPFS/NTFS\n", 17179869184,
         8589934592, 0x7},
        {"an id beyond 32 bits", "/dev/sda3 1 2 2 100000000 x\n", 2, 1, 0xFFFFFFFF},
        {"only the first line counts", "/dev/sda3 2048 4095 2048 83 Linux\n/dev/sda3 1 2 3 5 Extended\n", 2048,
         2048, 0x83},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::WriteFile(kListing, c.line);
        // A disk given with or without "/dev/" must give the same answer.
        for (const char *disk : {"/dev/sda", "sda"}) {
            uint64_t start = 0;
            uint32_t id = 0;
            EXPECT_EQ(RCPartitionConfigs(3, disk, &start, &id), c.sectors) << disk;
            EXPECT_EQ(start, c.start) << disk;
            EXPECT_EQ(id, c.id) << disk;
        }
    }
}

TEST(PartitionGeometry, ALineWithoutFourClosedWordsIsAFailure)
{
    // The id word must be closed by a blank: "83\n" fails here, while "83 \n" passes in the test
    // above.
    const struct {
        const char *what;
        std::string line;
    } cases[] = {
        {"ends right after the id", "/dev/sda3 2048 4095 2048 83\n"},
        {"no device, ends right after the id", "   2048 4095 2048 83\n"},
        {"too few words", "/dev/sda3 2048 4095\n"},
        {"only the device", "/dev/sda3\n"},
        {"no output at all", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::WriteFile(kListing, c.line);
        uint64_t start = 0;
        uint32_t id = 0;
        // Every malformed line answers -1, whatever the pointers were set to.
        EXPECT_EQ(RCPartitionConfigs(3, "sda", &start, &id), -1);
    }
}

TEST(PartitionGeometry, RunsTheListingForThatPartitionAndDisk)
{
    // Prints this line for any call and records each call's arguments, which StandinCalls reads
    // back.
    sandbox::InstallStandin(kSfdisk, 0, "/dev/sda3 2048 4095 2048 83 Linux\n");
    uint64_t start = 0;
    uint32_t id = 0;
    // "/dev/" plus 58 characters is 63, leaving the 64th byte for the terminator.
    const std::string longest(58, 'd');  // "/dev/" and it fill the 64-byte argument
    EXPECT_EQ(RCPartitionConfigs(3, "/dev/sda", &start, &id), 2048);
    EXPECT_EQ(RCPartitionConfigs(3, "sda", &start, &id), 2048);
    EXPECT_EQ(RCPartitionConfigs(12, longest.c_str(), &start, &id), 2048);
    // The bare "sda" is expanded to "/dev/sda", so both calls run the same command; the partition
    // number goes in as -N<n>.
    const std::vector<std::string> sda3 = {kSfdisk, "-l", "-uS", "-N3", "/dev/sda"};
    EXPECT_EQ(sandbox::StandinCalls(),
              (std::vector<std::vector<std::string>>{sda3, sda3, {kSfdisk, "-l", "-uS", "-N12", "/dev/" + longest}}));
}

TEST(PartitionGeometry, RefusesWhatItCannotListWithoutRunningAnything)
{
    sandbox::InstallStandin(kSfdisk, 0, "/dev/sda3 2048 4095 2048 83 Linux\n");
    uint64_t start = 0;
    uint32_t id = 0;
    // One character more than fits: cut, it would list another disk.
    const std::string tooLong(59, 'd');
    const struct {
        const char *what;
        int partition;
        const char *disk;
        uint64_t *start;
        uint32_t *id;
    } cases[] = {
        {"no disk", 3, nullptr, &start, &id},
        {"partition 0", 0, "sda", &start, &id},
        {"a negative partition", -3, "sda", &start, &id},
        {"a disk name that does not fit", 3, tooLong.c_str(), &start, &id},
        {"nowhere to put the start", 3, "sda", nullptr, &id},
        {"nowhere to put the id", 3, "sda", &start, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RCPartitionConfigs(c.partition, c.disk, c.start, c.id), -1);
    }
    // Every refusal happens before the listing runs, and none writes to the syslog.
    EXPECT_TRUE(sandbox::StandinCalls().empty());
    EXPECT_TRUE(sandbox::Syslog().empty()) << sandbox::SyslogText();
}

}  // namespace
