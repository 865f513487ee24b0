// The client's logging and its bounded formatting.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "ha/ha.h"

namespace {

int FormatInto(char *buf, size_t size, const char *format, va_list args)
{
    const int length = vsnprintf(buf, size, format, args);
    if (length < 0 || static_cast<size_t>(length) >= size)
        return -1;
    return length;
}

}  // namespace

void HALog(int priority, const char *format, ...)
{
    // No identity of its own: the caller's program name, or the one it
    // opened the log with, stays.
    openlog(nullptr, LOG_PID | LOG_CONS, LOG_USER);
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

int HASnprintf(char *buf, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = FormatInto(buf, size, format, args);
    va_end(args);
    return length;
}

HAFixedText<4096> HAStringFormat(const char *format, ...)
{
    HAFixedText<4096> text{};
    va_list args;
    va_start(args, format);
    // A longer text is cut, which is all this function promises.
    FormatInto(text.str, sizeof text.str, format, args);
    va_end(args);
    return text;
}
