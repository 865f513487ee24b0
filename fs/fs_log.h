// How the file-system library logs: each line begins with the source file and the line
// ("fs/fs_info.cpp:57 ..."), which the macro adds to the call's own format.
#pragma once

#include <syslog.h>

#define FS_LOG(priority, format, ...) \
    syslog((priority), "%s:%d " format, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
