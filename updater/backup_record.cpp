#include "updater/backup_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "lib/shared_tmp.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "updater/updater.h"

namespace {

constexpr const char *kRecordName = UPDT_BACKUP_RECORD;
constexpr const char *kNewSuffix = ".new";
constexpr const char *kNoCopy = "-";
constexpr const char *kNoCopyWords = "- -";  // in place of the checksum and size
constexpr mode_t kRecordMode = 0644;
constexpr mode_t kDirMode = 0700;
// Far above what a record of a few images or partitions needs.
constexpr size_t kMaxRecordBytes = 64 * 1024;
// The longest word cksum prints for a checksum or a size.
constexpr size_t kMaxWord = 15;

// A directory no other user may add to, rename in or remove from.
bool IsRootOwnDir(int dir)
{
    struct stat st;
    return fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The regular file of root's with no other name that `name` names in the
// directory, open for reading; never a link, and never an open that blocks
// on a FIFO swapped in meanwhile.
UniqueFd OpenRootFile(int dir, const char *name)
{
    UniqueFd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1)
        return UniqueFd();
    if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        return UniqueFd();
    return fd;
}

// The POSIX CRC that cksum prints, of the bytes and then of their count.
class PosixCrc {
public:
    void Add(const unsigned char *data, size_t size)
    {
        for (size_t i = 0; i < size; ++i)
            Update(data[i]);
        length_ += size;
    }
    uint64_t Length() const { return length_; }
    uint32_t Finish()
    {
        for (uint64_t length = length_; length != 0; length >>= 8)
            Update(static_cast<unsigned char>(length & 0xff));
        return ~crc_;
    }

private:
    void Update(unsigned char byte)
    {
        crc_ ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc_ = (crc_ & 0x80000000u) != 0 ? (crc_ << 1) ^ kPolynomial : crc_ << 1;
    }

    static constexpr uint32_t kPolynomial = 0x04C11DB7;
    uint32_t crc_ = 0;
    uint64_t length_ = 0;
};

// "CRC SIZE" of the open file from its start, as cksum prints them; empty
// when it cannot be read. Summed here, through the descriptor: a program
// given the file's name would open whatever stands at that name by then.
std::string Checksum(int fd)
{
    PosixCrc crc;
    unsigned char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return "";
        if (n == 0)
            break;
        crc.Add(buffer, static_cast<size_t>(n));
        at += n;
    }
    const uint64_t length = crc.Length();
    return std::to_string(crc.Finish()) + " " + std::to_string(length);
}

bool IsNumber(const std::string &word)
{
    return !word.empty() && word.size() <= kMaxWord && word.find_first_not_of("0123456789") == std::string::npos;
}

// A name the record may hold: a file of the directory itself, and not the
// record's own files.
bool IsPlainName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\n") == std::string::npos &&
           name.rfind(kRecordName, 0) != 0;
}

bool WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, std::string &text)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxRecordBytes)
            return false;
    }
}

// Parses "CRC SIZE NAME" lines, "- - NAME" for a file without a copy.
bool Parse(const std::string &text, std::map<std::string, std::string> &sums)
{
    if (text.empty() || text.back() != '\n')
        return false;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t first = line.find(' ');
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos)
            return false;
        const std::string crc = line.substr(0, first);
        const std::string size = line.substr(first + 1, second - first - 1);
        const std::string name = line.substr(second + 1);
        const bool none = crc == kNoCopy && size == kNoCopy;
        if (!IsPlainName(name) || (!none && !(IsNumber(crc) && IsNumber(size))))
            return false;
        if (!sums.emplace(name, none ? kNoCopy : crc + " " + size).second)
            return false;
    }
    return true;
}

}  // namespace

BackupRecord::BackupRecord(int dir, std::string path) : dir_(dir), path_(std::move(path)) {}

