// The match of a text against a pattern from a drive database or an action
// file: the POSIX answers for the patterns those files carry, and a bounded
// cost for every pattern.
#include <gtest/gtest.h>

#include <regex.h>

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
