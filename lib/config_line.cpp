#include "lib/config_line.h"

bool TLIBILineIsComment(const char *line)
{
    return line[0] == '#' || line[0] == ';';
}

std::optional<std::string> TLIBILineFormat(std::string_view format, std::string_view key, std::string_view value)
{
    std::string line;
    int conversions = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            line += format[i];
            continue;
        }
        const char next = i + 1 < format.size() ? format[i + 1] : '\0';
        ++i;
        if (next == '%')
            line += '%';
        else if (next == 's' && conversions < 2)
            line += conversions++ == 0 ? key : value;
        else
            return std::nullopt;
    }
    if (conversions != 2)
        return std::nullopt;
    return line;
}
