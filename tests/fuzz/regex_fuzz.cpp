// Patterns from a drive database or an action file against a drive's text:
// the input's first line holds the flags ('i' REG_ICASE, 'e' REG_NOTEOL,
// 'w' whole), the rest the pattern and, after the separator, the text. Every
// pattern must be compiled and matched within the time and memory bounds
// below; the answers must agree with one another and, for small patterns of
// the plain operators, with the C library's.
#include <regex.h>
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

constexpr int kExtended = REG_EXTENDED;

// The C library builds its state from copies of copies ('+' copies its
// operand once, a bound as often as it says): it is asked only about
// patterns short enough, with one bound of one digit at most and few
// copying operators, to cost it nothing either.
constexpr size_t kCompareMost = 24;
constexpr int kCopyingMost = 3;
// The bytes of the patterns and texts compared, and every byte of 0x80 or
// above, which a key written in UTF-8 or Latin-1 holds. Beyond them RE2
// lacks a construct of the C library (a back-reference, "\\<"), and such a
// pattern does not compile.
constexpr const char *kComparedBytes = "aAb.()|*+?^$[]{}-,0123456789\\:=w";
constexpr const char *kComparedText = "aAb]\\-";
constexpr size_t kFoldedMost = 512;
// A text whose literal pattern is far from the cap of the program's size.
constexpr size_t kLiteralMost = 512;

// What one match may hold at once on the heap.
constexpr long kHeapMost = 64L << 20;

// The bytes the process holds on the heap, and the most since the last
// match began; kept by the sanitizer's allocator hooks.
std::atomic<long> heldBytes{0};
std::atomic<long> heldMost{0};

void OnAllocation(const volatile void *, size_t size)
{
    const long held = heldBytes += static_cast<long>(size);
    long most = heldMost.load();
    while (held > most && !heldMost.compare_exchange_weak(most, held)) {
    }
}

void OnRelease(const volatile void *block)
{
    heldBytes -= static_cast<long>(__sanitizer_get_allocated_size(const_cast<const void *>(block)));
}

int Answer(const std::string &text, const std::string &pattern, int compileFlags, int matchFlags, int whole)
{
    const long before = heldBytes.load();
    heldMost = before;
    const int answer = TOVARegexMatch(text.c_str(), pattern.c_str(), compileFlags, matchFlags, whole);
    FUZZ_CHECK(answer == 0 || answer == 1);
    FUZZ_CHECK(heldMost.load() - before <= kHeapMost);
    return answer;
}

// The C library's own departures from POSIX are not compared either: it
// lets '^' match again in a repeated group ("(^a)+" takes "aA"), and sees a
// line's ends beside a '.' that took a line feed.
bool AnchorsAtTheEnds(const std::string &pattern)
{
    for (size_t i = 0; i < pattern.size(); ++i) {
        if ((pattern[i] == '^' && i > 0 && pattern[i - 1] != '[') || (pattern[i] == '$' && i + 1 < pattern.size()))
            return false;
    }
    return true;
}

// Whether each byte of text is one of bytes or 0x80 or above.
bool OfBytes(const std::string &text, const char *bytes)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x80 && (c == '\0' || strchr(bytes, c) == nullptr))
            return false;
    }
    return true;
}

bool Compared(const std::string &text, const std::string &pattern)
{
    if (pattern.size() > kCompareMost || !OfBytes(pattern, kComparedBytes) || !OfBytes(text, kComparedText) ||
        !AnchorsAtTheEnds(pattern))
        return false;
    int copying = 0;
    int braces = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const bool digit = pattern[i] >= '0' && pattern[i] <= '9';
        braces += pattern[i] == '{' ? 1 : 0;
        copying += pattern[i] == '{' || pattern[i] == '+' ? 1 : 0;
        if (digit && i + 1 < pattern.size() && pattern[i + 1] >= '0' && pattern[i + 1] <= '9')
            return false;
    }
    return braces <= 1 && copying <= kCopyingMost;
}

