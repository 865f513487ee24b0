// Looks for a message of the machine's system log by pattern, since the
// source line inside it is the implementation's own.
#pragma once

#include <regex>
#include <string>

#include "tests/sandbox/sandbox_test.h"

inline bool LoggedAt(int priority, const std::string &pattern)
{
    const std::regex expected(pattern);
    for (const sandbox::SyslogLine &line : sandbox::Syslog()) {
        if (line.priority == priority && std::regex_match(line.message, expected))
            return true;
    }
    return false;
}
