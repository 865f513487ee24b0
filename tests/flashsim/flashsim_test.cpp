// The flash simulator's rules, checked once through the device files so that
// the flash code's tests can rely on them.
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "lib/unique.h"
#include "tests/flashsim/flashsim_test_helper.h"
#include "tests/sandbox/sandbox_test.h"

namespace flashsim {
namespace {

// A chip of sixteen 4 KiB blocks: zeros up to 0x8000, where "/dev/mtd1"
// begins with a FIS directory; "/dev/mtd0" covers 0x4000 to 0x8000.
constexpr uint32_t kSmallBlock = 0x1000;
// mtd0 covers four 4 KiB blocks from 0x4000 and mtd1 eight blocks from 0x8000, so the two windows
// meet at 0x8000 without overlapping, and mtd1 ends at the chip's last byte, 0xFFFF.
constexpr uint32_t kMtd0Start = 0x4000;
constexpr uint32_t kMtd0Size = 0x4000;
constexpr uint32_t kMtd1Start = 0x8000;
constexpr uint32_t kMtd1Size = 0x8000;

Config SmallConfig()
{
    Config c;
    c.chipSize = 0x10000;
    c.eraseSize = kSmallBlock;
    c.devices = {{"/dev/mtd0", kMtd0Start, kMtd0Size}, {"/dev/mtd1", kMtd1Start, kMtd1Size}};
    c.fisDevice = "/dev/mtd1";
    c.fis = {{"boot", kMtd0Start, kMtd0Size, 0x100}, {"table", kMtd1Start, kMtd1Size, 0x100}};
    // One zero image fills chip bytes 0 to 0x7FFF, so mtd0 starts as programmed zeros rather than
    // erased 0xFF; the tests below compare against zeros for that reason.
    c.images = {{0, std::string(kMtd1Start, '\0')}};
    return c;
}

// Byte i is (7i + 13·seed + i/256) mod 256. Because 7·256 is a multiple of 256, the i>>8 term
// keeps each 256-byte run from repeating the one before it, so a copy shifted by 256 bytes shows
// up. For seed 1: byte 0 is 13, byte 1 is 20, byte 256 is 14.
std::string Pattern(size_t length, unsigned seed)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return bytes;
}

std::string Erased(size_t length)
{
    // 0xFF is what an erased NOR byte reads as.
    return std::string(length, '\xFF');
}

UniqueFd OpenDevice(const std::string &path, int flags = O_RDWR)
{
    // EXPECT_TRUE is used because gtest's ASSERT macros only work in functions returning void. On
    // failure the empty descriptor is returned, and the caller's requests then fail visibly.
    UniqueFd fd(open(path.c_str(), flags | O_CLOEXEC));
    EXPECT_TRUE(fd) << path << ": " << strerror(errno);
    return fd;
}

// 0, or the errno the request failed with.
int Ask(int fd, unsigned long request, const void *arg)
{
    // errno is read immediately after ioctl, before any other call can overwrite it.
    return ioctl(fd, request, arg) == 0 ? 0 : errno;
}

int AskRange(int fd, unsigned long request, uint32_t start, uint32_t length)
{
    // The same erase_info_user record, with start relative to the device, serves MEMERASE, MEMLOCK
    // and MEMUNLOCK.
    erase_info_user range{start, length};
    return Ask(fd, request, &range);
}

int AskResize(int fd, uint32_t start, uint32_t size)
{
    // The start is an offset on the chip, not on the device: resizing mtd0 to {0xC000, 0x2000}
    // makes device offset 0 read chip byte 0xC000.
    ResizeRecord record{start, size};
    return Ask(fd, kResizeRequest, &record);
}

// name holds the 16 bytes of the record's name field, NUL-padded when shorter.
int AskFisEntry(int fd, const std::string &name, uint32_t start, uint32_t size, uint32_t datalen)
{
    // Zero-initialising the record gives the NUL padding. A name longer than 16 bytes is cut to
    // 16, and one of exactly 16 bytes is sent with no NUL.
    FisRecord record{};
    memcpy(record.name, name.data(), std::min(name.size(), sizeof record.name));
    record.start = start;
    record.size = size;
    record.datalen = datalen;
    return Ask(fd, kFisEntryRequest, &record);
}

// The byte count, or -errno.
ssize_t WriteAt(int fd, uint32_t offset, const std::string &bytes)
{
    // pwrite leaves the file offset alone, so calls can be made at any offset in any order.
    ssize_t done = pwrite(fd, bytes.data(), bytes.size(), offset);
    return done < 0 ? -errno : done;
}

std::string ReadAt(int fd, uint32_t offset, size_t length)
{
    std::string bytes(length, '\0');
    ssize_t got = pread(fd, bytes.data(), length, offset);
    // A failed read yields an empty string and a short read yields a shorter one, so comparing
    // with an expected string catches both.
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return bytes;
}

// Little-endian, lowest byte first: 0x7E0000 is stored as 00 00 7E 00 at at..at+3.
void PutLe32(std::string &bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

TEST(FlashSimTest, GetInfoDescribesEachWindowAsNorFlash)
{
    FlashSim sim(BoardConfig());
    ASSERT_TRUE(sim.Started());
    for (const Device &d : sim.config().devices) {
        SCOPED_TRACE(d.path);
        UniqueFd fd = OpenDevice(d.path, O_RDONLY);
        unsigned char raw[32];
        // The record is pre-filled with 0xAA so that a field the simulator leaves unwritten, such
        // as padding, stays 0xAA and fails the check.
        memset(raw, 0xAA, sizeof raw);
        ASSERT_EQ(Ask(fd.get(), MEMGETINFO, raw), 0);
        mtd_info_user info;
        memcpy(&info, raw, sizeof info);
        EXPECT_EQ(info.type, MTD_NORFLASH);
        EXPECT_EQ(info.flags, unsigned{MTD_CAP_NORFLASH});
        EXPECT_EQ(info.writesize, 1u);
        EXPECT_EQ(info.oobsize, 0u);
        EXPECT_EQ(info.padding, 0u);
        // The flash code reads the size at offset 8 and the erase size at 12.
        uint32_t size, erasesize;
        // mtd_info_user puts type at 0, flags at 4, size at 8 and erasesize at 12. The raw copy
        // confirms the flash code's fixed offsets match the layout the simulator fills.
        memcpy(&size, raw + 8, 4);
        memcpy(&erasesize, raw + 12, 4);
        EXPECT_EQ(size, d.size);
        EXPECT_EQ(erasesize, 0x10000u);
        struct stat st {};
        // fstat and lseek(SEEK_END) both have to report the window's size, so that dd and cksum
        // see the device's length.
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.st_size, d.size);
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_END), d.size);
    }
}

