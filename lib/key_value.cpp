// Key=value configuration files: one "key=value" entry per line, '#' or ';'
// in the first column starts a comment, keys and values are trimmed of blanks
// and of one enclosing pair of double quotes. Readers take the first (or the
// last) matching line; the writer rewrites the file through a temporary file
// beside it (lib/line_rewrite.h), so that readers see either the old or the
// new file.
#include "lib/tlibc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "lib/alloc_guard.h"
#include "lib/config_line.h"
#include "lib/line_reader.h"
#include "lib/line_rewrite.h"
#include "lib/tlibc_log.h"
#include "lib/unique.h"

namespace {

// TLIBCFileCheckKeyValue reads values into a buffer of this size.
constexpr int kCheckValueSize = 512;

struct KeyLine {
    std::string_view keyField;                   // untrimmed, as written
    std::optional<std::string_view> valueField;  // after the '=' that ends the key
};

// The key field is the first non-empty field between '=' characters; the
// value field follows the '=' that ends it. `text` is the line as C text.
// Comments, and lines made only of '=', hold no key.
std::optional<KeyLine> SplitKeyLine(std::string_view text)
{
    if (!text.empty() && TLIBILineIsComment(text.data()))
        return std::nullopt;
    const size_t key = text.find_first_not_of('=');
    if (key == std::string_view::npos)
        return std::nullopt;
    const size_t equals = text.find('=', key);
    if (equals == std::string_view::npos)
        return KeyLine{text.substr(key), std::nullopt};
    return KeyLine{text.substr(key, equals - key), text.substr(equals + 1)};
}

// Whether a key field that trims to the key could begin where the line's
// blanks end: with the key's first byte, or with the quote trimmed before
// it. Most lines of a file fail this at their first bytes and are passed
// over without being split.
bool MayHoldKey(std::string_view line, std::string_view key)
{
    if (key.empty())
        return true;
    size_t at = 0;
    while (at < line.size() && line[at] == '=')
        ++at;
    while (at < line.size() && TLIBIIsLineBlank(line[at]))
        ++at;
    return at < line.size() && (line[at] == key.front() || line[at] == '"');
}

bool KeyMatches(const KeyLine &fields, std::string_view key)
{
    return TLIBIStrTrimView(fields.keyField, kLineBlanks, true) == key;
}

// The trimmed value, or nothing when the line has no '=' after its key or
// the '=' is followed directly by the end of the line.
std::optional<std::string_view> ValueOf(const KeyLine &fields)
{
    if (!fields.valueField)
        return std::nullopt;
    std::string_view value = fields.valueField->substr(0, fields.valueField->find('\n'));
    if (value.empty())
        return std::nullopt;
    return TLIBIStrTrimView(value, kLineBlanks, true);
}

// The key as the line spells it, for the writer to keep: for a line without
// '=' after its key, that key without the line feed.
std::string_view KeyTextOf(const KeyLine &fields)
{
    std::string_view text = fields.keyField;
    if (!fields.valueField && !text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text;
}

// Write everything or fail.
bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// ---- The writer's pieces

// What TLIBCFileSetKeyValue was asked to write.
struct KeyWrite {
    std::string_view key;
    std::string_view value;
    std::string_view format;
    std::string line;  // the format applied to the caller's key and the value
};

// The rewrite of a file that exists: the first line of the key is replaced
// (keeping that line's spelling of the key) and its later lines dropped; a
// file without the key gains the line at its end.
class KeyReplace {
public:
    explicit KeyReplace(const KeyWrite &request) : request_(request) {}

    bool Line(FILE *out, const LineReader &reader)
    {
        std::optional<KeyLine> fields = SplitKeyLine(reader.Text());
        bool written = true;
        if (fields && KeyMatches(*fields, request_.key)) {
            if (!replaced_) {
                std::string line = *TLIBILineFormat(request_.format, KeyTextOf(*fields), request_.value);
                written = fwrite(line.data(), 1, line.size(), out) == line.size();
                replaced_ = true;
            }
        } else {
            written = fwrite(reader.Line(), 1, reader.Size(), out) == reader.Size();
        }
        if (!written)
            TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
        return written;
    }

    bool End(FILE *out, bool endsOpen)
    {
        if (replaced_)
            return true;
        if ((endsOpen && fputc('\n', out) == EOF) ||
            fwrite(request_.line.data(), 1, request_.line.size(), out) != request_.line.size()) {
            TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
            return false;
        }
        return true;
    }

private:
    const KeyWrite &request_;
    bool replaced_ = false;
};

int RewriteFile(const char *path, FILE *in, const KeyWrite &request)
{
    KeyReplace replace(request);
    const LineRewrite rewrite{
        [&](FILE *out, const LineReader &reader) { return replace.Line(out, reader); },
        [&](FILE *out, bool endsOpen) { return replace.End(out, endsOpen); },
        nullptr,
    };
    return TLIBIRewriteLines(path, in, {}, rewrite) == 0 ? 1 : -1;
}

enum class Created { kDone, kFailed, kExists };

// Creates a missing file holding the one line. A file that this call created
// and could not write in full is removed again: a line cut short by a full
// disk would read back as another value.
Created CreateWithLine(const char *path, std::string_view line)
{
    bool ours = true;
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd && errno == EEXIST) {
        // A symbolic link to a missing file, which is created through the
        // link, or a file that another writer created in the meantime.
        ours = false;
        fd.reset(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        struct stat st;
        if (fd && fstat(fd.get(), &st) == 0 && st.st_size != 0)
            return Created::kExists;
    }
    if (!fd) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return Created::kFailed;
    }
    bool written = WriteAll(fd.get(), line) && fsync(fd.get()) == 0;
    bool closed = close(fd.release()) == 0;
    if (written && closed)
        return Created::kDone;
    if (ours)
        unlink(path);
    else if (truncate(path, 0) != 0) {
        // Nothing more to undo with: the failure is reported either way.
    }
    TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
    return Created::kFailed;
}

int SetKeyValue(const char *path, KeyWrite &request)
{
    // Twice at most: a file found missing may have been created meanwhile.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFile in(fopen(path, "re"));
        if (in)
            return RewriteFile(path, in.get(), request);
        // Only a missing file is created afresh: one that exists but cannot
        // be read must not be replaced by a single line.
        if (errno != ENOENT)
            break;
        Created created = CreateWithLine(path, request.line);
        if (created == Created::kDone)
            return 1;
        if (created == Created::kFailed)
            return -1;
    }
    TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
    return -1;
}

