// Which host driver serves a drive, from the name its SCSI host shows; the
// Marvell controllers need their own way of passing drive commands.
#include <glob.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "lib/unique.h"

namespace {

constexpr int kPatternSize = 128;
constexpr int kLineSize = 16;  // the first line, up to 15 characters

struct GlobOwner {
    glob_t result{};
    ~GlobOwner() { globfree(&result); }
};

int HostDriverIs(const char *path, const char *driver)
{
    if (path == nullptr) {
        HW_LOG(LOG_ERR, "Bad parameter");
        return -1;
    }
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    char pattern[kPatternSize];
    snprintf(pattern, sizeof pattern, "/sys/block/%s/device/../../scsi_host/host*/proc_name", name);
    GlobOwner found;
    if (glob(pattern, 0, nullptr, &found.result) != 0) {
        HW_LOG(LOG_ERR, "Can't get sata chip name from pattern %s", pattern);
        return -1;
    }
    for (size_t i = 0; i < found.result.gl_pathc; ++i) {
        UniqueFile file(fopen(found.result.gl_pathv[i], "re"));
        if (!file) {
            HW_LOG(LOG_ERR, "can't open %s", found.result.gl_pathv[i]);
            continue;
        }
        char line[kLineSize] = {};
        if (fgets(line, sizeof line, file.get()) != nullptr && strncmp(line, driver, strlen(line)) == 0)
            return 1;
    }
    return 0;
}

}  // namespace

int TOVADiskIsMvSocDriver(const char *path)
{
    return HostDriverIs(path, "mvSata\n");
}

int TOVADiskIsMv1475Driver(const char *path)
{
    return HostDriverIs(path, "mv14xx\n");
}
