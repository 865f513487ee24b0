#include <fcntl.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "lib/alloc_guard.h"
#include "lib/config_line.h"
#include "lib/line_reader.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

// A header line longer than this (line feed included) ends the listing.
constexpr int kHeaderLineMax = 1023;

bool IsWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Logs a failed argument check the way every caller's log expects it.
int BadArgument(const char *file, int line, const char *test)
{
    syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", file, line, test, 0);
    TLIBCErrSet(TLIBC_ERR_BAD_PARAMETER, file, line);
    return -1;
}

// The file opened for reading; the open failure stored when it cannot be.
UniqueFd OpenToRead(const char *path)
{
    UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
    if (!file)
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
    return file;
}

int FileEnumSectionUnguarded(const char *path, SzList **list)
{
    if (path == nullptr || list == nullptr || *list == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFd file = OpenToRead(path);
    if (!file)
        return -1;
    LineReader reader(file.get());
    while (reader.Next()) {
        const char *name = nullptr;
        int nameLength = 0;
        if (!TLIBILineSectionParse(reader.Bytes().data(), reader.Length(), &name, &nameLength))
            continue;
        if (reader.Size() > kHeaderLineMax)
            return -1;
        if (TLIBCSzListPush(list, std::string(name, static_cast<size_t>(nameLength)).c_str()) < 0)
            return -1;
    }
    return (*list)->count;
}

int FileGetSectionUnguarded(const char *path, const char *section, SzHash **hash)
{
    if (path == nullptr || section == nullptr || hash == nullptr || *hash == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFd file = OpenToRead(path);
    if (!file)
        return -1;
    std::string scratch;
    LineReader reader(file.get());
    bool inside = false;
    while (reader.Next()) {
        const char *line = reader.Bytes().data();
        if (!inside) {
            // Only the first section of the name is read.
            inside = line[0] == '[' && TLIBILineIsSection(line, reader.Length()) &&
                     TLIBCFileMatchSection(line, reader.Length(), section) == 1;
            continue;
        }
        if (line[0] == '[')
            break;
        // A line that does not split is skipped; the splitter has stored its code.
        if (!TLIBILineStorePair(reader.Text(), scratch, hash))
            return -1;
    }
    return (*hash)->pairCount;
}

// The value of the key in the first section of the name into buf, cut to
// its size: 0 found; -1 with the section's code when that section is
// missing or holds no pair, or with the key's code when it holds pairs but
// not the key. A key given more than once has its last value.
int FileGetSectionValueUnguarded(const char *path, const char *section, const char *key, char *buf, int size)
{
    UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
    LineReader reader(file.get());
    // The section's header line begins with the name in brackets: the lines
    // without those bytes are passed over unseen.
    const std::string header = std::string("[") + section + "]";
    bool inside = false;
    while (file && !inside && reader.NextHolding(header)) {
        const char *line = reader.Bytes().data();
        inside = line[0] == '[' && TLIBILineIsSection(line, reader.Length()) &&
                 TLIBCFileMatchSection(line, reader.Length(), section) == 1;
    }
    const std::string_view wanted(key);
    bool pairs = false;
    std::optional<std::string> value;
    while (inside && reader.Next()) {
        if (reader.Bytes()[0] == '[')
            break;
        // Every line of the section is split, as the section's reader splits
        // them: one that does not split leaves its code in the record.
        const std::optional<LinePair> pair = TLIBILineSplitPair(reader.Text());
        if (!pair)
            continue;
        pairs = true;
        if (pair->key == wanted)
            value.emplace(pair->value);
    }
    if (!pairs) {
        TLIBC_ERR_SET(TLIBC_ERR_SECTION_NOT_FOUND);
        return -1;
    }
    if (!value) {
        TLIBC_ERR_SET(TLIBC_ERR_KEY_NOT_FOUND);
        return -1;
    }
    const size_t length = std::min(value->size(), static_cast<size_t>(size) - 1);
    std::memcpy(buf, value->data(), length);
    buf[length] = '\0';
    return 0;
}

}  // namespace

int TLIBILineSectionParse(const char *line, int length, const char **nameStart, int *nameLength)
{
    if (line == nullptr || length <= 0 || line[0] != '[')
        return 0;
    int last = length - 1;
    while (last > 0 && IsWhite(line[last]))
        --last;
    if (last == 0 || line[last] != ']')
        return 0;
    if (nameStart != nullptr)
        *nameStart = line + 1;
    if (nameLength != nullptr)
        *nameLength = last - 1;
    return 1;
}

int TLIBILineIsSection(const char *line, int length)
{
    return TLIBILineSectionParse(line, length, nullptr, nullptr);
}

int TLIBILineSectionGet(const char *line, int length, char *buf, int size)
{
    const char *name = nullptr;
    int nameLength = 0;
    if (buf == nullptr || !TLIBILineSectionParse(line, length, &name, &nameLength) || nameLength >= size)
        return 0;
    std::memcpy(buf, name, static_cast<size_t>(nameLength));
    buf[nameLength] = '\0';
    return 1;
}

int TLIBCFileMatchSection(const char *line, int length, const char *name)
{
    if (line == nullptr || name == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t nameLength = std::strlen(name);
    if (length < 0 || static_cast<size_t>(length) < nameLength + 2)
        return 0;
    if (line[0] != '[' || std::memcmp(line + 1, name, nameLength) != 0 || line[nameLength + 1] != ']')
        return 0;
    for (int i = static_cast<int>(nameLength) + 2; i < length; ++i) {
        if (!IsWhite(line[i]))
            return 0;
    }
    return 1;
}

int TLIBCFileEnumSection(const char *path, SzList **list)
{
    return FailOnBadAlloc([&] { return FileEnumSectionUnguarded(path, list); });
}

int TLIBCFileGetSection(const char *path, const char *section, SzHash **hash)
{
    return FailOnBadAlloc([&] { return FileGetSectionUnguarded(path, section, hash); });
}

int TLIBCFileGetSectionValue(const char *path, const char *section, const char *key, char *buf, int size)
{
    if (path == nullptr)
        return BadArgument(__FILE__, __LINE__, "((void *)0) != szFile");
    if (section == nullptr)
        return BadArgument(__FILE__, __LINE__, "((void *)0) != szSection");
    if (key == nullptr)
        return BadArgument(__FILE__, __LINE__, "((void *)0) != szKey");
    if (buf == nullptr)
        return BadArgument(__FILE__, __LINE__, "((void *)0) != szValue");
    if (size <= 0)
        return BadArgument(__FILE__, __LINE__, "0 < cbValue");
    return FailOnBadAlloc([&] { return FileGetSectionValueUnguarded(path, section, key, buf, size); });
}
