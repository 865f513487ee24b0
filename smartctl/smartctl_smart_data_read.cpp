// The SMART values and thresholds blocks of a drive.
#include <syslog.h>

#include "smartctl/smartctl.h"

namespace {

// Byte offsets in the values block: the revision word is at 0, the attribute table starts at byte
// 2, and each entry's flags word is at byte 1 of that entry.
constexpr int kRevision = 0;
constexpr int kAttributes = 2;
constexpr int kAttributeFlags = 1;
// Words of the block after the attributes that hold 16-bit numbers.
constexpr int kWordOffsets[] = {364, 368, 375};

}  // namespace

int TOVASmartNeedSwap()
{
    return 0;
}

// Exchanges the two bytes at p in place.
void TOVASwap16(unsigned char *p)
{
    const unsigned char first = p[0];
    p[0] = p[1];
    p[1] = first;
}

// Picks the transport for path; SCSI drives are refused before any command is sent.
int TOVASmartValuesRead(const char *path, int fd, unsigned char *values)
{
    TOVASmartCommandInterface command = TOVASmartCommandInterfaceGet(path);
    // SCSI drives have no ATA SMART block.
    if (command == sas_command_interface)
        return -1;
    if (command(fd, TOVA_SMART_READ_VALUES, values) != 0)
        return -1;
    if (TOVASmartNeedSwap() != 0) {
        TOVASwap16(values + kRevision);
        for (int offset : kWordOffsets)
            TOVASwap16(values + offset);
        // Each attribute's flags word is at 2 + i * TOVA_SMART_ATTRIBUTE_SIZE + 1; for example,
        // the first is at byte 3.
        for (int i = 0; i < TOVA_SMART_ATTRIBUTE_COUNT; ++i)
            TOVASwap16(values + kAttributes + i * TOVA_SMART_ATTRIBUTE_SIZE + kAttributeFlags);
    }
    return 0;
}

// values is required and thresholds is optional. The values read is tried a second time only when
// the first attempt fails. The thresholds block must also pass TOVAAtaChecksum with a result of 0.
int SmartDataRead(const char *path, unsigned char *values, unsigned char *thresholds)
{
    if (path == nullptr || values == nullptr) {
        syslog(LOG_ERR, "%s(%d) Bad parameter", __func__, __LINE__);
        return -1;
    }
    TOVADriveFd fd(path);
    if (!fd) {
        syslog(LOG_ERR, "%s(%d) open device %s fail", __func__, __LINE__, path);
        return -1;
    }
    if (TOVASmartValuesRead(path, fd.get(), values) != 0 && TOVASmartValuesRead(path, fd.get(), values) != 0) {
        syslog(LOG_ERR, "%s(%d) read value %s fail", __func__, __LINE__, path);
        return -1;
    }
    if (thresholds != nullptr) {
        TOVASmartCommandInterface command = TOVASmartCommandInterfaceGet(path);
        if (command == sas_command_interface || command(fd.get(), TOVA_SMART_READ_THRESHOLDS, thresholds) != 0 ||
            TOVAAtaChecksum(thresholds) != 0) {
            syslog(LOG_ERR, "%s(%d) read threshhold %s fail", __func__, __LINE__, path);
            return -1;
        }
    }
    return 0;
}
