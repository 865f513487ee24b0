// Whether a drive runs: the kernel's state of the drive, or of any of its
// members when it is a multipath device.
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "external/external.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr int kPathSize = 256;
constexpr int kLineSize = 64;

}  // namespace

int TOVADiskIsRunning(const char *path)
{
    if (path == nullptr)
        return 0;
    SzList *members = nullptr;
    if (TOVADiskDmMemberListGet(path, &members) != 0) {
        HW_LOG(LOG_ERR, "Failed to get physical disk list from %s\n", path);
        return 0;
    }
    ScopeExit freeMembers([members] { TLIBCSzListFree(members); });
    for (int i = 0; i < members->count; ++i) {
        char state[kPathSize];
        snprintf(state, sizeof state, "/sys/block/%s/device/state", TLIBCSzListGet(members, i));
        UniqueFile stream(fopen(state, "re"));
        char line[kLineSize];
        if (!stream || fgets(line, sizeof line, stream.get()) == nullptr)
            return 0;
        if (strncmp(line, "running", strlen("running")) == 0)
            return 1;
    }
    return 0;
}
