// The flash partition interface against the simulated flash: what each
// function asks of the device, what it answers, what it logs, and that it
// leaves no descriptor of its own open.
#include <dirent.h>
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/unique.h"
#include "mtd/mtd.h"
#include "tests/boot/log_match.h"
#include "tests/flashsim/flashsim_test_helper.h"

namespace {

using bootlog::AtPattern;
using bootlog::CountPattern;
using bootlog::Logged;
using bootlog::LoggedAt;
using flashsim::Config;
using flashsim::FisEntry;
using flashsim::FlashSim;
using flashsim::Request;

// Size of one directory entry as stored on flash; every byte count the directory functions report
// is a multiple of it.
constexpr int kEntry = TOVAMTD_FIS_DIR_ENTRY_SIZE;
constexpr const char *kFisDevice = "/dev/mtd5";
constexpr uint32_t kZImageSize = 0x300000;  // "/dev/mtd1" of the board

// The count includes whatever opendir itself holds and any "." and ".." entries. Every call counts
// the same way, so only the difference between two calls is meaningful.
int OpenDescriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr)
        ++count;
    if (dir != nullptr)
        closedir(dir);
    return count;
}

// Every test ends with the descriptors it began with: the functions close
// what they open on every path.
class Mtd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log connection stays open once made; make it before counting.
        openlog(nullptr, LOG_NDELAY, LOG_USER);
        // LOG_NDELAY makes openlog connect now rather than at the first message, so that
        // connection is already counted and is not mistaken for a leak in TearDown.
        descriptors_ = OpenDescriptors();
    }
    void TearDown() override { EXPECT_EQ(OpenDescriptors(), descriptors_) << "a descriptor was left open"; }

private:
    // Descriptor count taken in SetUp, for TearDown to compare against.
    int descriptors_ = 0;
};

// The requests to device, without the simulator's own bookkeeping.
std::vector<Request> RequestsTo(const FlashSim &sim, const std::string &device)
{
    std::vector<Request> mine;
    for (const Request &r : sim.Requests()) {
        if (r.device == device)
            mine.push_back(r);
    }
    return mine;
}

// Builds an expected request so that sequences from RequestsTo can be compared inline.
Request Asked(const std::string &device, const std::string &kind, std::vector<std::string> args = {})
{
    return Request{device, kind, std::move(args), 0};
}

// Counts requests of one kind across all devices, unlike RequestsTo, which filters by device.
int CountOf(const FlashSim &sim, const std::string &kind)
{
    int count = 0;
    for (const Request &r : sim.Requests())
        count += r.kind == kind;
    return count;
}

// The bytes depend on their position, so the erase test can tell which part of an image survived.
// i*7 alone would repeat every 256 bytes; the i>>9 term adds one more for each 512 bytes.
std::string Pattern(size_t length)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 7 + (i >> 9)) & 0xFF);
    return bytes;
}

// Copies at most the size of the name field. A name as long as the field fills it with no
// terminating NUL; a shorter one is zero-padded because record starts value-initialized.
TOVAMTDFisEntry Record(const std::string &name, uint32_t start, uint32_t size, uint32_t datalen)
{
    TOVAMTDFisEntry record{};
    memcpy(record.name, name.data(), std::min(name.size(), sizeof record.name));
    record.start = start;
    record.size = size;
    record.datalen = datalen;
    return record;
}

// Entries named part0, part1 and so on, each 0x10000 long at 0x10000 steps; for example,
// Entries(3) starts them at 0, 0x10000 and 0x20000.
std::vector<FisEntry> Entries(int count)
{
    std::vector<FisEntry> entries;
    for (int i = 0; i < count; ++i)
        entries.push_back({"part" + std::to_string(i), 0x10000u * i, 0x10000, 0x100});
    return entries;
}

// ---- The FIS directory ----

