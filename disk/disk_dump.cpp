// Reading the hexadecimal dumps that the drive tools print.
#include "disk/disk_dump.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

bool TOVADiskDumpHexScan(const char **cursor, unsigned long limit, unsigned long *value)
{
    const char *at = *cursor;
    // Blanks are skipped by hand so that the xdigit check sees the first real character and
    // rejects a sign, which strtoul would accept and wrap.
    while (isspace(static_cast<unsigned char>(*at)))
        ++at;
    if (!isxdigit(static_cast<unsigned char>(*at)))
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long number = strtoul(at, &end, 16);
    // On rejection neither *cursor nor *value is touched.
    if (errno == ERANGE || number > limit)
        return false;
    *value = number;
    *cursor = end;
    return true;
}
