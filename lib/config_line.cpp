#include "lib/config_line.h"

bool TLIBILineIsComment(const char *line)
{
    return line[0] == '#' || line[0] == ';';
}

std::string_view TLIBIStrTrimView(std::string_view text, std::string_view set, bool dropQuotes)
{
    auto inSet = [set](char c) { return set.find(c) != std::string_view::npos; };
    while (!text.empty() && inSet(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && inSet(text.back()))
        text.remove_suffix(1);
    if (dropQuotes && text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return text;
}

bool TLIBILineStorePair(const char *line, SzList **scratch, SzHash **hash)
{
    const bool stored = TLIBCStrSepPair(line, scratch) != 0 ||
                        TLIBCSzHashSetValue(hash, TLIBCSzListGet(*scratch, 0), TLIBCSzListGet(*scratch, 1)) >= 0;
    TLIBCSzListReset(*scratch);
    return stored;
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