TEST_F(Mtd, FisDirectoryIsCountedThenReadWhole)
{
    const struct {
        const char *what;
        std::vector<FisEntry> entries;
    } cases[] = {
        {"empty", {}},
        {"the board's", flashsim::BoardConfig().fis},
        {"names that fill all 16 bytes",
         {{"ABCDEFGHIJKLMNOP", 0x10000, 0x20000, 0x1234}, {"QRSTUVWXYZabcdef", 0x30000, 0x10000, 0x10}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Config config = flashsim::BoardConfig();
        config.fis = c.entries;
        FlashSim sim(config);
        ASSERT_TRUE(sim.Started());
        const int count = static_cast<int>(c.entries.size());

        int bytes = -1;
        // A null buffer with size 0 asks only for the size. The return is the entry count, and
        // bytes receives count * kEntry.
        EXPECT_EQ(TOVAMTDGetPartitionInfo(kFisDevice, nullptr, 0, &bytes), count);
        EXPECT_EQ(bytes, count * kEntry);

        // One entry longer than needed and filled with 0xAA, so any write past the last entry
        // shows in the tail.
        std::string buffer(count * kEntry + kEntry, '\xAA');
        int read = -1;
        EXPECT_EQ(TOVAMTDGetPartitionInfo(kFisDevice, buffer.data(), static_cast<int>(buffer.size()), &read),
                  count);
        EXPECT_EQ(read, count * kEntry);
        // Every entry as it lies on flash, and nothing written behind the last.
        const std::string onFlash = flashsim::FisDirectory(c.entries);
        EXPECT_EQ(buffer.substr(0, count * kEntry), onFlash.substr(0, count * kEntry));
        EXPECT_EQ(buffer.substr(count * kEntry), std::string(kEntry, '\xAA'));

        // Each open of the directory device, whether counting or reading, is read-only.
        for (const Request &r : RequestsTo(sim, kFisDevice)) {
            if (r.kind == "open") {
                EXPECT_EQ(r.args, std::vector<std::string>{"ro"});
            }
        }
    }
}

TEST_F(Mtd, FisDirectoryNeedsABufferForEveryEntry)
{
    Config config = flashsim::BoardConfig();
    config.fis = Entries(5);
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());

    // There is room for six entries, but only four entries' worth is declared while the directory
    // holds five. The call must fail, leave bytes alone and write nothing past 4 * kEntry.
    std::string buffer(6 * kEntry, '\xAA');
    int bytes = 4242;
    EXPECT_EQ(TOVAMTDGetPartitionInfo(kFisDevice, buffer.data(), 4 * kEntry, &bytes), -1);
    EXPECT_EQ(bytes, 4242) << "a failure stores no byte count";
    EXPECT_TRUE(LoggedAt("TOVAMTDGetPartitionInfo", "not enough memory")) << sandbox::SyslogText();
    EXPECT_EQ(buffer.substr(4 * kEntry), std::string(2 * kEntry, '\xAA')) << "written past the size given";

    // A size of exactly five entries is enough, so the size is not required to exceed the data.
    EXPECT_EQ(TOVAMTDGetPartitionInfo(kFisDevice, buffer.data(), 5 * kEntry, &bytes), 5);
    EXPECT_EQ(bytes, 5 * kEntry);
}

TEST_F(Mtd, FisDirectoryThatEndsWithoutItsEndMarkIsAnError)
{
    // Sixteen entries fill a 4 KiB device: the read after them finds nothing.
    Config full;
    full.chipSize = 0x10000;
    full.eraseSize = 0x1000;
    full.devices = {{"/dev/mtd0", 0, 0x1000}};
    full.fisDevice = "/dev/mtd0";
    // At 4 KiB for sixteen entries, the device holds no room for an end mark after the last entry.
    full.fis = Entries(16);

    Config failing = flashsim::BoardConfig();
    failing.faults = {{"read", 3, EIO, 0, kFisDevice}};

    const struct {
        const char *what;
        Config config;
    } cases[] = {{"a directory that fills its device", full}, {"a read that fails", failing}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FlashSim sim(c.config);
        ASSERT_TRUE(sim.Started());
        const std::string device = c.config.fisDevice;
        std::string buffer(32 * kEntry, '\0');
        int bytes = 4242;
        // The counting call and the reading call each fail and each log once, which is where the
        // expected count of 2 comes from.
        EXPECT_EQ(TOVAMTDGetPartitionInfo(device.c_str(), nullptr, 0, &bytes), -1);
        EXPECT_EQ(TOVAMTDGetPartitionInfo(device.c_str(), buffer.data(), static_cast<int>(buffer.size()), &bytes),
                  -1);
        EXPECT_EQ(bytes, 4242);
        // The retried read keeps errno as it was, so there is no cause to name.
        EXPECT_EQ(CountPattern(AtPattern("TOVAMTDGetPartitionInfo", "failed to read from " + device + "(errno = 0)")),
                  2)
            << sandbox::SyslogText();
    }
}

TEST_F(Mtd, FisDirectoryArgumentsAreCheckedBeforeTheDeviceIsOpened)
{
    FlashSim sim(flashsim::BoardConfig());
    ASSERT_TRUE(sim.Started());
    char buffer[kEntry];
    int bytes = 0;
    const struct {
        const char *device;
        void *buffer;
        int size;
        int *bytes;
    } cases[] = {
        {nullptr, nullptr, 0, &bytes},         // no device
        {kFisDevice, nullptr, 0, nullptr},     // nowhere to put the byte count
        {kFisDevice, buffer, 0, &bytes},       // a buffer of no size
        {kFisDevice, nullptr, kEntry, &bytes}, // a size without a buffer
        {kFisDevice, buffer, -kEntry, &bytes},
    };
    // Raised by one per row, so each rejected row must log exactly one parameter error, not zero
    // or two.
    int expected = 0;
    for (const auto &c : cases) {
        EXPECT_EQ(TOVAMTDGetPartitionInfo(c.device, c.buffer, c.size, c.bytes), -1);
        EXPECT_EQ(CountPattern(AtPattern("TOVAMTDGetPartitionInfo", "parameter error")), ++expected);
    }
    // No row reached the simulator: arguments are refused before any open.
    EXPECT_EQ(CountOf(sim, "open"), 0);
}

// ---- Device information ----

TEST_F(Mtd, DeviceInfoFillsTheKernelRecordIntoAWhollyZeroedBuffer)
{
    FlashSim sim(flashsim::BoardConfig());
    ASSERT_TRUE(sim.Started());

    std::vector<unsigned char> buffer(64, 0xAA);
    ASSERT_EQ(TOVAMTDGetDeviceInfo("/dev/mtd1", buffer.data(), 64), 0);
    mtd_info_user info;
    memcpy(&info, buffer.data(), sizeof info);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.size, kZImageSize);
    EXPECT_EQ(info.erasesize, 0x10000u);
    // Bytes from 32 on come back zero instead of 0xAA, so the whole buffer is cleared and not only
    // the part the record takes.
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin() + 32, buffer.end()), std::vector<unsigned char>(32, 0));
    EXPECT_EQ(RequestsTo(sim, "/dev/mtd1"), (std::vector<Request>{Asked("/dev/mtd1", "open", {"ro"}),
                                                                  Asked("/dev/mtd1", "getinfo")}));

    std::vector<unsigned char> small(31, 0xAA);
    // A 31-byte buffer is refused untouched and without opening the device; together with the two
    // null rows, this explains why only one open is counted afterwards.
    EXPECT_EQ(TOVAMTDGetDeviceInfo("/dev/mtd1", small.data(), 31), -1);
    EXPECT_EQ(small, std::vector<unsigned char>(31, 0xAA));
    EXPECT_EQ(TOVAMTDGetDeviceInfo(nullptr, buffer.data(), 64), -1);
    EXPECT_EQ(TOVAMTDGetDeviceInfo("/dev/mtd1", nullptr, 64), -1);
    EXPECT_EQ(CountPattern(AtPattern("TOVAMTDGetDeviceInfo", "parameter error")), 3);
    EXPECT_EQ(CountOf(sim, "open"), 1);
}

