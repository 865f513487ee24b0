// The handle of one port-multiplier chip, its operations chosen by the
// chip's family, its place in the unit and the unit's model.
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "ebox/ebox_model.h"

namespace {

// What the info file says of a chip.
struct ChipInfo {
    // Chosen from the device id: only the 3xxx and 9705 families are accepted.
    TOVAEBoxFamily family;
    // True only when the chip's EMID reads exactly "0", which marks the chip that heads its unit.
    bool head;
    const TOVAEBoxModel *model;  // null for a model the family does not have
};

// Fills chip from the info file; returns false when any of the three keys cannot be read or the
// device id matches neither family, and chip is then not to be used.
bool ReadChipInfo(const char *infoPath, ChipInfo *chip)
{
    char deviceId[TOVA_EBOX_DEVICE_ID_SIZE] = {};
    char emid[TOVA_EBOX_EMID_SIZE] = {};
    char unique[TOVA_EBOX_UNIQUE_SIZE] = {};
    if (TOVAEBoxHostInfoGet(TOVA_EBOX_KEY_DEVICE_ID, infoPath, deviceId, sizeof deviceId) != 1 ||
        TOVAEBoxHostInfoGet(TOVA_EBOX_KEY_EMID, infoPath, emid, sizeof emid) != 1 ||
        TOVAEBoxHostInfoGet(TOVA_EBOX_KEY_UNIQUE, infoPath, unique, sizeof unique) != 1)
        return false;
    if (TOVAEBoxIs3xxx(deviceId))
        chip->family = TOVAEBoxFamily::k3xxx;
    else if (TOVAEBoxIs9705(deviceId))
        chip->family = TOVAEBoxFamily::k9705;
    else
        return false;
    // Only the exact text "0" marks the head; "00" or " 0" make a chained chip.
    chip->head = strcmp(emid, "0") == 0;
    // A unique word missing from the family's model table gives null, which the fill functions
    // treat as a model with none of the optional features.
    chip->model = TOVAIEBoxModelFind(chip->family, unique);
    return true;
}

// What both families fill alike: the host-information readers, the model's
// counts and the host's semaphore.
void FillShared(TOVAEBoxHandle *handle)
{
    handle->VendorIdGet = TOVAEBoxHostInfoVendorIdGet;
    handle->DeviceIdGet = TOVAEBoxHostInfoDeviceIdGet;
    handle->DiskPathGet = TOVAEBoxHostInfoDeviceListGet;
    handle->ErrorProcessGet = TOVAEBoxHostInfoErrorProcessGet;
    handle->HasDeviceList = TOVAEBoxHostHasDeviceList;
    handle->MaxDiskGet = TOVAEBoxMaxDiskGet;
    // Both families use the 3xxx semaphore calls; TOVAEBoxHandleGet looks up the semaphore id for
    // them after filling.
    handle->Wait = TOVAEBox3xxxWait;
    handle->Signal = TOVAEBox3xxxSignal;
}

// A chained chip drives only its disks' LEDs; the head drives the unit.
void Fill3xxx(TOVAEBoxHandle *handle, bool head, const TOVAEBoxModel *model)
{
    // These slots are set for every 3xxx chip, head or chained.
    handle->GpioAddrEncode = TOVAEBox3xxxGpioAddrEncode;
    handle->ReadGpio = TOVAEBox3xxxReadGpio;
    handle->WriteGpio = TOVAEBox3xxxWriteGpio;
    handle->IsPowerOn = TOVAEBox3xxxIsPowerOn;
    handle->UniqueGet = TOVAEBox3xxxUniqueGet;
    handle->LedDiskStatusControl = TOVAEBox3xxxLedDiskStatusControl;
    handle->LedDiskStatusAllControl = TOVAEBox3xxxLedDiskStatusAllControl;
    // A chained chip stops here, so its fan, power and unit LED slots are not set by this
    // function.
    if (!head)
        return;
    // Without a model entry, or with a model that lacks modelFanError, the default fan-error
    // reader is used.
    const bool modelFanError = model != nullptr && model->modelFanError;
    handle->WhichFanErr = modelFanError ? TOVAEBox3xxxWhichFanErr : TOVAEBox3xxxWhichFanErrDefault;
    handle->FanSpeedGet = TOVAEBox3xxxFanSpeedGet;
    handle->PowerControl = TOVAEBox3xxxPowerControl;
    handle->LedRaidReadyControl = TOVAEBox3xxxLedRaidReadyControl;
    handle->FanControl = TOVAEBox3xxxFanControl;
    handle->FanNumGet = TOVAEBoxFanNumGet;
    // Supply status and buzzer mute are set only for models with redundant supplies; otherwise
    // those slots stay unset.
    if (model != nullptr && model->redundantPower) {
        handle->RedundantPowerStatGet = TOVAEBox3xxxRedundantPowerStatGet;
        handle->PsuBuzzerMute = TOVAEBox3xxxPsuBuzzerMute;
    }
    // The power-button and mode-switch slots take the 3826 functions, and only for models marked
    // powerButton.
    if (model != nullptr && model->powerButton) {
        handle->PowerBtnDisableSet = TOVAEBox3826PowerBtnDisableSet;
        handle->IsPowerBtnDisabled = TOVAEBox3826IsPowerBtnDisabled;
        handle->SwitchModeGet = TOVAEBox3826SwitchModeGet;
    }
}

void Fill9705(TOVAEBoxHandle *handle, bool head, const TOVAEBoxModel *model)
{
    handle->GpioAddrEncode = TOVAEBox9705GpioAddrEncode;
    handle->ReadGpio = TOVAEBox9705ReadGpio;
    handle->WriteGpio = TOVAEBox9705WriteGpio;
    handle->IsPowerOn = TOVAEBox9705IsPowerOn;
    handle->UniqueGet = TOVAEBox9705UniqueGet;
    handle->LedDiskStatusControl = TOVAEBox9705LedDiskStatusControl;
    handle->LedDiskStatusAllControl = TOVAEBox9705LedDiskStatusAllControl;
    handle->LedDiskLight = TOVAEBox9705LedDiskLight;
    // As for 3xxx, a chained 9705 chip gets only its GPIO, power-state, unique and disk-LED slots.
    if (!head)
        return;
    handle->WhichFanErr = TOVAEBox9705WhichFanErr;
    handle->FanSpeedGet = TOVAEBox9705FanSpeedGet;
    handle->PowerControl = TOVAEBox9705PowerControl;
    handle->LedRaidReadyControl = TOVAEBox9705LedRaidReadyControl;
    handle->FanControl = TOVAEBox9705FanControl;
    handle->FanNumGet = TOVAEBoxFanNumGet;
    if (model != nullptr && model->redundantPower) {
        handle->RedundantPowerStatGet = TOVAEBox9705RedundantPowerStatGet;
        handle->PsuBuzzerMute = TOVAEBox9705PsuBuzzerMute;
    }
    // Unlike 3xxx, a 9705 head always gets the power-button, mode-switch and deep-sleep LED slots,
    // whatever its model says.
    handle->PowerBtnDisableSet = TOVAEBox9705PowerBtnDisableSet;
    handle->IsPowerBtnDisabled = TOVAEBox9705IsPowerBtnDisabled;
    handle->SwitchModeGet = TOVAEBox9705SwitchModeGet;
    handle->DeepSleepLedCtl = TOVAEBox9705DeepSleepLedCtl;
}

// A chained chip of a model whose chained chips are not driven gets no
// operation at all.
void FillSlots(TOVAEBoxHandle *handle, const ChipInfo &chip)
{
    // A head chip is always filled, even with a null model; a chained chip needs a known model
    // marked chainedOperable, or it keeps no slots.
    if (!chip.head && (chip.model == nullptr || !chip.model->chainedOperable))
        return;
    FillShared(handle);
    if (chip.family == TOVAEBoxFamily::k3xxx)
        Fill3xxx(handle, chip.head, chip.model);
    else
        Fill9705(handle, chip.head, chip.model);
}

}  // namespace

