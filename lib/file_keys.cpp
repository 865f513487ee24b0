#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "lib/alloc_guard.h"
#include "lib/config_line.h"
#include "lib/line_reader.h"
#include "lib/sz_hash_layout.h"
#include "lib/sz_owner.h"
#include "lib/line_rewrite.h"
#include "lib/tlibc.h"
#include "lib/tlibc_log.h"
#include "lib/unique.h"

namespace {

constexpr int kScratchListSize = 512;
constexpr int kAppendListSize = 1024;
constexpr mode_t kNewFileMode = 0644;

const char *FormatOrDefault(const char *format)
{
    return format != nullptr ? format : kDefaultLineFormat;
}

bool HasLineBreak(const char *text)
{
    return std::strchr(text, '\n') != nullptr;
}

// A key holding '=' or a line break reads back as another key.
bool WritableKey(const char *key)
{
    return std::strpbrk(key, "=\n") == nullptr;
}

// Whether every line written from the hash (and the header) stays one line in
// the given format, its key read back as the one written; what a reader finds
// must be what was written.
bool WritableAsLines(const char *section, SzHash *hash, const char *format)
{
    if (TLIBCFileCheckFormat(format) != 1 || !TLIBILineFormat(FormatOrDefault(format), "", ""))
        return false;
    if (section != nullptr && HasLineBreak(section))
        return false;
    if (hash == nullptr)
        return true;
    const SzHashBucket *buckets = SzHashBuckets(hash);
    for (int32_t i = 0; i < hash->bucketCount; ++i) {
        if (buckets[i].key != 0 &&
            (!WritableKey(SzHashText(hash, buckets[i].key)) || HasLineBreak(SzHashText(hash, buckets[i].value))))
            return false;
    }
    return true;
}

bool WriteText(FILE *stream, const std::string &text)
{
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

bool WritePair(FILE *stream, const char *format, const char *key, const char *value)
{
    const std::optional<std::string> line = TLIBILineFormat(format, key, value);
    return line && WriteText(stream, *line);
}

// One rewrite of TLIBCFileSetKeys: what it applies and how many lines it
// dropped, replaced or appended so far.
struct KeyRewrite {
    SzHash *set;
    SzHash *remove;
    const char *format;
    int count = 0;
};

// Takes a handled key out of its hash, so that it is handled once.
bool Consume(SzHash *hash, const char *key, KeyRewrite &job)
{
    if (TLIBCSzHashRemoveKey(hash, key) == nullptr) {
        TLIBC_LOG(LOG_ERR, "TLIBCSzHashRemoveKey() szKey=%s", key);
        return false;
    }
    job.count += 1;
    return true;
}

// Copies, replaces or drops one line of the old file. Its key is the first
// non-empty '=' field of the trimmed line, trimmed again.
bool MoveLine(FILE *out, const LineReader &reader, KeyRewrite &job)
{
    std::string copy(reader.Line());
    const int trimmed = TLIBCStrTrimSpace(copy.data(), nullptr);
    char *cursor = copy.data();
    const bool mayHoldKey = trimmed > 0 && !TLIBILineIsComment(copy.c_str()) && copy[0] != '\n';
    char *key = mayHoldKey ? TLIBIStrSepNonEmpty(&cursor, "=") : nullptr;
    if (key != nullptr)
        (void)TLIBCStrTrimSpace(key, nullptr);  // fails only for null
    if (key != nullptr && job.remove != nullptr && TLIBCSzHashGetValue(job.remove, key) != nullptr)
        return Consume(job.remove, key, job);
    const char *value = key != nullptr ? TLIBCSzHashGetValue(job.set, key) : nullptr;
    const bool written = value != nullptr ? WritePair(out, job.format, key, value)
                                          : std::fwrite(reader.Line(), 1, reader.Size(), out) == reader.Size();
    if (!written) {
        TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
        return false;
    }
    return value == nullptr || Consume(job.set, key, job);
}

// Appends the set keys no line held, in bucket order, each leaving the hash.
bool AppendLeft(FILE *out, KeyRewrite &job, bool endsOpen)
{
    OwnedSzList keys(kAppendListSize);
    if (keys.list == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return false;
    }
    if (TLIBCSzHashEnumKey(job.set, &keys.list) < 0) {
        TLIBC_LOG(LOG_ERR, "TLIBCSzHashEnumKey() failed!");
        return false;
    }
    for (int i = 0; i < keys.list->count; ++i) {
        const char *key = TLIBCSzListGet(keys.list, i);
        if (key == nullptr || *key == '\0')
            continue;
        if ((endsOpen && std::fputc('\n', out) == EOF) ||
            !WritePair(out, job.format, key, TLIBCSzHashGetValue(job.set, key))) {
            TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
            return false;
        }
        endsOpen = false;
        if (!Consume(job.set, key, job))
            return false;
    }
    return true;
}

int SzHash2FileUnguarded(FILE *stream, const char *section, SzHash *hash, const char *format)
{
    if (stream == nullptr || !WritableAsLines(section, hash, format)) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (section != nullptr && std::fprintf(stream, "[%s]\n", section) < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    if (hash == nullptr)
        return 0;
    const SzHashBucket *buckets = SzHashBuckets(hash);
    for (int32_t i = 0; i < hash->bucketCount; ++i) {
        if (buckets[i].key == 0)
            continue;
        if (!WritePair(stream, FormatOrDefault(format), SzHashText(hash, buckets[i].key),
                       SzHashText(hash, buckets[i].value))) {
            TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
            return -1;
        }
    }
    return 0;
}

int FileSetPairUnguarded(const char *path, SzHash *hash, const char *format)
{
    // Refused before the file is emptied.
    if (path == nullptr || hash == nullptr || !WritableAsLines(nullptr, hash, format)) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile file(std::fopen(path, "we"));
    if (!file) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if (TLIBCSzHash2File(file.get(), nullptr, hash, format) != 0)
        return -1;
    // The bytes reach the file at the flush: a full disk shows up there, and
    // a truncated file must not be reported as written.
    if (std::fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0 || std::fclose(file.release()) != 0) {
        TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

// The key of a line is its first non-empty field at the delimiters, its
// value all that follows the delimiter that ended the key, both trimmed;
// nothing when no delimiter follows the key. `text` is the line as C text.
std::optional<LinePair> SplitAtDelimiters(std::string_view text, std::string_view delimiters)
{
    const size_t key = text.find_first_not_of(delimiters);
    const size_t end = key == std::string_view::npos ? key : text.find_first_of(delimiters, key);
    if (end == std::string_view::npos)
        return std::nullopt;
    return LinePair{TLIBIStrTrimView(text.substr(key, end - key), kLineBlanks, true),
                    TLIBIStrTrimView(text.substr(end + 1), kLineBlanks, true)};
}

// The bytes a wanted key can begin with in a line: its first byte, or the
// quote that trimming takes away before it. A line whose first byte other
// than a delimiter or a blank is none of them cannot hold a wanted key and
// is passed over without being split. Any line may hold a key when every
// key is wanted, when the empty key is wanted, or when the list compares
// other than byte for byte.
class KeyStarts {
public:
    KeyStarts(SzList *wanted, const char *delimiters)
    {
        for (const char *d = delimiters; *d != '\0'; ++d)
            skipped_[static_cast<unsigned char>(*d)] = true;
        for (const char *blank = kLineBlanks; *blank != '\0'; ++blank)
            skipped_[static_cast<unsigned char>(*blank)] = true;
        all_ = wanted->count == 0 || wanted->sort == TLIBC_SORT_CASE_UTF8;
        for (int i = 0; i < wanted->count && !all_; ++i) {
            const char *key = TLIBCSzListGet(wanted, i);
            all_ = key == nullptr || key[0] == '\0';
            if (!all_)
                starts_[static_cast<unsigned char>(key[0])] = true;
        }
        starts_[static_cast<unsigned char>('"')] = true;
        if (!all_ && wanted->count == 1)
            only_ = TLIBCSzListGet(wanted, 0);
    }

    // The one key wanted, when a line can hold it only where its bytes
    // stand; empty otherwise. It lives in the wanted list, whose last key
    // found ends the reading.
    std::string_view Only() const { return only_; }

    bool MayHold(std::string_view line) const
    {
        if (all_)
            return true;
        size_t at = 0;
        while (at < line.size() && skipped_[static_cast<unsigned char>(line[at])])
            ++at;
        return at < line.size() && starts_[static_cast<unsigned char>(line[at])];
    }

private:
    bool all_;
    std::string_view only_;
    bool skipped_[256] = {};  // delimiters and blanks; never the NUL that ends the text
    bool starts_[256] = {};
};

int FileGetKeysUnguarded(const char *path, SzList *keys, SzHash **hash, const char *delimiters)
{
    if (path == nullptr || hash == nullptr || *hash == nullptr || delimiters == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    OwnedSzList wanted(kScratchListSize);
    if (wanted.list == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
    if (!file) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if (keys != nullptr && TLIBCSzListOr(&wanted.list, keys, 0) == nullptr) {
        TLIBC_LOG(LOG_ERR, "TLIBCSzListOr() failed!! tovaerr=[0x%04X]", TLIBCErrGet());
        return -1;
    }
    // With wanted keys, the first occurrence of each is stored and reading
    // ends once all were found; without, later duplicates win.
    const bool onlyWanted = wanted.list->count > 0;
    const KeyStarts starts(wanted.list, delimiters);
    std::string scratch;  // the key and the value as the list and hash take them
    LineReader reader(file.get());
    // A key that trims to the one wanted is spelled out in its line: the
    // lines without those bytes are passed over unseen.
    while (starts.Only().empty() ? reader.Next() : reader.NextHolding(starts.Only())) {
        if (TLIBILineIsComment(reader.Bytes().data()) || !starts.MayHold(reader.Bytes()))
            continue;
        const std::optional<LinePair> pair = SplitAtDelimiters(reader.Text(), delimiters);
        if (!pair)
            continue;
        scratch.assign(pair->key);
        scratch += '\0';
        scratch += pair->value;
        const char *key = scratch.c_str();
        const int at = onlyWanted ? TLIBCSzListFind(wanted.list, key) : -1;
        if (onlyWanted && at < 0)
            continue;
        if (TLIBCSzHashSetValue(hash, key, key + pair->key.size() + 1) < 0)
            return -1;
        if (onlyWanted) {
            (void)TLIBCSzListRemove(wanted.list, at);  // at is an index the search found
            if (wanted.list->count == 0)
                break;
        }
    }
    return (*hash)->pairCount;
}

int FileGetPairUnguarded(const char *path, SzHash **hash)
{
    if (path == nullptr || hash == nullptr || *hash == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
    if (!file) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    std::string scratch;
    LineReader reader(file.get());
    while (reader.Next()) {
        // Lines that do not split, section headers among them, are skipped.
        if (!TLIBILineIsComment(reader.Bytes().data()) && !TLIBILineStorePair(reader.Text(), scratch, hash))
            return -1;
    }
    return (*hash)->pairCount;
}

int FileSetKeysUnguarded(const char *path, SzHash *set, SzHash *remove, const char *format)
{
    if (path == nullptr || set == nullptr || !WritableAsLines(nullptr, set, format)) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    struct stat fresh {};
    UniqueFile old(std::fopen(path, "r"));
    if (!old) {
        // It exists but cannot be read: replacing it would lose its lines.
        if (errno != ENOENT) {
            TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
            return -1;
        }
        fresh.st_uid = getuid();
        fresh.st_gid = getgid();
        fresh.st_mode = kNewFileMode;
    }
    KeyRewrite job{set, remove, FormatOrDefault(format)};
    const LineRewrite rewrite{
        [&](FILE *out, const LineReader &reader) {
            if (MoveLine(out, reader, job))
                return true;
            TLIBC_LOG(LOG_ERR, "TLIBILineKeyMoveHash2File() failed! szBuf=%s, szFormat=%s", reader.Line(), job.format);
            return false;
        },
        [&](FILE *out, bool endsOpen) { return AppendLeft(out, job, endsOpen); },
        [](int error) {
            errno = error;
            TLIBC_LOG(LOG_ERR, "file set keys rename fail %d [%m]", error);
        },
    };
    if (TLIBIRewriteLines(path, old.get(), fresh, rewrite) != 0)
        return -1;
    return job.count;
}

}  // namespace

int TLIBCFileCheckFormat(const char *format)
{
    if (format == nullptr)
        return 1;
    const char *at = std::strstr(format, "%s");
    if (at != nullptr)
        at = std::strchr(at + 2, '=');
    if (at != nullptr)
        at = std::strstr(at + 1, "%s");
    if (at != nullptr)
        at = std::strchr(at + 2, '\n');
    if (at == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_FORMAT);
        return 0;
    }
    return 1;
}

int TLIBCSzHash2File(FILE *stream, const char *section, SzHash *hash, const char *format)
{
    return FailOnBadAlloc([&] { return SzHash2FileUnguarded(stream, section, hash, format); });
}

int TLIBCFileSetPair(const char *path, SzHash *hash, const char *format)
{
    return FailOnBadAlloc([&] { return FileSetPairUnguarded(path, hash, format); });
}

int TLIBCFileGetPair(const char *path, SzHash **hash)
{
    return FailOnBadAlloc([&] { return FileGetPairUnguarded(path, hash); });
}

int TLIBCFileGetKeys(const char *path, SzList *keys, SzHash **hash, const char *delimiters)
{
    return FailOnBadAlloc([&] { return FileGetKeysUnguarded(path, keys, hash, delimiters); });
}

int TLIBCFileSetKeys(const char *path, SzHash *set, SzHash *remove, const char *format)
{
    return FailOnBadAlloc([&] { return FileSetKeysUnguarded(path, set, remove, format); });
}
