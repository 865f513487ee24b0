// Checksum-file verification: each line of a directory's "checksum.tova"
// against the file it names, and the totals line.
#include "lib/cksum/cksum.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "lib/shared_tmp.h"
#include "lib/tlibc_log.h"
#include "lib/unique.h"

namespace {

constexpr const char *kListName = "checksum.tova";
constexpr const char *kCksumProgram = "/usr/bin/cksum";
// Holds the program's expected first line for the file being checked.
constexpr const char *kWorkFile = "/tmp/cksum.tmp";
constexpr mode_t kWorkFileMode = 0644;

// Lines are read in pieces of at most this many characters.
constexpr int kPieceLength = 511;
// Widths of the fields; a longer field is cut and its rest is the next field.
constexpr size_t kNumberWidth = 15;
constexpr size_t kPathWidth = 255;
constexpr std::string_view kTotalsWord = "Tovacksum";
// What the program's first line must be for the files it is not run on.
constexpr const char *kNotReadLine = "0 0\n";

struct Sample {
    int32_t sum;
    int32_t size;
    int32_t offset;  // the position read
};
// Files that are not read have fixed samples, which the writer stores too.
constexpr Sample kBlockDeviceSample{2552, 0, 117};
constexpr Sample kCharDeviceSample{1814, 0, 130};
constexpr Sample kFifoSample{1824, 0, 51};
constexpr Sample kEmptyFileSample{2767, 0, 0};
constexpr int32_t kSampleBytes = 4;

// The reader takes a negative offset field for what it is, an offset before
// the start of the file; only a writer asks for a position at random.
enum class NegativeOffset { Random, Refused };

struct Totals {
    int32_t sizes = 0;
    int32_t offsets = 0;
    int32_t samples = 0;
};

// The fields of one piece: separated by runs of blanks and tabs, ended also by
// a line feed or the end of the piece. A carriage return is part of a field.
class FieldReader {
public:
    explicit FieldReader(std::string_view piece) : rest_(piece) {}