// ---- The flash driver's two requests ----

TEST_F(Mtd, ResizeIsAskedOfThePartitionsOwnDevice)
{
    FlashSim sim(flashsim::BoardConfig());
    ASSERT_TRUE(sim.Started());

    EXPECT_EQ(TOVAMTDModifyPartitionSize("/dev/mtd2", 0x340000, 0x480000), 0);
    EXPECT_EQ(RequestsTo(sim, "/dev/mtd2"), (std::vector<Request>{Asked("/dev/mtd2", "open", {"rw"}),
                                                                  Asked("/dev/mtd2", "resize", {"0x340000", "0x480000"})}));
    struct stat st {};
    ASSERT_EQ(stat("/dev/mtd2", &st), 0);
    // The simulated device's file size follows the new size of 0x480000.
    EXPECT_EQ(st.st_size, 0x480000);

    // The driver refuses a partition of no size.
    EXPECT_EQ(TOVAMTDModifyPartitionSize("/dev/mtd2", 0x340000, 0), -1);
    // The driver's errno (22) appears in the message.
    EXPECT_TRUE(Logged("Failed to set the mtd info of /dev/mtd2 by ioctl, errno = 22")) << sandbox::SyslogText();

    EXPECT_EQ(TOVAMTDModifyPartitionSize(nullptr, 0, 0x10000), -1);
    EXPECT_TRUE(LoggedAt("TOVAMTDModifyPartitionSize", "parameter error"));
}

