// The flash step's functions called in process against the simulated flash:
// the patch table and its sizes, the dumps, the write with its read-back and
// retries, and the rollback from the dumps.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mtd/mtd.h"
#include "tests/flashsim/flashsim_test_helper.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/machines.h"
#include "updater/updater.h"

namespace {

using flashsim::Config;
using flashsim::FisEntry;
using flashsim::FlashSim;
using flashsim::Request;

// Created and made the working directory by SetUp, so the relative names the tests unlink or
// truncate, such as "zImage", resolve here; Patch writes the images here and the backup's dumps
// land in its b@ckup subdirectory.
constexpr const char *kPatchDir = "/volume1/upd@te";
// The board's erase block; UPDTInitPatchInfo must report the same value in gEraseBlockSize, and
// the size tables below count in multiples of it.
constexpr uint32_t kBlock = 0x10000;
// The last of the board's 128 blocks; FisOnChip reads exactly one block from here.
constexpr uint32_t kFisAt = 0x7F0000;  // the board's FIS directory

// Matches a substring anywhere in a message, so a check passes on the fixed part of a message
// whose tail holds values.
bool LoggedContaining(const std::string &text)
{
    // Returns on the first hit; false only after every line read from the syslog fails to contain
    // the text.
    for (const sandbox::SyslogLine &line : sandbox::Syslog()) {
        if (line.message.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Bytes that differ from block to block and from 0xFF.
std::string Pattern(size_t size, unsigned seed)
{
    // Each byte is (i * 7 + seed + i / 4096) % 251, so it never reaches 0xFF and can't pass for
    // erased flash. The i / 4096 term shifts the sequence every 4096 bytes: for seed 0, byte 0 is
    // 0 but byte 4096 is (28672 + 1) % 251 = 59.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed + i / 4096) % 251);
    return bytes;
}

// 0xFF is what erased NOR flash reads back, so tests compare untouched tails of partitions against
// this.
std::string Erased(size_t size)
{
    return std::string(size, '\xFF');
}

// The directory in the byte layout the updater's functions take, passed with an entry count
// alongside.
std::string FisBytes(const std::vector<FisEntry> &entries)
{
    return flashsim::FisDirectory(entries);
}

// The pointer is only valid while the string lives, which is why tests keep the directory bytes in
// a named local or in fis_ across every call that uses them.
const unsigned char *Bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// The board's partitions filled with patterns, the patch directory as the
// working directory, and the flash model's tables.
class Flash : public ::testing::Test {
protected:
    // Order matters: the patch directory must exist before chdir, and gszPatchDir is set before
    // UPDTFlashSetUp runs. Loops below call UPDTFlashSetUp again before each case so every case
    // starts from the state it sets.
    void SetUp() override
    {
        ASSERT_TRUE(sandbox::Inside());
        openlog(nullptr, LOG_NDELAY, LOG_USER);
        ASSERT_EQ(system((std::string("mkdir -p '") + kPatchDir + "'").c_str()), 0);
        ASSERT_EQ(chdir(kPatchDir), 0);
        snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPatchDir);
        UPDTFlashSetUp();
    }

    // The condition i + 1 < size skips the last entry, so with the board's six entries partitions
    // 0 to 4 get datalen bytes of Pattern seeded 0 to 4, and the FIS directory is left to the
    // simulator.
    static Config FilledBoard()
    {
        Config c = flashsim::BoardConfig();
        for (size_t i = 0; i + 1 < c.fis.size(); ++i)
            c.images.push_back({c.fis[i].start, Pattern(c.fis[i].datalen, static_cast<unsigned>(i))});
        return c;
    }

    // Overwrites any earlier image of the same name, which lets cases in a loop replace the image
    // between calls.
    static void Patch(const std::string &name, const std::string &bytes)
    {
        sandbox::WriteFile(std::string(kPatchDir) + "/" + name, bytes);
    }

    // Reads the directory back from the chip itself, so it shows the entries the updater wrote,
    // not the Config the simulator started with.
    static std::vector<FisEntry> FisOnChip(const FlashSim &sim)
    {
        return flashsim::ParseFisDirectory(sim.Chip(kFisAt, kBlock));
    }
};

// Names match without regard to case; the image name "RedBoot.msys", the empty name and a null
// pointer all give nullptr, and the unknown name is logged.
TEST_F(Flash, LooksUpPartitionsByNameWithoutCase)
{
    struct Case {
        const char *name;
        const char *device;  // nullptr: unknown
    } cases[] = {
        {"RedBoot", "/dev/mtd0"},       {"REDBOOT", "/dev/mtd0"}, {"rd.GZ", "/dev/mtd2"},
        {"fis directory", "/dev/mtd5"}, {"RedBoot.msys", nullptr}, {"", nullptr},
        {nullptr, nullptr},
    };
    // A null expected device means the lookup must fail; a null name is printed as "(null)" since
    // streaming a null char pointer is undefined.
    for (const Case &c : cases) {
        const char *device = SzUPDTGetDeviceByName(c.name);
        if (c.device == nullptr)
            EXPECT_EQ(device, nullptr) << (c.name ? c.name : "(null)");
        else
            EXPECT_STREQ(device, c.device) << c.name;
    }
    EXPECT_TRUE(LoggedContaining("unknown partition name [RedBoot.msys]"));
    EXPECT_TRUE(LoggedContaining("SzUPDTGetDeviceByName("));

    // vendor, RedBoot config and the FIS directory are the fixed partitions; the bootloader and
    // the kernel are not, and the name match here ignores case too.
    struct Fixed {
        const char *name;
        int fixed;
    } fixed[] = {{"vendor", 1}, {"REDBOOT CONFIG", 1}, {"FIS directory", 1}, {"RedBoot", 0}, {"zImage", 0}};
    for (const Fixed &f : fixed)
        EXPECT_EQ(UPDTIsFixedPartition(f.name), f.fixed) << f.name;
}

// The first argument is looked up among the directory's first count entries in order, ignoring
// case.
TEST_F(Flash, FindsEntriesByTheirSixteenByteNames)
{
    // A full 16-byte name has no NUL in its field: the lookup stops at the
    // field's end, so a longer name never matches it.
    const std::string fis = FisBytes({{"RedBoot", 0, kBlock, 0},
                                      {"zimage", kBlock, kBlock, 0},
                                      {"abcdefghijklmnop", 2 * kBlock, kBlock, 0},
                                      {"ZIMAGE", 3 * kBlock, kBlock, 0}});
    // "ZImage" matches "zimage" at index 1 before the later "ZIMAGE" at index 3 is reached, so the
    // first match in order wins.
    EXPECT_EQ(GetIdxByName("ZImage", Bytes(fis), 4), 1);
    EXPECT_EQ(GetIdxByName("ABCDEFGHIJKLMNOP", Bytes(fis), 4), 2);
    EXPECT_EQ(GetIdxByName("abcdefghijklmnopq", Bytes(fis), 4), -1);
    // With a count of 1 only RedBoot is searched, so zImage at index 1 is out of range.
    EXPECT_EQ(GetIdxByName("zImage", Bytes(fis), 1), -1);
    // Either null argument gives -1 and logs "parameter error" with the function's name.
    EXPECT_EQ(GetIdxByName(nullptr, Bytes(fis), 4), -1);
    EXPECT_EQ(GetIdxByName("zImage", nullptr, 4), -1);
    EXPECT_TRUE(LoggedContaining("GetIdxByName("));
    EXPECT_TRUE(LoggedContaining("parameter error"));
}

// Rows come from the directory's entries, and each image present in the patch directory replaces
// its row's datalen and sets its balance and update flag.
TEST_F(Flash, FillsRowsFromEntriesAndImages)
{
    FlashSim sim(FilledBoard());
    ASSERT_TRUE(sim.Started());
    Patch("zImage", Pattern(0x200000, 1));  // a whole number of blocks
    Patch("rd.bin", Pattern(0x400001, 2));  // one byte into a further block
    const std::string fis = FisBytes(sim.config().fis);
    // Six entries form the six rows; the call also records the chip's erase block in
    // gEraseBlockSize.
    ASSERT_EQ(UPDTInitPatchInfo(Bytes(fis), 6), 0);
    EXPECT_EQ(gEraseBlockSize, kBlock);

    // balance is the partition's blocks less the image's rounded-up blocks. zImage: 0x300000 is 48
    // blocks, 0x200000 is 32, so 16. rd.bin: 0x400001 bytes take 65 blocks of the 73 in 0x490000,
    // so 8; the rd.bin image fills the rd.gz row.
    struct Row {
        uint32_t start, size;
        int32_t datalen, balance, fneedupdate;
    } expected[] = {
        {0x000000, 0x040000, 0x040000, 0, 0},        // image absent: the entry's values
        {0x040000, 0x300000, 0x200000, 48 - 32, 1},
        {0x340000, 0x490000, 0x400001, 73 - 65, 1},
        {0x7D0000, 0x010000, 0x000400, 0, 0},
        {0x7E0000, 0x010000, 0x001000, 0, 0},
        {0x7F0000, 0x010000, 0x010000, 0, 0},
    };
    // Each row is checked by index, with its partition name in the trace, and adjust must stay 0
    // since no resizing happens here.
    ASSERT_EQ(gPatchCount, 6);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(gPatchTable[i].part);
        EXPECT_EQ(gPatchTable[i].start, expected[i].start);
        EXPECT_EQ(gPatchTable[i].size, expected[i].size);
        EXPECT_EQ(gPatchTable[i].datalen, expected[i].datalen);
        EXPECT_EQ(gPatchTable[i].balance, expected[i].balance);
        EXPECT_EQ(gPatchTable[i].fneedupdate, expected[i].fneedupdate);
        EXPECT_EQ(gPatchTable[i].adjust, 0);
    }
    // RedBoot.msys was not written, so row 0 keeps the directory entry's values and is not marked
    // for update.
    EXPECT_TRUE(LoggedContaining("file [RedBoot.msys] not included in the patch package "));
    // 0x800000 bytes are 128 erase blocks, the limit the next test works against.
    EXPECT_TRUE(LoggedContaining("flashsize = 0x00800000, eraseblock = 0x00010000"));
}

// The limit is the whole chip: 128 blocks pass, one byte more rounds to 129 and fails, and a
// missing required entry fails the table.
TEST_F(Flash, RefusesTablesTheFlashCannotHold)
{
    FlashSim sim(FilledBoard());
    ASSERT_TRUE(sim.Started());
    std::vector<FisEntry> board = sim.config().fis;
    // Copies the board's entries with one name left out, to build directories that lack a required
    // entry.
    auto without = [&](const std::string &name) {
        std::vector<FisEntry> entries;
        std::copy_if(board.begin(), board.end(), std::back_inserter(entries),
                     [&](const FisEntry &e) { return e.name != name; });
        return entries;
    };
    struct Case {
        const char *name;
        std::vector<FisEntry> fis;
        uint64_t zImageBytes;  // 0: no image
        int result;
        const char *message;
        // A sparse file lets the three GiB case report its size through stat without writing 3
        // GiB: 3 << 30 bytes over 0x10000 per block is the 49152 in the message.
        bool sparse = false;  // the image is a hole, not written bytes
    } cases[] = {
        {"whole flash", board, 128 * kBlock, 0, "PATCHINFO: part[zImage]"},
        {"one block more", board, 128 * kBlock + 1, -1, "the binary size exceeds flash size limit(total = 129)"},
        // Past 2 GiB a 32-bit stat cannot tell the size, and the image would pass for absent.
        {"three GiB", board, 3ull << 30, -1, "the binary size exceeds flash size limit(total = 49152)", true},
        {"no FIS directory entry", without("FIS directory"), 0, -1, "flashsize == 0"},
        {"no bootloader entry", without("RedBoot"), 0, -1, "get idx of partition 0 [RedBoot] fail"},
        {"row missing", without("vendor"), 0, -1, "get idx of partition 3 [vendor] fail"},
    };
    // The setup runs again and the previous case's zImage is removed first, so a case with no
    // image really has none.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UPDTFlashSetUp();
        unlink("zImage");
        if (c.sparse) {
            Patch("zImage", "");
            ASSERT_EQ(truncate("zImage", static_cast<off_t>(c.zImageBytes)), 0);
        } else if (c.zImageBytes != 0) {
            Patch("zImage", std::string(c.zImageBytes, 'z'));
        }
        const std::string fis = FisBytes(c.fis);
        EXPECT_EQ(UPDTInitPatchInfo(Bytes(fis), static_cast<int>(c.fis.size())), c.result);
        EXPECT_TRUE(LoggedContaining(c.message));
    }
    // Checked after the loop, so it passes if any case in it logged these addresses.
    EXPECT_TRUE(LoggedContaining("ulAddrMtd7 = 0, ulAddrMtd0 = 0, ulSizeMtd7 = 0"));
    // A null directory fails at once.
    EXPECT_EQ(UPDTInitPatchInfo(nullptr, 6), -1);
}

// Index of the first request of kind to device at or after from, or the end.
size_t Find(const std::vector<Request> &log, const std::string &device, const std::string &kind, size_t from = 0)
{
    // Returns log.size() when nothing matches, so a result below log.size() means found; passing
    // the previous hit as from makes a chain of calls check order.
    for (size_t i = from; i < log.size(); ++i) {
        if (log[i].device == device && log[i].kind == kind)
            return i;
    }
    return log.size();
}

// The bootloader row is marked for update only when its image, padded with 0xFF to the partition,
// differs from what the partition holds; the image's length alone does not decide.
TEST_F(Flash, RewritesTheBootloaderOnlyWhenItDiffersWhateverRoomTmpHas)
{
    Config config = FilledBoard();
    // The original full pattern is kept to build the last case, whose bytes equal the partition
    // exactly once it was written short.
    const std::string boot = config.images[0].bytes;  // 0x40000 bytes: the whole partition
    const std::string shortBoot = boot.substr(0, 0x1234);
    // The simulator writes only 0x1234 bytes, so the partition reads the pattern followed by 0xFF.
    config.images[0].bytes = shortBoot;  // the rest of the partition stays erased
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    const std::string fis = FisBytes(sim.config().fis);
    // Flipping one bit at offset 100 changes a single byte that padding can't hide.
    std::string changed = shortBoot;
    changed[100] ^= 1;
    struct Case {
        const char *name;
        std::string image;
        int fneedupdate;
    } cases[] = {
        {"same bytes, padded to the partition", shortBoot, 0},
        {"one byte changed", changed, 1},
        {"longer than what the partition holds", shortBoot + "x", 1},
        {"shorter: the padding meets a written byte", shortBoot.substr(0, shortBoot.size() - 1), 1},
        {"the whole partition's bytes", boot.substr(0, 0x1234) + Erased(0x40000 - 0x1234), 0},
    };
    // Kept for the rest of the test, so every case in both loops runs with whatever FullTmp leaves
    // of /tmp, and the comparison must not depend on it.
    const auto fullTmp = machines::FullTmp();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UPDTFlashSetUp();
        Patch("RedBoot.msys", c.image);
        ASSERT_EQ(UPDTInitPatchInfo(Bytes(fis), 6), 0);
        EXPECT_EQ(gPatchTable[0].fneedupdate, c.fneedupdate);
        // A skipped row reports the whole partition's 0x40000 as datalen; a marked one reports the
        // image's own length.
        EXPECT_EQ(gPatchTable[0].datalen, c.fneedupdate ? static_cast<int32_t>(c.image.size()) : 0x40000);
    }
    EXPECT_TRUE(LoggedContaining("Skipping RedBoot.msys due to the checksum matches the given MTD"));

