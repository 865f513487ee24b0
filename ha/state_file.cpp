// The binding and unbinding progress in "/tmp/.ha.status", the tests built
// on it and on the pair's address lists, and two line-file operations.
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ha/ha.h"
#include "ha/ha_log.h"
#include "ha/shared_file.h"
#include "lib/alloc_guard.h"
#include "lib/line_reader.h"
#include "lib/shared_tmp.h"
#include "lib/temp_file.h"
#include "lib/unique.h"

namespace {

constexpr const char *kStatusFile = "/tmp/.ha.status";
constexpr const char *kStatusLineFormat = "%s=\"%s\"\n";
constexpr mode_t kStatusMode = 0644;
constexpr const char *kPassiveBindingMarker = "/tmp/.ha_passive_is_binding";
constexpr const char *kLocalAddresses = "/var/lib/ha//ip.local";
constexpr const char *kRemoteAddresses = "/var/lib/ha//ip.remote";
constexpr int kValueSize = 1024;
constexpr int kLineSize = 1024;
constexpr size_t kTemplateMax = 4095;

// The key's value as a number: 0, or -1 with the code of what failed. Only
// root's own regular file counts: any user can put one at the name first.
int ProgressGet(const char *key, int *progress)
{
    if (progress != nullptr)
        *progress = 0;
    const UniqueFd status = TLIBISharedTmpOpen(kStatusFile);
    char value[kValueSize] = {};
    // A descriptor of -1 stores the code of a failed open. An empty value
    // (length 0, answered as 1) has no number either.
    const int found = TLIBIFileGetKeyValueFd(status ? status.get() : -1, key, value, sizeof value, 0);
    if (found <= 0)
        return -1;
    if (found == 1) {
        TLIBC_ERR_SET(TLIBC_ERR_KEY_NOT_FOUND);
        return -1;
    }
    if (progress != nullptr)
        *progress = static_cast<int>(strtol(value, nullptr, 10));
    return 0;
}

// Writes the key's value; what stood at the name that root did not make, a
// link or another user's file, is replaced by a new file first.
bool ProgressSet(const char *key, int progress)
{
    if (!TLIBISharedTmpIsRootOwned(kStatusFile) && !TLIBISharedTmpCreate(kStatusFile, kStatusMode)) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return false;
    }
    char value[16];
    snprintf(value, sizeof value, "%d", progress);
    return TLIBCFileSetKeyValue(kStatusFile, key, value, kStatusLineFormat) == 1;
}

// The file open for reading without blocking on what is no regular file.
UniqueFile OpenRegular(const char *path)
{
    return HAFileStream(TLIBISharedTmpOpenRegular(path), "r");
}

int FileHasLine(const char *path, const char *text)
{
    const UniqueFile file = OpenRegular(path);
    if (!file)
        return 0;
    char line[kLineSize];
    while (TLIBCProcFgets(line, sizeof line, file.get()) != nullptr) {
        if (TLIBCStrTrim(line, nullptr, nullptr) > 0 && strcmp(line, text) == 0)
            return 1;
    }
    return 0;
}

int PopFirstLine(const char *path, char *buf, int size)
{
    const UniqueFile source = OpenRegular(path);
    struct stat like;
    if (!source || fstat(fileno(source.get()), &like) != 0)
        return -1;
    if (strlen(path) + strlen(".XXXXXX") > kTemplateMax) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    TempFileBeside temporary;
    if (!temporary.Create(path)) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    LineReader reader(fileno(source.get()));
    if (reader.Next())
        snprintf(buf, static_cast<size_t>(size), "%s", reader.Line());
    while (reader.Next()) {
        if (fwrite(reader.Line(), 1, reader.Size(), temporary.Stream()) != reader.Size()) {
            TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
            return -1;
        }
    }
    // The new file takes the old one's place whole, its owner and mode kept.
    if (!reader.AtEnd() || !temporary.Finish(like)) {
        TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    if (!temporary.MoveOver(path)) {
        TLIBC_ERR_SET(TLIBC_ERR_RENAME_FAILED);
        return -1;
    }
    // The line is gone from the file: handed back even when the directory
    // could not be synced, for a caller that tried again would lose it.
    return 0;
}

}  // namespace

int HAGetBindingProgress(int *progress)
{
    if (ProgressGet("BINDING", progress) != 0) {
        HA_ERR("Failed to get binding progress [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return -1;
    }
    return 0;
}

int HAGetUnbindingProgress(int *progress)
{
    if (ProgressGet("UNBINDING", progress) != 0) {
        HA_ERR("Failed to get unbinding progress [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(),
               TLIBCErrGetLine());
        return -1;
    }
    return 0;
}

int HASetBindingProgress(int progress)
{
    if (!ProgressSet("BINDING", progress)) {
        HA_ERR("Failed to set binding progress [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return -1;
    }
    return 0;
}

int HASetUnbindingProgress(int progress)
{
    if (!ProgressSet("UNBINDING", progress)) {
        HA_ERR("Failed to set unbinding progress [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(),
               TLIBCErrGetLine());
        return -1;
    }
    return 0;
}

int HAIsPassiveBinding()
{
    if (TLIBISharedTmpIsRootOwned(kPassiveBindingMarker))
        return 1;
    int progress = 0;
    if (TLIBISharedTmpIsRootOwned(kStatusFile) && HAGetBindingProgress(&progress) == 0 &&
        progress != HA_BINDING_DONE)
        return 1;
    return 0;
}

int HAIsHAIP(const char *address)
{
    if (address == nullptr || HAIsRunning() != 1)
        return 0;
    return HAFileHasLine(kLocalAddresses, address) == 1 || HAFileHasLine(kRemoteAddresses, address) == 1 ? 1 : 0;
}

int HAFileHasLine(const char *path, const char *text)
{
    if (path == nullptr || text == nullptr)
        return 0;
    return FileHasLine(path, text);
}

int HAFilePopFirstLine(const char *path, char *buf, int size)
{
    if (path == nullptr || buf == nullptr || size <= 0) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    return FailOnBadAlloc([&] { return PopFirstLine(path, buf, size); });
}
