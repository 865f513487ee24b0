// The disks of all units as one text for the disk layer: each name whole
// with its blank, in the order of the host directories.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "ebox/ebox.h"
#include "lib/tlibc.h"
#include "tests/ebox/ebox_fixture.h"
#include "tests/lib/err_mark.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using eboxfix::Chip;

// One call's outcome: the return value and the text before the first NUL.
struct Listed {
    int result;
    std::string text;
};

// Runs the enumeration into a buffer with eight '#' guard bytes after `size`, so any write past
// the given size shows up as a changed guard.
Listed List(int openCheck, unsigned size)
{
    std::string buf(size + 8, '#');
    Listed listed;
    listed.result = TOVAEBoxPortDiskEnum(openCheck, buf.data(), size);
    EXPECT_EQ(buf.substr(size), std::string(8, '#')) << "nothing beyond the size";
    listed.text = buf.substr(0, size);
    // With no NUL inside `size`, strnlen stops at `size`; the check below then reads a guard byte
    // and fails.
    listed.text.resize(strnlen(listed.text.c_str(), size));
    if (size > 0) {
        // A NUL must end the text within `size`: for size 4, "sdb " plus its NUL needs 5 bytes, so
        // nothing goes in.
        EXPECT_EQ(buf[listed.text.size()], '\0');
    }
    return listed;
}

TEST(EBoxPortDiskEnum, ListsTheNamesOfEveryHostsDisks)
{
    struct Case {
        const char *what;
        const char *list;  // "tova_device_list" of host3, after host10's "/dev/sdb"
        const char *text;
    } cases[] = {
        {"two entries", "/dev/sdc,/dev/sdd", "sdb sdc sdd "},
        {"a name not followed by a comma ends the host", "/dev/sdc;/dev/sdd", "sdb sdc "},
        {"an entry that is no device", "/dev/sdc,sdd,/dev/sde", "sdb sdc "},
        {"an empty entry", "/dev/sdc,,/dev/sde", "sdb sdc "},
        {"a final comma", "/dev/sdc,", "sdb sdc "},
        {"digits end a name", "/dev/sdc1,/dev/sdd", "sdb sdc "},
        {"15 letters", "/dev/abcdefghijklmno,/dev/sdd", "sdb abcdefghijklmno sdd "},
        // The first 15 letters of a longer name are another disk's name.
        {"16 letters", "/dev/abcdefghijklmnop,/dev/sdd", "sdb "},
        {"no list", nullptr, "sdb "},
    };
    for (const Case &c : cases) {
        // The directory names sort as text, so "host10" lists before "host3", and sdb comes first
        // in every expected text.
        eboxfix::AddChip({.host = 10, .devices = "/dev/sdb"});
        Chip chip{.host = 3, .devices = ""};
        // With no list the key is left out, and host 3 adds nothing.
        if (c.list != nullptr)
            chip.extra[TOVA_EBOX_KEY_DEVICE_LIST] = c.list;
        eboxfix::AddChip(chip);
        const Listed listed = List(0, 1024);
        EXPECT_EQ(listed.result, 0) << c.what;
        EXPECT_EQ(listed.text, c.text) << c.what;
    }
    // Whatever the chip: the support test is not made, the family not read.
    eboxfix::WriteInfo({.host = 10, .deviceId = "", .emid = "", .unique = "", .devices = "/dev/sdk"});
    eboxfix::WriteInfo({.host = 3, .devices = ""});
    std::filesystem::create_directories("/sys/class/scsi_host/target7");
    sandbox::WriteFile("/sys/class/scsi_host/target7/tova_pm_info", "tova_device_list=/dev/sdz\n");
    EXPECT_EQ(List(0, 1024).text, "sdk ");
}

TEST(EBoxPortDiskEnum, ANameGoesInOnlyWithItsBlankAndTheNul)
{
    // The full text "sdb sdbc " is 9 characters, and its NUL makes 10.
    eboxfix::AddChip({.host = 2, .devices = "/dev/sdb,/dev/sdbc"});
    struct Case {
        unsigned size;
        int result;
        const char *text;
    } cases[] = {
        {10, 0, "sdb sdbc "},
        {9, -1, "sdb "},
        {8, -1, "sdb "},
        {5, -1, "sdb "},
        {4, -1, ""},
        {1, -1, ""},
        {0, -1, ""},
    };
    for (const Case &c : cases) {
        MarkRecord();
        const Listed listed = List(0, c.size);
        EXPECT_EQ(listed.result, c.result) << c.size;
        EXPECT_EQ(listed.text, c.text) << c.size;
        // Success leaves the error code as marked before the call; any refusal sets it to the
        // too-long code.
        EXPECT_EQ(TLIBCErrGet(), c.result == 0 ? kUntouched : TLIBC_ERR_DISK_LIST_TOO_LONG) << c.size;
    }
}

TEST(EBoxPortDiskEnum, WithTheOpenCheckOnlyDisksThatOpenAreListed)
{
    eboxfix::AddChip({.host = 2, .devices = "/dev/sdb,/dev/sdc,/dev/sdd"});
    sandbox::WriteFile("/dev/sdb", "");
    // A directory opens for no write, so the open check drops sdd. sdc has no node at all.
    std::filesystem::create_directories("/dev/sdd");  // no writing to that one
    EXPECT_EQ(List(0, 64).text, "sdb sdc sdd ") << "nothing opened";
    const Listed listed = List(1, 64);
    EXPECT_EQ(listed.result, 0);
    EXPECT_EQ(listed.text, "sdb ");
    unlink("/dev/sdb");
    // Once sdb is gone no disk opens, so the result is -1 with an empty text.
    EXPECT_EQ(List(1, 64).result, -1) << "none opens";
    EXPECT_EQ(List(1, 64).text, "");
    // The whole name is opened, however long: its first letters are another
    // device's name.
    eboxfix::WriteInfo({.host = 2, .devices = "/dev/abcdefghijklmno,/dev/abcdefghiz"});
    sandbox::WriteFile("/dev/abcdefghijklmno", "");
    sandbox::WriteFile("/dev/abcdefghij", "");
    // abcdefghiz has no node; only the 15-letter name opens, not its ten-letter prefix.
    EXPECT_EQ(List(1, 64).text, "abcdefghijklmno ");
}

TEST(EBoxPortDiskEnum, FailsWithoutABufferADirectoryOrAnyDisk)
{
    MarkRecord();
    // A null buffer is refused before any directory is read.
    EXPECT_EQ(TOVAEBoxPortDiskEnum(0, nullptr, 16), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    std::filesystem::create_directories(TOVA_EBOX_HOST_DIR);
    // An empty host directory yields no disk, and that counts as a failure too.
    EXPECT_EQ(List(0, 64).result, -1);
    std::filesystem::remove_all(TOVA_EBOX_HOST_DIR);
    EXPECT_EQ(List(0, 64).result, -1);
}

}  // namespace