    // The write that follows erases the bootloader only when it differs.
    for (const Case &c : {cases[0], cases[1]}) {
        SCOPED_TRACE(c.name);
        // Requests before this point belong to earlier cases, so the erase search starts here.
        const size_t before = sim.Requests().size();
        UPDTFlashSetUp();
        Patch("RedBoot.msys", c.image);
        ASSERT_EQ(UPDTInitPatchInfo(Bytes(fis), 6), 0);
        ASSERT_EQ(UPDTDoPatch(Bytes(fis), 6), 0);
        const std::vector<Request> log = sim.Requests();
        // The bootloader's device is erased only in the case marked for update.
        EXPECT_EQ(Find(log, "/dev/mtd0", "erase", before) < log.size(), c.fneedupdate == 1);
        // Either way the partition ends as the image plus 0xFF padding: rewritten in the changed
        // case, untouched in the same-bytes case.
        EXPECT_EQ(sim.Chip().substr(0, 0x40000), c.image + Erased(0x40000 - c.image.size()));
    }
}

// When the bootloader's partition can't be opened or read, the row is left unmarked and logged as
// a matching checksum, so the bootloader is never rewritten blindly.
TEST_F(Flash, KeepsTheBootloaderWhenItsPartitionCannotBeRead)
{
    for (const char *kind : {"open", "read"}) {
        SCOPED_TRACE(kind);
        Config config = FilledBoard();
        config.faults.push_back({kind, 1, EIO, 0, "/dev/mtd0"});
        FlashSim sim(config);
        // A fresh simulator per fault kind, so the open fault doesn't carry into the read case.
        ASSERT_TRUE(sim.Started());
        const std::string fis = FisBytes(sim.config().fis);
        UPDTFlashSetUp();
        Patch("RedBoot.msys", "new loader");
        ASSERT_EQ(UPDTInitPatchInfo(Bytes(fis), 6), 0);
        EXPECT_EQ(gPatchTable[0].fneedupdate, 0);
        EXPECT_TRUE(LoggedContaining("Skipping RedBoot.msys due to the checksum matches the given MTD"));
    }
}

