// The handle of a whole unit, made from its head chip's host. Its chain of
// chip handles starts with a zeroed first chip that the merge of the hosts
// fills.
#include <syslog.h>

#include "disk/hardware_log.h"
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

// Fills handle as the unit for hostPath. It answers 1 when the host's device id names a supported
// model and the first chip handle could be made, else 0. A later failure leaves handle partly
// filled.
int TOVAEBoxUnitHandleGet(const char *hostPath, TOVAEBoxHandle *handle, int host)
{
    if (hostPath == nullptr || handle == nullptr)
        return 0;
    TOVAIEBoxHandleClear(handle);
    // semId starts at -1 rather than the cleared 0, so the early returns before the semaphore
    // lookup leave it -1.
    handle->semId = -1;
    if (!TOVAIEBoxHandlePathsSet(handle, hostPath, host))
        return 0;
    char deviceId[TOVA_EBOX_DEVICE_ID_SIZE] = {};
    // The device id is read from the info path set just above. Only ids that TOVAEBoxIs3xxx or
    // TOVAEBoxIs9705 accept get a unit handle.
    if (TOVAEBoxHostInfoGet(TOVA_EBOX_KEY_DEVICE_ID, handle->infoPath, deviceId, sizeof deviceId) != 1 ||
        (TOVAEBoxIs3xxx(deviceId) == 0 && TOVAEBoxIs9705(deviceId) == 0))
        return 0;
    // The head host's own keys; the unit's other operations go to its chips.
    handle->GpioAddrEncode = TOVAEBoxUnitGpioAddrEncode;
    handle->ReadGpio = TOVAEBoxUnitReadGpio;
    handle->WriteGpio = TOVAEBoxUnitWriteGpio;
    handle->IsPowerOn = TOVAEBoxUnitIsPowerOn;
    handle->WhichFanErr = TOVAEBoxUnitWhichFanErr;
    handle->FanSpeedGet = TOVAEBoxUnitFanSpeedGet;
    handle->UniqueGet = TOVAEBoxUnitUniqueGet;
    handle->PowerControl = TOVAEBoxUnitPowerControl;
    handle->LedRaidReadyControl = TOVAEBoxUnitLedRaidReadyControl;
    handle->LedDiskStatusControl = TOVAEBoxUnitLedDiskStatusControl;
    handle->LedDiskStatusAllControl = TOVAEBoxUnitLedDiskStatusAllControl;
    handle->FanControl = TOVAEBoxUnitFanControl;
    handle->VendorIdGet = TOVAEBoxHostInfoVendorIdGet;
    handle->DeviceIdGet = TOVAEBoxHostInfoDeviceIdGet;
    handle->RedundantPowerStatGet = TOVAEBoxUnitRedundantPowerStatGet;
    handle->DiskPathGet = TOVAEBoxUnitDiskPathGet;
    handle->ErrorProcessGet = TOVAEBoxUnitErrorProcessGet;
    handle->HasDeviceList = TOVAEBoxHostHasDeviceList;
    handle->MaxDiskGet = TOVAEBoxUnitDiskCountGet;
    handle->FanNumGet = TOVAEBoxUnitFanNumGet;
    handle->Wait = TOVAEBoxUnitWait;
    handle->Signal = TOVAEBoxUnitSignal;
    handle->PsuBuzzerMute = TOVAEBoxUnitPsuBuzzerMute;
    handle->PowerBtnDisableSet = TOVAEBoxUnitPowerBtnDisableSet;
    handle->IsPowerBtnDisabled = TOVAEBoxUnitIsPowerBtnDisabled;
    handle->IsSupportPowerBtnDisable = TOVAEBoxUnitIsSupportPowerBtnDisable;
    handle->SwitchModeGet = TOVAEBoxUnitSwitchModeGet;
    handle->DeepSleepLedCtl = TOVAEBoxUnitDeepSleepLedCtl;
    handle->LedDiskLight = TOVAEBoxUnitLedDiskLight;
    // A failed semaphore lookup is only logged; the handle is still built and can still answer 1.
    if (TOVAEBox3xxxSemGet(handle, &handle->semId) == 0)
        HW_LOG(LOG_ERR, "init public member Semid fail\n");
    // If this allocation fails, the call answers 0 even though every operation above is already
    // set.
    handle->next = TOVAIEBoxHandleNew();
    return handle->next != nullptr ? 1 : 0;
}
