// A drive's firmware revision and serial number: from the identify block of
// ATA drives, from the inquiry data of SCSI drives; and the serial as users
// are shown it.
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "disk/disk_device.h"
#include "lib/tlibc.h"
#include "smartctl/smartctl.h"

namespace {

constexpr int kFirmwareMin = 9;
constexpr int kSerialMin = 21;
constexpr int kStringMax = 64;
// The identify block.
constexpr int kSerialOffset = 20;  // words 10 to 19
constexpr int kSerialLength = 20;
constexpr int kFirmwareOffset = 46;  // words 23 to 26
constexpr int kFirmwareLength = 8;
constexpr int kSignature = 510;
constexpr unsigned char kChecksummed = 0xA5;
// The inquiry data.
constexpr int kPageLength = 3;
constexpr int kPageText = 4;
constexpr int kSerialPageTransfer = 252;
constexpr int kRevisionLevel = 32;
constexpr int kRevisionSize = 5;  // four characters
// The serial users are shown differs in its fourth character alone.
constexpr size_t kMaskedPlace = 3;
constexpr char kMaskedDrive = '0';
constexpr char kMaskedShown = '1';
// The firmware that TOVADiskSerialRead reads along and drops.
constexpr int kOwnFirmwareSize = 32;

class CriticalSection {
public:
    CriticalSection() { ENTERCriticalSection(&saved_); }
    ~CriticalSection() { LEAVECriticalSection(&saved_); }
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

private:
    TOVACriticalSection saved_{};
};

bool ScsiFirmAndSerialRead(int fd, char *firmware, int firmwareSize, char *serial, int serialSize)
{
    unsigned char data[TOVA_SMART_BLOCK_SIZE] = {};
    if (sas_command_interface(fd, TOVA_SCSI_INQUIRY_SERIAL, data) != 0)
        return false;
    // The page says how long its text is, but never past what was transferred.
    const int length = std::min<int>(data[kPageLength], kSerialPageTransfer - kPageText);
    char text[kSerialPageTransfer] = {};
    memcpy(text, data + kPageText, static_cast<size_t>(length));
    snprintf(serial, static_cast<size_t>(serialSize), "%s", text);

    memset(data, 0, sizeof data);
    if (sas_command_interface(fd, TOVA_SCSI_INQUIRY, data) != 0)
        return false;
    char revision[kRevisionSize] = {};
    memcpy(revision, data + kRevisionLevel, kRevisionSize - 1);
    snprintf(firmware, static_cast<size_t>(std::min(firmwareSize, kRevisionSize)), "%s", revision);
    return true;
}

bool AtaFirmAndSerialRead(TOVASmartCommandInterface command, int fd, char *firmware, char *serial)
{
    unsigned char identify[TOVA_SMART_BLOCK_SIZE] = {};
    if (command(fd, TOVA_SMART_IDENTIFY, identify) != 0 && command(fd, TOVA_SMART_IDENTIFY_PACKET, identify) != 0)
        return false;
    if (identify[kSignature] == kChecksummed && TOVAAtaChecksum(identify) != 0) {
        syslog(LOG_ERR, "Read identify failed\n");
        return false;
    }
    TOVAAtaStringGet(serial, identify + kSerialOffset, kSerialLength);
    TOVAAtaStringGet(firmware, identify + kFirmwareOffset, kFirmwareLength);
    return true;
}

// The storage service may have users shown a '1' where the maker's own
// rotating drive reports a '0' as the fourth character of its serial; the
// drive's own serial stays what names it everywhere else.
bool ShownMasked(const char *path, const char *serial)
{
    return strlen(serial) > kMaskedPlace && serial[kMaskedPlace] == kMaskedDrive &&
           TOVADiskIsMaskSerial(path) != 0 && TOVADiskIsSsd(path) == 0 && TOVADiskIsOwnBrand(path) == 1;
}

}  // namespace

void TOVAAtaStringGet(char *out, const unsigned char *words, int length)
{
    length = std::clamp(length, 0, kStringMax);
    char work[kStringMax + 1] = {};
    for (int i = 0; i + 1 < length; i += 2) {
        work[i] = static_cast<char>(words[i + 1]);
        work[i + 1] = static_cast<char>(words[i]);
    }
    work[length] = '\0';
    const char *start = work;
    while (*start != '\0' && isspace(static_cast<unsigned char>(*start)))
        ++start;
    size_t size = strlen(start);
    while (size > 0 && isspace(static_cast<unsigned char>(start[size - 1])))
        --size;
    memcpy(out, start, size);
    out[size] = '\0';
}

int DoSmartFirmAndSerialRead(const char *path, char *firmware, int firmwareSize, char *serial, int serialSize,
                             int noMask)
{
    CriticalSection root;
    if (path == nullptr || firmware == nullptr || serial == nullptr || firmwareSize < kFirmwareMin ||
        serialSize < kSerialMin) {
        syslog(LOG_ERR, "%s(%d) bad parameter", "DoSmartFirmAndSerialRead", __LINE__);
        return -1;
    }
    TOVADriveFd fd(path);
    if (!fd) {
        syslog(LOG_ERR, "%s(%d) open device %s fail", "DoSmartFirmAndSerialRead", __LINE__, path);
        return -1;
    }
    TOVASmartCommandInterface command = TOVASmartCommandInterfaceGet(path);
    if (command == sas_command_interface) {
        if (!ScsiFirmAndSerialRead(fd.get(), firmware, firmwareSize, serial, serialSize)) {
            syslog(LOG_ERR, "%s(%d) ScsiSmartFirmAndSerialRead fail", "DoSmartFirmAndSerialRead", __LINE__);
            return -1;
        }
    } else if (!AtaFirmAndSerialRead(command, fd.get(), firmware, serial)) {
        syslog(LOG_ERR, "%s(%d) AtaSmartFirmAndSerialRead fail", "DoSmartFirmAndSerialRead", __LINE__);
        return -1;
    }
    (void)TLIBCStrTrimSpace(serial, nullptr);  // fails only for null
    int replaced = 0;
    while (replaced < serialSize && TLIBCStrReplace(serial, " ", "_", nullptr, serialSize) == 1)
        ++replaced;
    if (noMask == 0 && ShownMasked(path, serial))
        serial[kMaskedPlace] = kMaskedShown;
    return 0;
}

int SmartFirmAndSerialRead(const char *path, char *firmware, int firmwareSize, char *serial, int serialSize)
{
    return DoSmartFirmAndSerialRead(path, firmware, firmwareSize, serial, serialSize, 1);
}

int TOVADiskSerialRead(const char *path, char *serial, int serialSize)
{
    char firmware[kOwnFirmwareSize];
    return DoSmartFirmAndSerialRead(path, firmware, sizeof firmware, serial, serialSize, 0);
}
