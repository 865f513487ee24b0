// The key=value readers as they were before they found their lines in one
// buffer: each line copied out of the stream by getline, trimmed against a
// set, split before its key is compared. Kept only as the yardstick the
// comparison test holds the library's readers to; codes are stored with the
// file name "reference".
#pragma once

#include <stdio_ext.h>
#include <sys/types.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/tlibc.h"

namespace reference {

inline void SetCode(int code)
{
    TLIBCErrSet(code, "reference", __LINE__);
}

// A line buffer getline has grown, kept from one reader to the next: a
// fresh one for every question grows anew up to the longest line, and under
// the sanitizers every block of that growth passes through their quarantine,
// the largest ones as mappings of their own.
struct LineBuffer {
    char *line = nullptr;
    size_t capacity = 0;
};

class LineReader {
public:
    explicit LineReader(FILE *stream) : stream_(stream), buffer_(std::exchange(Spare(), LineBuffer{}))
    {
        __fsetlocking(stream, FSETLOCKING_BYCALLER);
    }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    // The buffer goes back for the next reader; one a reader inside this
    // one gave back is let go.
    ~LineReader() { std::free(std::exchange(Spare(), buffer_).line); }
    bool Next()
    {
        length_ = getline(&buffer_.line, &buffer_.capacity, stream_);
        return length_ >= 0;
    }
    char *Line() const { return buffer_.line; }
    size_t Size() const { return static_cast<size_t>(length_); }
    int Length() const { return length_ > INT_MAX ? INT_MAX : static_cast<int>(length_); }

private:
    static LineBuffer &Spare()
    {
        static LineBuffer spare;
        return spare;
    }

    FILE *stream_;
    LineBuffer buffer_;
    ssize_t length_ = -1;
};

// A copy of a line that the caller may cut up, in storage kept from one
// line to the next rather than allocated for each.
inline char *Scratch(const char *line)
{
    static std::string scratch;
    scratch.assign(line);
    return scratch.data();
}

// A file's bytes that the readers take in place of the file at its path,
// while it stands: the former readers opened and read the file anew for
// every question, which costs a comparison of many questions on one file
// most of its time in system calls, and tells the yardstick nothing more.
class ReadFrom {
public:
    ReadFrom(std::string path, std::string bytes) : path_(std::move(path)), bytes_(std::move(bytes))
    {
        Current() = this;
    }
    ~ReadFrom() { Current() = nullptr; }
    ReadFrom(const ReadFrom &) = delete;
    ReadFrom &operator=(const ReadFrom &) = delete;

    // A stream of the bytes when they stand for the path; null otherwise,
    // and for no bytes, which are read at the path.
    static FILE *Open(const char *path)
    {
        const ReadFrom *copy = Current();
        if (copy == nullptr || copy->path_ != path || copy->bytes_.empty())
            return nullptr;
        return fmemopen(const_cast<char *>(copy->bytes_.data()), copy->bytes_.size(), "r");
    }

private:
    static ReadFrom *&Current()
    {
        static ReadFrom *current = nullptr;
        return current;
    }

