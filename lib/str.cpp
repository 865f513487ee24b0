// Byte-oriented string helpers: trimming, splitting into a SzList, replacing
// and lower-casing. Nothing here depends on the locale.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/alloc_guard.h"
#include "lib/config_line.h"
#include "lib/tlibc.h"

namespace {

// Lets the strdup'd copy in SplitInto be released with free on every return path.
struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using UniqueCString = std::unique_ptr<char, FreeDeleter>;

// dst must not start inside src's text (after its start, up to its NUL):
// the trimmed copy would overwrite bytes not yet read.
bool StartsInside(const char *dst, const char *src)
{
    // Equal addresses are allowed, as that is trimming in place; the position of src's NUL still
    // counts as inside.
    auto d = reinterpret_cast<uintptr_t>(dst);
    auto s = reinterpret_cast<uintptr_t>(src);
    return d > s && d <= s + std::strlen(src);
}

// Trims src into dst, or into src itself when dst is null, and returns the kept length; both
// buffers end NUL-terminated.
int TrimWith(char *src, char *dst, const char *set, bool dropQuotes)
{
    if (src == nullptr || (dst != nullptr && StartsInside(dst, src))) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char *out = dst != nullptr ? dst : src;
    // The view points into src, so it is taken before anything is written to out.
    const std::string_view kept = TLIBIStrTrimView(src, set, dropQuotes);
    std::memmove(out, kept.data(), kept.size());
    out[kept.size()] = '\0';
    return static_cast<int>(kept.size());
}

// Splits a copy of text and pushes its fields; empty ones only when asked.
int SplitInto(const char *text, const char *delimiters, SzList **list, bool keepEmpty)
{
    if (text == nullptr || delimiters == nullptr || list == nullptr || *list == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // strsep writes NULs over the delimiters, so it works on a copy and the caller's text stays as
    // it was.
    UniqueCString copy(strdup(text));
    if (!copy) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    int pushed = 0;
    char *cursor = copy.get();
    while (cursor != nullptr) {
        // strsep returns a field on every call and sets cursor to null after the last one; "a,,b"
        // with "," gives "a", "", "b", so StrTok pushes 2 and StrSep pushes 3.
        char *field = strsep(&cursor, delimiters);
        if (field[0] == '\0' && !keepEmpty)
            continue;
        // Fields pushed before a failed push stay in the list.
        if (TLIBCSzListPush(list, field) < 0)
            return -1;
        ++pushed;
    }
    return pushed;
}

}  // namespace

int TLIBCStrTrimSpace(char *src, char *dst)
{
    return TrimWith(src, dst, kLineBlanks, true);
}

int TLIBCStrTrim(char *src, char *dst, const char *set)
{
    // A null set falls back to the line blanks, and quotes are then kept.
    return TrimWith(src, dst, set != nullptr ? set : kLineBlanks, false);
}

// Like strsep, but passes over empty fields; null once the cursor is used up.
char *TLIBIStrSepNonEmpty(char **cursor, const char *delimiters)
{
    if (cursor == nullptr || delimiters == nullptr)
        return nullptr;
    while (*cursor != nullptr) {
        char *field = strsep(cursor, delimiters);
        if (field[0] != '\0')
            return field;
    }
    return nullptr;
}

int TLIBCStrTok(const char *text, const char *delimiters, SzList **list)
{
    return SplitInto(text, delimiters, list, false);
}

int TLIBCStrSep(const char *text, const char *delimiters, SzList **list)
{
    return SplitInto(text, delimiters, list, true);
}

int TLIBCStrSepPair(const char *line, SzList **list)
{
    if (line == nullptr || list == nullptr || *list == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const std::optional<LinePair> pair = TLIBILineSplitPair(line);
    // The error, if any, is left as TLIBILineSplitPair set it.
    if (!pair)
        return -1;
    // The parts are copied into std::string to get NUL-terminated text; if the value's push fails,
    // the key stays pushed.
    return FailOnBadAlloc([&] {
        if (TLIBCSzListPush(list, std::string(pair->key).c_str()) < 0 ||
            TLIBCSzListPush(list, std::string(pair->value).c_str()) < 0)
            return -1;
        return 0;
    });
}

// Replaces only the first occurrence; an empty old matches at the start, so the replacement is put
// in front.
int TLIBCStrReplace(char *text, const char *old, const char *replacement, char *out, int size)
{
    if (text == nullptr || old == nullptr || replacement == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t textLen = std::strlen(text);
    const size_t oldLen = std::strlen(old);
    const size_t newLen = std::strlen(replacement);
    // The room is checked whether or not old occurs, so a caller learns about
    // a short buffer from every call, not only from the ones that replace.
    const int64_t needed = static_cast<int64_t>(textLen) - static_cast<int64_t>(oldLen) +
                           static_cast<int64_t>(newLen) + 1;
    // For "abc", "b" -> "xyz": 3 - 1 + 3 + 1 = 6 bytes needed.
    if (size < needed) {
        TLIBC_ERR_SET(TLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    char *found = std::strstr(text, old);
    if (found == nullptr)
        return 0;
    const size_t head = static_cast<size_t>(found - text);
    const size_t tail = textLen - head - oldLen + 1;  // with the NUL
    if (out == nullptr || out == text) {
        // The tail goes first, so the replacement cannot overwrite tail bytes not yet moved; "abc"
        // becomes "axyzc" (head 1, tail "c" plus NUL moved to offset 4).
        std::memmove(text + head + newLen, found + oldLen, tail);
        std::memmove(text + head, replacement, newLen);
    } else {
        // A separate out gets the head copied and must hold the whole result.
        std::memmove(out, text, head);
        std::memmove(out + head + newLen, found + oldLen, tail);
        std::memmove(out + head, replacement, newLen);
    }
    return 1;
}

// With a null dst, src is lowered in place.
char *TLIBCStrCaseLower(const char *src, int /*ignored*/, char *dst, int size)
{
    if (src == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    const size_t len = std::strlen(src);
    if (dst != nullptr && (size < 0 || static_cast<size_t>(size) < len + 1)) {
        TLIBC_ERR_SET(TLIBC_ERR_BUFFER_TOO_SMALL);
        return nullptr;
    }
    char *out = dst != nullptr ? dst : const_cast<char *>(src);
    // i reaches len, so the NUL is copied too.
    for (size_t i = 0; i <= len; ++i) {
        auto c = static_cast<unsigned char>(src[i]);
        // Only ASCII A-Z change; bytes of 0x80 and above, such as those of UTF-8 sequences, stay
        // as they are.
        out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}
