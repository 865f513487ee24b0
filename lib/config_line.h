// What the readers and writers of line-based configuration files share about
// one line: which lines are comments and how a line format is applied to a
// key and a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The line format of the writers when the caller names none.
inline constexpr char kDefaultLineFormat[] = "%s=%s\n";

// '#' or ';' in the first column.
bool TLIBILineIsComment(const char *line);

// Applies a line format to key and value. The format may hold exactly two
// "%s" (key, then value) and "%%"; any other conversion would ask for an
// argument that is not there, so such a format is refused.
std::optional<std::string> TLIBILineFormat(std::string_view format, std::string_view key, std::string_view value);