// The C library's answer, -1 when it does not compile the pattern.
int LibraryAnswer(const std::string &text, const std::string &pattern, int compileFlags, int matchFlags, int whole)
{
    regex_t regex;
    if (regcomp(&regex, pattern.c_str(), compileFlags) != 0)
        return -1;
    regmatch_t match{};
    int answer = regexec(&regex, text.c_str(), 1, &match, matchFlags) == 0 ? 1 : 0;
    if (answer == 1 && whole != 0 && (match.rm_so != 0 || static_cast<size_t>(match.rm_eo) != text.size()))
        answer = 0;
    regfree(&regex);
    return answer;
}

// Folding widens a bracket's ranges and so the program: the folded pattern
// is sure to compile where the other does only without bounds and far from
// the cap of the program's size.
bool FarBelowCap(const std::string &pattern)
{
    return pattern.size() <= kFoldedMost && pattern.find('{') == std::string::npos;
}

// Folding takes away what a negated bracket would match, and the C library
// folds neither an escaped small letter (it then matches nothing) nor a
// range (it folds the text into it: "[$-a]" takes '^' and not folded).
bool FoldingWidens(const std::string &pattern)
{
    return pattern.find("[^") == std::string::npos && pattern.find_first_of("\\-") == std::string::npos;
}

// The text as a pattern of one bracket per byte, which matches it whole.
std::string Literal(const std::string &text)
{
    std::string pattern;
    for (const char c : text) {
        if (c == ']')
            pattern += "[]]";
        else if (c == '^')
            pattern += "\\^";
        else
            pattern += std::string("[") + c + "]";
    }
    return pattern;
}

}  // namespace

// The bounds of one match: a second of CPU time, the least libFuzzer takes,
// and no block above 64 MB; what a match holds at once is checked above.
// The resident size cannot bound a match here: it counts the sanitizer's
// own bookkeeping, which grows with the length of the run (some 30 MB a
// minute, the heap staying flat), so its limit only backs the heap's.
std::vector<std::string> fuzz::Flags()
{
    return {"-timeout=1", "-malloc_limit_mb=64", "-rss_limit_mb=2048"};
}

// The sanitizer's quarantine of freed blocks (256 MB by default) would take
// most of the resident limit on its own.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=16";
}

void fuzz::Prepare()
{
    FUZZ_CHECK(__sanitizer_install_malloc_and_free_hooks(OnAllocation, OnRelease) != 0);
}

void fuzz::Test(std::string_view input)
{
    std::string body;
    const std::string flags = fuzz::FirstLine(std::string(input), &body);
    const std::vector<std::string> texts = fuzz::Texts(body, 2);
    const std::string &pattern = texts[0];
    const std::string &text = texts[1];
    const int compileFlags = kExtended | (flags.find('i') != std::string::npos ? REG_ICASE : 0);
    const int matchFlags = flags.find('e') != std::string::npos ? REG_NOTEOL : 0;
    const int whole = flags.find('w') != std::string::npos ? 1 : 0;

    const int answer = Answer(text, pattern, compileFlags, matchFlags, whole);
    // Each relaxation can only add matches: any part of the text instead
    // of all of it, case folded, '$' at the end of the text.
    if (whole != 0)
        FUZZ_CHECK(answer <= Answer(text, pattern, compileFlags, matchFlags, 0));
    if ((compileFlags & REG_ICASE) == 0 && FarBelowCap(pattern) && FoldingWidens(pattern))
        FUZZ_CHECK(answer <= Answer(text, pattern, compileFlags | REG_ICASE, matchFlags, whole));
    if (matchFlags != 0)
        FUZZ_CHECK(answer <= Answer(text, pattern, compileFlags, 0, whole));
    if (text.find('\0') == std::string::npos && !text.empty() && text.size() <= kLiteralMost)
        FUZZ_CHECK(Answer(text, Literal(text), compileFlags, matchFlags, 1) == 1);

    if (Compared(text, pattern)) {
        const int library = LibraryAnswer(text, pattern, compileFlags, matchFlags, whole);
        if (library >= 0 && answer != library)
            fprintf(stderr, "C library %d, TOVARegexMatch %d\n", library, answer);
        FUZZ_CHECK(library < 0 || answer == library);
    }
}