TEST(FlashSimTest, WritesOnlyClearBitsUntilTheBlockIsErased)
{
    FlashSim sim(BoardConfig());
    ASSERT_TRUE(sim.Started());
    UniqueFd fd = OpenDevice("/dev/mtd1");
    const std::string first = Pattern(0x1000, 1), second = Pattern(0x1000, 2);
    // Programming only clears bits, so a second write over the first leaves first & second.
    std::string both = first;
    for (size_t i = 0; i < both.size(); ++i)
        both[i] = static_cast<char>(first[i] & second[i]);
    // If the AND happened to equal second, an overwrite could not be told apart from an AND, and
    // the test would prove nothing.
    ASSERT_NE(both, second);

    ASSERT_EQ(WriteAt(fd.get(), 0x100, first), ssize_t{0x1000});
    EXPECT_EQ(ReadAt(fd.get(), 0x100, 0x1000), first);
    ASSERT_EQ(WriteAt(fd.get(), 0x100, second), ssize_t{0x1000});
    EXPECT_EQ(ReadAt(fd.get(), 0x100, 0x1000), both);
    // Offset 0x100 on mtd1 is chip byte 0x40100, so mtd1 begins at 0x40000 on the board chip.
    EXPECT_EQ(sim.Chip(0x40100, 0x1000), both);

    // The erase covers one 64 KiB board block, including 0x100..0x10FF; after it the same write
    // stores second unchanged.
    ASSERT_EQ(AskRange(fd.get(), MEMERASE, 0, 0x10000), 0);
    EXPECT_EQ(ReadAt(fd.get(), 0, 0x10000), Erased(0x10000));
    ASSERT_EQ(WriteAt(fd.get(), 0x100, second), ssize_t{0x1000});
    EXPECT_EQ(sim.Chip(0x40100, 0x1000), second);
}

// Memory the chip file holds, in bytes.
uint64_t ChipFileMemory()
{
    struct stat st {};
    EXPECT_EQ(stat("/run/flashsim/chip", &st), 0);
    // st_blocks counts 512-byte units actually allocated. Since the chip file holds each byte's
    // complement, an erased 0xFF is a zero there, which a sparse file can keep as a hole.
    return uint64_t(st.st_blocks) * 512;
}

// A chip of any size costs only what is programmed on it, so that a test of a
// large device neither waits for nor fills gigabytes.
TEST(FlashSimTest, AnErasedChipOfAnySizeTakesNoMemory)
{
    // 0xFFFF0000 is the largest multiple of the 64 KiB block that a uint32_t size can hold. The
    // one-block image sits in the middle of the chip at 2 GiB.
    constexpr uint32_t kLarge = 0xFFFF0000, kBlock = 0x10000, kImageAt = 0x80000000;
    Config config;
    config.chipSize = kLarge;
    config.eraseSize = kBlock;
    config.devices = {{"/dev/mtd0", 0, kLarge}};
    config.images = {{kImageAt, Pattern(kBlock, 4)}};
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    // Four blocks of allowance cover the image block plus file-system rounding; a chip filled at
    // start would need about 4 GiB.
    EXPECT_LE(ChipFileMemory(), uint64_t{4} * kBlock);

    UniqueFd fd = OpenDevice("/dev/mtd0");
    EXPECT_EQ(ReadAt(fd.get(), kLarge - kBlock, kBlock), Erased(kBlock));
    EXPECT_EQ(ReadAt(fd.get(), kImageAt, kBlock), Pattern(kBlock, 4));
    // The byte just before the image is still erased, and the next is the pattern's first byte, so
    // the image starts exactly at kImageAt.
    EXPECT_EQ(sim.Chip(kImageAt - 1, 2), "\xFF" + Pattern(1, 4));
    ASSERT_EQ(AskRange(fd.get(), MEMERASE, kImageAt, kBlock), 0);
    EXPECT_EQ(ReadAt(fd.get(), kImageAt, kBlock), Erased(kBlock));
    EXPECT_EQ(sim.Chip(kImageAt, kBlock), Erased(kBlock));
    // Once the image block is erased, its bytes read 0xFF again, and the bound shrinks to two
    // blocks.
    EXPECT_LE(ChipFileMemory(), uint64_t{2} * kBlock) << "erasing gives the block's memory back";
}