bool KeyRequestValid(const char *key, const char *buf, int size, int flags)
{
    return key != nullptr && flags >= 0 && (buf != nullptr || size == 0);
}

}  // namespace

int TLIBCFileLineKeyMatch(char *line, const char *key)
{
    if (line == nullptr || key == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    const std::optional<KeyLine> fields = SplitKeyLine(line);
    const bool matches = fields && KeyMatches(*fields, key);
    // What is left of the line reads as the key as it was written.
    if (!TLIBILineIsComment(line)) {
        std::memset(line, '\0', std::strspn(line, "="));
        if (fields && fields->valueField)
            line[fields->keyField.data() + fields->keyField.size() - line] = '\0';
    }
    return matches ? 1 : 0;
}

int TLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags)
{
    if (path == nullptr || !KeyRequestValid(key, buf, size, flags)) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
    return TLIBIFileGetKeyValueFd(file ? file.get() : -1, key, buf, size, flags);
}

int TLIBIFileGetKeyValueFd(int fd, const char *key, char *buf, int size, int flags)
{
    if (!KeyRequestValid(key, buf, size, flags)) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (fd < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    const bool lastMatch = (flags & TLIBC_KV_LAST_MATCH) != 0;
    const std::string_view wanted(key);
    int result = 0;
    LineReader reader(fd);
    // A read error ends the search like the end of the file. A line can hold
    // the key only where its bytes do.
    while (reader.NextHolding(wanted)) {
        if (!MayHoldKey(reader.Bytes(), wanted))
            continue;
        std::optional<KeyLine> fields = SplitKeyLine(reader.Text());
        if (!fields || !KeyMatches(*fields, wanted))
            continue;
        if (std::optional<std::string_view> value = ValueOf(*fields)) {
            if (value->size() >= INT_MAX) {
                TLIBC_ERR_SET(TLIBC_ERR_BUFFER_TOO_SMALL);
                return -1;
            }
            int needed = static_cast<int>(value->size()) + 1;
            if (buf != nullptr && needed <= size) {
                memcpy(buf, value->data(), value->size());
                buf[value->size()] = '\0';
            }
            result = needed;
        }
        if (!lastMatch)
            break;
    }
    if (buf != nullptr && result > size) {
        TLIBC_ERR_SET(TLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (result == 0) {
        TLIBC_ERR_SET(TLIBC_ERR_KEY_NOT_FOUND);
        return 0;
    }
    return result;
}

int TLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int absentResult)
{
    if (path == nullptr || key == nullptr || expected == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    char value[kCheckValueSize] = {};
    int found = TLIBCFileGetKeyValue(path, key, value, sizeof(value), 0);
    if (found < 0) {
        TLIBC_LOG(LOG_DEBUG, "TLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", key, TLIBCErrGet(), TLIBCErrGetFile(),
                  TLIBCErrGetLine());
        return 0;
    }
    if (found == 0)
        return absentResult;
    // ASCII letters only: the answer must not depend on the process's locale.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    const unsigned char *a = reinterpret_cast<const unsigned char *>(value);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(expected);
    for (; *a != '\0' && lower(*a) == lower(*b); ++a, ++b) {
    }
    return lower(*a) == lower(*b) ? 1 : 0;
}

int TLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format)
{
    // A line break in either, or an '=' in the key, would write a line that
    // reads back as another key.
    if (path == nullptr || key == nullptr || value == nullptr || strpbrk(key, "=\n") != nullptr ||
        strchr(value, '\n') != nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return FailOnBadAlloc([&] {
        KeyWrite request{key, value, format != nullptr ? format : kDefaultLineFormat, {}};
        std::optional<std::string> line = TLIBILineFormat(request.format, key, value);
        if (!line) {
            TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
            return -1;
        }
        request.line = std::move(*line);
        return SetKeyValue(path, request);
    });
}
