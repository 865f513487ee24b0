// Checksum-file verification against a fixture directory holding every kind
// of file the checksum file can list.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "lib/cksum/cksum.h"
#include "lib/tlibc.h"
#include "tests/lib/err_mark.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

// kDir holds the fixture and its checksum.tova. kWorkFile is where the checker leaves the cksum
// program's output, which the work-file tests read back.
constexpr const char *kDir = "/tmp/bootmnt";
constexpr const char *kWorkFile = "/tmp/cksum.tmp";

// The CRCs are what the POSIX cksum prints for the contents.
const std::string kLineA = "3648003736 10 a 18 214";  // "0123456789", bytes 4 to 7
const std::string kLineB = "12738659 1 b 1 120";       // "x", its one byte
const std::string kLineC = "3733384285 12 sub/c 20 332";  // "hello world\n", bytes 8 to 11
const std::string kLineEmpty = "4294967295 0 empty 0 2767";
const std::string kLineLink = "0 1 link 6 5";  // the link's text is "a"; the sample is the offset
// The FIFO and device lines list CRC 0 and size 0. Their offsets and samples are the fixed values
// TOVACksumFileSample returns for each kind, whatever offset it is given.
const std::string kLineFifo = "0 0 fifo 51 1824";
const std::string kLineBlock = "0 0 blk 117 2552";
const std::string kLineChar = "0 0 chr 130 1814";
const std::string kAllLines = kLineA + "\n" + kLineB + "\n" + kLineC + "\n" + kLineEmpty + "\n" + kLineLink +
                              "\n" + kLineFifo + "\n" + kLineBlock + "\n" + kLineChar + "\n";
// The totals are the sums over the eight lines. Sizes are 10+1+12+0+1+0+0+0 = 24, and offsets are
// 18+1+20+0+6+51+117+130 = 343. Samples are 214+120+332+2767+5+1824+2552+1814 = 9628.
const std::string kAllTotals = "#Tovacksum 24 343 9628\n";

// 2 GiB and 10 bytes, all holes.
constexpr off_t kBigSize = (off_t{1} << 31) + 10;

// Files a, b and sub/c match the lines above, while three and six are shorter and longer than a
// four-byte sample. big, at 2^31 + 10 bytes, is past the largest int; both the checker and the
// sampler answer TLIBC_ERR_STAT_FAILED for it.
void MakeFixture()
{
    sandbox::WriteFile("/tmp/bootmnt/a", "0123456789");
    sandbox::WriteFile("/tmp/bootmnt/b", "x");
    sandbox::WriteFile("/tmp/bootmnt/sub/c", "hello world\n");
    sandbox::WriteFile("/tmp/bootmnt/three", "abc");
    sandbox::WriteFile("/tmp/bootmnt/six", "abcdef");
    sandbox::WriteFile("/tmp/bootmnt/empty", "");
    ASSERT_EQ(symlink("a", "/tmp/bootmnt/link"), 0);
    ASSERT_EQ(mkfifo("/tmp/bootmnt/fifo", 0644), 0);
    ASSERT_EQ(mknod("/tmp/bootmnt/blk", S_IFBLK | 0600, makedev(7, 0)), 0);
    ASSERT_EQ(mknod("/tmp/bootmnt/chr", S_IFCHR | 0600, makedev(1, 3)), 0);
    sandbox::WriteFile("/tmp/bootmnt/big", "");
    ASSERT_EQ(truncate("/tmp/bootmnt/big", kBigSize), 0);
    // Beside the directory, with a name that begins like it.
    sandbox::WriteFile("/tmp/bootmnt2/x", "outside!");
    // The link's target lies beside kDir under a name sharing its prefix, and the cases expect it
    // to count as outside.
    ASSERT_EQ(symlink("/tmp/bootmnt2/x", "/tmp/bootmnt/outlink"), 0);
}

void WriteList(const std::string &text)
{
    sandbox::WriteFile(std::string(kDir) + "/checksum.tova", text);
}

