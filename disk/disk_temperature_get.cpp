// A drive's temperature from the first source that answers: a tester's
// fixed value, the SCT status, the SCSI temperature page on virtual-machine
// editions, the SMART temperature attributes. A drive that is not running or
// is being erased is not asked at all.
#include <syslog.h>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "smartctl/smartctl.h"

namespace {

constexpr int kMaxCelsius = 200;
constexpr int kProtocolSas = 2;
constexpr int kPageCode = 0;
constexpr int kPageCodeMask = 0x3F;
constexpr int kTemperaturePage = 0x0D;
constexpr int kCurrentTemperature = 9;

int ScsiTemperatureGet(const char *path)
{
    TOVADriveFd fd(path);
    if (!fd) {
        HW_LOG(LOG_ERR, "open %s failed.", path);
        return -1;
    }
    unsigned char page[TOVA_SMART_BLOCK_SIZE] = {};
    if (sas_command_interface(fd.get(), TOVA_SCSI_LOG_TEMPERATURE, page) != 0) {
        HW_LOG(LOG_ERR, "sas_command_interface get temp failed.");
        return -1;
    }
    const int code = page[kPageCode] & kPageCodeMask;
    if (page[kCurrentTemperature] == 0 && code != kTemperaturePage) {
        HW_LOG(LOG_ERR, "Invaild SMART log page: %x", code);
        return -1;
    }
    return page[kCurrentTemperature];
}

int SmartTemperatureGet(const char *path)
{
    unsigned char values[TOVA_SMART_BLOCK_SIZE] = {};
    if (SmartDataRead(path, values, nullptr) != 0) {
        HW_LOG(LOG_ERR, "read value %s fail", path);
        return -1;
    }
    int64_t temperature = TOVASmartTemp194Get(values);
    if (temperature < 0)
        temperature = TOVASmartTemp190Get(values);
    return static_cast<int>(temperature);
}

int Reading(const char *path)
{
    int temperature;
    if (TOVADiskStatusDebugTempGet(path, &temperature) == 1)
        return temperature;
    temperature = TOVADiskSctTemperatureGet(path);
    if (temperature != -1)
        return temperature;
    if (TOVADiskScsiProtocolGet(path) == kProtocolSas)
        return ScsiTemperatureGet(path);
    return SmartTemperatureGet(path);
}

}  // namespace

int TOVADiskTemperatureGet(const char *path)
{
    if (path == nullptr || TOVADiskIsRunning(path) == 0 || TOVADiskIsSecureErasing(path) == 1)
        return -1;
    const int temperature = Reading(path);
    return temperature > kMaxCelsius ? 0 : temperature;
}