    // Copies the next field, cut to N - 1 characters, into out; false when
    // the piece has no further field.
    template <size_t N>
    bool Next(char (&out)[N])
    {
        const size_t start = rest_.find_first_not_of(" \t");
        rest_.remove_prefix(start == std::string_view::npos ? rest_.size() : start);
        const size_t end = std::min(rest_.find_first_of(" \t\n"), rest_.size());
        const size_t length = std::min(end, N - 1);
        if (length == 0)
            return false;
        rest_.copy(out, length);
        out[length] = '\0';
        rest_.remove_prefix(length);
        return true;
    }

private:
    std::string_view rest_;
};

// Decimal text as the machine's C library reads it into its 32-bit long:
// white space and a sign may lead, the digits end at the first other
// character, and a value out of range stays at the limit. A 64-bit long must
// not let "4294967306" pass for 10.
int32_t ToInt32(const char *text)
{
    const long long value = strtoll(text, nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// The totals wrap around as 32-bit sums do on the machine.
int32_t Add32(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// "<dir>/<name>"; false when it does not fit, rather than naming another file.
bool JoinPath(char (&out)[PATH_MAX], const char *dir, const char *name)
{
    const int length = snprintf(out, sizeof out, "%s/%s", dir, name);
    return length >= 0 && static_cast<size_t>(length) < sizeof out;
}

// The status of the name itself. The checksum file's numbers are 32-bit, so a
// file of 2 GiB or more fails here, as its status does on the machine.
bool StatusOf(const char *path, struct stat &st)
{
    return lstat(path, &st) == 0 && st.st_size <= INT32_MAX;
}

// Where the sample of a file of `size` bytes is read for the offset o. Given
// a position it produced, it gives the same position back, so the reader
// finds the bytes the writer summed.
int32_t SamplePosition(int32_t size, int32_t o)
{
    if (int64_t{o} + 3 < size)
        return o;
    if (o <= 3)
        return size < kSampleBytes ? 0 : size - kSampleBytes;
    return o - kSampleBytes;
}

int ReadSample(const char *path, int32_t size, int32_t o, Sample &out)
{
    UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return TLIBC_ERR_OPEN_FAILED;
    const int32_t position = SamplePosition(size, o);
    if (lseek(fd.get(), position, SEEK_SET) < 0)
        return TLIBC_ERR_SEEK_FAILED;
    unsigned char bytes[kSampleBytes] = {};
    const size_t wanted = static_cast<size_t>(std::min(size, kSampleBytes));
    size_t got = 0;
    while (got < wanted) {
        const ssize_t n = read(fd.get(), bytes + got, wanted - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got < wanted)
        return TLIBC_ERR_READ_FAILED;
    out = Sample{bytes[0] + bytes[1] + bytes[2] + bytes[3], size, position};
    return 0;
}

// The sample of a kind of file that is never opened, or none.
const Sample *FixedSampleOf(mode_t mode)
{
    if (S_ISBLK(mode))
        return &kBlockDeviceSample;
    if (S_ISCHR(mode))
        return &kCharDeviceSample;
    if (S_ISFIFO(mode))
        return &kFifoSample;
    return nullptr;
}

int SampleOf(const char *path, const struct stat &st, int32_t offsetField, NegativeOffset negative, Sample &out)
{
    if (const Sample *fixed = FixedSampleOf(st.st_mode)) {
        out = *fixed;
        return 0;
    }
    const auto size = static_cast<int32_t>(st.st_size);
    if (size == 0) {
        out = kEmptyFileSample;
        return 0;
    }
    int32_t o;
    if (offsetField >= 0)
        o = offsetField - size;
    else if (negative == NegativeOffset::Random)
        o = static_cast<int32_t>(random() % size);
    else
        return TLIBC_ERR_OUT_OF_RANGE;
    if (o < 0)
        return TLIBC_ERR_OUT_OF_RANGE;
    if (S_ISLNK(st.st_mode)) {
        out = Sample{o, size, o};
        return 0;
    }
    return ReadSample(path, size, o, out);
}

// The work file afresh: whatever stands at its name is removed, never
// written through.
UniqueFile CreateWorkFile()
{
    UniqueFd fd = TLIBISharedTmpCreate(kWorkFile, kWorkFileMode);
    UniqueFile file(fd ? fdopen(fd.get(), "w") : nullptr);
    if (file)
        fd.release();
    return file;
}

int WriteFixedLine(UniqueFile out, const char *line)
{
    const bool written = fputs(line, out.get()) != EOF;
    const bool closed = fclose(out.release()) == 0;
    return written && closed ? 0 : TLIBC_ERR_SYSCALL_FAILED;
}

// The output of the program for path, into out.
int CopyProgramOutput(const char *path, UniqueFile out)
{
    // A path that begins with '-' would be taken for an option.
    char argument[PATH_MAX + 2];
    snprintf(argument, sizeof argument, "%s%s", path[0] == '-' ? "./" : "", path);
    UniquePipe pipe(TLIBCPopen(kCksumProgram, "r", "-o", "3", argument, nullptr));
    if (!pipe)
        return TLIBC_ERR_SYSCALL_FAILED;
    char buffer[4096];
    size_t length;
    while ((length = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        if (fwrite(buffer, 1, length, out.get()) != length)
            return TLIBC_ERR_WRITE_FAILED;
    }
    if (ferror(pipe.get()) || fflush(out.get()) != 0)
        return TLIBC_ERR_WRITE_FAILED;
    if (TLIBCPclose(pipe.release()) != 0)
        return TLIBC_ERR_SYSCALL_FAILED;
    return fclose(out.release()) == 0 ? 0 : TLIBC_ERR_WRITE_FAILED;
}

// The program's expected first line for the file, into the work file.
int WriteExpectedLine(const char *path, const struct stat &st)
{
    UniqueFile out = CreateWorkFile();
    if (!out)
        return TLIBC_ERR_SYSCALL_FAILED;
    if (FixedSampleOf(st.st_mode) != nullptr)
        return WriteFixedLine(std::move(out), kNotReadLine);
    if (S_ISLNK(st.st_mode)) {
        char line[32];
        snprintf(line, sizeof line, "0 %ld\n", static_cast<long>(st.st_size));
        return WriteFixedLine(std::move(out), line);
    }
    return CopyProgramOutput(path, std::move(out));
}

// 0 when the path, resolved, is the directory or lies below it. Whole names
// are compared: "/tmp/bootmnt2" is not inside "/tmp/bootmnt".
int CheckInside(const char *dir, const char *path)
{
    char dirReal[PATH_MAX];
    char pathReal[PATH_MAX];
    if (realpath(dir, dirReal) == nullptr || realpath(path, pathReal) == nullptr) {
        const char *file = TLIBCErrGetFile();
        TLIBC_LOG(LOG_ERR, "Failed to get realpath[0x%04X %s:%d]", TLIBCErrGet(), file != nullptr ? file : "(null)",
                  TLIBCErrGetLine());
        return TLIBC_ERR_CHECKSUM;
    }
    const std::string_view base(dirReal);
    const std::string_view resolved(pathReal);
    const bool inside = resolved.starts_with(base) &&
                        (resolved.size() == base.size() || base.ends_with('/') || resolved[base.size()] == '/');
    if (!inside) {
        TLIBC_LOG(LOG_ERR, "Realpath is not compatible with input path");
        return TLIBC_ERR_CHECKSUM;
    }
    return 0;
}

struct DataLine {
    char crc[kNumberWidth + 1];
    char size[kNumberWidth + 1];
    char name[kPathWidth + 1];
    char offset[kNumberWidth + 1];
    char sample[kNumberWidth + 1];
};

int VerifyLine(const char *dir, std::string_view piece, Totals &totals)
{
    FieldReader fields(piece);
    DataLine line;
    if (!fields.Next(line.crc) || !fields.Next(line.size) || !fields.Next(line.name))
        return TLIBC_ERR_CHECKSUM;
    char path[PATH_MAX];
    if (!JoinPath(path, dir, line.name))
        return TLIBC_ERR_CHECKSUM;
    if (int code = CheckInside(dir, path))
        return code;
    if (!fields.Next(line.offset) || !fields.Next(line.sample))
        return TLIBC_ERR_CHECKSUM;
    // One status serves both the expected line and the sample, so both
    // describe the same kind of file.
    struct stat st;
    if (!StatusOf(path, st))
        return TLIBC_ERR_STAT_FAILED;
    if (int code = WriteExpectedLine(path, st))
        return code;
    const int32_t offsetField = ToInt32(line.offset);
    totals.offsets = Add32(totals.offsets, offsetField);
    Sample sample;
    if (int code = SampleOf(path, st, offsetField, NegativeOffset::Refused, sample))
        return code;
    if (ToInt32(line.sample) != sample.sum || ToInt32(line.size) != sample.size)
        return TLIBC_ERR_CHECKSUM;
    totals.samples = Add32(totals.samples, sample.sum);
    if (int code = TOVACksumCompareTmp(line.crc, line.size))
        return code;
    totals.sizes = Add32(totals.sizes, sample.size);
    return 0;
}

// The totals line after its '#'.
int CheckTotals(std::string_view rest, const Totals &totals)
{
    FieldReader fields(rest);
    char word[kNumberWidth + 1];
    if (!fields.Next(word) || word != kTotalsWord)
        return TLIBC_ERR_CHECKSUM;
    for (int32_t total : {totals.sizes, totals.offsets, totals.samples}) {
        char number[kNumberWidth + 1];
        if (!fields.Next(number) || ToInt32(number) != total)
            return TLIBC_ERR_CHECKSUM;
    }
    return 0;
}

}  // namespace

int TOVACksumCheckDir(const char *dir)
{
    return TOVACksumCheckDirEx(dir, 0);
}

int TOVACksumCheckDirEx(const char *dir, int strict)
{
    if (dir == nullptr || dir[0] == '\0')
        return TLIBC_ERR_EMPTY_PATH;
    char listPath[PATH_MAX];
    if (!JoinPath(listPath, dir, kListName))
        return TLIBC_ERR_OPEN_FAILED;
    UniqueFile list(fopen(listPath, "re"));
    if (!list)
        return TLIBC_ERR_OPEN_FAILED;
    Totals totals;
    bool verified = false;
    char piece[kPieceLength + 1];
    // A read error ends the scan as the end of the file does.
    while (fgets(piece, sizeof piece, list.get()) != nullptr) {
        // Also the empty line at the end of a file: the file has none.
        if (piece[0] == '\n' || piece[0] == '\0')
            return TLIBC_ERR_CHECKSUM;
        if (piece[0] == '#') {
            // Matching totals end the check; what follows is not read.
            if (int code = CheckTotals(piece + 1, totals))
                return code;
            return verified ? 0 : TLIBC_ERR_CHECKSUM;
        }
        if (int code = VerifyLine(dir, piece, totals))
            return code;
        verified = true;
    }
    return verified && strict == 0 ? 0 : TLIBC_ERR_CHECKSUM;
}

int TOVACksumFileSample(const char *path, int *offset, int *sum, int *size)
{
    if (path == nullptr || offset == nullptr || sum == nullptr || size == nullptr)
        return TLIBC_ERR_BAD_PARAMETER;
    struct stat st;
    if (!StatusOf(path, st))
        return TLIBC_ERR_STAT_FAILED;
    Sample sample;
    if (int code = SampleOf(path, st, *offset, NegativeOffset::Random, sample))
        return code;
    *offset = sample.offset;
    *sum = sample.sum;
    *size = sample.size;
    return 0;
}

int TOVACksumCompareTmp(const char *crc, const char *size)
{
    UniqueFd fd = TLIBISharedTmpOpen(kWorkFile);
    UniqueFile in(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!in)
        return TLIBC_ERR_OPEN_FAILED;
    fd.release();
    char line[kPieceLength + 1];
    if (fgets(line, sizeof line, in.get()) == nullptr)
        return TLIBC_ERR_CHECKSUM;
    FieldReader fields(line);
    char first[kNumberWidth + 1];
    char second[kNumberWidth + 1];
    if (crc == nullptr || size == nullptr || !fields.Next(first) || !fields.Next(second) ||
        strcmp(first, crc) != 0 || strcmp(second, size) != 0)
        return TLIBC_ERR_CHECKSUM;
    return 0;
}