bool BackupRecord::Load()
{
    sums_.clear();
    if (!IsRootOwnDir(dir_))
        return false;
    const UniqueFd fd = OpenRootFile(dir_, kRecordName);
    std::string text;
    std::map<std::string, std::string> sums;
    if (!fd || !ReadAll(fd.get(), text) || !Parse(text, sums))
        return false;
    for (const auto &[name, sum] : sums) {
        if (sum == kNoCopy)
            continue;
        const UniqueFd copy = OpenRootFile(dir_, name.c_str());
        if (!copy || Checksum(copy.get()) != sum) {
            UPDT_LOG("backup record of %s does not match %s", path_.c_str(), name.c_str());
            return false;
        }
    }
    // Kept: from now on no other user reaches its copies, whatever mode an
    // earlier release gave the directory.
    if (fchmod(dir_, kDirMode) != 0)
        return false;
    sums_ = std::move(sums);
    return true;
}

bool BackupRecord::Names(const std::string &name) const
{
    return sums_.count(name) != 0;
}

bool BackupRecord::HasCopy(const std::string &name) const
{
    const auto found = sums_.find(name);
    return found != sums_.end() && found->second != kNoCopy;
}

bool BackupRecord::AddCopy(const std::string &name)
{
    if (!IsPlainName(name))
        return false;
    // On disk before the record says it is there.
    const UniqueFd fd = OpenRootFile(dir_, name.c_str());
    if (!fd || fsync(fd.get()) != 0)
        return false;
    const std::string sum = Checksum(fd.get());
    if (sum.empty())
        return false;
    sums_[name] = sum;
    return true;
}

void BackupRecord::AddNone(const std::string &name)
{
    if (IsPlainName(name))
        sums_.insert_or_assign(name, std::string(kNoCopy));
}

bool BackupRecord::Write() const
{
    if (sums_.empty() || !IsRootOwnDir(dir_))
        return false;
    std::string text;
    for (const auto &[name, sum] : sums_)
        text.append(sum == kNoCopy ? kNoCopyWords : sum).append(" ").append(name).append("\n");
    const std::string fresh = std::string(kRecordName) + kNewSuffix;
    if (unlinkat(dir_, fresh.c_str(), 0) != 0 && errno != ENOENT)
        return false;
    UniqueFd fd(openat(dir_, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRecordMode));
    if (!fd)
        return false;
    if (!WriteAll(fd.get(), text) || fsync(fd.get()) != 0 || close(fd.release()) != 0 ||
        renameat(dir_, fresh.c_str(), dir_, kRecordName) != 0) {
        // A record cut short is none: nothing of it stays for a later run.
        unlinkat(dir_, fresh.c_str(), 0);
        return false;
    }
    // The rename itself on disk.
    return fsync(dir_) == 0;
}

void BackupRecord::Remove() const
{
    if (!IsRootOwnDir(dir_))
        return;
    if (unlinkat(dir_, kRecordName, 0) != 0 && errno != ENOENT)
        UPDT_LOG("fail to remove %s: %m", UPDTJoinPath(path_.c_str(), kRecordName).c_str());
    unlinkat(dir_, (std::string(kRecordName) + kNewSuffix).c_str(), 0);
}

UniqueFd BackupRecord::OpenCopy(const std::string &name) const
{
    if (!HasCopy(name)) {
        UPDT_LOG("backup record of %s has no copy %s", path_.c_str(), name.c_str());
        return UniqueFd();
    }
    UniqueFd copy = IsRootOwnDir(dir_) ? OpenRootFile(dir_, name.c_str()) : UniqueFd();
    if (copy && Checksum(copy.get()) == sums_.at(name))
        return copy;
    UPDT_LOG("backup record of %s does not match %s", path_.c_str(), name.c_str());
    return UniqueFd();
}

UniqueFd BackupOpenDir(const std::string &path)
{
    UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir && !IsRootOwnDir(dir.get()))
        dir.reset();
    return dir;
}

UniqueFd BackupMakeDir(const std::string &path)
{
    UniqueFd dir = TLIBISharedTmpMakeNewDir(path.c_str(), kDirMode);
    // The umask may have taken more than others' bits.
    if (dir && fchmod(dir.get(), kDirMode) != 0)
        dir.reset();
    return dir;
}
