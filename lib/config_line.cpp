/*
 * Views returned by the splitter and the trimmer point into the caller's text and live only as
 * long as it does. TLIBILineStorePair copies the pair into `scratch` before the hash gets it.
 */
#include "lib/config_line.h"

bool TLIBILineIsComment(const char *line)
{
    // Only the first byte is tested, so a line with blanks before its '#' is not a comment.
    return line[0] == '#' || line[0] == ';';
}

std::string_view TLIBIStrTrimView(std::string_view text, std::string_view set, bool dropQuotes)
{
    auto inSet = [set](char c) { return set.find(c) != std::string_view::npos; };
    while (!text.empty() && inSet(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && inSet(text.back()))
        text.remove_suffix(1);
    // Trimming comes first, so ` "x" ` becomes `x`; a lone `"` is kept, since a pair needs at
    // least two bytes.
    if (dropQuotes && text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return text;
}

std::optional<LinePair> TLIBILineSplitPair(std::string_view text)
{
    const size_t equals = text.find('=');
    // Without '=' the key is empty, so "v", "=v" and " =v" all fail alike. "k=" splits into "k"
    // and an empty value.
    const std::string_view key =
        equals == std::string_view::npos ? std::string_view() : TLIBIStrTrimView(text.substr(0, equals), kLineBlanks, true);
    if (key.empty()) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return std::nullopt;
    }
    return LinePair{key, TLIBIStrTrimView(text.substr(equals + 1), kLineBlanks, true)};
}

bool TLIBILineStorePair(std::string_view text, std::string &scratch, SzHash **hash)
{
    const std::optional<LinePair> pair = TLIBILineSplitPair(text);
    if (!pair)
        return true;
    scratch.assign(pair->key);
    // A '\0' between key and value puts both strings in one buffer: key "ab" and value "c" give
    // "ab\0c", with the value starting at offset 3.
    scratch += '\0';
    scratch += pair->value;
    return TLIBCSzHashSetValue(hash, scratch.c_str(), scratch.c_str() + pair->key.size() + 1) >= 0;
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
        // A '%' at the very end sees '\0' and is refused. "%s=%s\n" with "k" and "v" gives
        // "k=v\n"; a third "%s" is refused too.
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