// With /usr/bin/cksum replaced by sandbox::InstallStandin, the call still returns 0; sum keeps the
// empty string it started as and both failures are logged.
TEST(FlashChecksum, GivesTheFirstTwoWordsOfTheChecksumProgram)
{
    sandbox::InstallStandin("/usr/bin/cksum", 1);
    char sum[16] = "", size[16] = "";
    EXPECT_EQ(UPDTGetCksum("/etc/hostname", sum, size), 0);
    EXPECT_STREQ(sum, "");
    EXPECT_TRUE(LoggedContaining("Fail to get checksum, err="));
    EXPECT_TRUE(LoggedContaining("Fail to get file size, err="));
}

// Rows with a negative balance take blocks from rows with a positive one; partitions between donor
// and receiver shift by the moved blocks, and every touched non-fixed row is marked for update.
TEST(FlashSizes, MovesBlocksFromDonorsAndShiftsTheRowsBetween)
{
    // Set by hand because UPDTInitPatchInfo is not called here, and starts and sizes below are
    // blocks scaled by it.
    gEraseBlockSize = kBlock;
    // The board's geometry in blocks: RedBoot 0+4, zImage 4+48, rd.gz 52+73,
    // then the three fixed partitions.
    const uint32_t start[6] = {0, 4, 52, 125, 126, 127};
    const uint32_t size[6] = {4, 48, 73, 1, 1, 1};
    // In the first case zImage lacks 2 blocks: RedBoot and rd.gz both spare 3, so RedBoot gives 1
    // first and shrinks to 3; zImage moves to block 3 and grows to 50; then rd.gz gives 1, moving
    // to 53 with 72 blocks. adjust records each row's gain or loss: -1, +2, -1.
    struct Case {
        const char *name;
        int32_t balance[6];
        int result;
        int32_t balanceAfter[6];
        int32_t adjust[6];
        uint32_t startAfter[6];  // in blocks
        uint32_t sizeAfter[6];
        int32_t fneedupdate[6];
    } cases[] = {
        {"tie: the earlier donor first, then the later",
         {3, -2, 3, 0, 0, 0}, 0, {2, 0, 2, 0, 0, 0}, {-1, 2, -1, 0, 0, 0},
         {0, 3, 53, 125, 126, 127}, {3, 50, 72, 1, 1, 1}, {1, 1, 1, 0, 0, 0}},
        {"the larger donor, then the earlier on the tie",
         {3, -2, 4, 0, 0, 0}, 0, {2, 0, 3, 0, 0, 0}, {-1, 2, -1, 0, 0, 0},
         {0, 3, 53, 125, 126, 127}, {3, 50, 72, 1, 1, 1}, {1, 1, 1, 0, 0, 0}},
        {"donor after the receiver",
         {0, -3, 5, 0, 0, 0}, 0, {0, 0, 2, 0, 0, 0}, {0, 3, -3, 0, 0, 0},
         {0, 4, 55, 125, 126, 127}, {4, 51, 70, 1, 1, 1}, {0, 1, 1, 0, 0, 0}},
        {"donor before the receiver",
         {0, 6, -2, 0, 0, 0}, 0, {0, 4, 0, 0, 0, 0}, {0, -2, 2, 0, 0, 0},
         {0, 4, 50, 125, 126, 127}, {4, 46, 75, 1, 1, 1}, {0, 1, 1, 0, 0, 0}},
        {"a fixed receiver keeps its place",
         {0, 0, 2, -1, 0, 0}, 0, {0, 0, 1, 0, 0, 0}, {0, 0, -1, 1, 0, 0},
         {0, 4, 52, 125, 126, 127}, {4, 48, 72, 1, 1, 1}, {0, 0, 1, 0, 0, 0}},
        {"fixed rows never give",
         {0, -1, 0, 5, 5, 5}, -1, {0, -1, 0, 5, 5, 5}, {0, 0, 0, 0, 0, 0},
         {0, 4, 52, 125, 126, 127}, {4, 48, 73, 1, 1, 1}, {0, 0, 0, 0, 0, 0}},
    };
    // Each case starts from the board's geometry; only start, size and balance are set after
    // UPDTFlashSetUp.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UPDTFlashSetUp();
        for (int i = 0; i < 6; ++i) {
            gPatchTable[i].start = start[i] * kBlock;
            gPatchTable[i].size = size[i] * kBlock;
            gPatchTable[i].balance = c.balance[i];
        }
        // When only fixed rows have spare blocks, the call returns -1 and leaves every row as it
        // was.
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(gPatchTable, 6), c.result);
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(gPatchTable[i].part);
            EXPECT_EQ(gPatchTable[i].balance, c.balanceAfter[i]);
            EXPECT_EQ(gPatchTable[i].adjust, c.adjust[i]);
            EXPECT_EQ(gPatchTable[i].start, c.startAfter[i] * kBlock);
            EXPECT_EQ(gPatchTable[i].size, c.sizeAfter[i] * kBlock);
            EXPECT_EQ(gPatchTable[i].fneedupdate, c.fneedupdate[i]);
        }
    }
}

