// Reads a decimal number as the "%d" conversion of the scanf family does,
// saturating at the limits of a 32-bit int where the conversion would
// overflow.
#pragma once

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>

// Skips white space and an optional sign, then needs at least one digit.
// The number of characters read, or 0 (value untouched) when there is no number.
inline size_t ScanDecimal(const char *text, int *value)
{
    size_t at = 0;
    while (isspace(static_cast<unsigned char>(text[at])))
        at++;
    const bool negative = text[at] == '-';
    if (text[at] == '-' || text[at] == '+')
        at++;
    if (!isdigit(static_cast<unsigned char>(text[at])))
        return 0;
    int64_t magnitude = 0;
    const int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
    for (; isdigit(static_cast<unsigned char>(text[at])); at++) {
        if (magnitude < limit)
            magnitude = magnitude * 10 + (text[at] - '0');
        if (magnitude > limit)
            magnitude = limit;
    }
    *value = static_cast<int>(negative ? -magnitude : magnitude);
    return at;
}
