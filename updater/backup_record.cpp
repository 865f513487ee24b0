#include "updater/backup_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
// Far above what a record of a few images or partitions needs.
constexpr size_t kMaxRecordBytes = 64 * 1024;
// The longest word cksum prints for a checksum or a size.
constexpr size_t kMaxWord = 15;

bool IsRootDir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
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

// "CRC SIZE" of the file as cksum prints them, or empty.
std::string Checksum(const std::string &path)
{
    char crc[16] = "";
    char size[16] = "";
    if (UPDTGetCksum(path.c_str(), crc, size) != 0 || !IsNumber(crc) || !IsNumber(size))
        return "";
    return std::string(crc) + " " + size;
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

BackupRecord::BackupRecord(std::string dir) : dir_(std::move(dir)) {}

bool BackupRecord::Load()
{
    sums_.clear();
    if (!IsRootDir(dir_))
        return false;
    const UniqueFd fd = TLIBISharedTmpOpen(UPDTJoinPath(dir_.c_str(), kRecordName).c_str());
    std::string text;
    std::map<std::string, std::string> sums;
    if (!fd || !ReadAll(fd.get(), text) || !Parse(text, sums))
        return false;
    for (const auto &[name, sum] : sums) {
        if (sum == kNoCopy)
            continue;
        const std::string copy = UPDTJoinPath(dir_.c_str(), name.c_str());
        if (!TLIBISharedTmpIsRootOwned(copy.c_str()) || Checksum(copy) != sum) {
            UPDT_LOG("backup record of %s does not match %s", dir_.c_str(), name.c_str());
            return false;
        }
    }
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
    const std::string copy = UPDTJoinPath(dir_.c_str(), name.c_str());
    // On disk before the record says it is there.
    const UniqueFd fd = TLIBISharedTmpOpen(copy.c_str());
    if (!fd || fsync(fd.get()) != 0)
        return false;
    const std::string sum = Checksum(copy);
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
    if (sums_.empty() || !IsRootDir(dir_))
        return false;
    std::string text;
    for (const auto &[name, sum] : sums_)
        text.append(sum == kNoCopy ? kNoCopyWords : sum).append(" ").append(name).append("\n");
    const std::string path = UPDTJoinPath(dir_.c_str(), kRecordName);
    const std::string fresh = path + kNewSuffix;
    UniqueFd fd = TLIBISharedTmpCreate(fresh.c_str(), kRecordMode);
    if (!fd || !WriteAll(fd.get(), text) || fsync(fd.get()) != 0 || close(fd.release()) != 0 ||
        rename(fresh.c_str(), path.c_str()) != 0)
        return false;
    // The rename itself on disk.
    const UniqueFd dir(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir && fsync(dir.get()) == 0;
}

void BackupRecord::Remove() const
{
    if (!IsRootDir(dir_))
        return;
    const std::string path = UPDTJoinPath(dir_.c_str(), kRecordName);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        UPDT_LOG("fail to remove %s: %m", path.c_str());
    unlink((path + kNewSuffix).c_str());
}
