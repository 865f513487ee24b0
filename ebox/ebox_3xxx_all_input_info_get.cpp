// The 3xxx output word as the chip reads it back on its inputs, so that an
// operation changes only its own bits of it.
#include <syslog.h>

#include <cstring>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "ebox/ebox_model.h"

namespace {

constexpr int kPinReadBack = 3;
constexpr int kPinSix = 6;
constexpr int kPinStatus = 4;
constexpr int kPinPanel = 5;

uint32_t Bits(uint32_t value, int from, uint32_t mask, int to)
{
    return ((value >> from) & mask) << to;
}

// Chained chips of the pin-6 models read their outputs back on pin 6. The
// chip's own words count when they begin the model's word or "0".
int ReadBackPin(const char *unique, const char *emid)
{
    if (strncmp("0", emid, strlen(emid)) == 0)
        return kPinReadBack;
    for (const TOVAEBoxModel &model : TOVAIEBoxModels()) {
        if (model.pin6Inputs && strncmp(TOVAIEBoxModelWord(model), unique, strlen(unique)) == 0)
            return kPinSix;
    }
    return kPinReadBack;
}

}  // namespace

int TOVAEBox3xxxAllInputInfoGet(TOVAEBoxHandle *handle, uint32_t *word)
{
    if (handle == nullptr || word == nullptr)
        return 0;
    *word = 0;
    char unique[TOVA_EBOX_UNIQUE_SIZE] = {};
    char emid[TOVA_EBOX_EMID_SIZE] = {};
    if (TOVAEBoxHostInfoDeviceUniqueGet(handle, unique, sizeof unique) == 0 ||
        TOVAEBoxHostInfoDeviceEmidGet(handle, emid, sizeof emid) == 0)
        return 0;
    uint32_t readBack = 0;
    if (TOVAEBoxGpioInfoGet(ReadBackPin(unique, emid), handle, &readBack, 0) == 0)
        return 0;
    if (handle->IsPowerOn == nullptr) {
        HW_LOG(LOG_ERR, "IsPowerOn is not implemented");
        return 0;
    }
    if (handle->IsPowerOn(handle, &readBack) != 1)
        return 0;
    uint32_t status = 0;
    uint32_t panel = 0;
    if (TOVAEBoxGpioInfoGet(kPinStatus, handle, &status, 0) == 0 ||
        TOVAEBoxGpioInfoGet(kPinPanel, handle, &panel, 0) == 0)
        return 0;
    *word = (readBack >> 2) | Bits(status, 3, 1, 5) | Bits(status, 4, 1, 10) | Bits(panel, 2, 3, 11) |
            Bits(panel, 4, 1, 15);
    return 1;
}

int TOVAIEBox3xxxOutputChange(TOVAEBoxHandle *handle, const TOVAIEBoxChange &change, bool codes, const char *file,
                              int line)
{
    auto current = [handle](uint32_t *word) { return TOVAEBox3xxxAllInputInfoGet(handle, word) == 1; };
    return TOVAIEBoxLockedWrites(handle, current, change, codes, file, line);
}
