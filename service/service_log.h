// How the service library logs: each line begins with the source file and the line
// ("service/service_enum.cpp:57 ..."), which the macro adds to the call's own format.
#pragma once

#include <syslog.h>

#define SERVICE_LOG(priority, format, ...) \
    syslog((priority), "%s:%d " format, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
