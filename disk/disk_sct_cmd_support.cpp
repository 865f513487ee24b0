// Whether SCT commands may be sent to a disk: the action table may switch
// them off, and the drive's IDENTIFY DEVICE data tells whether it takes them.
#include <syslog.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "disk/disk.h"
#include "disk/disk_dump.h"
#include "disk/hardware_log.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr const char *kSgSatIdentify = "/usr/tova/bin/sg_sat_identify";
constexpr const char *kSctKey = "support_sct_cmd";
constexpr const char *kResponse = "Response for IDENTIFY DEVICE ATA";
constexpr int kLineSize = 256;
// The tool prints eight words a line after their word offset in
// hexadecimal: the first row past 198 is that of offset 200, and its
// seventh word is word 206, the SCT command transport's.
constexpr unsigned long kLastRowBefore = 198;
constexpr int kWordsBefore = 6;
constexpr unsigned kSctSupported = 0x1;

// Word 206 from the row of word offset 200: its offset, six words, then it.
bool SctWord(const char *row, unsigned long *word)
{
    const char *cursor = row;
    unsigned long skipped = 0;
    for (int i = 0; i <= kWordsBefore; ++i) {
        if (!TOVADiskDumpHexScan(&cursor, UINT_MAX, &skipped))
            return false;
    }
    return TOVADiskDumpHexScan(&cursor, USHRT_MAX, word);
}

// The support bit of word 206 in the tool's dump.
int SupportFromDump(FILE *stream)
{
    char line[kLineSize];
    bool response = false;
    while (!response && TLIBCProcFgets(line, sizeof line, stream) != nullptr)
        response = strstr(line, kResponse) != nullptr;
    if (!response)
        return 0;
    while (TLIBCProcFgets(line, sizeof line, stream) != nullptr) {
        const char *cursor = line;
        unsigned long offset = 0;
        if (!TOVADiskDumpHexScan(&cursor, UINT_MAX, &offset) || offset <= kLastRowBefore)
            continue;
        unsigned long word = 0;
        return SctWord(line, &word) && (word & kSctSupported) != 0 ? 1 : 0;
    }
    return 0;
}

}  // namespace

int TOVADiskIsSctCmdOff(const char *path)
{
    if (path == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    int mask = 0;
    DISK_ACTION_LIST *list = nullptr;
    if (TOVADiskConfigDiskActionGet(path, &mask, &list) != 0) {
        HW_LOG(LOG_ERR, "Failed to get disk configure action.");
        return 0;
    }
    TOVADiskActionListFree(&list);
    return (mask >> TOVA_DISK_ACTION_SCT_OFF) & 1;
}

int TOVADiskSctCmdSupportCheck(const char *path)
{
    if (path == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (TLIBCFileCheckKeyValue(TOVA_DISK_PORT_CONF, kSctKey, "yes", 0) != 1 || TOVADiskIsSataDisk(path) != 1 ||
        TOVADiskIsSctCmdOff(path) != 0)
        return 0;
    const UniquePipe pipe(TLIBCPopen(kSgSatIdentify, "r", path, static_cast<char *>(nullptr)));
    if (!pipe) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return 0;
    }
    return SupportFromDump(pipe.get());
}
