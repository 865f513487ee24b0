#include <cstdio>
#include <cstring>

#include "lib/tlibc.h"

void TLIBCBannerPrint()
{
    // The compiler's date reads "Mmm dd yyyy"; the year is what follows the
    // last blank.
    char date[16] = {};
    strncpy(date, __DATE__, sizeof(date) - 1);
    const char *blank = strrchr(date, ' ');
    if (blank == nullptr)
        return;
    printf("Copyright (c) 2000-%s HLX upgrade tool. All rights reserved.\n", blank + 1);
}
