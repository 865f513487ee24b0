// The boot-disk test.
#include <syslog.h>

#include <cstdio>

#include "lib/unique.h"
#include "manutil/manutil.h"
#include "manutil/manutil_log.h"

namespace {

constexpr const char *kBootDiskFlag = "/proc/sys/kernel/tova_dyn_module";

}  // namespace

// Reads one integer from the kernel flag; a file that cannot be opened, or that holds no integer,
// counts as 0.
int TOVAIsUsbBoot()
{
    UniqueFile in(fopen(kBootDiskFlag, "re"));
    if (!in) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", __FILE__, __LINE__, kBootDiskFlag);
        return 0;
    }
    int value = 0;
    // fscanf answers EOF on an empty or unreadable file, and 0 when the text is not a number.
    const int converted = fscanf(in.get(), "%d", &value);
    if (converted == EOF) {
        MANUTIL_LOG(LOG_ERR, "fgets failed for SZF_SYS_HAS_DYN_MODULE");
        return 0;
    }
    // "1" gives 1; "0" gives 0; "abc" converts nothing and gives 0.
    return converted == 1 && value != 0 ? 1 : 0;
}
