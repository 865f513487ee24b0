// Matching a drive against the patterns of the drive tables: its vendor, and
// a text against an extended regular expression.
#include <regex.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "disk/disk.h"
#include "disk/hardware_log.h"

namespace {

constexpr int kVendorSize = 32;
// The C library compiles a counted repetition into that many copies; the
// least bound every system must take is also the most a drive table needs.
constexpr int kBoundMost = _POSIX2_RE_DUP_MAX;

// What a repetition operator would apply to.
enum class Operand {
    None,         // start, group opening, alternation or anchor
    Plain,        // a character, class or group without a copying repetition
    CopiedGroup,  // a group holding a copying repetition at any depth
    Repetition,   // another repetition operator
};

// The C library builds '+' and a bound from copies of their operand, '*'
// and '?' from the operand once.
enum class Token { Plain, Repetition, Copying, TooMany, Open, Close, Alternation, Anchor };

struct Lexeme {
    Token token;
    const char *next;
};

// Past a bracket expression opened at `p`, whose members hold no operator.
const char *PastBracket(const char *p)
{
    const char *q = p + 1;
    if (*q == '^')
        ++q;
    if (*q == ']')
        ++q;
    while (*q != '\0' && *q != ']') {
        const char *inner = nullptr;
        if (*q == '[' && (q[1] == ':' || q[1] == '.' || q[1] == '='))
            inner = strstr(q + 2, q[1] == ':' ? ":]" : q[1] == '.' ? ".]" : "=]");
        q = inner != nullptr ? inner + 2 : q + 1;
    }
    return *q == ']' ? q + 1 : q;
}

// A bound "m", "m,", "m,n" or ",n" up to `close`, at `p` just past its
// opening; a text of any other shape is no bound.
Lexeme Bound(const char *p, const char *close)
{
    bool digits = false;
    bool comma = false;
    int highest = 0;
    int value = 0;
    for (; (*p >= '0' && *p <= '9') || (*p == ',' && !comma); ++p) {
        if (*p == ',') {
            comma = true;
            value = 0;
            continue;
        }
        digits = true;
        value = std::min(value * 10 + (*p - '0'), kBoundMost + 1);
        highest = std::max(highest, value);
    }
    const size_t closeLength = strlen(close);
    if ((!digits && !comma) || strncmp(p, close, closeLength) != 0)
        return {Token::Plain, p};
    return {highest > kBoundMost ? Token::TooMany : Token::Copying, p + closeLength};
}

// The operators that the extended syntax writes bare and the basic one
// escaped; '*' is bare in both.
constexpr const char *kSyntaxOperators = "()|+?{";

Lexeme Operator(char c, const char *next, bool extended)
{
    switch (c) {
    case '(':
        return {Token::Open, next};
    case ')':
        return {Token::Close, next};
    case '|':
        return {Token::Alternation, next};
    case '+':
        return {Token::Copying, next};
    case '?':
        return {Token::Repetition, next};
    default: {
        const Lexeme bound = Bound(next, extended ? "}" : "\\}");
        return bound.token == Token::Plain ? Lexeme{Token::Plain, next} : bound;
    }
    }
}

// The token at p. In the basic syntax an anchor is one only at the edges of
// the pattern or of a group, and a star with nothing before it stands for
// itself.
Lexeme NextToken(const char *p, bool extended, bool atStart)
{
    const bool escaped = *p == '\\' && p[1] != '\0';
    const char c = escaped ? p[1] : *p;
    const char *next = p + (escaped ? 2 : 1);
    if (escaped != extended && c != '\0' && strchr(kSyntaxOperators, c) != nullptr)
        return Operator(c, next, extended);
    if (escaped || c == '\\')
        return {Token::Plain, next};
    switch (c) {
    case '[':
        return {Token::Plain, PastBracket(p)};
    case '*':
        return {!extended && atStart ? Token::Plain : Token::Repetition, next};
    case '^':
        return {extended || atStart ? Token::Anchor : Token::Plain, next};
    case '$': {
        const bool atEnd = p[1] == '\0' || (p[1] == '\\' && (p[2] == ')' || p[2] == '|'));
        return {extended || atEnd ? Token::Anchor : Token::Plain, next};
    }
    default:
        return {Token::Plain, next};
    }
}

// The C library takes a repetition of a repetition (undefined in the
// syntax), a bound above the least maximum, or a copying repetition of a
// group that holds one, and builds copies of copies: a key of a few dozen
// bytes then costs gigabytes. Such a pattern is treated as one that does
// not compile.
bool RepetitionsBounded(const char *pattern, bool extended)
{
    std::vector<bool> groupCopies{false};  // per open group, the whole pattern first
    Operand last = Operand::None;
    for (const char *p = pattern; *p != '\0';) {
        const Lexeme lexeme = NextToken(p, extended, last == Operand::None);
        p = lexeme.next;
        switch (lexeme.token) {
        case Token::TooMany:
            return false;
        case Token::Copying:
            if (last == Operand::Repetition || last == Operand::CopiedGroup)
                return false;
            groupCopies.back() = true;
            last = Operand::Repetition;
            break;
        case Token::Repetition:
            if (last == Operand::Repetition)
                return false;
            last = Operand::Repetition;
            break;
        case Token::Open:
            groupCopies.push_back(false);
            last = Operand::None;
            break;
        case Token::Close: {
            // An unmatched closing stands for itself.
            bool copies = false;
            if (groupCopies.size() > 1) {
                copies = groupCopies.back();
                groupCopies.pop_back();
                groupCopies.back() = groupCopies.back() || copies;
            }
            last = copies ? Operand::CopiedGroup : Operand::Plain;
            break;
        }
        case Token::Alternation:
        case Token::Anchor:
            last = Operand::None;
            break;
        case Token::Plain:
            last = Operand::Plain;
            break;
        }
    }
    return true;
}

class Regex {
public:
    Regex(const char *pattern, int flags)
        : compiled_(RepetitionsBounded(pattern, (flags & REG_EXTENDED) != 0) && regcomp(&regex_, pattern, flags) == 0)
    {
    }
    ~Regex()
    {
        if (compiled_)
            regfree(&regex_);
    }
    Regex(const Regex &) = delete;
    Regex &operator=(const Regex &) = delete;

    bool Compiled() const { return compiled_; }
    const regex_t *Get() const { return &regex_; }

private:
    regex_t regex_{};
    bool compiled_;
};

}  // namespace

int TOVARegexMatch(const char *text, const char *pattern, int compileFlags, int matchFlags, int whole)
{
    if (pattern == nullptr)
        return 0;
    const Regex regex(pattern, compileFlags);
    if (!regex.Compiled() || text == nullptr)
        return 0;
    regmatch_t match{};
    if (regexec(regex.Get(), text, 1, &match, matchFlags) != 0)
        return 0;
    if (whole != 0 && (match.rm_so != 0 || static_cast<size_t>(match.rm_eo) != strlen(text)))
        return 0;
    return 1;
}

int TOVADiskVendorMatch(const char *path, const char *pattern)
{
    if (path == nullptr || pattern == nullptr) {
        HW_LOG(LOG_ERR, "Invalid arguments");
        return 0;
    }
    if (pattern[0] == '\0')
        return 1;
    char vendor[kVendorSize] = {};
    if (TOVADiskVendorGet(path, vendor, sizeof vendor) != 0) {
        HW_LOG(LOG_ERR, "Fail to get disk vendor name of %s", path);
        return 0;
    }
    // The kernel pads a vendor with blanks: "$" is never the end of its text.
    return TOVARegexMatch(vendor, pattern, REG_EXTENDED, REG_NOTEOL, 0);
}
