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
    TOVAEBoxFamily family;
    bool head;
    const TOVAEBoxModel *model;  // null for a model the family does not have
};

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
    chip->head = strcmp(emid, "0") == 0;
    chip->model = TOVAIEBoxModelFind(chip->family, unique);
    return true;
}

// A chained chip of a model whose chained chips are not driven gets no
// operation at all.
void FillSlots(TOVAEBoxHandle *handle, const ChipInfo &chip)
{
    if (!chip.head && (chip.model == nullptr || !chip.model->chainedOperable))
        return;
    handle->UniqueGet = chip.family == TOVAEBoxFamily::k3xxx ? TOVAEBox3xxxUniqueGet : TOVAEBox9705UniqueGet;
    handle->VendorIdGet = TOVAEBoxHostInfoVendorIdGet;
    handle->DeviceIdGet = TOVAEBoxHostInfoDeviceIdGet;
    handle->DiskPathGet = TOVAEBoxHostInfoDeviceListGet;
    handle->ErrorProcessGet = TOVAEBoxHostInfoErrorProcessGet;
    handle->HasDeviceList = TOVAEBoxHostHasDeviceList;
    handle->Wait = TOVAEBox3xxxWait;
    handle->Signal = TOVAEBox3xxxSignal;
}

}  // namespace

bool TOVAIEBoxHandlePathsSet(TOVAEBoxHandle *handle, const char *hostPath, int host)
{
    const int gpio = snprintf(handle->gpioPath, sizeof handle->gpioPath, "%s%s", hostPath, TOVA_EBOX_GPIO_FILE);
    const int info = snprintf(handle->infoPath, sizeof handle->infoPath, "%s%s", hostPath, TOVA_EBOX_INFO_FILE);
    handle->host = host;
    return gpio >= 0 && gpio < TOVA_EBOX_PATH_SIZE && info >= 0 && info < TOVA_EBOX_PATH_SIZE;
}

int TOVAEBoxHandleGet(const char *hostPath, TOVAEBoxHandle *handle, int host)
{
    if (hostPath == nullptr || handle == nullptr || TOVAEBoxHostHasDevices(hostPath) == 0)
        return 0;
    *handle = TOVAEBoxHandle{};
    handle->semId = -1;
    if (!TOVAIEBoxHandlePathsSet(handle, hostPath, host))
        return 0;
    ChipInfo chip{};
    if (!ReadChipInfo(handle->infoPath, &chip))
        return 0;
    FillSlots(handle, chip);
    if (TOVAEBox3xxxSemGet(handle, &handle->semId) == 0)
        HW_LOG(LOG_ERR, "init public member Semid fail\n");
    return 1;
}

void TOVAEBoxHandleChainFree(TOVAEBoxHandle *handle)
{
    while (handle != nullptr)
        delete std::exchange(handle, handle->next);
}
