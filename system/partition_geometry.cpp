// The geometry of a disk partition, as the partition program lists it.
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/tlibc.h"
#include "lib/unique.h"
#include "system/system.h"

namespace {

constexpr const char *kSfdisk = "/sbin/sfdisk";
constexpr const char *kDevDir = "/dev/";
constexpr size_t kArgumentSize = 64;
constexpr int kLineSize = 256;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The words start, end, sectors and id of a listing line: runs of blanks and
// tabs separate words (a line feed belongs to its word), a line that begins
// with a word begins with the device name, which is skipped, and each of the
// four must be closed by a blank or tab.
std::optional<std::array<std::string, 4>> ListingWords(std::string_view line)
{
    size_t at = 0;
    while (at < line.size() && !IsBlank(line[at]))
        ++at;
    std::array<std::string, 4> words;
    for (std::string &word : words) {
        while (at < line.size() && IsBlank(line[at]))
            ++at;
        const size_t begin = at;
        while (at < line.size() && !IsBlank(line[at]))
            ++at;
        if (at == line.size())
            return std::nullopt;
        word = line.substr(begin, at - begin);
    }
    return words;
}

// strtoul as the 32-bit target computes it: an out-of-range magnitude gives
// the largest value, a minus sign negates modulo 2^32.
uint32_t StrToUl32(const std::string &text, int base)
{
    size_t at = 0;
    while (at < text.size() && isspace(static_cast<unsigned char>(text[at])))
        ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        ++at;
    errno = 0;
    const unsigned long long magnitude = strtoull(text.c_str() + at, nullptr, base);
    if (errno == ERANGE || magnitude > UINT32_MAX)
        return UINT32_MAX;
    const auto value = static_cast<uint32_t>(magnitude);
    return negative ? 0u - value : value;
}

}  // namespace

int64_t RCPartitionConfigs(int partition, const char *disk, uint64_t *start, uint32_t *id)
{
    if (disk == nullptr || partition <= 0 || start == nullptr || id == nullptr)
        return -1;
    if (strncmp(disk, kDevDir, strlen(kDevDir)) == 0)
        disk += strlen(kDevDir);
    char partitionArgument[kArgumentSize];
    char diskArgument[kArgumentSize];
    snprintf(partitionArgument, sizeof partitionArgument, "-N%d", partition);
    // A cut name would list another disk.
    const int length = snprintf(diskArgument, sizeof diskArgument, "%s%s", kDevDir, disk);
    if (length < 0 || static_cast<size_t>(length) >= sizeof diskArgument)
        return -1;

    UniquePipe listing(TLIBCPopen(kSfdisk, "r", "-l", "-uS", partitionArgument, diskArgument, nullptr));
    if (!listing)
        return -1;
    char line[kLineSize];
    if (TLIBCProcFgets(line, sizeof line, listing.get()) == nullptr)
        return -1;
    const std::optional<std::array<std::string, 4>> words = ListingWords(line);
    if (!words)
        return -1;
    const auto &[startWord, endWord, sectorsWord, idWord] = *words;
    *start = strtoull(startWord.c_str(), nullptr, 10);
    *id = StrToUl32(idWord, 16);
    return strtoll(sectorsWord.c_str(), nullptr, 10);
}