TEST_F(Mtd, FisEntryRewriteReplacesTheEntryOfThatWholeName)
{
    Config config = flashsim::BoardConfig();
    // Two names that differ only in their sixteenth byte.
    config.fis.push_back({"ABCDEFGHIJKLMNOP", 0x100000, 0x10000, 0x10});
    // The names differ only in their sixteenth byte, so the entry must be matched on the whole
    // field or the shorter name's entry could be the one rewritten.
    config.fis.push_back({"ABCDEFGHIJKLMNO", 0x200000, 0x10000, 0x20});
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());

    const TOVAMTDFisEntry record = Record("ABCDEFGHIJKLMNOP", 0x300000, 0x20000, 0x1234);
    EXPECT_EQ(TOVAMTDModifyFISEntry(kFisDevice, &record), 0);
    std::vector<FisEntry> expected = config.fis;
    // Index 6 is the first entry pushed above, the board's own directory having six.
    expected[6] = {"ABCDEFGHIJKLMNOP", 0x300000, 0x20000, 0x1234};
    // The directory is read back from the flash it occupies and parsed; only the named entry has
    // changed.
    EXPECT_EQ(flashsim::ParseFisDirectory(sim.Chip(0x7F0000, 0x10000)), expected);
    EXPECT_EQ(RequestsTo(sim, kFisDevice),
              (std::vector<Request>{Asked(kFisDevice, "open", {"rw"}),
                                    Asked(kFisDevice, "fisentry",
                                          {"ABCDEFGHIJKLMNOP", "0x300000", "0x20000", "0x1234"})}));

    const struct {
        const char *device;
        TOVAMTDFisEntry record;
        int error;
    } refused[] = {
        {kFisDevice, Record("nowhere", 0, 0x10000, 0), EINVAL},  // no entry bears the name
        {"/dev/mtd1", Record("zImage", 0x40000, 0x300000, 0), ENOTTY},  // not the directory's device
    };
    // The driver's refusal is logged with its errno: EINVAL when no entry has the name, ENOTTY
    // when the device is not the directory's.
    for (const auto &c : refused) {
        EXPECT_EQ(TOVAMTDModifyFISEntry(c.device, &c.record), -1);
        EXPECT_TRUE(Logged(std::string("TOVAMTDModifyFISEntry: Failed to set the mtd info of ") + c.device +
                           " by ioctl, errno = " + std::to_string(c.error)))
            << sandbox::SyslogText();
    }
    // Neither refused call altered the directory.
    EXPECT_EQ(flashsim::ParseFisDirectory(sim.Chip(0x7F0000, 0x10000)), expected);

    EXPECT_EQ(TOVAMTDModifyFISEntry(kFisDevice, nullptr), -1);
    EXPECT_EQ(TOVAMTDModifyFISEntry(nullptr, &record), -1);
    EXPECT_EQ(CountPattern(AtPattern("TOVAMTDModifyFISEntry", "parameter error")), 2);
}

// ---- Erase ----

TEST_F(Mtd, ErasePartitionErasesItsWholeDeviceAndNothingElse)
{
    Config config = flashsim::BoardConfig();
    config.fis.clear();
    // The image spans 0x30000 to 0x350000. /dev/mtd1 (0x40000 to 0x340000) lies inside it, with
    // 0x10000 of mtd0 before it and 0x10000 of mtd2 after it as witnesses.
    const std::string bytes = Pattern(0x320000);  // from the end of mtd0 into mtd2
    config.images = {{0x30000, bytes}};
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());

    EXPECT_EQ(TOVAMTDErasePartition("/dev/mtd1"), 0);
    EXPECT_EQ(sim.Chip(0x40000, kZImageSize), std::string(kZImageSize, '\xFF'));
    EXPECT_EQ(sim.Chip(0x30000, 0x10000), bytes.substr(0, 0x10000));
    // The part at 0x340000 is bytes.substr(0x310000), since 0x30000 + 0x310000 = 0x340000.
    EXPECT_EQ(sim.Chip(0x340000, 0x10000), bytes.substr(0x310000));
    // The erase covers offset 0 up to the size that getinfo reported, in one request.
    EXPECT_EQ(RequestsTo(sim, "/dev/mtd1"),
              (std::vector<Request>{Asked("/dev/mtd1", "open", {"rw"}), Asked("/dev/mtd1", "getinfo"),
                                    Asked("/dev/mtd1", "erase", {"0x0", "0x300000"})}));

    EXPECT_EQ(TOVAMTDErasePartition(nullptr), -1);
    EXPECT_TRUE(LoggedAt("TOVAMTDErasePartition", "parameter error"));
}