// A patch whose kernel no longer fits: zImage takes 8 blocks from rd.gz,
// which moves up by them.
class FlashUpgrade : public Flash {
protected:
    // zImage's 0x380000 bytes are 56 blocks in a 48-block partition, so it lacks 8; the ramdisk's
    // 48 blocks leave rd.gz 25 to spare. rd.gz gives 8, so it starts at block 60 (0x3C0000) with
    // 65 blocks (0x410000).
    void PrepareResizingPatch()
    {
        Patch("zImage", zImage_);
        Patch("rd.bin", ramdisk_);
    }
    // fis_ is a member so the pointer handed to UPDTInitPatchInfo and UPDTBackupOldPartition stays
    // valid for UPDTDoPatch and UPDTRollBack later in the test; a failed init skips the backup.
    int InitAndBackUp(const FlashSim &sim)
    {
        fis_ = FisBytes(sim.config().fis);
        if (UPDTInitPatchInfo(Bytes(fis_), 6) != 0)
            return -1;
        return UPDTBackupOldPartition(Bytes(fis_), 6);
    }

    // Both images are built once per fixture so tests can compare the chip against the exact bytes
    // written.
    const std::string zImage_ = Pattern(0x380000, 11);
    const std::string ramdisk_ = Pattern(0x300000 - 5, 12);
    std::string fis_;
};

