// The drive's temperature from its SCT status, read with the SCSI tool as an
// ATA PASS-THROUGH(16) of READ LOG EXT for log address 0xE0.
#include <climits>
#include <cstdio>

#include "disk/disk.h"
#include "disk/disk_dump.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr const char *kSgRaw = "/usr/tova/bin/sg_raw";
constexpr int kLineSize = 256;
constexpr int kPathSize = 256;
// The dump row of offset 0xC0 is the first past 184; its tenth token is
// byte 200 of the status, the current temperature.
constexpr unsigned long kLastRowBefore = 184;
constexpr int kTemperatureToken = 10;
constexpr int kMaxCelsius = 100;

// The n-th number of a dump row; a token before it that is no number
// spoils the row.
bool HexToken(const char *line, int n, unsigned long limit, unsigned long *value)
{
    const char *cursor = line;
    unsigned long skipped = 0;
    for (int i = 1; i < n; ++i) {
        if (!TOVADiskDumpHexScan(&cursor, UINT_MAX, &skipped))
            return false;
    }
    return TOVADiskDumpHexScan(&cursor, limit, value);
}

}  // namespace

int TOVADiskSctCmdSupportGet(const char *path)
{
    if (path == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    char cache[kPathSize];
    snprintf(cache, sizeof cache, "%s/%s/sct_cmd_support", TOVA_DISK_CACHE_DIR, TOVADevPathStripDev(path));
    UniqueFile stream(fopen(cache, "re"));
    if (!stream) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return 0;
    }
    int support = 0;
    if (fscanf(stream.get(), "%d", &support) != 1) {
        TLIBC_ERR_SET(TLIBC_ERR_READ_FAILED);
        return 0;
    }
    return support;
}

int TOVADiskSctTemperatureGet(const char *path)
{
    if (path == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (TOVADiskSctCmdSupportGet(path) == 0)
        return -1;
    UniquePipe pipe(TLIBCPopen(kSgRaw, "r", "-r", "512", path, "85", "08", "0e", "00", "00", "00", "01", "00", "e0",
                                 "00", "00", "00", "00", "00", "2f", "00", static_cast<char *>(nullptr)));
    if (!pipe) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    int temperature = -1;
    unsigned long offset = 0;
    char line[kLineSize];
    bool found = false;
    while (fgets(line, sizeof line, pipe.get()) != nullptr) {
        // The rest of the dump is read too, so the tool never writes into a
        // closed pipe and fails for it.
        if (found)
            continue;
        unsigned long number;
        if (HexToken(line, 1, UINT_MAX, &number))
            offset = number;
        if (offset <= kLastRowBefore)
            continue;
        found = true;
        unsigned long value;
        if (HexToken(line, kTemperatureToken, UCHAR_MAX, &value))
            temperature = value > kMaxCelsius ? -1 : static_cast<int>(value);
    }
    const int status = TLIBCPclose(pipe.release());
    return status == 0 ? temperature : -1;
}
