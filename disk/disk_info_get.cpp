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
#include "disk/hardware_log.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr int kNameSize = 128;
constexpr int kPathSize = 256;
constexpr int kLineSize = 128;
// The sysfs size counts 512-byte sectors whatever the logical block size is: 1953525168 sectors
// become 1000204886016 bytes.
constexpr uint64_t kSectorSize = 512;

// Frees the record on every early return; release hands it out only on success.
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
    // Uses the part after the last '/', so "/dev/sda" reads "/sys/block/sda/size"; with no '/',
    // npos + 1 wraps to 0 and the whole string is used.
    const std::string size = "/sys/block/" + devicePath.substr(devicePath.rfind('/') + 1) + "/size";
    UniqueFile stream(fopen(size.c_str(), "re"));
    if (!stream) {
        HW_LOG(LOG_ERR, "Failed to open %s", size.c_str());
        return false;
    }
    unsigned long long sectors = 0;
    if (fscanf(stream.get(), "%llu", &sectors) == EOF) {
        HW_LOG(LOG_ERR, "Failed to get size\n");
        return false;
    }
    record->size = sectors * kSectorSize;
    return true;
}

// Reads the queue file of record->name, so the name must be filled in before this is called.
bool BlockSizeRead(TOVADiskInfo *record)
{
    char file[kPathSize];
    snprintf(file, sizeof file, "%s/%s/%s", "/sys/block", record->name, "queue/logical_block_size");
    UniqueFile stream(fopen(file, "re"));
    char line[kLineSize];
    if (!stream) {
        HW_LOG(LOG_ERR, "Fail to fopen [%s]. errno=%m", file);
    } else if (fgets(line, sizeof line, stream.get()) == nullptr) {
        HW_LOG(LOG_ERR, "Fail to get disk logical block size");
    } else {
        // A line such as "4096\n" gives 4096; strtol stops at the newline.
        record->blockSize = static_cast<int32_t>(strtol(line, nullptr, 10));
        return true;
    }
    HW_LOG(LOG_ERR, "Fail to get disk logical block size");
    return false;
}

}  // namespace

// Returns 1 and hands *out to the caller, or -1 with *out untouched. The steps run in order: path
// parse, partition number removal, name, model, size, then erase state or block size. The path is
// stored last.
int TOVADiskInfoGet(const char *path, TOVADiskInfo **out)
{
    if (path == nullptr || out == nullptr) {
        HW_LOG(LOG_ERR, "bad paramters");
        return -1;
    }
    RecordOwner own{static_cast<TOVADiskInfo *>(calloc(1, sizeof(TOVADiskInfo)))};
    if (own.record == nullptr) {
        HW_LOG(LOG_ERR, "Failed to calloc for %s, errno=%m", path);
        return -1;
    }
    TOVADiskInfo *record = own.record;
    if (TOVADiskPathParse(path, record) != 0) {
        HW_LOG(LOG_ERR, "Failed to parse disk path %s", path);
        return -1;
    }
    char name[kNameSize] = {};
    // When the partition number cannot be removed, the name is empty and devicePath becomes
    // "/dev/" alone.
    if (TOVADiskPartitionNumRemove(path, name, sizeof name) != 0)
        name[0] = '\0';
    std::string devicePath = name;
    const char *bare = name;
    // "sda" gives devicePath "/dev/sda" and name "sda"; a name already under "/dev" keeps its full
    // path, and only the stripped part goes into the name.
    if (strncmp(name, "/dev", 4) != 0)
        devicePath = std::string("/dev/") + name;
    else
        bare = TOVADevPathStripDev(name);
    snprintf(record->name, sizeof record->name, "%s", bare);
    // A model that cannot be read stays empty.
    (void)TOVADiskModelGet(devicePath.c_str(), record->model, sizeof record->model);
    if (!SizeRead(record, devicePath))
        return -1;
    // While an erase runs, the block size is not read and stays 0.
    if (TOVADiskIsSecureErasing(devicePath.c_str()) != 0)
        record->erasing = 1;
    else if (!BlockSizeRead(record))
        return -1;
    // Written only after every read above succeeded.
    snprintf(record->path, sizeof record->path, "%s", devicePath.c_str());
    *out = own.release();
    return 1;
}

// Same result as TOVADiskInfoGet; the temperature is added only off a virtual platform, where it
// otherwise stays 0 from calloc.
int TOVADiskInfoGetWithTemp(const char *path, TOVADiskInfo **out)
{
    if (path == nullptr || out == nullptr) {
        HW_LOG(LOG_ERR, "bad paramters");
        return -1;
    }
    const int result = TOVADiskInfoGet(path, out);
    if (result != 1) {
        HW_LOG(LOG_ERR, "fail to get disk information");
        return result;
    }
    if (TLIBCConfIsVirtualPlatform() != 1)
        (*out)->temperature = TOVADiskTemperatureGet((*out)->path);
    return result;
}