TEST_F(FlashUpgrade, DumpsResizesWritesAndRecordsEveryChangedPartition)
{
    FlashSim sim(FilledBoard());
    ASSERT_TRUE(sim.Started());
    const std::string before = sim.Chip();
    PrepareResizingPatch();
    ASSERT_EQ(InitAndBackUp(sim), 0);
    // The backup leaves the progress at 55 before the write begins.
    EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE).substr(0, 5), "P:55:");
    // Every partition is dumped whole, not just its datalen, which lets the rollback restore the
    // chip byte for byte.
    for (const FisEntry &e : sim.config().fis)
        EXPECT_EQ(sandbox::ReadFile(std::string(kPatchDir) + "/b@ckup/mtd_" + e.name), before.substr(e.start, e.size))
            << e.name;

    ASSERT_EQ(UPDTDoPatch(Bytes(fis_), 6), 0);
    EXPECT_TRUE(LoggedContaining("NEED RESIZE THE PARTITION"));
    const std::string chip = sim.Chip();
    // No RedBoot.msys is in this patch, so the bootloader is never touched.
    EXPECT_EQ(chip.substr(0, 0x40000), before.substr(0, 0x40000)) << "the bootloader was touched";
    EXPECT_EQ(chip.substr(0x40000, 0x380000), zImage_);
    EXPECT_EQ(chip.substr(0x3C0000, ramdisk_.size()), ramdisk_);
    // The part of rd.gz's new 0x410000 bytes past the ramdisk must read erased, not old ramdisk
    // bytes.
    EXPECT_EQ(chip.substr(0x3C0000 + ramdisk_.size(), 0x410000 - ramdisk_.size()), Erased(0x410000 - ramdisk_.size()));
    // vendor and the config block, two blocks at 0x7D0000, keep their bytes.
    EXPECT_EQ(chip.substr(0x7D0000, 0x20000), before.substr(0x7D0000, 0x20000));
    std::vector<FisEntry> table = sim.config().fis;
    table[1] = {"zImage", 0x040000, 0x380000, 0x380000};
    table[2] = {"rd.gz", 0x3C0000, 0x410000, static_cast<uint32_t>(ramdisk_.size())};
    EXPECT_EQ(FisOnChip(sim), table);

    // Each partition: new geometry, unlocked, erased, written, read back, then its entry.
    const std::vector<Request> log = sim.Requests();
    // Find searches from each previous hit, so the final fisentry is found only if every step came
    // in this order for the device.
    for (const char *device : {"/dev/mtd1", "/dev/mtd2"}) {
        SCOPED_TRACE(device);
        size_t resize = Find(log, device, "resize");
        size_t unlock = Find(log, device, "unlock", resize);
        size_t erase = Find(log, device, "erase", unlock);
        size_t write = Find(log, device, "write", erase);
        size_t read = Find(log, device, "read", write);
        size_t entry = Find(log, "/dev/mtd5", "fisentry", read);
        EXPECT_LT(entry, log.size());
    }
    // zImage's new entry is written before rd.gz is resized, so the directory never shows both in
    // their new places with rd.gz unwritten.
    EXPECT_LT(Find(log, "/dev/mtd5", "fisentry"), Find(log, "/dev/mtd2", "resize")) << "zImage's entry comes first";
    for (const char *device : {"/dev/mtd0", "/dev/mtd3", "/dev/mtd4"}) {
        EXPECT_EQ(Find(log, device, "erase"), log.size()) << device;
        EXPECT_EQ(Find(log, device, "write"), log.size()) << device;
    }
    // rd.gz's 0x410000 bytes: eight 512 KB ranges, then one erase block.
    std::vector<std::vector<std::string>> erases;
    // 0x410000 is eight 0x80000 ranges (0x400000) and one 0x10000 block, so nine erases, the last
    // two at 0x380000 and 0x400000.
    for (const Request &r : log) {
        if (r.device == "/dev/mtd2" && r.kind == "erase")
            erases.push_back(r.args);
    }
    ASSERT_EQ(erases.size(), 9u);
    EXPECT_EQ(erases[7], (std::vector<std::string>{"0x380000", "0x80000"}));
    EXPECT_EQ(erases[8], (std::vector<std::string>{"0x400000", "0x10000"}));
    EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE).substr(0, 6), "P:100:");
}

// Three failing writes to rd.gz exhaust the attempts after zImage was already rewritten and
// entered in the directory, so only the rollback can put the old layout back.
TEST_F(FlashUpgrade, RollsBackEveryChangedPartitionAfterAWriteFailsThreeTimes)
{
    Config config = FilledBoard();
    config.faults.push_back({"write", 1, EIO, 3, "/dev/mtd2"});
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    const std::string before = sim.Chip();
    PrepareResizingPatch();
    ASSERT_EQ(InitAndBackUp(sim), 0);
    EXPECT_EQ(UPDTDoPatch(Bytes(fis_), 6), -1);
    EXPECT_TRUE(LoggedContaining("Try to Update [/dev/mtd2] 3 counts failed ..."));
    // Error 5 is EIO, the errno the fault injects.
    EXPECT_TRUE(LoggedContaining("(UPDTCopyFile) write file [/dev/mtd2] error: (5)"));
    EXPECT_EQ(FisOnChip(sim)[1], (FisEntry{"zImage", 0x040000, 0x380000, 0x380000})) << "zImage was written";

    // The rollback restores geometry, contents and entries from the dumps and skips RedBoot, which
    // the patch never changed.
    ASSERT_EQ(UPDTRollBack(Bytes(fis_), 6), 0);
    EXPECT_EQ(sim.Chip(), before) << "the old partitions, contents and entries are back";
    EXPECT_TRUE(LoggedContaining("skip recoverying [RedBoot]"));
    const std::vector<Request> log = sim.Requests();
    // The resize of mtd1 that follows its first write can only be the rollback's, and it must put
    // back the old start 0x40000 and size 0x300000.
    const size_t back = Find(log, "/dev/mtd1", "resize", Find(log, "/dev/mtd1", "write"));
    ASSERT_LT(back, log.size());
    EXPECT_EQ(log[back].args, (std::vector<std::string>{"0x40000", "0x300000"}));
}

