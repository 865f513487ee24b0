// A drive's model as the kernel shows it.
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr int kPathSize = 256;

}  // namespace

// Reads the first line of "/sys/block/<last path part>/device/model" into buf, cuts the newline
// and trims the blanks. Returns 0 even when the trim fails.
int TOVADiskModelGet(const char *path, char *buf, int size)
{
    if (path == nullptr || buf == nullptr || size < 1) {
        HW_LOG(LOG_ERR, "Bad parameters.");
        return -1;
    }
    const char *slash = strrchr(path, '/');
    char model[kPathSize];
    snprintf(model, sizeof model, "/sys/block/%s/device/model", slash != nullptr ? slash + 1 : path);
    UniqueFile stream(fopen(model, "re"));
    if (!stream) {
        HW_LOG(LOG_ERR, "Failed to open %s", model);
        return -1;
    }
    // Zeroed first so buf holds no earlier text if the read stops short.
    memset(buf, 0, static_cast<size_t>(size));
    if (TLIBCProcFgets(buf, size, stream.get()) == nullptr) {
        HW_LOG(LOG_ERR, "Failed get disk model");
        return -1;
    }
    // strcspn gives the index of the first newline, or of the terminator when there is none.
    buf[strcspn(buf, "\n")] = '\0';
    if (TLIBCStrTrimSpace(buf, nullptr) < 1)
        HW_LOG(LOG_ERR, "Failed to trim model %s.", path);
    return 0;
}
