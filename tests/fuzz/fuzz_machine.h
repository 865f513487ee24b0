// What the fuzz harnesses share. Each runs in the machine sandbox, where it
// may write the fixed paths its parser reads (under /etc, /tmp, /run, /var)
// without touching the host; one input may carry several texts, one per file
// the parser reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The line that cuts an input into texts: "\n----\n" between two of them.
inline constexpr std::string_view kSeparator = "\n----\n";

// What each harness defines. libFuzzer's entry points, here, refuse to run
// outside the machine sandbox before Prepare() builds what the parser needs
// once; Test() then gets each input, with the machine's log emptied, so that
// a run of hours holds only the current input's lines in memory.
void Prepare();
void Test(std::string_view input);
// libFuzzer flags a harness adds after those it was started with, so that
// they prevail: the bounds of time and memory its inputs must keep, in the
// seed runs of the suite as in long runs. None unless the harness defines it.
std::vector<std::string> Flags();

// The input cut at kSeparator into count texts; the last takes the rest, and
// the texts the input lacks are empty.
std::vector<std::string> Texts(std::string_view input, size_t count);

// The first line of text (without its line feed), for a key or a name the
// input chooses; the rest of text is left in rest.
std::string FirstLine(const std::string &text, std::string *rest);

// The lines of text, each with its line feed (the last may lack it).
std::vector<std::string> Lines(const std::string &text);

// Writes bytes at path, its directories made as needed.
void Write(const std::string &path, std::string_view bytes);
// Removes path and, for a directory, everything below it.
void Remove(const std::string &path);

// True when a fixed-width text field ends inside its width.
template <size_t N>
bool Ended(const char (&field)[N])
{
    return std::memchr(field, '\0', N) != nullptr;
}

}  // namespace fuzz

// A property every input must keep: its failure is reported like a crash,
// with the input that broke it.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            fprintf(stderr, "%s:%d check failed: %s\n", __FILE__, __LINE__, #condition);      \
            abort();                                                                           \
        }                                                                                      \
    } while (0)
