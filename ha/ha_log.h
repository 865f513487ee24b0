// How the high-availability client logs: every line begins with its level
// word, the source file and the line ("[HA-ERROR] ha/conf.cpp:120: ...").
#pragma once

#include <syslog.h>

#include <cstring>

#include "ha/ha.h"

// The level word of a priority from LOG_ERR to LOG_DEBUG.
constexpr const char *HALevelWord(int priority)
{
    switch (priority) {
    case LOG_ERR:
        return "ERROR";
    case LOG_WARNING:
        return "WARN";
    case LOG_NOTICE:
        return "NOTICE";
    case LOG_INFO:
        return "INFO";
    default:
        return "DEBUG";
    }
}

#define HA_LOG(priority, format, ...)                                                                     \
    HALog((priority), "[HA-%s] %s:%d: " format, HALevelWord(priority), __FILE__, __LINE__ __VA_OPT__(, ) \
              __VA_ARGS__)
#define HA_ERR(format, ...) HA_LOG(LOG_ERR, format __VA_OPT__(, ) __VA_ARGS__)
// An argument check, a failed allocation or a value too long for its
// buffer, told by the C library's words for EINVAL, ENOMEM or ENOBUFS.
#define HA_ERR_CODE(code) HA_LOG(LOG_ERR, "%s", strerror(code))
