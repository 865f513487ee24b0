// The record of one disk: where it hangs, its name and path, model, size,
// secure-erase state and logical block size.
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "disk/disk.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr int kNameSize = 128;
constexpr int kPathSize = 256;
constexpr int kLineSize = 128;
constexpr uint64_t kSectorSize = 512;

struct RecordOwner {
    TOVADiskInfo *record;
    ~RecordOwner() { TOVADiskInfoFree(record); }
    TOVADiskInfo *release()
    {
        TOVADiskInfo *owned = record;
        record = nullptr;
        return owned;
    }
};

bool SizeRead(TOVADiskInfo *record, const std::string &devicePath)
{
    const std::string size = "/sys/block/" + devicePath.substr(devicePath.rfind('/') + 1) + "/size";
    UniqueFile stream(fopen(size.c_str(), "re"));
    if (!stream) {
        syslog(LOG_ERR, "%s:%d Failed to open %s", __FILE__, __LINE__, size.c_str());
        return false;
    }
    unsigned long long sectors = 0;
    if (fscanf(stream.get(), "%llu", &sectors) == EOF) {
        syslog(LOG_ERR, "%s:%d Failed to get size\n", __FILE__, __LINE__);
        return false;
    }
    record->size = sectors * kSectorSize;
    return true;
}

bool BlockSizeRead(TOVADiskInfo *record)
{
    char file[kPathSize];
    snprintf(file, sizeof file, "%s/%s/%s", "/sys/block", record->name, "queue/logical_block_size");
    UniqueFile stream(fopen(file, "re"));
    char line[kLineSize];
    if (!stream) {
        syslog(LOG_ERR, "%s:%d Fail to fopen [%s]. errno=%m", __FILE__, __LINE__, file);
    } else if (fgets(line, sizeof line, stream.get()) == nullptr) {
        syslog(LOG_ERR, "%s:%d Fail to get disk logical block size", __FILE__, __LINE__);
    } else {
        record->blockSize = static_cast<int32_t>(strtol(line, nullptr, 10));
        return true;
    }
    syslog(LOG_ERR, "%s:%d Fail to get disk logical block size", __FILE__, __LINE__);
    return false;
}

}  // namespace

int TOVADiskInfoGet(const char *path, TOVADiskInfo **out)
{
    if (path == nullptr || out == nullptr) {
        syslog(LOG_ERR, "%s:%d bad paramters", __FILE__, __LINE__);
        return -1;
    }
    RecordOwner own{static_cast<TOVADiskInfo *>(calloc(1, sizeof(TOVADiskInfo)))};
    if (own.record == nullptr) {
        syslog(LOG_ERR, "%s:%d Failed to calloc for %s, errno=%m", __FILE__, __LINE__, path);
        return -1;
    }
    TOVADiskInfo *record = own.record;
    if (TOVADiskPathParse(path, record) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to parse disk path %s", __FILE__, __LINE__, path);
        return -1;
    }
    char name[kNameSize] = {};
    if (TOVADiskPartitionNumRemove(path, name, sizeof name) != 0)
        name[0] = '\0';
    std::string devicePath = name;
    const char *bare = name;
    if (strncmp(name, "/dev", 4) != 0)
        devicePath = std::string("/dev/") + name;
    else
        bare = TOVADevPathStripDev(name);
    snprintf(record->name, sizeof record->name, "%s", bare);
    TOVADiskModelGet(devicePath.c_str(), record->model, sizeof record->model);
    if (!SizeRead(record, devicePath))
        return -1;
    if (TOVADiskIsSecureErasing(devicePath.c_str()) != 0)
        record->erasing = 1;
    else if (!BlockSizeRead(record))
        return -1;
    snprintf(record->path, sizeof record->path, "%s", devicePath.c_str());
    *out = own.release();
    return 1;
}

int TOVADiskInfoGetWithTemp(const char *path, TOVADiskInfo **out)
{
    if (path == nullptr || out == nullptr) {
        syslog(LOG_ERR, "%s:%d bad paramters", __FILE__, __LINE__);
        return -1;
    }
    const int result = TOVADiskInfoGet(path, out);
    if (result != 1) {
        syslog(LOG_ERR, "%s:%d fail to get disk information", __FILE__, __LINE__);
        return result;
    }
    if (TLIBCConfIsVirtualPlatform() != 1)
        (*out)->temperature = TOVADiskTemperatureGet((*out)->path);
    return result;
}
