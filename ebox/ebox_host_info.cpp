// The keys of a chip's info file, each read into a buffer of at least the
// size the driver's value can take.
#include "ebox/ebox.h"
#include "lib/tlibc.h"

namespace {

// A vendor id buffer needs only one byte; the other keys require room for their largest value.
constexpr int kVendorIdMin = 1;

// A buffer smaller than minimum is refused before the file is read.
int ReadKey(TOVAEBoxHandle *handle, const char *key, int minimum, char *buf, int size)
{
    if (handle == nullptr || buf == nullptr || size < minimum)
        return 0;
    return TOVAEBoxHostInfoGet(key, handle->infoPath, buf, size);
}

}  // namespace

int TOVAEBoxHostInfoGet(const char *key, const char *infoPath, char *buf, int size)
{
    if (key == nullptr || infoPath == nullptr || buf == nullptr || size <= 0)
        return 0;
    // Returns 1 only when the key reader returns a positive count; zero or a negative result gives
    // 0.
    return TLIBCFileGetKeyValue(infoPath, key, buf, size, 0) > 0 ? 1 : 0;
}

int TOVAEBoxHostInfoVendorIdGet(TOVAEBoxHandle *handle, char *buf, int size)
{
    return ReadKey(handle, TOVA_EBOX_KEY_VENDOR_ID, kVendorIdMin, buf, size);
}

int TOVAEBoxHostInfoDeviceIdGet(TOVAEBoxHandle *handle, char *buf, int size)
{
    return ReadKey(handle, TOVA_EBOX_KEY_DEVICE_ID, TOVA_EBOX_DEVICE_ID_SIZE, buf, size);
}

int TOVAEBoxHostInfoDeviceListGet(TOVAEBoxHandle *handle, char *buf, int size)
{
    return ReadKey(handle, TOVA_EBOX_KEY_DEVICE_LIST, TOVA_EBOX_DEVICE_LIST_SIZE, buf, size);
}

int TOVAEBoxHostInfoPortNoGet(TOVAEBoxHandle *handle, char *buf, int size)
{
    return ReadKey(handle, TOVA_EBOX_KEY_PORT_NO, TOVA_EBOX_PORT_NO_SIZE, buf, size);
}

int TOVAEBoxHostInfoSataHostGet(TOVAEBoxHandle *handle, char *buf, int size)
{
    return ReadKey(handle, TOVA_EBOX_KEY_SATA_HOST, TOVA_EBOX_SATA_HOST_SIZE, buf, size);
}

int TOVAEBoxHostHasDeviceList(TOVAEBoxHandle *handle)
{
    char list[TOVA_EBOX_DEVICE_LIST_SIZE] = {};
    // A device list that reads but is empty counts as no list.
    return TOVAEBoxHostInfoDeviceListGet(handle, list, sizeof list) == 1 && list[0] != '\0' ? 1 : 0;
}