// strict is passed to TOVACksumCheckDirEx; with 1 the list fails unless it has a totals line.
int CheckDir(int strict = 0)
{
    // The checksum functions return their codes and store none.
    MarkRecord();
    const int code = TOVACksumCheckDirEx(kDir, strict);
    EXPECT_EQ(TLIBCErrGet(), kUntouched);
    return code;
}

// The messages of the checker that match pattern.
size_t CountLogged(const std::string &pattern)
{
    // The pattern must match the whole message after the checker's file and line, and only LOG_ERR
    // lines are counted.
    const std::regex expected(R"(lib/cksum/cksum\.cpp:\d+ )" + pattern);
    size_t count = 0;
    for (const sandbox::SyslogLine &line : sandbox::Syslog())
        count += line.priority == LOG_ERR && std::regex_match(line.message, expected);
    return count;
}

const std::string kOutside = "Realpath is not compatible with input path";
// The error record holds the mark that CheckDir leaves.
const std::string kUnresolved = R"(Failed to get realpath\[0x7700 marker:1\])";

TEST(CksumCheckDir, LinesOfEveryKind)
{
    MakeFixture();
    // Accepted lists can have blanks or tabs between words, a carriage return after the last
    // number, and a last line without a line feed. Trailing words and paths leading back into kDir
    // pass too, and lines after a matching totals line are not read. TLIBC_ERR_CHECKSUM comes from
    // blank lines, an empty list, totals alone, and any other # line. Leading zeros, mismatched
    // values and numbers past 32 bits fail too, without wrapping: 4294967510 is 2^32 + 214 and
    // still fails.
    struct Case {
        const char *name;
        std::string list;
        int expected;
        std::string logged = "";  // kOutside or kUnresolved
        // An offset below the file's size is out of range, as is -1. One past the end fails the
        // read, and 4294967314, which is 2^32 + 18, fails the read rather than acting as 18.
        int strict = 0;
    } cases[] = {
        {"every kind of file", kAllLines, 0},
        {"with totals", kAllLines + kAllTotals, 0},
        {"strict with totals", kAllLines + kAllTotals, 0, "", 1},
        {"strict without totals", kAllLines, TLIBC_ERR_CHECKSUM, "", 1},
        {"blanks and tabs", " \t3648003736\t10  a \t18 214   \n", 0},
        {"carriage return ends a number", kLineA + "\r\n", 0},
        {"carriage return inside the CRC", "3648003736\r 10 a 18 214\n", TLIBC_ERR_CHECKSUM},
        {"last line without line feed", kLineB + "\n" + kLineA, 0},
        {"sample of the first four bytes", "3648003736 10 a 10 198\n", 0},
        {"path back into the directory", "3648003736 10 ../bootmnt/a 18 214\n", 0},
        {"words after the sample", kLineA + " 1 2 3\n", 0},

        {"empty line at the end", kAllLines + "\n", TLIBC_ERR_CHECKSUM},
        {"empty line between", kLineA + "\n\n" + kLineB + "\n", TLIBC_ERR_CHECKSUM},
        {"empty file", "", TLIBC_ERR_CHECKSUM},
        {"only totals", "#Tovacksum 0 0 0\n", TLIBC_ERR_CHECKSUM},
        {"totals end the check", kLineA + "\n#Tovacksum 10 18 214\nnot a line\n", 0},
        {"totals after every line", kAllLines + kAllTotals + "\n", 0},
        {"total of sizes differs", kAllLines + "#Tovacksum 25 343 9628\n", TLIBC_ERR_CHECKSUM},
        {"total of offsets differs", kAllLines + "#Tovacksum 24 342 9628\n", TLIBC_ERR_CHECKSUM},
        {"total of samples differs", kAllLines + "#Tovacksum 24 343 9629\n", TLIBC_ERR_CHECKSUM},
        {"total missing", kAllLines + "#Tovacksum 24 343\n", TLIBC_ERR_CHECKSUM},
        {"total beyond 32 bits", kLineA + "\n#Tovacksum 4294967306 18 214\n", TLIBC_ERR_CHECKSUM},
        {"totals word differs", kLineA + "\n#TovacksumX 10 18 214\n", TLIBC_ERR_CHECKSUM},
        {"totals word after blanks", kLineA + "\n# \tTovacksum 10 18 214\n", 0},
        {"comment", kLineA + "\n# boot images\n", TLIBC_ERR_CHECKSUM},

        {"path missing", "3648003736 10\n", TLIBC_ERR_CHECKSUM},
        {"sample missing", "3648003736 10 a 18\n", TLIBC_ERR_CHECKSUM},
        {"CRC differs", "3648003737 10 a 18 214\n", TLIBC_ERR_CHECKSUM},
        {"CRC with a leading zero", "03648003736 10 a 18 214\n", TLIBC_ERR_CHECKSUM},
        {"size differs", "3648003736 11 a 18 214\n", TLIBC_ERR_CHECKSUM},
        {"size with a leading zero", "3648003736 010 a 18 214\n", TLIBC_ERR_CHECKSUM},
        {"sample differs", "3648003736 10 a 18 215\n", TLIBC_ERR_CHECKSUM},
        {"sample beyond 32 bits", "3648003736 10 a 18 4294967510\n", TLIBC_ERR_CHECKSUM},
        {"link's sample differs", "0 1 link 6 6\n", TLIBC_ERR_CHECKSUM},
        {"link's size differs", "0 2 link 6 5\n", TLIBC_ERR_CHECKSUM},
        {"FIFO's sample differs", "0 0 fifo 51 1825\n", TLIBC_ERR_CHECKSUM},
        {"second line bad", kLineA + "\n12738659 1 b 1 121\n", TLIBC_ERR_CHECKSUM},
        {"offset before the file", "3648003736 10 a 9 214\n", TLIBC_ERR_OUT_OF_RANGE},
        {"negative offset", "3648003736 10 a -1 214\n", TLIBC_ERR_OUT_OF_RANGE},
        {"offset past the end", "3648003736 10 a 40 214\n", TLIBC_ERR_READ_FAILED},
        {"offset beyond 32 bits", "3648003736 10 a 4294967314 214\n", TLIBC_ERR_READ_FAILED},
        {"2 GiB file", "0 2147483658 big 2147483658 0\n", TLIBC_ERR_STAT_FAILED},

        {"path beside the directory", "4290994346 8 ../bootmnt2/x 8 339\n", TLIBC_ERR_CHECKSUM, kOutside},
        {"link out of the directory", "0 15 outlink 15 0\n", TLIBC_ERR_CHECKSUM, kOutside},
        {"missing file", "3648003736 10 gone 18 214\n", TLIBC_ERR_CHECKSUM, kUnresolved},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteList(c.list);
        // Each case must add only the message named in logged. Counts are compared as differences
        // because the syslog keeps earlier cases' lines.
        const size_t outsideBefore = CountLogged(kOutside);
        const size_t unresolvedBefore = CountLogged(kUnresolved);
        EXPECT_EQ(CheckDir(c.strict), c.expected);
        EXPECT_EQ(CountLogged(kOutside) - outsideBefore, c.logged == kOutside ? 1u : 0u);
        EXPECT_EQ(CountLogged(kUnresolved) - unresolvedBefore, c.logged == kUnresolved ? 1u : 0u);
    }
}