// Builds the gpio and info paths under hostPath; returns false when snprintf fails or either path
// would be cut at TOVA_EBOX_PATH_SIZE, though host is stored in both cases.
bool TOVAIEBoxHandlePathsSet(TOVAEBoxHandle *handle, const char *hostPath, int host)
{
    const int gpio = snprintf(handle->gpioPath, sizeof handle->gpioPath, "%s%s", hostPath, TOVA_EBOX_GPIO_FILE);
    const int info = snprintf(handle->infoPath, sizeof handle->infoPath, "%s%s", hostPath, TOVA_EBOX_INFO_FILE);
    handle->host = host;
    return gpio >= 0 && gpio < TOVA_EBOX_PATH_SIZE && info >= 0 && info < TOVA_EBOX_PATH_SIZE;
}

int TOVAEBoxHandleGet(const char *hostPath, TOVAEBoxHandle *handle, int host)
{
    // A host with no devices gets no handle, and handle is left untouched then.
    if (hostPath == nullptr || handle == nullptr || TOVAEBoxHostHasDevices(hostPath) == 0)
        return 0;
    // Clearing comes first, so a later return of 0 leaves at most the paths set and no slots;
    // semId -1 marks that no semaphore is held yet.
    TOVAIEBoxHandleClear(handle);
    handle->semId = -1;
    if (!TOVAIEBoxHandlePathsSet(handle, hostPath, host))
        return 0;
    ChipInfo chip{};
    if (!ReadChipInfo(handle->infoPath, &chip))
        return 0;
    FillSlots(handle, chip);
    // A failed semaphore lookup is only logged: the handle is still reported as got.
    if (TOVAEBox3xxxSemGet(handle, &handle->semId) == 0)
        HW_LOG(LOG_ERR, "init public member Semid fail\n");
    return 1;
}

// Frees handle and every handle after it through next; std::exchange reads next before the current
// handle is deleted.
void TOVAEBoxHandleChainFree(TOVAEBoxHandle *handle)
{
    while (handle != nullptr)
        TOVAIEBoxHandleDelete(std::exchange(handle, handle->next));
}