// A dump changed after the backup is not what the record sums: the rollback
// stops before it touches that partition, which keeps what was written.
TEST_F(FlashUpgrade, WritesBackNoDumpThatDiffersFromItsRecord)
{
    // The write fails as in the previous test, so the rollback has a changed zImage to put back.
    Config config = FilledBoard();
    config.faults.push_back({"write", 1, EIO, 3, "/dev/mtd2"});
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    PrepareResizingPatch();
    ASSERT_EQ(InitAndBackUp(sim), 0);
    ASSERT_EQ(UPDTDoPatch(Bytes(fis_), 6), -1);
    const std::string tampered = Pattern(0x300000, 13);
    // Replacing the dump after the backup makes it differ from what the backup recorded.
    sandbox::WriteFile(std::string(kPatchDir) + "/b@ckup/mtd_zImage", tampered);

    // The rollback checks the dump before it writes, so it fails and zImage still holds the new
    // kernel.
    EXPECT_EQ(UPDTRollBack(Bytes(fis_), 6), -1);
    EXPECT_EQ(sim.Chip().substr(0x40000, 0x380000), zImage_) << "the partition was touched";
    EXPECT_TRUE(LoggedContaining("does not match mtd_zImage"));
}

// The rollback fails at its first partition's erase, and returns without going on to later rows.
TEST_F(FlashUpgrade, StopsTheRollbackAtItsFirstFailure)
{
    Config config = FilledBoard();
    config.faults.push_back({"write", 1, EIO, 3, "/dev/mtd2"});
    // The write erases zImage in seven ranges; the rollback's whole erase is the eighth.
    config.faults.push_back({"erase", 8, EIO, 1, "/dev/mtd1"});
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    PrepareResizingPatch();
    ASSERT_EQ(InitAndBackUp(sim), 0);
    ASSERT_EQ(UPDTDoPatch(Bytes(fis_), 6), -1);
    EXPECT_EQ(UPDTRollBack(Bytes(fis_), 6), -1);
    EXPECT_TRUE(LoggedContaining("UPDTRollBack: TOVAMTDErasePartition() fail"));
    // rd.gz's entry never changed because its write failed before the entry step, and the rollback
    // stops before rd.gz, so both entries stay as the failed write left them.
    EXPECT_EQ(FisOnChip(sim)[2], (FisEntry{"rd.gz", 0x340000, 0x490000, 0x400000})) << "rd.gz was never written";
    EXPECT_EQ(FisOnChip(sim)[1], (FisEntry{"zImage", 0x040000, 0x380000, 0x380000})) << "rd.gz is not reached";
    // A null directory fails the rollback at once.
    EXPECT_EQ(UPDTRollBack(nullptr, 6), -1);
}

// An entry with no matching device fails the backup, after the dumps of the earlier entries, the
// FIS directory's included, were already written.
TEST_F(Flash, BackupFailsForAPartitionWithoutADevice)
{
    FlashSim sim(FilledBoard());
    ASSERT_TRUE(sim.Started());
    std::vector<FisEntry> entries = sim.config().fis;
    entries.push_back({"spare", 0, 0, 0});
    const std::string fis = FisBytes(entries);
    EXPECT_EQ(UPDTBackupOldPartition(Bytes(fis), 7), -1);
    EXPECT_TRUE(LoggedContaining("fail to get device path"));
    EXPECT_TRUE(sandbox::Exists(std::string(kPatchDir) + "/b@ckup/mtd_FIS directory"));
}