TEST(CksumCheckDir, ArgumentsAndChecksumFile)
{
    // A null or empty directory is refused before anything is opened. A directory without
    // checksum.tova fails to open like a missing directory.
    EXPECT_EQ(TOVACksumCheckDir(nullptr), TLIBC_ERR_EMPTY_PATH);
    EXPECT_EQ(TOVACksumCheckDir(""), TLIBC_ERR_EMPTY_PATH);
    EXPECT_EQ(TOVACksumCheckDir("/tmp/no-such-dir"), TLIBC_ERR_OPEN_FAILED);
    MakeFixture();
    EXPECT_EQ(TOVACksumCheckDir(kDir), TLIBC_ERR_OPEN_FAILED);
    WriteList(kLineA + "\n");
    EXPECT_EQ(TOVACksumCheckDir(kDir), 0);
    // Given through a link, the directory is where the link leads.
    ASSERT_EQ(symlink(kDir, "/tmp/mnt-link"), 0);
    EXPECT_EQ(TOVACksumCheckDir("/tmp/mnt-link"), 0);
    // A trailing slash after the link is accepted too.
    EXPECT_EQ(TOVACksumCheckDir("/tmp/mnt-link/"), 0);
}

TEST(CksumCheckDir, ProgramRunsOnlyForFilesItReads)
{
    MakeFixture();
    sandbox::InstallStandin("/usr/bin/cksum", 0, "111 10 whatever\n");
    WriteList("111 10 a 18 214\n" + kLineLink + "\n" + kLineFifo + "\n" + kLineBlock + "\n" + kLineChar + "\n");
    EXPECT_EQ(CheckDir(), 0);
    // The program runs once, for a only, with -o 3 and the full path. The link, FIFO and device
    // lines are checked without it.
    EXPECT_EQ(sandbox::StandinCalls(),
              (std::vector<std::vector<std::string>>{{"/usr/bin/cksum", "-o", "3", "/tmp/bootmnt/a"}}));
}