// Erase, lock and unlock take the same ranges: inside the device, on erase
// block boundaries. Erase fills exactly its range with 0xFF.
TEST(FlashSimTest, RangeRequestsTakeWholeBlocksInsideTheDevice)
{
    struct Case {
        const char *name;
        uint32_t start, length;
        int error;
    };
    // The range is relative to mtd0, which is 0x4000 bytes long. In "length wraps around", 0x1000
    // + 0xFFFFF000 overflows 32 bits to 0, so an end check done in 32 bits would wrongly accept
    // it.
    const Case cases[] = {
        {"first block", 0, kSmallBlock, 0},
        {"whole device", 0, kMtd0Size, 0},
        {"last block", kMtd0Size - kSmallBlock, kSmallBlock, 0},
        {"empty range", kSmallBlock, 0, 0},
        {"start inside a block", 0x800, kSmallBlock, EINVAL},
        {"length not whole blocks", 0, kSmallBlock + 0x800, EINVAL},
        {"start at the end", kMtd0Size, kSmallBlock, EINVAL},
        {"runs past the end", kMtd0Size - kSmallBlock, 2 * kSmallBlock, EINVAL},
        {"length wraps around", kSmallBlock, 0xFFFFF000, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh simulator, so an erase in one case does not change the chip the
        // next case checks.
        FlashSim sim(SmallConfig());
        ASSERT_TRUE(sim.Started());
        UniqueFd fd = OpenDevice("/dev/mtd0");
        // Lock then unlock with the same range runs before the erase, leaving the blocks unlocked
        // for the erase on success and proving that all three requests check the range alike.
        EXPECT_EQ(AskRange(fd.get(), MEMLOCK, c.start, c.length), c.error);
        EXPECT_EQ(AskRange(fd.get(), MEMUNLOCK, c.start, c.length), c.error);
        EXPECT_EQ(AskRange(fd.get(), MEMERASE, c.start, c.length), c.error);
        // The expected bytes span the zeros and mtd1's FIS directory, so a range that spilled out
        // of mtd0 would also show up.
        std::string expected = sim.config().images[0].bytes + FisDirectory(sim.config().fis);
        if (c.error == 0)
            expected.replace(kMtd0Start + c.start, c.length, Erased(c.length));
        EXPECT_EQ(sim.Chip(0, static_cast<uint32_t>(expected.size())), expected);
    }
}

TEST(FlashSimTest, LockedBlocksRefuseEraseAndWriteUntilUnlocked)
{
    Config config = SmallConfig();
    // With every block locked at start, erase and write are refused until a block is unlocked.
    config.startLocked = true;
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    UniqueFd fd = OpenDevice("/dev/mtd0");
    const std::string zeros(kMtd0Size, '\0');

    EXPECT_EQ(AskRange(fd.get(), MEMERASE, 0, kSmallBlock), EROFS);
    EXPECT_EQ(WriteAt(fd.get(), 0, "x"), -EROFS);
    // Only device block 1, bytes 0x1000..0x1FFF, is unlocked here; blocks 0, 2 and 3 stay locked.
    ASSERT_EQ(AskRange(fd.get(), MEMUNLOCK, kSmallBlock, kSmallBlock), 0);
    // One locked block refuses the whole range, and nothing of it is erased.
    EXPECT_EQ(AskRange(fd.get(), MEMERASE, 0, 2 * kSmallBlock), EROFS);
    // The refused erase left mtd0 as the image's zeros, including the unlocked block 1.
    EXPECT_EQ(sim.Chip(kMtd0Start, kMtd0Size), zeros);

    ASSERT_EQ(AskRange(fd.get(), MEMERASE, kSmallBlock, kSmallBlock), 0);
    EXPECT_EQ(WriteAt(fd.get(), kSmallBlock, "\x12"), 1);
    // The two bytes straddle 0x2000, the start of locked block 2. The expected bytes below keep
    // 0x1FFF erased, so a refused write stores none of its bytes.
    EXPECT_EQ(WriteAt(fd.get(), 2 * kSmallBlock - 1, "ab"), -EROFS);  // runs into a locked block
    ASSERT_EQ(AskRange(fd.get(), MEMLOCK, kSmallBlock, kSmallBlock), 0);
    EXPECT_EQ(AskRange(fd.get(), MEMERASE, kSmallBlock, kSmallBlock), EROFS);

    std::string expected = zeros;
    expected.replace(kSmallBlock, kSmallBlock, Erased(kSmallBlock));
    expected[kSmallBlock] = '\x12';
    // Expected: zeros everywhere except block 1, which is erased and has 0x12 in its first byte.
    EXPECT_EQ(sim.Chip(kMtd0Start, kMtd0Size), expected);
}

TEST(FlashSimTest, ReadOnlyDescriptorRefusesRequestsThatChangeTheFlash)
{
    struct Case {
        const char *name;
        int (*ask)(int fd);
    };
    // Capture-less lambdas convert to the plain function pointer in Case. The cases run in this
    // order on the same chip: erase one block, lock and unlock all of mtd1, resize mtd1 to its own
    // window, then rewrite the "boot" entry.
    const Case cases[] = {
        {"erase", [](int fd) { return AskRange(fd, MEMERASE, kSmallBlock, kSmallBlock); }},
        {"lock", [](int fd) { return AskRange(fd, MEMLOCK, 0, kMtd1Size); }},
        {"unlock", [](int fd) { return AskRange(fd, MEMUNLOCK, 0, kMtd1Size); }},
        {"resize", [](int fd) { return AskResize(fd, kMtd1Start, kMtd1Size); }},
        {"fisentry", [](int fd) { return AskFisEntry(fd, "boot", kMtd0Start, kMtd0Size, 0x200); }},
    };
    FlashSim sim(SmallConfig());
    ASSERT_TRUE(sim.Started());
    UniqueFd readOnly = OpenDevice("/dev/mtd1", O_RDONLY);
    UniqueFd readWrite = OpenDevice("/dev/mtd1", O_RDWR);
    mtd_info_user info{};
    // GETINFO changes nothing, so the read-only descriptor may still make it.
    EXPECT_EQ(Ask(readOnly.get(), MEMGETINFO, &info), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The access mode comes from the open flags that OnOpen stores in fh, so the same device
        // refuses a request on one descriptor and accepts it on the other.
        EXPECT_EQ(c.ask(readOnly.get()), EPERM);
        EXPECT_EQ(c.ask(readWrite.get()), 0);
    }
}

#if defined(__x86_64__)
// The 32-bit x86 number of ioctl, for the 32-bit system call entry.
constexpr long kIoctl32 = 54;

// ioctl as a 32-bit program makes it on this 64-bit kernel: through the
// 32-bit system call entry, with the record below 4 GiB. The kernel hands
// such a request to the file system as a compat ioctl. 0, or the errno.
int Ask32(int fd, unsigned long request, void *arg, size_t size)
{
    // MAP_32BIT places the page in the low 2 GiB, so its address fits the 32-bit register that the
    // 32-bit entry reads the argument from.
    void *low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low == MAP_FAILED)
        return errno;
    memcpy(low, arg, size);
    long result;
    // The 32-bit entry takes the call number in eax and arguments in ebx, ecx and edx, and returns
    // -errno in eax. r8 to r11 are listed as clobbered so the compiler keeps nothing in them
    // across the trap.
    asm volatile("int $0x80"
                 : "=a"(result)
                 : "a"(kIoctl32), "b"(long{fd}), "c"(request), "d"(low)
                 : "memory", "r8", "r9", "r10", "r11");
    // The record is copied back so the caller sees whatever the simulator wrote, for example
    // GETINFO's answer.
    memcpy(arg, low, size);
    munmap(low, 4096);
    return result < 0 ? static_cast<int>(-result) : 0;
}