// One partition "/dev/mtd1" on chips of other erase sizes.
TEST_F(Flash, EraseGeometryDecidesEachAttempt)
{
    struct Case {
        const char *name;
        uint32_t eraseSize, partition;
        int result;
        const char *message;
        size_t erases;  // erase requests of the write
        uint32_t imageSize;
        const char *progress;  // the last progress text's start
    } cases[] = {
        // The run's work counters carry from row to row (and here from case to
        // case): the cases that show a progress value come before any erase.
        {"a rest that is no whole block", 0x30000, 0x90000, -1, "Try to Update [/dev/mtd1] 3 counts failed", 0,
         0x8000, "P:60:"},
        {"an erase block above 512 KB", 0x100000, 0x100000, -1, "Try to Update [/dev/mtd1] 0 counts failed", 0,
         0x8000, "P:60:"},
        // 5 units per byte erased, 1 written, 1 compared, of 7.7 per byte: 60 + 40 x 7 / 7.7.
        {"an image as long as its partition", 0x10000, 0x10000, 0, "Finish updating [zImage]", 1, 0x10000, "P:96:"},
        {"512 KB ranges then erase blocks", 0x10000, 0xC0000, 0, "Finish updating [zImage]", 1 + 4, 0x8000, "P:100:"},
        {"an empty image", 0x10000, 0x10000, -1, "Try to Update [/dev/mtd1] 3 counts failed", 3, 0, "P:60:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A two-device chip: mtd1 holds the partition and the directory takes the one block after
        // it, so chipSize is the partition plus one erase block.
        Config config;
        config.eraseSize = c.eraseSize;
        config.chipSize = c.partition + c.eraseSize;
        config.devices = {{"/dev/mtd1", 0, c.partition}, {"/dev/mtd5", c.partition, c.eraseSize}};
        config.fisDevice = "/dev/mtd5";
        config.fis = {{"zImage", 0, c.partition, 0}, {"FIS directory", c.partition, c.eraseSize, 0}};
        FlashSim sim(config);
        ASSERT_TRUE(sim.Started());
        const std::string image = Pattern(c.imageSize, 3);
        Patch("zImage", image);
        UPDTFlashSetUp();
        // The row is set by hand instead of by UPDTInitPatchInfo, and gPatchCount of 1 makes it
        // the only row written, though the directory passed has two entries.
        gPatchTable[0] = {"zImage", "zImage", 0, static_cast<int32_t>(image.size()), c.partition, 0, 0, 1, 1};
        gPatchCount = 1;
        const std::string fis = FisBytes(config.fis);
        EXPECT_EQ(UPDTDoPatch(Bytes(fis), 2), c.result);
        EXPECT_TRUE(LoggedContaining(c.message));
        // The progress goes from 60 to 100 over the write; failed cases stay at 60.
        EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE).rfind(c.progress, 0), 0u)
            << sandbox::ReadFile(UPDT_PROGRESS_FILE);
        // Counts erases across every attempt: the empty image's three failed attempts each erase
        // once.
        size_t erases = 0;
        for (const Request &r : sim.Requests())
            erases += r.device == "/dev/mtd1" && r.kind == "erase";
        EXPECT_EQ(erases, c.erases);
        if (c.result == 0) {
            EXPECT_EQ(sim.Chip(0, image.size()), image);
        }
    }
}

// Copy and verify work in the chunk size they are given, and the verify fails only on differing
// bytes, not on a short image.
TEST_F(Flash, CopiesInBlocksAndComparesWhatTheImageHolds)
{
    FlashSim sim(FilledBoard());
    ASSERT_TRUE(sim.Started());
    const std::string image = Pattern(3 * 16384, 5);
    Patch("zImage", image);
    // mtd1 is erased first so the copy writes onto 0xFF, as the write path does after its own
    // erase.
    ASSERT_EQ(TOVAMTDErasePartition("/dev/mtd1"), 0);
    ASSERT_EQ(UPDTCopyFile("zImage", "/dev/mtd1", static_cast<int64_t>(image.size()), 16384), 0);
    std::vector<Request> writes;
    for (const Request &r : sim.Requests()) {
        if (r.kind == "write")
            writes.push_back(r);
    }
    // 49152 bytes in 16384-byte chunks make three writes; the last starts at 0x8000 within the
    // partition with 0x4000 bytes.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[2].args, (std::vector<std::string>{"0x8000", "0x4000"}));
    // mtd1 starts at 0x40000 on the chip, so its offset 0 is read there.
    EXPECT_EQ(sim.Chip(0x40000, image.size()), image);
    EXPECT_EQ(UPDTVerifyFile("zImage", "/dev/mtd1", static_cast<int64_t>(image.size()), 8192), 0);

    // An image shorter than its length passes with a message.
    EXPECT_EQ(UPDTVerifyFile("zImage", "/dev/mtd1", static_cast<int64_t>(image.size()) + 10, 8192), 0);
    EXPECT_TRUE(LoggedContaining("(UPDTVerifyFile) read file [zImage] only 49152 bytes, 49162 bytes needed"));

    std::string changed = image;
    changed[8192] ^= 0x40;
    Patch("zImage", changed);
    // The changed byte is in the second 8192-byte chunk, so the compare fails.
    EXPECT_EQ(UPDTVerifyFile("zImage", "/dev/mtd1", static_cast<int64_t>(image.size()), 8192), -1);
    EXPECT_TRUE(LoggedContaining("(UPDTVerifyFile) compare file [zImage] vs [/dev/mtd1] error at offset 0x8192"));

    // A zero length fails, and so does a missing image, whose open error 2 is ENOENT.
    EXPECT_EQ(UPDTCopyFile("zImage", "/dev/mtd1", 0, 16384), -1);
    EXPECT_EQ(UPDTCopyFile("absent", "/dev/mtd1", 10, 16384), -1);
    EXPECT_TRUE(LoggedContaining("(UPDTCopyFile) open [absent] error: (2)"));
}

}  // namespace

namespace {

// Eight rows "p0".."p7" with the images "i0".."i7", each partition 4 blocks
// of 16384 bytes on the MSys device.
constexpr uint32_t kMSysBlock = 16384;
// kParts[i] and kImages[i] name row i's partition and its image file.
const char *const kParts[8] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
const char *const kImages[8] = {"i0", "i1", "i2", "i3", "i4", "i5", "i6", "i7"};

// Each entry spans 4 blocks of 16384 and has datalen kMSysBlock + 1, which rounds up to 2 blocks
// when its image is absent.
std::vector<FisEntry> MSysEntries()
{
    std::vector<FisEntry> entries;
    for (uint32_t i = 0; i < 8; ++i)
        entries.push_back({kParts[i], i * 4 * kMSysBlock, 4 * kMSysBlock, kMSysBlock + 1});
    return entries;
}

// Rows are set by hand because the MSys init fills in a table that already names every row's
// partition and image.
void MSysTable()
{
    for (int i = 0; i < 8; ++i)
        gPatchTable[i] = {kParts[i], kImages[i], 0, 0, 0, 0, 0, 0, 1};
    gPatchCount = 8;
}

// i0 is absent: its entry's 16385 bytes count as 2 blocks, leaving 2 of 4. i1's 3 blocks leave 1.
// i2's 5 blocks and one byte need 6, so its balance is -2.
TEST_F(Flash, MSysRowsCountFixedBlocksOfEveryImage)
{
    MSysTable();
    const std::string fis = FisBytes(MSysEntries());
    Patch("i1", std::string(3 * kMSysBlock, 'a'));
    Patch("i2", std::string(5 * kMSysBlock + 1, 'b'));
    ASSERT_EQ(UPDTMSysInitPatchInfo(Bytes(fis), 8), 0);
    EXPECT_EQ(gEraseBlockSize, kMSysBlock);
    struct Row {
        int32_t datalen, balance, fneedupdate;
    } expected[3] = {{static_cast<int32_t>(kMSysBlock + 1), 2, 0}, {3 * 16384, 1, 1}, {5 * 16384 + 1, -2, 1}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gPatchTable[i].start, static_cast<uint32_t>(i) * 4 * kMSysBlock);
        EXPECT_EQ(gPatchTable[i].size, 4 * kMSysBlock);
        EXPECT_EQ(gPatchTable[i].datalen, expected[i].datalen);
        EXPECT_EQ(gPatchTable[i].balance, expected[i].balance);
        EXPECT_EQ(gPatchTable[i].fneedupdate, expected[i].fneedupdate);
    }
    EXPECT_TRUE(LoggedContaining("Available flash units = 967 blocks, eraseblock = 16384 bytes"));
    EXPECT_TRUE(LoggedContaining("file [i0] not included in the patch package "));