TEST(CksumCheckDir, ProgramAndWorkFileFailures)
{
    // A nonzero exit fails even when the right CRC is printed, and a missing program fails the
    // same way. Output with another CRC, or none, counts as a mismatch.
    struct Case {
        const char *name;
        void (*prepare)();
        int expected;
    } cases[] = {
        {"program fails", [] { sandbox::InstallStandin("/usr/bin/cksum", 1, "3648003736 10 /tmp/bootmnt/a\n"); },
         TLIBC_ERR_SYSCALL_FAILED},
        {"program missing", [] { ASSERT_EQ(unlink("/usr/bin/cksum"), 0); }, TLIBC_ERR_SYSCALL_FAILED},
        {"program prints another CRC", [] { sandbox::InstallStandin("/usr/bin/cksum", 0, "1 10 a\n"); },
         TLIBC_ERR_CHECKSUM},
        {"program prints nothing", [] { sandbox::InstallStandin("/usr/bin/cksum", 0, ""); }, TLIBC_ERR_CHECKSUM},
        // A directory there is removed, unless another file system is
        // mounted inside it.
        {"work file cannot be made",
         [] {
             std::filesystem::create_directories("/tmp/cksum.tmp/mount");
             mount("tmpfs", "/tmp/cksum.tmp/mount", "tmpfs", 0, "size=64k");
         },
         TLIBC_ERR_SYSCALL_FAILED},
    };
    MakeFixture();
    WriteList(kLineA + "\n");
    // The real program is saved and rewritten before each case, since cases replace or delete it.
    // The work path is removed too, because the last case makes a directory there.
    const std::string program = sandbox::ReadFile("/usr/bin/cksum");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::WriteFile("/usr/bin/cksum", program, 0755);
        std::filesystem::remove_all(kWorkFile);
        c.prepare();
        EXPECT_EQ(CheckDir(), c.expected);
    }
}

