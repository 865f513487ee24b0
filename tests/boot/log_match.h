// Finds the error messages of the boot and flash code in the machine's system
// log. Most carry the source line of the code that logged them, which the
// tests do not pin: only its place in the message.
#pragma once

#include <syslog.h>

#include <regex>
#include <string>

#include "tests/sandbox/sandbox_test.h"

namespace bootlog {

inline std::string Escaped(const std::string &text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// How many messages at the error priority match the whole pattern.
inline int CountPattern(const std::string &pattern)
{
    const std::regex expected(pattern);
    int count = 0;
    for (const sandbox::SyslogLine &line : sandbox::Syslog())
        count += line.priority == LOG_ERR && std::regex_match(line.message, expected);
    return count;
}

inline bool LoggedPattern(const std::string &pattern)
{
    return CountPattern(pattern) > 0;
}

// "<where>(<line>): <text>", where is a function or a source file.
inline std::string AtPattern(const std::string &where, const std::string &text)
{
    return Escaped(where) + R"(\(\d+\): )" + Escaped(text);
}

inline bool LoggedAt(const std::string &where, const std::string &text)
{
    return LoggedPattern(AtPattern(where, text));
}

// "<file>:<line> <text>".
inline bool LoggedFileLine(const std::string &file, const std::string &text)
{
    return LoggedPattern(Escaped(file) + R"(:\d+ )" + Escaped(text));
}

// A plain text, as the semaphore and some flash messages are logged.
inline bool Logged(const std::string &text)
{
    return LoggedPattern(Escaped(text));
}

inline size_t MessageCount()
{
    return sandbox::Syslog().size();
}

}  // namespace bootlog