    // Absent images count too: 7 rows of 2 blocks and i1's blocks must stay below 968.
    struct Limit {
        uint32_t blocks;
        int result;
    } limits[] = {{967 - 14, 0}, {968 - 14, -1}};
    // i2 goes so only i1's size varies; with 7 rows at 2 blocks each, i1 at 953 blocks totals 967
    // and passes, at 954 it totals 968 and fails.
    unlink("i2");
    for (const Limit &l : limits) {
        Patch("i1", std::string(l.blocks * kMSysBlock, 'a'));
        // The table is filled again before each call since the previous call changed its rows.
        MSysTable();
        EXPECT_EQ(UPDTMSysInitPatchInfo(Bytes(fis), 8), l.result) << l.blocks;
    }
    EXPECT_TRUE(LoggedContaining("the binary size exceeds flash size limit(total = 968 blocks)"));
}

// The MSys format and partition-info requests fail on the simulated NOR flash with errno 25
// (ENOTTY), and a count other than 8 is refused before any request.
TEST_F(Flash, MSysDeviceRequestsReportTheirFailures)
{
    FlashSim sim(FilledBoard());
    ASSERT_TRUE(sim.Started());
    const uint32_t blocks[8] = {4, 4, 4, 4, 4, 4, 4, 4};
    EXPECT_EQ(UPDTMSysFormat(blocks, 7), -1);
    EXPECT_TRUE(LoggedContaining("UPDTMSysFormat("));
    // The NOR flash does not know the MSys requests.
    EXPECT_EQ(UPDTMSysFormat(blocks, 8), -1);
    EXPECT_TRUE(LoggedContaining("failed to format, errno = 25"));
    unsigned char fis[8 * 256];
    EXPECT_EQ(UPDTMSysGetPartitionInfo(fis), -1);
    EXPECT_TRUE(LoggedContaining("fail to get partition information, errno = 25"));

    // A row that lacks blocks re-partitions, which a six-row table cannot.
    const std::string entries = FisBytes(sim.config().fis);
    // A negative balance on the kernel's row means it lacks blocks, which sends the patch to
    // re-partitioning; with six rows that fails and repartitioned stays 0.
    gPatchTable[1].balance = -1;
    int repartitioned = 0;
    EXPECT_EQ(UPDTMSysDoPatch(Bytes(entries), 6, &repartitioned), -1);
    EXPECT_TRUE(LoggedContaining("NEED RE-PARTITION!!"));
    EXPECT_TRUE(LoggedContaining("UPDTMSysDoPatch(") && LoggedContaining("fail to resize"));
    EXPECT_EQ(repartitioned, 0);
}

// The dumps are taken while the chip still holds its patterns, and every partition is erased
// before the write and again before the rollback, so any byte the chip reads back must come from
// one of them.
TEST_F(Flash, MSysWritesMarkedRowsAndRollsBackEveryRowFromTheDumps)
{
    FlashSim sim(FilledBoard());
    ASSERT_TRUE(sim.Started());
    const std::string before = sim.Chip();
    const std::string entries = FisBytes(sim.config().fis);
    ASSERT_EQ(UPDTBackupOldPartition(Bytes(entries), 6), 0);
    const std::string kernel = Pattern(0x20000, 9);
    Patch("zImage", kernel);
    // Only the kernel's row is marked; the erased bootloader staying 0xFF shows unmarked rows are
    // not written.
    gPatchTable[1].fneedupdate = 1;
    for (const char *device : {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2", "/dev/mtd3", "/dev/mtd4", "/dev/mtd5"})
        ASSERT_EQ(TOVAMTDErasePartition(device), 0);

    int repartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(Bytes(entries), 6, &repartitioned), 0);
    EXPECT_EQ(sim.Chip(0x40000, kernel.size()), kernel);
    EXPECT_EQ(sim.Chip(0, 0x40000), Erased(0x40000)) << "an unmarked row was written";
    EXPECT_TRUE(LoggedContaining("szCmd=[/bin/dd if=\"/volume1/upd@te/zImage\" of=\"/dev/mtd1\" bs=16384]"));
    EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE).substr(0, 5), "P:90:");

    for (const char *device : {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2", "/dev/mtd3", "/dev/mtd4", "/dev/mtd5"})
        ASSERT_EQ(TOVAMTDErasePartition(device), 0);
    // Every row is written back from its dump, the FIS directory included, so the whole chip
    // matches its state before the backup.
    ASSERT_EQ(UPDTMSysRollBack(Bytes(entries), 6, 0), 0);
    EXPECT_EQ(sim.Chip(), before);
    EXPECT_TRUE(LoggedContaining("UPDTMSysRollBack: Finish updating [FIS directory]"));
}

}  // namespace