TEST(CksumCheckDir, WorkFileIsMadeAfreshNotThroughALink)
{
    MakeFixture();
    WriteList(kLineA + "\n");
    sandbox::WriteFile("/etc/keep", "keep");
    struct Case {
        const char *name;
        const char *linkTarget;
    } cases[] = {{"link to a missing file", "/etc/made-through-link"}, {"link to a file", "/etc/keep"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A link at the work path, whether its target exists or not, must end up replaced by a
        // regular file holding the program's output.
        unlink(kWorkFile);
        ASSERT_EQ(symlink(c.linkTarget, kWorkFile), 0);
        EXPECT_EQ(CheckDir(), 0);
        struct stat st;
        ASSERT_EQ(lstat(kWorkFile, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(sandbox::ReadFile(kWorkFile), "3648003736 10 /tmp/bootmnt/a\n");
    }
    // Neither target was created or written through the link.
    EXPECT_FALSE(sandbox::Exists("/etc/made-through-link"));
    EXPECT_EQ(sandbox::ReadFile("/etc/keep"), "keep");

    // Another user's file there is replaced, not written.
    unlink(kWorkFile);
    sandbox::WriteFile(kWorkFile, "theirs");
    ASSERT_EQ(chown(kWorkFile, 4100, 4100), 0);
    // The hard link keeps the other user's inode, so its unchanged text shows the checker made a
    // new file instead of writing into theirs.
    ASSERT_EQ(link(kWorkFile, "/tmp/their-copy"), 0);
    EXPECT_EQ(CheckDir(), 0);
    EXPECT_EQ(sandbox::ReadFile("/tmp/their-copy"), "theirs");
}

TEST(CksumFileSample, KindsAndPositions)
{
    MakeFixture();
    // offset goes in and comes back as the position sampled, and size plus position leads back to
    // it: for a, 14 gives 4 and 10 gives 0. The sum covers four bytes, or fewer for a shorter
    // file. Links, FIFOs and devices return fixed values whatever offset is given.
    struct Case {
        const char *path;
        int offset;
        int code;
        int position = 0, sum = 0, size = 0;
    } cases[] = {
        {"/tmp/bootmnt/a", 18, 0, 4, 214, 10},
        {"/tmp/bootmnt/a", 14, 0, 4, 214, 10},  // the position read gives itself back
        {"/tmp/bootmnt/a", 10, 0, 0, '0' + '1' + '2' + '3', 10},
        {"/tmp/bootmnt/a", 17, 0, 3, '3' + '4' + '5' + '6', 10},
        {"/tmp/bootmnt/a", 13, 0, 3, '3' + '4' + '5' + '6', 10},
        {"/tmp/bootmnt/b", 1, 0, 0, 'x', 1},
        {"/tmp/bootmnt/six", 9, 0, 2, 'c' + 'd' + 'e' + 'f', 6},  // the last four bytes
        {"/tmp/bootmnt/six", 8, 0, 2, 'c' + 'd' + 'e' + 'f', 6},
        {"/tmp/bootmnt/three", 3, 0, 0, 'a' + 'b' + 'c', 3},
        {"/tmp/bootmnt/three", 5, 0, 0, 'a' + 'b' + 'c', 3},
        {"/tmp/bootmnt/link", 6, 0, 5, 5, 1},
        {"/tmp/bootmnt/fifo", 0, 0, 51, 1824, 0},
        {"/tmp/bootmnt/blk", -1, 0, 117, 2552, 0},
        {"/tmp/bootmnt/chr", 99, 0, 130, 1814, 0},
        {"/tmp/bootmnt/empty", 5, 0, 0, 2767, 0},
        {"/tmp/bootmnt/a", 9, TLIBC_ERR_OUT_OF_RANGE},
        {"/tmp/bootmnt/link", 0, TLIBC_ERR_OUT_OF_RANGE},
        {"/tmp/bootmnt/a", 40, TLIBC_ERR_READ_FAILED},
        {"/tmp/bootmnt/gone", 18, TLIBC_ERR_STAT_FAILED},
        {"/tmp/bootmnt/big", 0, TLIBC_ERR_STAT_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.offset));
        int offset = c.offset;
        int sum = -7;
        int size = -7;
        ASSERT_EQ(TOVACksumFileSample(c.path, &offset, &sum, &size), c.code);
        // On failure every output must keep its value: the offset as given, and -7 in sum and
        // size.
        if (c.code != 0) {
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(sum, -7);
            EXPECT_EQ(size, -7);
            continue;
        }
        EXPECT_EQ(offset, c.position);
        EXPECT_EQ(sum, c.sum);
        EXPECT_EQ(size, c.size);
    }
    int offset = 0;
    int sum = 0;
    // A null size pointer is refused as a bad parameter.
    EXPECT_EQ(TOVACksumFileSample("/tmp/bootmnt/a", &offset, &sum, nullptr), TLIBC_ERR_BAD_PARAMETER);
}

TEST(CksumFileSample, RandomPositionIsFoundAgain)
{
    MakeFixture();
    const std::string bytes = "0123456789";
    for (int round = 0; round < 32; ++round) {
        // An offset of -1 lets the sampler choose a position. For the ten-byte a, it must leave a
        // full four-byte window, so it falls from 0 to 6.
        int offset = -1;
        int sum = 0;
        int size = 0;
        ASSERT_EQ(TOVACksumFileSample("/tmp/bootmnt/a", &offset, &sum, &size), 0);
        ASSERT_GE(offset, 0);
        ASSERT_LE(offset, 6);
        int expected = 0;
        for (int i = offset; i < offset + 4; ++i)
            expected += static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
        EXPECT_EQ(sum, expected);
        EXPECT_EQ(size, 10);
        // What a writer stores, size plus the position, leads back to the same bytes.
        int stored = size + offset;
        int again = 0;
        ASSERT_EQ(TOVACksumFileSample("/tmp/bootmnt/a", &stored, &again, &size), 0);
        EXPECT_EQ(stored, offset);
        EXPECT_EQ(again, sum);
    }
}

TEST(CksumCompareTmp, FirstTwoWordsAsText)
{
    enum class Kind { Content, Missing, LinkToContent, OtherUsersFile };
    struct Case {
        const char *name;
        Kind kind;
        std::string content;
        const char *crc;
        const char *size;
        int expected;
    } cases[] = {
        {"same", Kind::Content, "3648003736 10 /tmp/bootmnt/a\n", "3648003736", "10", 0},
        {"tabs", Kind::Content, "\t3648003736\t10\n", "3648003736", "10", 0},
        {"no line feed", Kind::Content, "0 0", "0", "0", 0},
        {"CRC with a leading zero", Kind::Content, "3648003736 10 a\n", "03648003736", "10", TLIBC_ERR_CHECKSUM},
        {"size with a leading zero", Kind::Content, "3648003736 10 a\n", "3648003736", "010", TLIBC_ERR_CHECKSUM},
        {"only the second line matches", Kind::Content, "1 1\n0 0\n", "0", "0", TLIBC_ERR_CHECKSUM},
        {"one word", Kind::Content, "3648003736\n", "3648003736", "", TLIBC_ERR_CHECKSUM},
        {"empty line", Kind::Content, "\n0 0\n", "0", "0", TLIBC_ERR_CHECKSUM},
        {"empty file", Kind::Content, "", "0", "0", TLIBC_ERR_CHECKSUM},
        // Words are cut at 15 characters; the rest is the next word.
        {"long word", Kind::Content, "1234567890123456 7\n", "123456789012345", "6", 0},
        {"null argument", Kind::Content, "0 0\n", nullptr, "0", TLIBC_ERR_CHECKSUM},
        {"missing", Kind::Missing, "", "0", "0", TLIBC_ERR_OPEN_FAILED},
        {"link", Kind::LinkToContent, "0 0\n", "0", "0", TLIBC_ERR_OPEN_FAILED},
        {"another user's file", Kind::OtherUsersFile, "0 0\n", "0", "0", TLIBC_ERR_OPEN_FAILED},
    };
    // The compare reads only the first line of kWorkFile and its first two words, split on blanks
    // or tabs. It compares them with the arguments as text, so 03648003736 differs from
    // 3648003736.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kWorkFile);
        switch (c.kind) {
        case Kind::Content: sandbox::WriteFile(kWorkFile, c.content); break;
        case Kind::Missing: break;
        case Kind::LinkToContent:
            sandbox::WriteFile("/tmp/real-work-file", c.content);
            ASSERT_EQ(symlink("/tmp/real-work-file", kWorkFile), 0);
            break;
        case Kind::OtherUsersFile:
            sandbox::WriteFile(kWorkFile, c.content);
            ASSERT_EQ(chown(kWorkFile, 4100, 4100), 0);
            break;
        }
        MarkRecord();
        // A missing file, a link or another user's file all fail to open, and a null CRC counts as
        // a mismatch. In each case the error record stays untouched.
        EXPECT_EQ(TOVACksumCompareTmp(c.crc, c.size), c.expected);
        EXPECT_EQ(TLIBCErrGet(), kUntouched);
    }
}

}  // namespace
