// How the manufacturing-utility library logs: each line begins with the source file and the line
// ("manutil/manutil_is_usb_boot.cpp:57 ..."), which the macro adds to the call's own format.
#pragma once

#include <syslog.h>

#define MANUTIL_LOG(priority, format, ...) \
    syslog((priority), "%s:%d " format, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