// Whether this kernel takes 32-bit system calls; a kernel without them kills
// the caller.
bool Takes32BitCalls()
{
    // The probe runs in a child so that, on a kernel without the 32-bit entry, only the child is
    // killed.
    pid_t pid = fork();
    if (pid == 0) {
        long result;
        // 20 is getpid on the 32-bit entry; a positive result means the call was served.
        asm volatile("int $0x80" : "=a"(result) : "a"(20L) : "memory", "r8", "r9", "r10", "r11");  // getpid
        _exit(result > 0 ? 0 : 1);
    }
    int status = 0;
    // The answer is true only if the fork succeeded and the child exited normally with 0; a child
    // killed by a signal fails WIFEXITED.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The boards' 32-bit programs on a 64-bit kernel: every request, refused or
// not, gets the answer and the effect a 64-bit caller gets.
TEST(FlashSimTest, AnswersA32BitCallerAsA64BitOne)
{
    if (!Takes32BitCalls())
        GTEST_SKIP() << "this kernel takes no 32-bit system calls";
    struct Request {
        const char *name;
        const char *device;
        unsigned long request;
        std::string record;
        int error;
    };
    // The bytes lambda copies a record's raw bytes into a string, which both calls then send and
    // compare.
    auto bytes = [](const auto &record) { return std::string(reinterpret_cast<const char *>(&record), sizeof record); };
    FisRecord fis{};
    memcpy(fis.name, "boot", 4);
    fis.start = kMtd0Start;
    fis.size = kMtd0Size;
    fis.datalen = 0x200;
    // The requests run in order on one chip: the lock, locked erase and unlock act on block 0, and
    // the resize moves mtd0 to chip 0xC000..0xDFFF, which the following getinfo must report.
    const Request requests[] = {
        {"getinfo", "/dev/mtd0", MEMGETINFO, std::string(sizeof(mtd_info_user), '\xAA'), 0},
        {"erase", "/dev/mtd0", MEMERASE, bytes(erase_info_user{kSmallBlock, kSmallBlock}), 0},
        {"misaligned erase", "/dev/mtd0", MEMERASE, bytes(erase_info_user{1, kSmallBlock}), EINVAL},
        {"lock", "/dev/mtd0", MEMLOCK, bytes(erase_info_user{0, kSmallBlock}), 0},
        {"erase of a locked block", "/dev/mtd0", MEMERASE, bytes(erase_info_user{0, kSmallBlock}), EROFS},
        {"unlock", "/dev/mtd0", MEMUNLOCK, bytes(erase_info_user{0, kSmallBlock}), 0},
        {"resize", "/dev/mtd0", kResizeRequest, bytes(ResizeRecord{0xC000, 0x2000}), 0},
        {"getinfo after the resize", "/dev/mtd0", MEMGETINFO, std::string(sizeof(mtd_info_user), '\0'), 0},
        {"fisentry", "/dev/mtd1", kFisEntryRequest, bytes(fis), 0},
        {"unknown request", "/dev/mtd0", _IOW('M', 99, uint32_t), bytes(uint32_t{0}), ENOTTY},
    };
    // Both runs start from the same configuration. Each request's returned record, and the whole
    // chip afterwards, must match between the 64-bit and 32-bit runs, not just the error codes.
    FlashSim sim64(SmallConfig());
    ASSERT_TRUE(sim64.Started());
    std::vector<std::string> records64;
    for (const Request &r : requests) {
        SCOPED_TRACE(r.name);
        UniqueFd fd = OpenDevice(r.device);
        std::string record = r.record;
        EXPECT_EQ(Ask(fd.get(), r.request, record.data()), r.error);
        records64.push_back(record);
    }
    const std::string chip64 = sim64.Chip();
    // sim64 is stopped before sim32 starts because both use the same device paths.
    sim64.Stop();

    FlashSim sim32(SmallConfig());
    ASSERT_TRUE(sim32.Started());
    for (size_t i = 0; i < std::size(requests); ++i) {
        const Request &r = requests[i];
        SCOPED_TRACE(r.name);
        UniqueFd fd = OpenDevice(r.device);
        std::string record = r.record;
        EXPECT_EQ(Ask32(fd.get(), r.request, record.data(), record.size()), r.error);
        EXPECT_EQ(record, records64[i]);
    }
    EXPECT_EQ(sim32.Chip(), chip64);
}
#endif

TEST(FlashSimTest, ReadAndWriteStopAtTheEndOfTheDevice)
{
    FlashSim sim(SmallConfig());
    ASSERT_TRUE(sim.Started());
    UniqueFd fd = OpenDevice("/dev/mtd0");
    // Erasing first means the later writes land on 0xFF bytes, so what is stored is exactly what
    // was written.
    ASSERT_EQ(AskRange(fd.get(), MEMERASE, 0, kMtd0Size), 0);

    EXPECT_EQ(WriteAt(fd.get(), kMtd0Size, "a"), -ENOSPC);
    EXPECT_EQ(WriteAt(fd.get(), kMtd0Size + 0x1000, "a"), -ENOSPC);
    // The write starts 2 bytes before the end, so it is cut to 2 bytes and returns a short count
    // rather than an error.
    EXPECT_EQ(WriteAt(fd.get(), kMtd0Size - 2, std::string(4, '\0')), 2);
    // The read asks for 8 bytes but gets 4: two erased bytes and the two zeros just written.
    EXPECT_EQ(ReadAt(fd.get(), kMtd0Size - 4, 8), std::string("\xFF\xFF\0\0", 4));
    // A read at the end returns 0 bytes (end of file), not an error.
    EXPECT_EQ(ReadAt(fd.get(), kMtd0Size, 8), "");
    // The device after it is untouched.
    EXPECT_EQ(sim.Chip(kMtd0Start + kMtd0Size, 4), FisDirectory(sim.config().fis).substr(0, 4));
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_END), kMtd0Size);
    // Writing at the end through write() gives -1 with ENOSPC, just as pwrite did.
    EXPECT_EQ(write(fd.get(), "a", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST(FlashSimTest, ResizeMovesTheWindowOverTheChip)
{
    Config config = SmallConfig();
    // With no FIS device, no directory is placed, so the whole chip holds only the pattern.
    config.fisDevice.clear();
    config.images = {{0, Pattern(config.chipSize, 3)}};
    const std::string chip = config.images[0].bytes;
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    UniqueFd fd = OpenDevice("/dev/mtd0");

    // The window may move over any part of the chip; 0xC000..0xDFFF lies inside mtd1's range.
    ASSERT_EQ(AskResize(fd.get(), 0xC000, 0x2000), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    // Attributes are not cached, so fstat already sees the new size.
    EXPECT_EQ(st.st_size, 0x2000);
    mtd_info_user info{};
    ASSERT_EQ(Ask(fd.get(), MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, 0x2000u);
    // Asking for 0x4000 bytes returns only the 0x2000 the resized window holds.
    EXPECT_EQ(ReadAt(fd.get(), 0, 0x4000), chip.substr(0xC000, 0x2000));
    // Device block 0 is now chip 0xC000, which is what gets erased.
    ASSERT_EQ(AskRange(fd.get(), MEMERASE, 0, kSmallBlock), 0);
    std::string expected = chip;
    expected.replace(0xC000, kSmallBlock, Erased(kSmallBlock));
    EXPECT_EQ(sim.Chip(), expected);

    struct Case {
        const char *name;
        uint32_t start, size;
    };
    // "beyond the chip": 0xE000 + 0x4000 = 0x12000 is past 0x10000. "wraps around": 0xFFFFF000 +
    // 0x2000 overflows to 0x1000. An empty window is refused too.
    const Case refused[] = {
        {"start inside a block", 0xC800, 0x2000},
        {"size not whole blocks", 0xC000, 0x1800},
        {"beyond the chip", 0xE000, 0x4000},
        {"wraps around", 0xFFFFF000, 0x2000},
        {"empty", 0xC000, 0},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AskResize(fd.get(), c.start, c.size), EINVAL);
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        // After each refusal the window is still 0x2000 bytes.
        EXPECT_EQ(st.st_size, 0x2000);
    }
    // Resizing back over the whole chip shows all of it, including the block erased through the
    // small window.
    EXPECT_EQ(AskResize(fd.get(), 0, config.chipSize), 0);
    EXPECT_EQ(ReadAt(fd.get(), 0, config.chipSize), expected);
}

TEST(FlashSimTest, FisEntryRewriteReplacesTheEntryOfThatName)
{
    const std::string sixteen = "sixteen-chars-ab";
    struct Case {
        const char *name;
        std::string sent;  // the record's 16-byte name field
        const char *device;
        int error;
        int changed;  // index of the entry rewritten, -1 for none
    };
    // Names are compared as all 16 bytes. "zImag" and "zImage\0x" match no entry even though a
    // name "zImage" exists, and only the FIS directory device (mtd5 here) takes the request at
    // all.
    const Case cases[] = {
        {"name with a blank", "RedBoot Config", "/dev/mtd5", 0, 4},
        {"sixteen characters without NUL", sixteen, "/dev/mtd5", 0, 6},
        {"prefix of a name", "zImag", "/dev/mtd5", EINVAL, -1},
        {"bytes after the NUL count", std::string("zImage\0x", 8), "/dev/mtd5", EINVAL, -1},
        {"unknown name", "kernel", "/dev/mtd5", EINVAL, -1},
        {"entry after the end of the directory", "hidden", "/dev/mtd5", EINVAL, -1},
        {"not the FIS directory device", "RedBoot", "/dev/mtd1", ENOTTY, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config config = BoardConfig();
        config.startLocked = true;  // the driver rewrites the block itself
        // The added entry, at index 6, has a name of exactly 16 characters with no terminating
        // NUL.
        config.fis.push_back({sixteen, 0x10000, 0x20000, 0x30000});
        const uint32_t fisStart = config.fis[5].start;
        const std::string directory = FisDirectory(config.fis);
        // An entry named "hidden", in directory format, is placed right after the directory's last
        // entry; the refusal shows that rewrites stop at the directory's end.
        config.images = {{fisStart + static_cast<uint32_t>(directory.size()), FisDirectory({{"hidden", 1, 2, 3}})}};
        FlashSim sim(config);
        ASSERT_TRUE(sim.Started());
        // The check covers one 64 KiB block from fisStart, where the directory lies.
        const std::string before = sim.Chip(fisStart, 0x10000);

        UniqueFd fd = OpenDevice(c.device);
        EXPECT_EQ(AskFisEntry(fd.get(), c.sent, 0x7E0000, 0x20000, 0x1234), c.error);
        std::string expected = before;
        if (c.changed >= 0) {
            // Entries are 256 bytes, with start at +16, size at +24 and datalen at +32. For entry
            // 4 that is offsets 1040, 1048 and 1056; every other byte must stay as it was.
            PutLe32(expected, c.changed * 256 + 16, 0x7E0000);
            PutLe32(expected, c.changed * 256 + 24, 0x20000);
            PutLe32(expected, c.changed * 256 + 32, 0x1234);
        }
        EXPECT_EQ(sim.Chip(fisStart, 0x10000), expected);
    }
}

// One step opens a device, makes one request and expects its answer.
struct Step {
    const char *device;
    const char *op;
    int error;
};

int RunStep(const Step &step)
{
    // Every step opens the device again, so each step also counts as an open request, which is
    // what the "open" faults count. A failed open becomes the step's result.
    UniqueFd fd(open(step.device, O_RDWR | O_CLOEXEC));
    if (!fd)
        return errno;
    const std::string op = step.op;
    // lock, unlock and resize use the device's own window, so they succeed without changing what
    // the device shows.
    const uint32_t start = std::string(step.device) == "/dev/mtd0" ? kMtd0Start : kMtd1Start;
    const uint32_t size = std::string(step.device) == "/dev/mtd0" ? kMtd0Size : kMtd1Size;
    if (op == "open")
        return 0;
    if (op == "getinfo") {
        mtd_info_user info{};
        return Ask(fd.get(), MEMGETINFO, &info);
    }
    if (op == "erase")
        return AskRange(fd.get(), MEMERASE, 0, kSmallBlock);
    if (op == "lock")
        return AskRange(fd.get(), MEMLOCK, 0, size);
    if (op == "unlock")
        return AskRange(fd.get(), MEMUNLOCK, 0, size);
    if (op == "resize")
        return AskResize(fd.get(), start, size);
    if (op == "fisentry")
        return AskFisEntry(fd.get(), "boot", kMtd0Start, kMtd0Size, 0x200);
    if (op == "write") {
        ssize_t done = WriteAt(fd.get(), 0, std::string(16, '\0'));
        return done < 0 ? static_cast<int>(-done) : 0;
    }
    // Any other op reads 16 bytes from offset 0.
    char buffer[16];
    return pread(fd.get(), buffer, sizeof buffer, 0) < 0 ? errno : 0;
}

TEST(FlashSimTest, FaultsFailTheChosenRequests)
{
    struct Case {
        const char *name;
        std::vector<Fault> faults;
        std::vector<Step> steps;
    };
    // Fault fields are kind, nth, error, times and device, where "" means any device. The first
    // case counts writes across both devices, so the second write, on mtd1, fails once and the
    // third succeeds.
    const Case cases[] = {
        {"second write on any device, once",
         {{"write", 2, EIO, 1, ""}},
         {{"/dev/mtd0", "write", 0}, {"/dev/mtd1", "write", EIO}, {"/dev/mtd0", "write", 0}}},
        {"every erase from the second on",
         {{"erase", 2, EBUSY, 0, ""}},
         {{"/dev/mtd0", "erase", 0}, {"/dev/mtd0", "erase", EBUSY}, {"/dev/mtd1", "erase", EBUSY}}},
        {"reads counted on one device",
         {{"read", 1, EIO, 2, "/dev/mtd1"}},
         {{"/dev/mtd0", "read", 0}, {"/dev/mtd1", "read", EIO}, {"/dev/mtd0", "read", 0},
          {"/dev/mtd1", "read", EIO}, {"/dev/mtd1", "read", 0}}},
        {"getinfo and open",
         {{"getinfo", 1, ENOMEM, 1, ""}, {"open", 3, EACCES, 1, ""}},
         {{"/dev/mtd0", "getinfo", ENOMEM}, {"/dev/mtd0", "getinfo", 0}, {"/dev/mtd0", "open", EACCES},
          {"/dev/mtd0", "open", 0}}},
        {"lock and unlock apart",
         {{"lock", 1, EIO, 1, ""}, {"unlock", 2, EIO, 1, ""}},
         {{"/dev/mtd0", "lock", EIO}, {"/dev/mtd0", "unlock", 0}, {"/dev/mtd0", "unlock", EIO},
          {"/dev/mtd0", "lock", 0}}},
        {"resize and FIS entry",
         {{"resize", 1, EIO, 1, ""}, {"fisentry", 1, EFAULT, 1, ""}},
         {{"/dev/mtd0", "resize", EIO}, {"/dev/mtd1", "fisentry", EFAULT}, {"/dev/mtd0", "resize", 0},
          {"/dev/mtd1", "fisentry", 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config config = SmallConfig();
        config.faults = c.faults;
        FlashSim sim(config);
        ASSERT_TRUE(sim.Started());
        for (size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(RunStep(c.steps[i]), c.steps[i].error) << "step " << i << ": " << c.steps[i].op;
    }
}

TEST(FlashSimTest, WriteFaultsRefuseOrCorruptTheStoredBytes)
{
    // flipAt is chip offset 0x4010, which is offset 0x10 on mtd0.
    const uint32_t flipAt = kMtd0Start + 0x10;
    const std::string data = Pattern(0x100, 4);
    std::string flipped = data;
    flipped[0x10] ^= 0x01;
    struct Case {
        const char *name;
        std::vector<Fault> faults;
        std::vector<Flip> flips;
        std::string first, second;  // the device's first 0x100 bytes after each write
    };
    // A failed write stores nothing, so its block reads erased. times 1 flips only the first
    // write; times 0 flips every write.
    const Case cases[] = {
        {"failed write stores nothing", {{"write", 1, EIO, 1, ""}}, {}, Erased(0x100), data},
        {"one flip", {}, {{flipAt, 0x01, 1}}, flipped, data},
        {"flip on every write", {}, {{flipAt, 0x01, 0}}, flipped, flipped},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config config = SmallConfig();
        config.faults = c.faults;
        config.flips = c.flips;
        FlashSim sim(config);
        ASSERT_TRUE(sim.Started());
        UniqueFd fd = OpenDevice("/dev/mtd0");
        for (const std::string *expected : {&c.first, &c.second}) {
            // The block is erased before each write, since a second write without an erase would
            // only clear bits in the first. WriteAt's result is not checked because one case fails
            // on purpose.
            ASSERT_EQ(AskRange(fd.get(), MEMERASE, 0, kSmallBlock), 0);
            WriteAt(fd.get(), 0, data);
            EXPECT_EQ(sim.Chip(kMtd0Start, 0x100), *expected);
        }
    }
}

TEST(FlashSimTest, RequestLogRecordsEveryRequestInOrder)
{
    Config config = BoardConfig();
    // mtd1 starts locked, so the unlock below is needed before the erase and the writes.
    config.startLocked = true;
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    {
        UniqueFd fd = OpenDevice("/dev/mtd1");
        mtd_info_user info{};
        EXPECT_EQ(AskRange(fd.get(), MEMUNLOCK, 0, 0x300000), 0);
        EXPECT_EQ(Ask(fd.get(), MEMGETINFO, &info), 0);
        EXPECT_EQ(AskRange(fd.get(), MEMERASE, 0, 0x10000), 0);
        EXPECT_EQ(WriteAt(fd.get(), 0, std::string(0x10, 'a')), 0x10);
        EXPECT_EQ(WriteAt(fd.get(), 0x10, std::string(0x20, 'b')), 0x20);
        EXPECT_EQ(ReadAt(fd.get(), 0, 0x30).size(), 0x30u);
        EXPECT_EQ(AskRange(fd.get(), MEMERASE, 0x100, 0x10000), EINVAL);
        // MEMGETBADBLOCK is a request the simulator does not know. It is logged as a plain ioctl
        // with its number: _IOW('M', 11, an 8-byte offset) = 0x40000000 | 8<<16 | 0x4D<<8 | 0x0B =
        // 0x40084D0B.
        EXPECT_EQ(Ask(fd.get(), MEMGETBADBLOCK, &info), ENOTTY);
    }
    UniqueFd fis = OpenDevice("/dev/mtd5", O_RDONLY);
    // The request is refused with EPERM on a read-only descriptor, yet it is still logged with its
    // name and numbers.
    EXPECT_EQ(AskFisEntry(fis.get(), "RedBoot Config", 0x7E0000, 0x10000, 0x2000), EPERM);

    // Opens log the access mode as "rw" or "ro"; numbers are logged in hex; closing a descriptor
    // adds no entry.
    const std::vector<Request> expected = {
        {"/dev/mtd1", "open", {"rw"}, 0},
        {"/dev/mtd1", "unlock", {"0x0", "0x300000"}, 0},
        {"/dev/mtd1", "getinfo", {}, 0},
        {"/dev/mtd1", "erase", {"0x0", "0x10000"}, 0},
        {"/dev/mtd1", "write", {"0x0", "0x10"}, 0},
        {"/dev/mtd1", "write", {"0x10", "0x20"}, 0},
        {"/dev/mtd1", "read", {"0x0", "0x30"}, 0},
        {"/dev/mtd1", "erase", {"0x100", "0x10000"}, EINVAL},
        {"/dev/mtd1", "ioctl", {"0x40084D0B"}, ENOTTY},
        {"/dev/mtd5", "open", {"ro"}, 0},
        {"/dev/mtd5", "fisentry", {"RedBoot Config", "0x7E0000", "0x10000", "0x2000"}, EPERM},
    };
    const std::vector<Request> requests = sim.Requests();
    EXPECT_EQ(requests, expected);
    EXPECT_EQ(KindsOf(requests, "/dev/mtd1"),
              (std::vector<std::string>{"open", "unlock", "getinfo", "erase", "write", "read", "erase", "ioctl"}));
    ASSERT_EQ(requests.size(), expected.size());
    // Argument 0 is the name, so Number(1) reads the logged start back as a number.
    EXPECT_EQ(requests[10].Number(1), 0x7E0000u);
}

TEST(FlashSimTest, DdAndCksumWorkOnTheDevicePaths)
{
    Config config = BoardConfig();
    config.startLocked = true;
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    {
        UniqueFd fd = OpenDevice("/dev/mtd1");
        ASSERT_EQ(AskRange(fd.get(), MEMUNLOCK, 0, 0x300000), 0);
        // mtd1 is 0x300000 bytes, starting at chip 0x40000; it is unlocked and erased so dd's
        // writes store exactly the image.
        ASSERT_EQ(AskRange(fd.get(), MEMERASE, 0, 0x300000), 0);
    }
    // 0x12345 is not a multiple of 16384, so dd's last write is a short one.
    const std::string image = Pattern(0x12345, 5);
    sandbox::WriteFile("/tmp/zImage", image);

    sandbox::RunResult written = sandbox::Run("/bin/dd", {"dd", "if=/tmp/zImage", "of=/dev/mtd1", "bs=16384"});
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(sim.Chip(0x40000, 0x300000), image + Erased(0x300000 - image.size()));
    // The next partition is still locked: dd fails and nothing is stored.
    const std::string rd = sim.Chip(0x340000, 0x490000);
    EXPECT_NE(sandbox::Run("/bin/dd", {"dd", "if=/tmp/zImage", "of=/dev/mtd2", "bs=16384"}).status, 0);
    EXPECT_EQ(sim.Chip(0x340000, 0x490000), rd);

    sandbox::RunResult dumped = sandbox::Run("/bin/dd", {"dd", "if=/dev/mtd1", "of=/tmp/dump", "bs=16384"});
    EXPECT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_EQ(sandbox::ReadFile("/tmp/dump"), sim.Chip(0x40000, 0x300000));

    sandbox::RunResult device = sandbox::Run("/usr/bin/cksum", {"cksum", "/dev/mtd1"});
    sandbox::RunResult file = sandbox::Run("/usr/bin/cksum", {"cksum", "/tmp/dump"});
    ASSERT_EQ(device.status, 0) << device.err;
    std::istringstream deviceWords(device.out), fileWords(file.out);
    std::string deviceCrc, deviceSize, fileCrc;
    deviceWords >> deviceCrc >> deviceSize;
    fileWords >> fileCrc;
    // cksum prints the CRC, then the size: 3145728 is 0x300000, the whole device, so the CRC
    // covers the erased tail as well.
    EXPECT_EQ(deviceSize, "3145728");
    EXPECT_EQ(deviceCrc, fileCrc);
    EXPECT_FALSE(deviceCrc.empty());
}

TEST(FlashSimTest, ConfigurationMistakesStopTheSimulator)
{
    const std::string head =
        "chip = /run/flashsim/chip\nlog = /run/flashsim/requests.log\n"
        "chip_size = 0x10000\nerase_size = 0x1000\n";
    struct Case {
        const char *name;
        std::string text;
        const char *says;
    };
    // Exit status 2 is the bad-configuration exit. 0xF000 + 0x2000 ends past the 0x10000 chip;
    // 0x800 is not on a block boundary; 38 is ENOSYS, which an erase fault may not use; a 2-byte
    // image at 0xFFFF ends at 0x10001.
    const Case cases[] = {
        {"unknown key", head + "devcie = /dev/mtd0 0 0x1000\n", "line 5: unknown key"},
        {"device beyond the chip", head + "device = /dev/mtd0 0xF000 0x2000\n", "not whole erase blocks inside"},
        {"device not whole blocks", head + "device = /dev/mtd0 0x800 0x1000\n", "not whole erase blocks inside"},
        {"FIS device not declared", head + "fis_device = /dev/mtd0\n", "line 5: names no device"},
        {"unknown fault kind", head + "device = /dev/mtd0 0 0x1000\nfault = * wirte 1 5 1\n", "line 6"},
        {"ENOSYS on an ioctl", head + "device = /dev/mtd0 0 0x1000\nfault = * erase 1 38 1\n", "line 6: ENOSYS"},
        {"image too large", head + "device = /dev/mtd0 0 0x1000\nimage = 0xFFFF /tmp/two\n", "does not fit"},
        {"no device", head, "no device"},
    };
    sandbox::WriteFile("/tmp/two", "ab");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::WriteFile("/tmp/flashsim.conf", c.text);
        sandbox::RunResult run = sandbox::Run(SimulatorProgram(), {"flashsim", "/tmp/flashsim.conf"});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // A rejected configuration mounts nothing, so no device path is left behind.
        EXPECT_FALSE(sandbox::Exists("/dev/mtd0"));
    }
}

TEST(FlashSimTest, NeverMountsOverAFileWithContents)
{
    // mtd1 is listed first and mounts; mtd0 is a regular file that holds data.
    sandbox::WriteFile("/dev/mtd0", "real");
    sandbox::WriteFile("/tmp/flashsim.conf",
                       "chip = /run/flashsim/chip\nlog = /run/flashsim/requests.log\n"
                       "chip_size = 0x10000\nerase_size = 0x1000\n"
                       "device = /dev/mtd1 0 0x1000\ndevice = /dev/mtd0 0x1000 0x1000\n");
    sandbox::RunResult run = sandbox::Run(SimulatorProgram(), {"flashsim", "/tmp/flashsim.conf"});
    // Status 3 is the mount-failure exit, not the configuration one.
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("refusing to mount over /dev/mtd0"), std::string::npos) << run.err;
    EXPECT_EQ(sandbox::ReadFile("/dev/mtd0"), "real");
    // The device mounted before it is unmounted and its file removed again.
    EXPECT_FALSE(sandbox::Exists("/dev/mtd1"));
}

}  // namespace
}  // namespace flashsim
