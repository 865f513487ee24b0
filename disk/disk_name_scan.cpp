#include "disk/disk_name_scan.h"

#include <cstdio>
#include <cstring>

int TOVADiskNameScan(const char *text, TOVADiskNameForm form, char *buf, int size, int *number)
{
    const char *stops = form == TOVADiskNameForm::P ? "p" : "123456789";
    // The scan's width keeps the name inside buf; a longer one is refused
    // rather than read in part and taken for a whole name.
    if (size < 2 || strcspn(text, stops) > static_cast<size_t>(size - 1))
        return -1;
    char format[32];
    snprintf(format, sizeof format, form == TOVADiskNameForm::P ? "%%%d[^p]p%%d" : "%%%d[^1-9]%%d", size - 1);
    return sscanf(text, format, buf, number);
}
