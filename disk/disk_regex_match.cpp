// Matching a text against an extended regular expression that comes from
// outside the program: the keys of a drive database a patch brings, and the
// model, vendor and adapter-card patterns of the disk-action files.
//
// The C library's compiler builds state that grows with the square of the
// copies a bound makes, and its matcher builds a state per set of positions
// it meets: a key of a few dozen bytes costs seconds and gigabytes, and a
// back-reference more. The patterns are run by RE2 instead, whose matching is
// linear in the text and whose compiled program and search state are capped;
// a pattern that would need more than the cap is one that does not compile.
// The answers stay those of POSIX: extended syntax, the leftmost-longest
// match, '^' and '$' only at the ends of the text, bytes as characters.
#include <regex.h>

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "disk/disk.h"

namespace {

// The longest pattern taken. Parsing costs memory in proportion to the
// pattern, before any cap of RE2 applies.
constexpr size_t kPatternMost = 4096;
// Program and search state together. It allows a program of over three
// thousand instructions, far beyond any drive pattern, and keeps the worst
// pattern on a text of 4 KB under a tenth of a second.
constexpr int64_t kProgramMemory = 40 << 10;
// RE2 unrolls every bound into its copies before the program's cap applies:
// the copies of all bounds together are limited here, no more than a
// program within the cap could hold.
constexpr long kCopiesMost = 4096;

constexpr int kCompileFlags = REG_EXTENDED | REG_ICASE;
constexpr int kMatchFlags = REG_NOTEOL;

// The copies that a bound "{m}", "{m,}" or "{m,n}" at p makes, its largest
// number; 0 when p holds no bound (RE2 then reads the brace as itself).
long BoundCopies(const char *p, const char **end)
{
    long most = 0;
    bool digits = false;
    bool comma = false;
    for (long value = 0; (*p >= '0' && *p <= '9') || (*p == ',' && !comma); ++p) {
        if (*p == ',') {
            comma = true;
            value = 0;
            continue;
        }
        digits = true;
        value = std::min(value * 10 + (*p - '0'), kCopiesMost + 1);
        most = std::max(most, value);
    }
    *end = p;
    return digits && *p == '}' ? most : 0;
}

// Every brace not escaped is counted, in a bracket expression too: a count
// too high refuses a pattern, never lets one through.
bool CopiesBounded(const char *pattern)
{
    long copies = 0;
    for (const char *p = pattern; *p != '\0';) {
        if (*p == '\\') {
            p += p[1] != '\0' ? 2 : 1;
        } else if (*p == '{') {
            copies += BoundCopies(p + 1, &p);
            if (copies > kCopiesMost)
                return false;
        } else {
            ++p;
        }
    }
    return true;
}

// Past the bracket expression opened at p, as RE2 reads it: a ']' first is
// a member, and a class name "[:name:]" or an escaped character is one.
const char *PastBracket(const char *p)
{
    const char *q = p + 1;
    if (*q == '^')
        ++q;
    for (bool first = true; *q != '\0' && (*q != ']' || first); first = false) {
        const char *named = q[0] == '[' && q[1] == ':' ? strstr(q + 2, ":]") : nullptr;
        if (named != nullptr)
            q = named + 2;
        else
            q += *q == '\\' && q[1] != '\0' ? 2 : 1;
    }
    return *q == ']' ? q + 1 : q;
}

// POSIX reads a ')' that closes no group as the character itself, where RE2
// refuses the pattern: such a ')' is escaped. Read otherwise than RE2 reads
// it, a pattern would only become one that does not compile.
std::string WithPosixClosings(const char *pattern)
{
    std::string escaped;
    int depth = 0;
    for (const char *p = pattern; *p != '\0';) {
        const char *next = *p == '[' ? PastBracket(p) : p + (*p == '\\' && p[1] != '\0' ? 2 : 1);
        if (*p == '(')
            ++depth;
        else if (*p == ')' && depth == 0)
            escaped += '\\';
        else if (*p == ')')
            --depth;
        escaped.append(p, next);
        p = next;
    }
    return escaped;
}

RE2::Options MatchOptions(int compileFlags)
{
    RE2::Options options;
    options.set_posix_syntax(true);
    options.set_longest_match(true);
    options.set_one_line(true);
    options.set_dot_nl(true);
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_case_sensitive((compileFlags & REG_ICASE) == 0);
    options.set_max_mem(kProgramMemory);
    options.set_log_errors(false);
    return options;
}

int Match(const char *text, const char *pattern, int compileFlags, int matchFlags, int whole)
{
    if ((compileFlags & ~kCompileFlags) != 0 || (compileFlags & REG_EXTENDED) == 0 ||
        (matchFlags & ~kMatchFlags) != 0 || strnlen(pattern, kPatternMost + 1) > kPatternMost)
        return 0;
    const std::string posix = WithPosixClosings(pattern);
    if (!CopiesBounded(posix.c_str()))
        return 0;
    const RE2 regex(posix, MatchOptions(compileFlags));
    if (!regex.ok() || text == nullptr)
        return 0;
    // The search ends at the text's end; under REG_NOTEOL its terminating
    // byte is left in the context, so '$' finds no end there.
    const size_t length = strlen(text);
    const re2::StringPiece context(text, (matchFlags & REG_NOTEOL) != 0 ? length + 1 : length);
    re2::StringPiece match;
    if (!regex.Match(context, 0, length, RE2::UNANCHORED, &match, 1))
        return 0;
    if (whole != 0 && (match.data() != text || match.size() != length))
        return 0;
    return 1;
}

}  // namespace

int TOVARegexMatch(const char *text, const char *pattern, int compileFlags, int matchFlags, int whole)
{
    if (pattern == nullptr)
        return 0;
    try {
        return Match(text, pattern, compileFlags, matchFlags, whole);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}