TEST_F(Mtd, ErasePartitionReportsLockedFlash)
{
    Config config = flashsim::BoardConfig();
    config.startLocked = true;
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    const std::string before = sim.Chip();

    EXPECT_EQ(TOVAMTDErasePartition("/dev/mtd1"), -1);
    // errno 30 is EROFS; the chip is compared whole to show nothing was erased.
    EXPECT_TRUE(Logged("Could not erase MTD device: /dev/mtd1, errno = 30")) << sandbox::SyslogText();
    EXPECT_EQ(sim.Chip(), before);
}

TEST_F(Mtd, RangeEraseStaysInsideTheDeviceAndLeavesTheDescriptorOpen)
{
    FlashSim sim(flashsim::BoardConfig());
    ASSERT_TRUE(sim.Started());
    // The test owns this descriptor; the range function must use it and leave it open.
    UniqueFd fd(open("/dev/mtd1", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);

    const struct {
        uint32_t start, length;
        bool erased;
    } cases[] = {
        {0, 0x10000, true},
        {kZImageSize - 0x10000, 0x10000, true},   // ends exactly at the device's end
        {0, kZImageSize, true},                   // the whole device
        {kZImageSize, 0x10000, false},            // starts at the end
        {kZImageSize - 0x10000, 0x20000, false},  // runs past the end
        {0, kZImageSize + 0x10000, false},        // longer than the device
        {0x10000, 0, false},                      // nothing to erase
    };
    // Counts rows refused by the range check. Each such row must add one parameter-error log and
    // no erase request. For example, (kZImageSize - 0x10000) + 0x20000 ends 0x10000 past the
    // device, so it is refused.
    int refused = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.start << "+" << c.length);
        const int erases = CountOf(sim, "erase");
        EXPECT_EQ(TOVAMTDErasePartitionRange(fd.get(), "zImage", c.start, c.length), c.erased ? 0 : -1);
        EXPECT_EQ(CountOf(sim, "erase"), erases + (c.erased ? 1 : 0));
        refused += c.erased ? 0 : 1;
        EXPECT_EQ(CountPattern(AtPattern("TOVAMTDErasePartitionRange", "parameter error")), refused);
        EXPECT_NE(fcntl(fd.get(), F_GETFD), -1) << "the caller's descriptor was closed";
    }

    // The driver's own refusal: a range off the erase blocks.
    EXPECT_EQ(TOVAMTDErasePartitionRange(fd.get(), "zImage", 0x100, 0x10000), -1);
    EXPECT_TRUE(Logged("Could not erase MTD device: zImage, errno = 22")) << sandbox::SyslogText();

    const int erases = CountOf(sim, "erase");
    EXPECT_EQ(TOVAMTDErasePartitionRange(-1, "zImage", 0, 0x10000), -1);
    EXPECT_EQ(TOVAMTDErasePartitionRange(fd.get(), nullptr, 0, 0x10000), -1);
    // A bad descriptor and a null name each log a parameter error, and no erase request is made.
    EXPECT_EQ(CountPattern(AtPattern("TOVAMTDErasePartitionRange", "parameter error")), refused + 2);
    EXPECT_EQ(CountOf(sim, "erase"), erases);
}

