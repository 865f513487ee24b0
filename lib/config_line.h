// What the readers and writers of line-based configuration files share about
// one line: which lines are comments, the blanks around keys and values, how
// a "key=value" line is stored in a hash and how a line format is applied to
// a key and a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/tlibc.h"

// The blanks of a key=value line; vertical tab and form feed are kept.
inline constexpr char kLineBlanks[] = " \t\n\r";

inline bool TLIBIIsLineBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The line format of the writers when the caller names none.
inline constexpr char kDefaultLineFormat[] = "%s=%s\n";

// '#' or ';' in the first column.
bool TLIBILineIsComment(const char *line);

// `text` without the bytes of `set` at either end and then, with
// `dropQuotes`, without one pair of double quotes around what is left.
std::string_view TLIBIStrTrimView(std::string_view text, std::string_view set, bool dropQuotes);

struct LinePair {
    std::string_view key;
    std::string_view value;
};

// Splits "key=value" text at its first '=' and trims both sides. Text
// without '=', or whose key trims to nothing, does not split: the
// bad-parameter code is stored and nothing returned.
std::optional<LinePair> TLIBILineSplitPair(std::string_view text);

// Splits the text of a "key=value" line and stores the pair in the hash,
// through `scratch`, which holds the two strings the hash copies. A line
// that does not split is skipped (the splitter has stored its code); false
// only when the hash could not take the pair. May throw std::bad_alloc.
bool TLIBILineStorePair(std::string_view text, std::string &scratch, SzHash **hash);

// Applies a line format to key and value. The format may hold exactly two
// "%s" (key, then value) and "%%"; any other conversion would ask for an
// argument that is not there, so such a format is refused.
std::optional<std::string> TLIBILineFormat(std::string_view format, std::string_view key, std::string_view value);
