// Attributes of the SMART values block: their raw values, the temperature
// ones, and the block's checksum.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>

#include "disk/hardware_log.h"
#include "smartctl/smartctl.h"

namespace {

constexpr int kAttributes = 2;
constexpr int kRaw = 5;
constexpr int kRawSize = 6;
constexpr int kTextSize = 16;
constexpr unsigned char kAirflowTemperature = 190;
constexpr unsigned char kTemperature = 194;

int64_t TemperatureGet(const unsigned char *values, unsigned char id)
{
    for (int i = 0; i < TOVA_SMART_ATTRIBUTE_COUNT; ++i) {
        const unsigned char *attribute = values + kAttributes + i * TOVA_SMART_ATTRIBUTE_SIZE;
        if (attribute[0] != id)
            continue;
        char text[kTextSize] = {};
        (void)TOVASmartAttribRawValueParse(text, attribute);  // the text holds the value
        return strtoll(text, nullptr, 10);
    }
    return -1;
}

}  // namespace

unsigned char TOVAAtaChecksum(const unsigned char *block)
{
    unsigned char sum = 0;
    for (int i = 0; i < TOVA_SMART_BLOCK_SIZE; ++i)
        sum = static_cast<unsigned char>(sum + block[i]);
    return sum;
}

int64_t TOVASmartAttribRawValueParse(char *text, const unsigned char *attribute)
{
    if (text == nullptr || attribute == nullptr) {
        HW_LOG(LOG_ERR, "Invalid input !");
        return -1;
    }
    const unsigned char *raw = attribute + kRaw;
    // The temperature attributes keep the current reading in their first
    // raw byte; the other bytes hold extremes.
    if (attribute[0] == kAirflowTemperature || attribute[0] == kTemperature) {
        snprintf(text, kTextSize, "%d", raw[0]);
        return raw[0];
    }
    int64_t value = 0;
    for (int i = kRawSize - 1; i >= 0; --i)
        value = (value << 8) | raw[i];
    snprintf(text, kTextSize, "%lld", static_cast<long long>(value));
    return value;
}

int64_t TOVASmartTemp194Get(const unsigned char *values)
{
    return TemperatureGet(values, kTemperature);
}

int64_t TOVASmartTemp190Get(const unsigned char *values)
{
    return TemperatureGet(values, kAirflowTemperature);
}
