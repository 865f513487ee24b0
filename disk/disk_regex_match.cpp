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
// match, '^' and '$' only at the ends of the text, bytes as characters. RE2
// reads its own syntax, not the C library's, so each pattern is written
// anew for it first: what the C library reads in the pattern, RE2 reads in
// what it is given.
#include <regex.h>

#include <re2/re2.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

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

// What a byte of 0x80 or above is written as: a bound of one copy of it.
// When the alternatives of an alternation begin with the same literal
// bytes, RE2 (the release of 2022) takes them out in front as one literal
// that no longer says it is Latin-1; an unanchored search then looks ahead
// for their UTF-8 encoding, which the text does not hold, and finds no
// match. A bound is no literal and is never taken out so, and RE2 compiles
// a bound of one copy to the byte alone.
constexpr const char *kHighByteBound = "{1}";

constexpr int kCompileFlags = REG_EXTENDED | REG_ICASE;
constexpr int kMatchFlags = REG_NOTEOL;

// The copies that a bound "{m,}" or "{m,n}" at p makes, its largest
// number; 0 when p holds no bound.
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

// The copies of all bounds of a pattern written for RE2, where every brace
// not escaped opens a bound; the bound of one copy that each byte of 0x80
// or above carries copies nothing.
bool CopiesBounded(const char *pattern)
{
    long copies = 0;
    for (const char *p = pattern; *p != '\0';) {
        if (*p == '\\') {
            p += p[1] != '\0' ? 2 : 1;
        } else if (static_cast<unsigned char>(*p) >= 0x80) {
            p += 1 + strlen(kHighByteBound);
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

// The most bytes of a name in "[:name:]", "[.c.]" or "[=c=]" the C library
// takes, and the most copies a bound may ask of it.
constexpr long kBracketNameMost = 31;
constexpr long kBoundMost = 0x7fff;

// c for itself out of a bracket expression. RE2 takes any punctuation
// escaped for itself, a letter, digit or other byte below 0x80 as it
// stands, and a byte above as its bound of one copy.
void AppendLiteral(std::string *out, char c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && ispunct(byte) != 0)
        *out += '\\';
    *out += c;
    if (byte >= 0x80)
        *out += kHighByteBound;
}

using ByteSet = std::bitset<256>;

unsigned char Upper(unsigned char c)
{
    return static_cast<unsigned char>(toupper(c));
}

// The bytes of set as one bracket expression of RE2, in ranges of bytes;
// an empty set is one that matches nothing. RE2 reads a bracket of one
// byte as the byte itself, so one of 0x80 or above alone is written as the
// byte is.
void AppendSet(std::string *out, const ByteSet &set)
{
    if (set.none()) {
        *out += "[^\\x00-\\xff]";
        return;
    }
    if (set.count() == 1) {
        for (int t = 0x80; t < 256; ++t) {
            if (set[static_cast<size_t>(t)]) {
                AppendLiteral(out, static_cast<char>(t));
                return;
            }
        }
    }
    char range[16];
    *out += '[';
    for (int first = 0; first < 256; ++first) {
        if (!set[static_cast<size_t>(first)])
            continue;
        int last = first;
        while (last + 1 < 256 && set[static_cast<size_t>(last + 1)])
            ++last;
        snprintf(range, sizeof range, "\\x%02x-\\x%02x", first, last);
        *out += range;
        first = last;
    }
    *out += ']';
}

// Under REG_ICASE the C library reads the pattern and the text in upper
// case, but for a character after a backslash and the name of a class: c
// (upper-cased when `folded`) then matches the bytes whose upper case it is.
// RE2 itself is never asked to fold, as it would fold Latin-1 letters.
void AppendChar(std::string *out, char c, bool icase, bool folded)
{
    if (!icase) {
        AppendLiteral(out, c);
        return;
    }
    const unsigned char wanted = folded ? Upper(static_cast<unsigned char>(c)) : static_cast<unsigned char>(c);
    ByteSet set;
    for (int t = 0; t < 256; ++t)
        set[static_cast<size_t>(t)] = Upper(static_cast<unsigned char>(t)) == wanted;
    AppendSet(out, set);
}

// The bytes of a class of the C locale; upper and lower case stand for
// letters under REG_ICASE. RE2 knows one more name, "word".
bool AddClass(std::string_view name, bool icase, ByteSet *set)
{
    static constexpr struct {
        std::string_view name;
        int (*is)(int);
    } kClasses[] = {{"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank}, {"cntrl", iscntrl},
                    {"digit", isdigit}, {"graph", isgraph}, {"lower", islower}, {"print", isprint},
                    {"punct", ispunct}, {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit}};
    if (icase && (name == "upper" || name == "lower"))
        name = "alpha";
    for (const auto &c : kClasses) {
        if (c.name != name)
            continue;
        for (int t = 0; t < 256; ++t) {
            if (c.is(t) != 0)
                set->set(static_cast<size_t>(t));
        }
        return true;
    }
    return false;
}

struct Member {
    enum class Kind { Char, Equivalent, Class } kind;
    unsigned char c;
    std::string_view name;
};

// The member of a bracket expression at *p as the C library reads it: a
// character (a backslash too: it escapes nothing there), "[.c.]" for the
// character c, "[=c=]" (in the C locale c alone) or "[:name:]". A '-' that
// may not start a range stands only before the closing ']'. False for what
// the C library refuses.
bool ReadMember(const char **p, bool hyphenTaken, bool icase, Member *member)
{
    const char *at = *p;
    if (at[0] == '[' && (at[1] == '.' || at[1] == '=' || at[1] == ':')) {
        const char delimiter = at[1];
        const char *name = at + 2;
        const char *end = name;
        while (*end != '\0' && !(end[0] == delimiter && end[1] == ']'))
            ++end;
        const std::string_view text(name, static_cast<size_t>(end - name));
        if (*end == '\0' || static_cast<long>(text.size()) > kBracketNameMost)
            return false;
        *p = end + 2;
        if (delimiter == ':') {
            *member = {Member::Kind::Class, 0, text};
            return true;
        }
        if (text.size() != 1)
            return false;
        const auto c = static_cast<unsigned char>(text[0]);
        *member = {delimiter == '.' ? Member::Kind::Char : Member::Kind::Equivalent, icase ? Upper(c) : c, {}};
        return true;
    }
    if (at[0] == '-' && !hyphenTaken && at[1] != ']')
        return false;
    const auto c = static_cast<unsigned char>(at[0]);
    *member = {Member::Kind::Char, icase ? Upper(c) : c, {}};
    *p = at + 1;
    return true;
}

// The bracket expression opened at *p, written for RE2 as the bytes it
// matches, *p moved past it; false when the C library refuses it. A ']'
// first is a member, and a '-' before the closing ']' too.
bool Bracket(const char **p, bool icase, std::string *out)
{
    const char *at = *p + 1;
    const bool negated = *at == '^';
    if (negated)
        ++at;
    ByteSet members;
    for (bool first = true;; first = false) {
        if (*at == '\0')
            return false;
        if (*at == ']' && !first)
            break;
        Member start{};
        if (!ReadMember(&at, first, icase, &start))
            return false;
        if (start.kind == Member::Kind::Class) {
            if (!AddClass(start.name, icase, &members))
                return false;
            continue;
        }
        if (start.kind == Member::Kind::Equivalent || at[0] != '-' || at[1] == ']') {
            members.set(start.c);
            continue;
        }
        ++at;
        if (*at == '\0')
            return false;
        Member end{};
        if (!ReadMember(&at, true, icase, &end) || end.kind != Member::Kind::Char || start.c > end.c)
            return false;
        for (int c = start.c; c <= end.c; ++c)
            members.set(static_cast<size_t>(c));
    }
    ByteSet matched;
    for (int t = 0; t < 256; ++t) {
        const auto byte = static_cast<unsigned char>(t);
        matched[byte] = members[icase ? Upper(byte) : byte] != negated;
    }
    AppendSet(out, matched);
    *p = at + 1;
    return true;
}

// A bound "{m}", "{m,}", "{m,n}" or "{,n}" at *p, written for RE2, *p moved
// past it; anything else after an unescaped '{' the C library refuses.
bool Bound(const char **p, std::string *out)
{
    const char *at = *p + 1;
    auto number = [&at](long *value) {
        const char *digits = at;
        for (*value = 0; *at >= '0' && *at <= '9'; ++at)
            *value = std::min(*value * 10 + (*at - '0'), kBoundMost + 1);
        return at != digits;
    };
    long least = 0;
    long most = 0;
    const bool hasLeast = number(&least);
    bool open = false;
    if (*at == ',') {
        ++at;
        open = !number(&most);
    } else {
        if (!hasLeast)
            return false;
        most = least;
    }
    if (*at != '}' || (!open && least > most) || std::max(least, most) > kBoundMost)
        return false;
    *out += '{' + std::to_string(least) + ',' + (open ? std::string() : std::to_string(most)) + '}';
    *p = at + 1;
    return true;
}

// The escape after a backslash at *p: the C library's word and space
// classes, word boundaries and text start, or the character itself. Its other anchors
// and back-references RE2 lacks; a pattern with one does not compile.
bool Escape(const char **p, bool icase, std::string *out, bool *operand)
{
    const char c = **p;
    if (c == '\0' || (c >= '1' && c <= '9') || strchr("<>'", c) != nullptr)
        return false;
    ++*p;
    *operand = true;
    switch (c) {
    case 'w':
        *out += "[_[:alnum:]]";
        break;
    case 'W':
        *out += "[^_[:alnum:]]";
        break;
    case 's':
        *out += "[[:space:]]";
        break;
    case 'S':
        *out += "[^[:space:]]";
        break;
    case '`':  // the text's start: the same as '^' here
        *out += '^';
        *operand = false;
        break;
    case 'b':
    case 'B':
        *out += '\\';
        *out += c;
        *operand = false;
        break;
    default:
        AppendChar(out, c, icase, false);
        break;
    }
    return true;
}

// The pattern written for RE2 so that it reads what the C library reads in
// it: a backslash in a bracket expression and an escaped letter stand for
// themselves, "[.c.]" and "[=c=]" for c, a ')' that closes no group for
// itself, and "{,n}" is a bound. False for a pattern the C library refuses
// (a repetition with nothing before it or after an anchor, a brace that
// opens no bound) and for one that asks for what RE2 lacks.
bool ToRe2(const char *pattern, bool icase, std::string *out)
{
    int depth = 0;
    bool operand = false;  // whether a repetition here has something to repeat
    for (const char *p = pattern; *p != '\0';) {
        const char c = *p;
        if (c == '[') {
            if (!Bracket(&p, icase, out))
                return false;
            operand = true;
            continue;
        }
        if (c == '{') {
            if (!operand || !Bound(&p, out))
                return false;
            continue;
        }
        ++p;
        switch (c) {
        case '\\':
            if (!Escape(&p, icase, out, &operand))
                return false;
            break;
        case '*':
        case '+':
        case '?':
            if (!operand)
                return false;
            *out += c;
            break;
        case '(':
            ++depth;
            *out += c;
            operand = false;
            break;
        case ')':
            if (depth == 0) {
                *out += "\\)";
            } else {
                --depth;
                *out += c;
            }
            operand = true;
            break;
        case '|':
        case '^':
        case '$':
            *out += c;
            operand = false;
            break;
        case '.':
            *out += c;
            operand = true;
            break;
        default:
            AppendChar(out, c, icase, true);
            operand = true;
            break;
        }
    }
    return true;
}

RE2::Options MatchOptions()
{
    RE2::Options options;
    options.set_posix_syntax(true);
    options.set_word_boundary(true);
    options.set_longest_match(true);
    options.set_one_line(true);
    options.set_dot_nl(true);
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_max_mem(kProgramMemory);
    options.set_log_errors(false);
    return options;
}

int Match(const char *text, const char *pattern, int compileFlags, int matchFlags, int whole)
{
    if ((compileFlags & ~kCompileFlags) != 0 || (compileFlags & REG_EXTENDED) == 0 ||
        (matchFlags & ~kMatchFlags) != 0 || strnlen(pattern, kPatternMost + 1) > kPatternMost)
        return 0;
    std::string posix;
    if (!ToRe2(pattern, (compileFlags & REG_ICASE) != 0, &posix) || !CopiesBounded(posix.c_str()))
        return 0;
    const RE2 regex(posix, MatchOptions());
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