// A device above 2 GiB: start and length each pass, but their 32-bit sum
// wraps to a small number.
TEST_F(Mtd, RangeEraseOfALargeDeviceDoesNotLetTheEndWrap)
{
    constexpr uint32_t kSize = 0x80010000;
    Config config;
    config.chipSize = kSize;
    config.eraseSize = 0x10000;
    config.devices = {{"/dev/mtd0", 0, kSize}};
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    UniqueFd fd(open("/dev/mtd0", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);

    // 0x80000000 + 0x80000000 wraps to 0 in 32 bits, which would pass an end-within-size check;
    // the call must refuse it.
    EXPECT_EQ(TOVAMTDErasePartitionRange(fd.get(), "/dev/mtd0", 0x80000000, 0x80000000), -1);
    EXPECT_TRUE(LoggedAt("TOVAMTDErasePartitionRange", "parameter error"));
    EXPECT_EQ(CountOf(sim, "erase"), 0);

    // 0x80000000 + 0x10000 = 0x80010000 ends exactly at the device size, so it is accepted.
    EXPECT_EQ(TOVAMTDErasePartitionRange(fd.get(), "/dev/mtd0", 0x80000000, 0x10000), 0);
    EXPECT_EQ(CountOf(sim, "erase"), 1);
}

// ---- Lock and unlock ----

TEST_F(Mtd, LockValueOneLocksAndAnyOtherUnlocks)
{
    FlashSim sim(flashsim::BoardConfig());
    ASSERT_TRUE(sim.Started());
    const struct {
        int lock;
        const char *kind;
        bool eraseWorks;
    } cases[] = {{1, "lock", false}, {0, "unlock", true}, {1, "lock", false}, {2, "unlock", true}, {-1, "unlock", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lock);
        // Only this iteration's requests are compared: open read-write, getinfo, then lock or
        // unlock from 0 over the device's 0x10000 bytes.
        const size_t before = RequestsTo(sim, "/dev/mtd3").size();
        EXPECT_EQ(TOVAMTDILock("/dev/mtd3", c.lock), 0);
        const std::vector<Request> all = RequestsTo(sim, "/dev/mtd3");
        EXPECT_EQ(std::vector<Request>(all.begin() + before, all.end()),
                  (std::vector<Request>{Asked("/dev/mtd3", "open", {"rw"}), Asked("/dev/mtd3", "getinfo"),
                                        Asked("/dev/mtd3", c.kind, {"0x0", "0x10000"})}));
        // Erase fails while the device is locked and succeeds once it is unlocked, so this shows
        // the lock took effect.
        EXPECT_EQ(TOVAMTDErasePartition("/dev/mtd3"), c.eraseWorks ? 0 : -1);
    }

    EXPECT_EQ(TOVAMTDILock("/dev/mtd3", 1), 0);
    EXPECT_EQ(TOVAMTDUnlock("/dev/mtd3"), 0);
    EXPECT_EQ(TOVAMTDErasePartition("/dev/mtd3"), 0);

    EXPECT_EQ(TOVAMTDILock(nullptr, 1), -1);
    EXPECT_EQ(TOVAMTDUnlock(nullptr), -1);
    // Both null calls count under TOVAMTDILock, so TOVAMTDUnlock logs its parameter error under
    // that name.
    EXPECT_EQ(CountPattern(AtPattern("TOVAMTDILock", "parameter error")), 2);
}

TEST_F(Mtd, LockFailureIsReported)
{
    Config config = flashsim::BoardConfig();
    config.faults = {{"lock", 1, EIO, 1, "/dev/mtd3"}, {"unlock", 1, EIO, 1, "/dev/mtd3"}};
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    EXPECT_EQ(TOVAMTDILock("/dev/mtd3", 1), -1);
    EXPECT_EQ(TOVAMTDUnlock("/dev/mtd3"), -1);
    // The lock and the unlock each log the same message with errno 5.
    EXPECT_EQ(CountPattern(bootlog::Escaped("Could not lock/unlock MTD device: /dev/mtd3, errno = 5")), 2)
        << sandbox::SyslogText();
}

// ---- Opening ----

TEST_F(Mtd, OpenPartitionOpensWithTheCallersFlagsButNeverCreates)
{
    FlashSim sim(flashsim::BoardConfig());
    ASSERT_TRUE(sim.Started());
    // Each caller flag maps to the simulator's open mode: O_RDWR to "rw", O_RDONLY to "ro".
    for (const auto &[flags, mode] : {std::pair{O_RDWR, "rw"}, std::pair{O_RDONLY, "ro"}}) {
        UniqueFd fd(TOVAMTDOpenPartition("/dev/mtd1", flags));
        EXPECT_TRUE(fd);
        EXPECT_EQ(RequestsTo(sim, "/dev/mtd1").back(), Asked("/dev/mtd1", "open", {mode}));
    }

    // O_CREAT is passed on purpose. The missing device still fails with ENOENT (2), and no file
    // appears.
    EXPECT_EQ(TOVAMTDOpenPartition("/dev/mtd9", O_RDWR | O_CREAT), -1);
    EXPECT_FALSE(sandbox::Exists("/dev/mtd9"));
    EXPECT_TRUE(LoggedAt("TOVAMTDOpenPartition", "fail to open mtd device /dev/mtd9, errno = 2"))
        << sandbox::SyslogText();

    EXPECT_EQ(TOVAMTDOpenPartition(nullptr, O_RDWR), -1);
    EXPECT_TRUE(LoggedAt("TOVAMTDOpenPartition", "parameter error"));
}

// ---- Failures every function shares ----

struct Call {
    // The function name to find in the log, the call to make, and the message it should log.
    const char *function;
    std::function<int()> call;
    const char *message;
};

TEST_F(Mtd, EveryFunctionReportsADeviceThatCannotBeOpened)
{
    Config config = flashsim::BoardConfig();
    config.faults = {{"open", 1, EACCES, 0, "/dev/mtd1"}};
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    int bytes = 0;
    unsigned char info[32];
    const TOVAMTDFisEntry record = Record("zImage", 0x40000, 0x300000, 0);
    // The two directory and info functions log without the path; the other functions include it.
    const char *withPath = "fail to open mtd device /dev/mtd1, errno = 13";
    const char *withoutPath = "fail to open mtd device, errno = 13";
    const Call calls[] = {
        {"TOVAMTDGetPartitionInfo", [&] { return TOVAMTDGetPartitionInfo("/dev/mtd1", nullptr, 0, &bytes); },
         withoutPath},
        {"TOVAMTDGetDeviceInfo", [&] { return TOVAMTDGetDeviceInfo("/dev/mtd1", info, sizeof info); }, withoutPath},
        {"TOVAMTDModifyPartitionSize", [] { return TOVAMTDModifyPartitionSize("/dev/mtd1", 0x40000, 0x300000); },
         withPath},
        {"TOVAMTDModifyFISEntry", [&] { return TOVAMTDModifyFISEntry("/dev/mtd1", &record); }, withPath},
        {"TOVAMTDErasePartition", [] { return TOVAMTDErasePartition("/dev/mtd1"); }, withPath},
        {"TOVAMTDILock", [] { return TOVAMTDILock("/dev/mtd1", 1); }, withPath},
        {"TOVAMTDOpenPartition", [] { return TOVAMTDOpenPartition("/dev/mtd1", O_RDWR); }, withPath},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.function);
        EXPECT_EQ(c.call(), -1);
        EXPECT_TRUE(LoggedAt(c.function, c.message)) << sandbox::SyslogText();
    }
    // Across all seven calls, the simulator records a single request for /dev/mtd1: an open, and
    // nothing after it.
    EXPECT_THAT(flashsim::KindsOf(sim.Requests(), "/dev/mtd1"), testing::ElementsAre("open"));
}

