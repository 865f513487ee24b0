// The match of a text against a pattern from a drive database or an action
// file: the POSIX answers for the patterns those files carry, and a bounded
// cost for every pattern.
#include <gtest/gtest.h>

#include <regex.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "disk/disk.h"
#include "tests/disk/bounded_call.h"

namespace {

constexpr int kExtended = REG_EXTENDED;
constexpr int kFolded = REG_EXTENDED | REG_ICASE;

std::string Repeated(const std::string &piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

// As many copies of piece as fit in 4 KB, the most a bounded pattern is.
std::string FourKb(const std::string &piece)
{
    return Repeated(piece, static_cast<int>(4096 / piece.size()));
}

// Each of `times` groups around the last, each followed by `repetition`.
std::string NestedGroups(const std::string &inner, const std::string &repetition, int times)
{
    return Repeated("(", times) + inner + Repeated(")" + repetition, times);
}

// 4 KB of 'a' and 'b' in an order that repeats no short stretch.
std::string MixedText()
{
    std::mt19937 bits(1);
    std::string text;
    for (int i = 0; i < 4096; ++i)
        text += (bits() & 1) != 0 ? 'a' : 'b';
    return text;
}

struct Case {
    const char *name;
    const char *text;
    const char *pattern;
    int compileFlags;
    int matchFlags;
    int whole;
    int expected;
};

// The shapes of the drive databases' keys and of the action files' model,
// vendor and adapter-card patterns.
TEST(RegexMatch, PosixAnswers)
{
    const Case cases[] = {
        {"key of a drive family", "ST4000VN008-2DR166", "^ST[0-9]{4}VN", kExtended, 0, 0, 1},
        {"'^' only at the start", "XST4000VN008", "^ST[0-9]{4}VN", kExtended, 0, 0, 0},
        {"a bound is exact", "ST400VN008", "^ST[0-9]{4}VN", kExtended, 0, 0, 0},
        {"case-insensitive key", "st4000vn008", "^ST[0-9]{4}VN", kFolded, 0, 0, 1},
        {"case kept without REG_ICASE", "st4000vn008", "^ST[0-9]{4}VN", kExtended, 0, 0, 0},
        {"case-insensitive class", "Model X1", "x[0-9]", kFolded, 0, 0, 1},
        {"ALL is text to a pattern", "SMALL DISK", "ALL", kExtended, 0, 0, 1},
        {"ALL not in the model", "Model X1", "ALL", kExtended, 0, 0, 0},
        {"repeated group anywhere", "xababy", "(ab)+", kExtended, 0, 0, 1},
        {"repeated group whole", "abab", "(ab)+", kExtended, 0, 1, 1},
        {"repeated group not whole", "ababa", "(ab)+", kExtended, 0, 1, 0},
        {"whole takes the longest alternative", "ab", "a|ab", kExtended, 0, 1, 1},
        {"whole takes the longest of all", "abcd", "(a|ab)(c|bcd)", kExtended, 0, 1, 1},
        {"whole model", "Model X1", "M.*1", kExtended, 0, 1, 1},
        {"a match that is not whole", "Model X1", "X[0-9]", kExtended, 0, 1, 0},
        {"'$' at the end", "Vendor", "Vendor$", kExtended, 0, 0, 1},
        {"'$' under REG_NOTEOL", "Vendor", "Vendor$", kExtended, REG_NOTEOL, 0, 0},
        {"padded vendor under REG_NOTEOL", "Vendor  ", "Vendor", kExtended, REG_NOTEOL, 0, 1},
        {"'$' under REG_NOTEOL, folded", "ON-BOARD", "on-board$", kFolded, REG_NOTEOL, 0, 0},
        {"'^' and '$' only at the text's ends", "a\nb", "^b|a$", kExtended, 0, 0, 0},
        {"'.' takes a line feed", "a\nb", "a.b", kExtended, 0, 1, 1},
        {"character classes", "4+", "[[:digit:]+]+", kExtended, 0, 1, 1},
        {"']' first in a bracket", "]", "[]a]", kExtended, 0, 0, 1},
        {"escaped brace is text", "a{9999}", "a\\{9999}", kExtended, 0, 1, 1},
        {"bound of 255", "aaa", "a{0,255}b|a{3}", kExtended, 0, 1, 1},
        {"unclosed group", "Model X1", "(", kExtended, 0, 0, 0},
        {"')' closing no group is itself", "Model X1)", "1)$", kExtended, 0, 0, 1},
        {"')' closing no group, in a group", "(X1)", "\\((X1))", kExtended, 0, 1, 1},
        {"')' in a bracket closes nothing", "X)", "([)])", kExtended, 0, 0, 1},
        {"no text", nullptr, "M", kExtended, 0, 0, 0},
        {"no pattern", "Model X1", nullptr, kExtended, 0, 0, 0},
        {"a back-reference does not compile", "aa", "(a)\\1", kExtended, 0, 0, 0},
        {"the basic syntax does not compile", "a+", "a+", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TOVARegexMatch(c.text, c.pattern, c.compileFlags, c.matchFlags, c.whole), c.expected);
    }
}

// The C library's answer, -1 when it does not compile the pattern.
int LibraryAnswer(const char *text, const char *pattern, int compileFlags, int matchFlags, int whole)
{
    regex_t regex;
    if (regcomp(&regex, pattern, compileFlags) != 0)
        return -1;
    regmatch_t match{};
    int answer = regexec(&regex, text, 1, &match, matchFlags) == 0 ? 1 : 0;
    if (answer == 1 && whole != 0 && (match.rm_so != 0 || static_cast<size_t>(match.rm_eo) != strlen(text)))
        answer = 0;
    regfree(&regex);
    return answer;
}

// What RE2 would read otherwise than the C library: a backslash in a
// bracket expression, an escaped letter or digit, a collating symbol or
// equivalence class, a bound without its least, case folding. Each answer
// is the C library's, or 0 where it refuses the pattern.
TEST(RegexMatch, ReadAsTheCLibraryReadsThem)
{
    const Case cases[] = {
        {"a backslash in a bracket is itself", "\\", "[a\\]", kExtended, 0, 0, 1},
        {"nor does it escape a letter there", "d", "[\\d]", kExtended, 0, 0, 1},
        {"nor a digit class there", "5", "[\\d]", kExtended, 0, 0, 0},
        {"nor the closing ']'", "]", "[\\]]", kExtended, 0, 1, 0},
        {"which then closes the bracket", "\\]", "[\\]]", kExtended, 0, 1, 1},
        {"']' first after '^'", "b", "[^]a]", kExtended, 0, 0, 1},
        {"a character class", "x", "[[:alpha:]]", kExtended, 0, 0, 1},
        {"a collating symbol", "a", "[[.a.]]", kExtended, 0, 0, 1},
        {"a collating symbol is one member", "a]", "[[.a.]]", kExtended, 0, 1, 0},
        {"a collating symbol as a range's end", "m", "[a-[.z.]]", kExtended, 0, 0, 1},
        {"an equivalence class", "a", "[[=a=]]", kExtended, 0, 1, 1},
        {"an escaped letter is the letter", "d", "\\d", kExtended, 0, 0, 1},
        {"no line feed escape", "n", "\\n", kExtended, 0, 0, 1},
        {"no hexadecimal escape", "A", "\\x41", kExtended, 0, 0, 0},
        {"nor an octal one", "a0", "a\\0", kExtended, 0, 1, 1},
        {"word characters", "ab_1", "\\w+", kExtended, 0, 1, 1},
        {"a space", "a b", "a\\sb", kExtended, 0, 1, 1},
        {"a word boundary", "ab", "a\\b", kExtended, 0, 0, 0},
        {"a bound without its least", "aaa", "a{,3}", kExtended, 0, 1, 1},
        {"which is not text", "a{,3}", "a{,3}", kExtended, 0, 1, 0},
        {"a brace that opens no bound", "a{1", "a{1", kExtended, 0, 0, 0},
        {"a repetition after an anchor", "*a", "^*a", kExtended, 0, 0, 0},
        {"an unclosed class name", "[", "[[:]", kExtended, 0, 0, 0},
        {"a folded range", "Q", "[a-z]", kFolded, 0, 1, 1},
        {"no Latin-1 letter folded", "\xc9", "\xe9", kFolded, 0, 0, 0},
        {"nor in a bracket", "\xc9", "[\xe9]", kFolded, 0, 0, 0},
        {"an escaped capital, folded", "a", "\\A", kFolded, 0, 1, 1},
        {"an escaped small letter matches nothing folded", "a", "\\a|b", kFolded, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TOVARegexMatch(c.text, c.pattern, c.compileFlags, c.matchFlags, c.whole), c.expected);
        EXPECT_EQ(std::max(LibraryAnswer(c.text, c.pattern, c.compileFlags, c.matchFlags, c.whole), 0), c.expected);
    }
}

// Alternatives that begin with the same byte of 0x80 or above, as a key
// written in UTF-8 or Latin-1 has them: the shared bytes, one to three, at
// the start, after text, in a group, repeated and with letters to fold. Each
// pattern is asked with and without REG_NOTEOL; the answers are the C
// library's, which folds no Latin-1 letter.
TEST(RegexMatch, SharedNonAsciiPrefixes)
{
    const struct {
        const char *name;
        const char *text;
        const char *pattern;
        int whole;
        int plain;
        int folded;
    } cases[] = {
        {"one byte twice", "\xc9", "\xc9|\xc9", 0, 1, 1},
        {"UTF-8 letters sharing their first byte", "\xc3\xa8", "\xc3\xa9|\xc3\xa8", 0, 1, 1},
        {"the same within a model", "SSD \xc3\xa8", "SSD \xc3\xa9|SSD \xc3\xa8", 0, 1, 1},
        {"a Latin-1 letter after a shared capital", "M\xfcller", "M\xfcller|M\xfcllex", 1, 1, 1},
        {"a shared byte, then letters", "\xc9" "b", "\xc9" "a|\xc9" "b", 1, 1, 1},
        {"a bracket of the byte twice", "\xc9", "[\xc9]|[\xc9]", 1, 1, 1},
        {"a range of the byte", "x\xc9y", "[\xc9-\xc9]x|[\xc9-\xc9]y", 0, 1, 1},
        {"three shared bytes", "\xe2\x82\xab", "\xe2\x82\xac|\xe2\x82\xab", 1, 1, 1},
        {"two of three bytes shared", "\xe2\x82\xab", "\xe2\x82\xac|\xe2\x82\xab|\xe2\x84\xa2", 0, 1, 1},
        {"in a group", "\xc3\xa8s", "(\xc3\xa9|\xc3\xa8)s", 1, 1, 1},
        {"in a group, then repeated", "\xc3\xa8\xc3\xa9\xc3\xa8", "(\xc3\xa9|\xc3\xa8)(\xc3\xa9|\xc3\xa8)*", 1, 1, 1},
        {"in a group, then a bound of the byte", "\xc9" "b\xc9\xc9", "(\xc9" "a|\xc9" "b)\xc9{2}", 1, 1, 1},
        {"a shared byte repeated", "\xc9\xc9\xc9", "\xc9\xc9*|\xc9x", 1, 1, 1},
        {"repetitions after the shared byte", "\xc9" "bb", "\xc9" "a*|\xc9" "b+", 1, 1, 1},
        {"a letter folded after the shared byte", "\xc9" "B", "\xc9" "a|\xc9" "b", 1, 0, 1},
        {"folded letters after two shared bytes", "\xc3\xa9HDD", "\xc3\xa9" "ssd|\xc3\xa9" "hdd", 1, 0, 1},
        {"a Latin-1 letter is not folded", "\xe9t\xc9", "\xe9t\xe9|\xe9t\xc9", 1, 1, 1},
    };
    for (const auto &c : cases) {
        for (const int matchFlags : {0, REG_NOTEOL}) {
            SCOPED_TRACE(std::string(c.name) + (matchFlags != 0 ? ", REG_NOTEOL" : ""));
            EXPECT_EQ(TOVARegexMatch(c.text, c.pattern, kExtended, matchFlags, c.whole), c.plain);
            EXPECT_EQ(LibraryAnswer(c.text, c.pattern, kExtended, matchFlags, c.whole), c.plain);
            EXPECT_EQ(TOVARegexMatch(c.text, c.pattern, kFolded, matchFlags, c.whole), c.folded);
            EXPECT_EQ(LibraryAnswer(c.text, c.pattern, kFolded, matchFlags, c.whole), c.folded);
        }
    }
}

// The patterns whose compiled state grew with the square of their copies,
// or whose matching grew with the text times the states met, cost little
// now: each either compiles within a small cap and is matched in time
// linear in the text, or does not compile. Each runs in a child under a cap
// of CPU time and address space.
TEST(RegexMatch, EveryPatternCostsLittle)
{
    const std::string a255(255, 'a');
    const std::string mixed = MixedText();
    const std::string as(4096, 'a');
    struct Costly {
        const char *name;
        std::string pattern;
        int flags;
        std::string text;
        int expected;
    } cases[] = {
        {"optional group, 255 copies, four times", Repeated("(a?){255}", 4), kExtended, "aaaa", 0},
        {"the same ten times", Repeated("(a?){255}", 10), kExtended, "aaaa", 0},
        {"the same twenty times", Repeated("(a?){255}", 20), kExtended, "aaaa", 0},
        {"the same folded", Repeated("(a?){255}", 20), kFolded, "aaaa", 0},
        {"open bounds forty times", Repeated(".{0,255}", 40), kExtended, as, 0},
        {"bounds filling 4 KB", FourKb("a{0,999}"), kExtended, as, 0},
        {"bound above the most", "a{1,99999999999}", kExtended, "aaa", 0},
        {"states of a long window", "[ab]*a[ab]{20}c", kExtended, mixed, 0},
        {"many windows", FourKb("[ab]*a[ab]{20}c|"), kExtended, mixed, 0},
        {"many wide windows", FourKb("(.*a.{30}c)|"), kFolded, mixed, 0},
        {"back-reference", "(a*)*\\1c", kExtended, as, 0},
        {"every position a thread", Repeated("(.)*", 700), kExtended, mixed, 1},
        {"repetition of a repetition", "^ST" + std::string(24, '+'), kFolded, "st4000", 1},
        {"nested repetitions", NestedGroups("a", "+", 24), kExtended, "aaa", 1},
        {"bounded copies of a repeated group", "((a{2})*){3}", kExtended, "aaaaaa", 1},
        {"bound of 255", "a{255}", kExtended, a255, 1},
    };
    for (const Costly &c : cases) {
        SCOPED_TRACE(c.name);
        const boundedcall::Costed costed = boundedcall::Run(
            [&] { return TOVARegexMatch(c.text.c_str(), c.pattern.c_str(), c.flags, 0, 0); });
        EXPECT_EQ(costed.answer, c.expected);
        EXPECT_GE(costed.grownKb, 0);
        EXPECT_LT(costed.grownKb, boundedcall::kMemoryKb);
    }
}

}  // namespace