    std::string path_;
    std::string bytes_;
};

struct File {
    explicit File(const char *path) : stream(ReadFrom::Open(path))
    {
        if (stream == nullptr)
            stream = std::fopen(path, "re");
    }
    ~File()
    {
        if (stream != nullptr)
            std::fclose(stream);
    }
    FILE *stream;
};

struct List {
    List() : list(TLIBCSzListAlloc(512)) {}
    ~List() { TLIBCSzListFree(list); }
    SzList *list;
};

constexpr char kBlanks[] = " \t\n\r";

inline std::string_view TrimView(std::string_view text, std::string_view set, bool dropQuotes)
{
    auto inSet = [set](char c) { return set.find(c) != std::string_view::npos; };
    while (!text.empty() && inSet(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && inSet(text.back()))
        text.remove_suffix(1);
    if (dropQuotes && text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return text;
}

inline int TrimSpace(char *text)
{
    const std::string_view kept = TrimView(text, kBlanks, true);
    std::memmove(text, kept.data(), kept.size());
    text[kept.size()] = '\0';
    return static_cast<int>(kept.size());
}

inline bool IsComment(const char *line)
{
    return line[0] == '#' || line[0] == ';';
}

struct KeyLine {
    std::string_view keyField;
    const char *valueField;
};

inline std::optional<KeyLine> SplitKeyLine(char *line)
{
    if (IsComment(line))
        return std::nullopt;
    char *key = line;
    while (*key == '=')
        *key++ = '\0';
    if (*key == '\0')
        return std::nullopt;
    char *equals = std::strchr(key, '=');
    if (equals == nullptr)
        return KeyLine{key, nullptr};
    *equals = '\0';
    return KeyLine{std::string_view(key, static_cast<size_t>(equals - key)), equals + 1};
}

inline int FileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags)
{
    if (path == nullptr || key == nullptr || flags < 0 || (buf == nullptr && size != 0)) {
        SetCode(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    File file(path);
    if (file.stream == nullptr) {
        SetCode(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    const bool lastMatch = (flags & TLIBC_KV_LAST_MATCH) != 0;
    int result = 0;
    LineReader reader(file.stream);
    while (reader.Next()) {
        std::optional<KeyLine> fields = SplitKeyLine(reader.Line());
        if (!fields || TrimView(fields->keyField, kBlanks, true) != key)
            continue;
        if (fields->valueField != nullptr) {
            std::string_view value(fields->valueField);
            value = value.substr(0, value.find('\n'));
            if (!value.empty()) {
                value = TrimView(value, kBlanks, true);
                int needed = static_cast<int>(value.size()) + 1;
                if (buf != nullptr && needed <= size) {
                    std::memcpy(buf, value.data(), value.size());
                    buf[value.size()] = '\0';
                }
                result = needed;
            }
        }
        if (!lastMatch)
            break;
    }
    if (buf != nullptr && result > size) {
        SetCode(TLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (result == 0) {
        SetCode(TLIBC_ERR_KEY_NOT_FOUND);
        return 0;
    }
    return result;
}

// Splits at the first '=' and stores the trimmed pair; a line without '='
// or with an empty key stores the bad-parameter code and nothing else.
inline bool StorePair(const char *line, SzHash **hash)
{
    char *key = Scratch(line);
    char *equals = std::strchr(key, '=');
    if (equals == nullptr) {
        SetCode(TLIBC_ERR_BAD_PARAMETER);
        return true;
    }
    *equals = '\0';
    char *value = equals + 1;
    if (TrimSpace(key) <= 0) {
        SetCode(TLIBC_ERR_BAD_PARAMETER);
        return true;
    }
    TrimSpace(value);
    return TLIBCSzHashSetValue(hash, key, value) >= 0;
}

inline int FileGetPair(const char *path, SzHash **hash)
{
    if (path == nullptr || hash == nullptr || *hash == nullptr) {
        SetCode(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    File file(path);
    if (file.stream == nullptr) {
        SetCode(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    LineReader reader(file.stream);
    while (reader.Next()) {
        if (!IsComment(reader.Line()) && !StorePair(reader.Line(), hash))
            return -1;
    }
    return (*hash)->pairCount;
}

inline int FileGetKeys(const char *path, SzList *keys, SzHash **hash, const char *delimiters)
{
    if (path == nullptr || hash == nullptr || *hash == nullptr || delimiters == nullptr) {
        SetCode(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    List wanted;
    File file(path);
    if (file.stream == nullptr) {
        SetCode(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if (keys != nullptr && TLIBCSzListOr(&wanted.list, keys, 0) == nullptr)
        return -1;
    const bool onlyWanted = wanted.list->count > 0;
    LineReader reader(file.stream);
    while (reader.Next()) {
        if (IsComment(reader.Line()))
            continue;
        char *cursor = Scratch(reader.Line());
        char *key = nullptr;
        while (key == nullptr && cursor != nullptr) {
            char *field = strsep(&cursor, delimiters);
            if (field[0] != '\0')
                key = field;
        }
        if (key == nullptr || cursor == nullptr)
            continue;
        TrimSpace(key);
        TrimSpace(cursor);
        const int at = onlyWanted ? TLIBCSzListFind(wanted.list, key) : -1;
        if (onlyWanted && at < 0)
            continue;
        if (TLIBCSzHashSetValue(hash, key, cursor) < 0)
            return -1;
        if (onlyWanted) {
            (void)TLIBCSzListRemove(wanted.list, at);  // at is an index the search found
            if (wanted.list->count == 0)
                break;
        }
    }
    return (*hash)->pairCount;
}

inline int FileGetSection(const char *path, const char *section, SzHash **hash)
{
    if (path == nullptr || section == nullptr || hash == nullptr || *hash == nullptr) {
        SetCode(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    File file(path);
    if (file.stream == nullptr) {
        SetCode(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    LineReader reader(file.stream);
    bool inside = false;
    while (reader.Next()) {
        const char *line = reader.Line();
        if (!inside) {
            inside = TLIBILineIsSection(line, reader.Length()) &&
                     TLIBCFileMatchSection(line, reader.Length(), section) == 1;
            continue;
        }
        if (line[0] == '[')
            break;
        if (!StorePair(line, hash))
            return -1;
    }
    return (*hash)->pairCount;
}

// The key's value as the section lookup found it before it searched the
// file's bytes: the whole section read into a hash, the key looked up there.
inline int FileGetSectionValue(const char *path, const char *section, const char *key, char *buf, int size)
{
    SzHash *pairs = TLIBCSzHashAlloc(1024);
    int result = -1;
    if (FileGetSection(path, section, &pairs) <= 0) {
        SetCode(TLIBC_ERR_SECTION_NOT_FOUND);
    } else if (const char *value = TLIBCSzHashGetValue(pairs, key); value == nullptr) {
        SetCode(TLIBC_ERR_KEY_NOT_FOUND);
    } else {
        snprintf(buf, static_cast<size_t>(size), "%s", value);
        result = 0;
    }
    TLIBCSzHashFree(pairs);
    return result;
}

inline int FileEnumSection(const char *path, SzList **list)
{
    if (path == nullptr || list == nullptr || *list == nullptr) {
        SetCode(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    File file(path);
    if (file.stream == nullptr) {
        SetCode(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    LineReader reader(file.stream);
    while (reader.Next()) {
        const char *name = nullptr;
        int nameLength = 0;
        if (!TLIBILineSectionParse(reader.Line(), reader.Length(), &name, &nameLength))
            continue;
        if (reader.Size() > 1023)
            return -1;
        if (TLIBCSzListPush(list, std::string(name, static_cast<size_t>(nameLength)).c_str()) < 0)
            return -1;
    }
    return (*list)->count;
}

}  // namespace reference
