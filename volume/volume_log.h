// How the volume library logs: each line begins with the source file and the line
// ("volume/volume_scan.cpp:57 ..."), which the macro adds to the call's own format.
#pragma once

#include <syslog.h>

#define VOLUME_LOG(priority, format, ...) \
    syslog((priority), "%s:%d " format, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
