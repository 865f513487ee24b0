// The argument check of the disk layer's parsers: a failed test is logged as
// the text of the test and the value, and stored as a bad argument.
#pragma once

#include <syslog.h>

#include "lib/tlibc.h"

// holds: the test's result; text: the test as the log shows it.
#define TOVA_DISK_ARGUMENT_HOLDS(holds, text, value) TOVADiskArgumentHolds((holds), (text), (value), __FILE__, __LINE__)

inline bool TOVADiskArgumentHolds(bool holds, const char *test, int value, const char *file, int line)
{
    if (holds)
        return true;
    syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", file, line, test, value);
    TLIBCErrSet(TLIBC_ERR_BAD_PARAMETER, file, line);
    return false;
}
