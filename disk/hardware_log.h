// How the hardware library (disks, SMART, external cards, expansion units,
// drive bundles) logs: each line begins with the source file and the line
// ("disk/disk_info_get.cpp:57 ..."), which the macro adds to the call's own format.
#pragma once

#include <syslog.h>

#define HW_LOG(priority, format, ...) \
    syslog((priority), "%s:%d " format, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