TEST_F(Mtd, EveryFunctionThatNeedsTheDeviceSizeStopsWithoutIt)
{
    Config config = flashsim::BoardConfig();
    config.faults = {{"getinfo", 1, EIO, 0, "/dev/mtd1"}};
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    UniqueFd fd(open("/dev/mtd1", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    unsigned char info[32];
    // Each function that needs the device size stops when getinfo fails with EIO. The range
    // function names the device by the label it was given.
    const Call calls[] = {
        {"TOVAMTDGetDeviceInfo", [&] { return TOVAMTDGetDeviceInfo("/dev/mtd1", info, sizeof info); },
         "fail to get mtd size, errno = 5"},
        {"TOVAMTDErasePartition", [] { return TOVAMTDErasePartition("/dev/mtd1"); },
         "Could not get MTD device info for /dev/mtd1, errno = 5"},
        {"TOVAMTDErasePartitionRange", [&] { return TOVAMTDErasePartitionRange(fd.get(), "zImage", 0, 0x10000); },
         "Could not get MTD device info for zImage, errno = 5"},
        {"TOVAMTDILock", [] { return TOVAMTDILock("/dev/mtd1", 0); },
         "Could not get MTD device info for /dev/mtd1, errno = 5"},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.function);
        EXPECT_EQ(c.call(), -1);
        EXPECT_TRUE(LoggedAt(c.function, c.message)) << sandbox::SyslogText();
    }
    // None of the failed calls went on to erase, lock or unlock.
    EXPECT_EQ(CountOf(sim, "erase") + CountOf(sim, "lock") + CountOf(sim, "unlock"), 0);
}

}  // namespace
