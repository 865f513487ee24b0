/*
 * Simulates a NOR flash chip as a sparse file that holds each byte's complement, mapped into
 * memory, and exposes devices that are windows onto ranges of it. Load creates and maps the file,
 * lays the configured images on it and opens the log. After that, Open, Ioctl, Write and Read
 * check each request against the window, the lock map and any injected fault, act on the mapping,
 * and go through Logged, which writes one line per request and hands back the errno. A window
 * offset becomes a chip offset by adding the window's start, which Resize can move, so lock flags
 * and flips stay keyed to chip offsets.
 */
#include "tests/flashsim/flashsim_chip.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/fusesim/fusesim.h"

namespace flashsim::sim {

// The chip's bytes, mapped from the chip file so that tests read them there
// (each byte's complement: see Chip::inverted_).
class ChipMapping {
public:
    ChipMapping(uint8_t *bytes, size_t length) : bytes_(bytes), length_(length) {}
    ChipMapping(const ChipMapping &) = delete;
    ChipMapping &operator=(const ChipMapping &) = delete;
    // Unmapping here means inverted_ must not be used once mapping_ is gone.
    ~ChipMapping() { munmap(bytes_, length_); }
    uint8_t *bytes() const { return bytes_; }

private:
    uint8_t *bytes_;
    size_t length_;
};

namespace {

// Layout of one FIS directory entry: a 16-byte name, then start, size and datalen as little-endian
// 32-bit words at these byte offsets, with entries kFisEntrySize apart.
constexpr size_t kFisEntrySize = 256;
constexpr size_t kFisNameSize = 16;
constexpr size_t kFisStartAt = 16;
constexpr size_t kFisSizeAt = 24;
constexpr size_t kFisDatalenAt = 32;
// An erased NOR byte reads 0xFF; as the first byte of an entry it ends the FIS directory.
constexpr uint8_t kErased = 0xFF;
// What a NOR chip reports: bits can be cleared one by one, any byte written.
constexpr uint32_t kNorFlags = MTD_CAP_NORFLASH;
constexpr uint32_t kNorWriteSize = 1;

struct RequestRule {
    unsigned request;
    Kind kind;
    size_t inSize;
    size_t outSize;
    bool needsWrite;  // refused with EPERM on a descriptor opened read-only
};

// Looked up by request number. inSize and outSize must equal the caller's argument sizes exactly,
// or Ioctl answers ENOTTY.
constexpr RequestRule kRequests[] = {
    {MEMGETINFO, Kind::GetInfo, 0, sizeof(mtd_info_user), false},
    {MEMERASE, Kind::Erase, sizeof(erase_info_user), 0, true},
    {MEMLOCK, Kind::Lock, sizeof(erase_info_user), 0, true},
    {MEMUNLOCK, Kind::Unlock, sizeof(erase_info_user), 0, true},
    {kResizeRequest, Kind::Resize, sizeof(ResizeRecord), 0, true},
    {kFisEntryRequest, Kind::FisEntry, sizeof(FisRecord), 0, true},
};

std::string Hex(uint64_t value)
{
    // Twenty-four bytes hold "0x", up to sixteen hex digits and the terminator, e.g. Hex(65536) is
    // "0x10000".
    char text[24];
    snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Keeps a log line one word per argument whatever bytes the name holds.
std::string EscapeName(const unsigned char *name, size_t length)
{
    // Trailing NULs are padding of the fixed 16-byte name and are dropped. Spaces, control bytes,
    // bytes from 0x7F up and the backslash become \xHH, so "a b" logs as a\x20b.
    while (length > 0 && name[length - 1] == '\0')
        --length;
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = name[i];
        if (c > ' ' && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Four characters of \xHH plus the terminator.
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    // A name made only of NULs would otherwise leave no word at all in the line.
    return out.empty() ? "\\x00" : out;
}

std::string ArgsOf(Kind kind, const void *in)
{
    switch (kind) {
    case Kind::Erase:
    case Kind::Lock:
    case Kind::Unlock: {
        erase_info_user r;
        // Copied into a local so that in needs no particular alignment.
        memcpy(&r, in, sizeof r);
        return Hex(r.start) + " " + Hex(r.length);
    }
    case Kind::Resize: {
        ResizeRecord r;
        memcpy(&r, in, sizeof r);
        return Hex(r.start) + " " + Hex(r.size);
    }
    case Kind::FisEntry: {
        FisRecord r;
        memcpy(&r, in, sizeof r);
        return EscapeName(r.name, sizeof r.name) + " " + Hex(r.start) + " " + Hex(r.size) + " " +
               Hex(r.datalen);
    }
    default:
        return "";
    }
}

const char *AccessName(int flags)
{
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        return "ro";
    case O_WRONLY:
        return "wo";
    // O_ACCMODE also admits the value 3, which logs as rw.
    default:
        return "rw";
    }
}

void PutLe32(uint8_t *at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool ReadWholeFile(const std::string &path, std::string *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A failed open or a read error gives false; an empty file is a valid empty image.
    return !in.bad();
}

}  // namespace

Chip::Chip(const SimConfig &config) : config_(config) {}

Chip::~Chip() = default;

std::unique_ptr<Chip> Chip::Create(const SimConfig &config, std::string *error)
{
    std::unique_ptr<Chip> chip(new Chip(config));
    if (!chip->Load(error))
        return nullptr;
    return chip;
}

// The chip file starts sparse: all zeros is a fully erased chip, whatever its
// size, and only what the images and writes program takes memory.
bool Chip::Load(std::string *error)
{
    // O_TRUNC followed by ftruncate to chipSize leaves a sparse file of zeros, a fully erased
    // chip, whatever the file held before. If either MakeParents fails, file_ stays empty and the
    // check below reports it.
    if (fusesim::MakeParents(config_.chipPath) && fusesim::MakeParents(config_.logPath))
        file_.reset(open(config_.chipPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file_ || ftruncate(file_.get(), config_.chipSize) != 0) {
        *error = "cannot create " + config_.chipPath + ": " + strerror(errno);
        return false;
    }
    void *map = mmap(nullptr, config_.chipSize, PROT_READ | PROT_WRITE, MAP_SHARED, file_.get(), 0);
    if (map == MAP_FAILED) {
        *error = "cannot map " + config_.chipPath + ": " + strerror(errno);
        return false;
    }
    mapping_ = std::make_unique<ChipMapping>(static_cast<uint8_t *>(map), config_.chipSize);
    inverted_ = mapping_->bytes();
    for (const Image &image : config_.images) {
        std::string content;
        if (!ReadWholeFile(image.path, &content)) {
            *error = "cannot read image " + image.path;
            return false;
        }
        // The sum is taken in 64 bits so that an offset near UINT32_MAX cannot wrap past the
        // check.
        if (uint64_t{image.offset} + content.size() > config_.chipSize) {
            *error = "image " + image.path + " does not fit on the chip at " + Hex(image.offset);
            return false;
        }
        // Put overwrites rather than programs, so where images overlap the later one's bytes
        // remain.
        Put(image.offset, reinterpret_cast<const uint8_t *>(content.data()), content.size());
    }
    // One flag per erase block, all starting as startLocked. The division drops a partial last
    // block, which ParseConfig's whole-file check rules out.
    locked_.assign(config_.chipSize / config_.eraseSize, config_.startLocked);
    // With O_APPEND each write lands at the current end of the log.
    log_.reset(open(config_.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    if (!log_) {
        *error = "cannot create " + config_.logPath + ": " + strerror(errno);
        return false;
    }
    return true;
}

void Chip::Get(uint64_t chipOffset, uint8_t *data, size_t length) const
{
    // Reading complements the stored byte, so a zero in the file reads as 0xFF.
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t>(~inverted_[chipOffset + i]);
}

void Chip::Put(uint64_t chipOffset, const uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        inverted_[chipOffset + i] = static_cast<uint8_t>(~data[i]);
}

// Gives the range's memory back where the file system can punch holes.
void Chip::EraseBytes(uint64_t chipOffset, uint64_t length)
{
    // A punched range reads back as zeros, that is erased. Where punching fails, the same zeros
    // are written into the mapping, which costs memory but gives the same bytes.
    if (fallocate(file_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(chipOffset),
                  static_cast<off_t>(length)) != 0)
        memset(inverted_ + chipOffset, 0, length);
}

int Chip::Open(int device, int flags)
{
    // Only an injected fault can refuse an open; the access mode is logged as ro, wo or rw.
    return Logged(device, Kind::Open, AccessName(flags), Injected(device, Kind::Open));
}

int Chip::Ioctl(int device, int flags, unsigned request, const void *in, size_t inSize, void *out,
                size_t outSize)
{
    const RequestRule *rule = nullptr;
    for (const RequestRule &candidate : kRequests) {
        if (candidate.request == request)
            rule = &candidate;
    }
    // An unknown request or a wrong argument size is logged under the ioctl kind with the request
    // number as its argument, e.g. "PATH ioctl 0x12345678 -> 25" for ENOTTY.
    if (rule == nullptr || inSize != rule->inSize || outSize != rule->outSize)
        return Logged(device, Kind::Ioctl, Hex(request), ENOTTY);
    // Formatted before the request runs, so the log shows what was asked even when the request
    // fails.
    std::string args = ArgsOf(rule->kind, in);
    // The injected fault is counted and decided before the read-only check, so a due fault wins
    // over EPERM.
    int error = Injected(device, rule->kind);
    if (error == 0 && rule->needsWrite && (flags & O_ACCMODE) == O_RDONLY)
        error = EPERM;
    if (error != 0)
        return Logged(device, rule->kind, args, error);
    // Also filled for Resize, whose 8-byte record has the same size; only Erase, Lock and Unlock
    // read range.
    erase_info_user range{};
    if (rule->inSize == sizeof range)
        memcpy(&range, in, sizeof range);
    switch (rule->kind) {
    case Kind::GetInfo:
        error = GetInfo(device, out);
        break;
    case Kind::Erase:
        error = Erase(device, range);
        break;
    case Kind::Lock:
    case Kind::Unlock:
        error = SetLock(device, rule->kind, range);
        break;
    case Kind::Resize: {
        ResizeRecord record;
        memcpy(&record, in, sizeof record);
        error = Resize(device, record);
        break;
    }
    case Kind::FisEntry: {
        FisRecord record;
        memcpy(&record, in, sizeof record);
        error = RewriteFisEntry(device, record);
        break;
    }
    default:  // no rule of the table names another kind
        error = ENOTTY;
        break;
    }
    return Logged(device, rule->kind, args, error);
}

int Chip::GetInfo(int device, void *out)
{
    mtd_info_user info{};
    info.type = MTD_NORFLASH;
    info.flags = kNorFlags;
    // The size comes from the window, so after a Resize MEMGETINFO reports the new size.
    info.size = Size(device);
    info.erasesize = config_.eraseSize;
    info.writesize = kNorWriteSize;
    info.oobsize = 0;
    memcpy(out, &info, sizeof info);
    return 0;
}

// The MTD layer's checks: inside the device, on erase-block boundaries.
bool Chip::RangeValid(int device, const erase_info_user &range) const
{
    uint32_t size = Size(device);
    // Comparing length with size minus start avoids overflowing start plus length. With size
    // 0x40000 and erase size 0x10000, start 0x30000 with length 0x10000 passes and length 0x20000
    // fails. A length of 0 at a valid start passes.
    return range.start < size && range.length <= size - range.start &&
           range.start % config_.eraseSize == 0 && range.length % config_.eraseSize == 0;
}

bool Chip::AnyLocked(uint64_t chipStart, uint64_t length) const
{
    // Without this, chipStart + length - 1 would fall below chipStart and name the wrong block.
    if (length == 0)
        return false;
    uint64_t first = chipStart / config_.eraseSize;
    // With erase size 0x10000, start 0x18000 and length 0x10000 cover blocks 1 and 2.
    uint64_t last = (chipStart + length - 1) / config_.eraseSize;
    for (uint64_t block = first; block <= last; ++block) {
        if (locked_[block])
            return true;
    }
    return false;
}

// A NOR chip refuses to erase a locked block with EROFS; nothing in the range
// is erased then.
int Chip::Erase(int device, const erase_info_user &range)
{
    if (!RangeValid(device, range))
        return EINVAL;
    // Locks are kept per chip block, so the window-relative start is turned into a chip offset
    // first.
    uint64_t chipStart = uint64_t{config_.windows[device].start} + range.start;
    if (AnyLocked(chipStart, range.length))
        return EROFS;
    EraseBytes(chipStart, range.length);
    return 0;
}

int Chip::SetLock(int device, Kind kind, const erase_info_user &range)
{
    if (!RangeValid(device, range))
        return EINVAL;
    uint64_t first = (uint64_t{config_.windows[device].start} + range.start) / config_.eraseSize;
    uint64_t count = range.length / config_.eraseSize;
    // Locks are keyed by chip block, so locking or unlocking through one window affects every
    // window over the same blocks.
    std::fill_n(locked_.begin() + static_cast<ptrdiff_t>(first), count, kind == Kind::Lock);
    return 0;
}

int Chip::Resize(int device, const ResizeRecord &record)
{
    // Only the window moves; the chip bytes and lock flags stay where they are, so the device then
    // shows whatever lies in the new range.
    if (record.size == 0 || record.start % config_.eraseSize != 0 ||
        record.size % config_.eraseSize != 0 || uint64_t{record.start} + record.size > config_.chipSize)
        return EINVAL;
    config_.windows[device].start = record.start;
    config_.windows[device].size = record.size;
    return 0;
}

// The driver erases and rewrites the directory block itself, so neither the
// lock bits nor the rule that writes only clear bits apply to it.
int Chip::RewriteFisEntry(int device, const FisRecord &record)
{
    // Only the device named by fis_device carries the directory; any other device answers as if
    // the request did not exist.
    if (device != config_.fisDevice)
        return ENOTTY;
    const Window &w = config_.windows[device];
    // Steps through whole entries inside the window; a partial entry at its end is never read.
    for (uint64_t at = w.start; at + kFisEntrySize <= uint64_t{w.start} + w.size; at += kFisEntrySize) {
        uint8_t entry[kFisDatalenAt + 4];
        // Only the name and the three words up to datalen are read and rewritten; the rest of each
        // 256-byte entry is left as it is.
        Get(at, entry, sizeof entry);
        if (entry[0] == kErased)
            break;
        // All 16 name bytes must match, NUL padding included.
        if (memcmp(entry, record.name, kFisNameSize) == 0) {
            PutLe32(entry + kFisStartAt, record.start);
            PutLe32(entry + kFisSizeAt, record.size);
            PutLe32(entry + kFisDatalenAt, record.datalen);
            Put(at, entry, sizeof entry);
            return 0;
        }
    }
    // No entry of that name appears before the first erased slot.
    return EINVAL;
}

// Like the MTD layer: a write that starts at or past the end finds no space,
// one that runs over the end is shortened; a locked block refuses it whole.
ssize_t Chip::Write(int device, uint64_t offset, const uint8_t *data, size_t length)
{
    std::string args = Hex(offset) + " " + Hex(length);
    int error = Injected(device, Kind::Write);
    uint32_t size = Size(device);
    if (error == 0 && offset >= size)
        error = ENOSPC;
    // With size 0x1000, offset 0xF00 and length 0x200, 0x100 bytes are written and 0x100 is
    // answered; offset 0x1000 answers -ENOSPC.
    size_t count = error == 0 ? std::min<uint64_t>(length, size - offset) : 0;
    uint64_t chipOffset = config_.windows[device].start + offset;
    // Only the bytes that will actually be written are checked against the lock map.
    if (error == 0 && AnyLocked(chipOffset, count))
        error = EROFS;
    if (error == 0)
        Store(chipOffset, data, count);
    Logged(device, Kind::Write, args, error);
    // A failure answers -errno, e.g. -EROFS, while the log line carries the positive errno.
    return error != 0 ? -error : static_cast<ssize_t>(count);
}

// Programming can only clear bits, so it can only set bits of the
// complement; a flip stands for a bit error of the chip.
void Chip::Store(uint64_t chipOffset, const uint8_t *data, size_t length)
{
    // ORing in the complement ANDs the stored byte with the data. Writing 0x0F over an erased byte
    // reads back 0x0F, and writing 0xF0 over that leaves 0x00.
    for (size_t i = 0; i < length; ++i)
        inverted_[chipOffset + i] |= static_cast<uint8_t>(~data[i]);
    for (Flip &flip : config_.flips) {
        // The offset is checked before subtracting, so the unsigned difference cannot wrap.
        bool inside = flip.offset >= chipOffset && flip.offset - chipOffset < length;
        // A flip hits its byte on each write that covers it, up to times writes in all, or on
        // every such write when times is 0. XOR on the complement inverts the masked bits as read.
        if (inside && (flip.times == 0 || flip.done < flip.times)) {
            inverted_[flip.offset] ^= flip.mask;
            ++flip.done;
        }
    }
}

ssize_t Chip::Read(int device, uint64_t offset, size_t length, uint8_t *data)
{
    int error = Injected(device, Kind::Read);
    uint32_t size = Size(device);
    // A read at or past the end answers 0 bytes rather than an error; a read that hits an injected
    // fault copies nothing.
    size_t count = error == 0 && offset < size ? std::min<uint64_t>(length, size - offset) : 0;
    Get(config_.windows[device].start + offset, data, count);
    Logged(device, Kind::Read, Hex(offset) + " " + Hex(length), error);
    return error != 0 ? -error : static_cast<ssize_t>(count);
}

int Chip::Injected(int device, Kind kind)
{
    int error = 0;
    // Every matching fault counts the call, even after an earlier fault has already set the error,
    // so each seen stays a true count; the first due fault in config order decides. With nth 3 and
    // times 2, the third and fourth calls fail; with times 0, every call from the third fails.
    for (Fault &fault : config_.faults) {
        // A negative fault.device matches every device.
        if (fault.kind != kind || (fault.device >= 0 && fault.device != device))
            continue;
        ++fault.seen;
        bool due = fault.seen >= fault.nth && (fault.times == 0 || fault.seen - fault.nth < fault.times);
        if (error == 0 && due)
            error = fault.error;
    }
    return error;
}

// Written before the answer goes out, so that a test sees every request that
// has been answered.
int Chip::Logged(int device, Kind kind, const std::string &args, int error)
{
    // One line per request, e.g. "PATH erase 0x0 0x10000 -> 0", where the last number is the errno
    // or 0.
    std::string line = Path(device) + " " + KindName(kind);
    if (!args.empty())
        line += " " + args;
    line += " -> " + std::to_string(error) + "\n";
    // A failed or short log write is reported on stderr but does not change the answer.
    if (write(log_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        perror("flashsim: log");
    return error;
}

}  // namespace flashsim::sim
