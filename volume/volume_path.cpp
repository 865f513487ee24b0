// Volume paths: the number and kind of a volume mount point, and the
// volume or share root that a path lies in.
#include <syslog.h>

#include <cstring>
#include <new>
#include <string>

#include "volume/scan_decimal.h"
#include "volume/volume.h"
#include "volume/volume_log.h"

namespace {

struct PathPrefix {
    const char *prefix;
    int type;
};

// Longer prefixes first: every one of them begins with "/volume".
constexpr PathPrefix kPathPrefixes[] = {
    {"/volumeX", VOLUME_PATH_X},
    {"/volumeUSB", VOLUME_PATH_USB},
    {"/volumeSATA", VOLUME_PATH_SATA},
    {"/volumeGluster", VOLUME_PATH_GLUSTER},
    {"/volume", VOLUME_PATH_INTERNAL},
};

// Internal volumes are named by their number alone: "/volume3", "/volumeX3".
bool IsNumberedName(int type)
{
    return type == VOLUME_PATH_INTERNAL || type == VOLUME_PATH_X;
}

void LogNotSupported(const char *path)
{
    VOLUME_LOG(LOG_DEBUG, "NOT supported volume path: %s", path);
}

}  // namespace

int TOVAVolumePathParse(const char *path, VOLUME_PATH_INFO *out)
{
    if (path == nullptr || out == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const PathPrefix *match = nullptr;
    for (const PathPrefix &candidate : kPathPrefixes) {
        if (strncmp(path, candidate.prefix, strlen(candidate.prefix)) == 0) {
            match = &candidate;
            break;
        }
    }
    if (match == nullptr) {
        LogNotSupported(path);
        return 0;
    }
    const char *name = path + strlen(match->prefix);
    int number = 0;
    if (IsNumberedName(match->type)) {
        size_t digits = strspn(name, "0123456789");
        if (name[digits] != '\0' && name[digits] != '/') {
            LogNotSupported(path);
            return 0;
        }
        if (digits > 0)
            ScanDecimal(name, &number);
    } else {
        ScanDecimal(name, &number);
    }
    out->number = number;
    out->type = match->type;
    return 1;
}

namespace {

constexpr const char *kSataShareRoot = "/volumeSATA/satashare";

// How a path names its root: a format with literal text, "%d" numbers and
// "%[^/]" share names, read as the scanf family reads it. The pattern holds
// once `needed` values are read; what follows the last of them need not be
// there. The root is the format up to that value, with the values read.
struct RootPattern {
    const char *format;
    int needed;
    int type;
    const char *shareWord;  // the share name must begin with it (or be it)
    bool shareExact;
};

constexpr RootPattern kRootPatterns[] = {
    {"/volume%d.snap_%d/%*s", 2, VOLUME_PATH_INTERNAL, nullptr, false},
    {"/volume%d/%*s", 1, VOLUME_PATH_INTERNAL, nullptr, false},
    {"/volumeGluster%d/%*s", 1, VOLUME_PATH_GLUSTER, nullptr, false},
    {"/volumeX%d/%*s", 1, VOLUME_PATH_X, nullptr, false},
    {"/volumeUSB%d/usbshare%d-%d/%*s", 3, VOLUME_PATH_USB, nullptr, false},
    {"/volumeUSB%d/%[^/]/%*s", 2, VOLUME_PATH_USB, "usbshare", false},
    {"/volumeSATA%d/satashare%d-%d/%*s", 3, VOLUME_PATH_SATA, nullptr, false},
    {"/volumeSATA%d/%[^/]/%*s", 2, VOLUME_PATH_SATA, "satashare", true},
    {"/volumeSATA/satashare%d-%d/%*s", 2, VOLUME_PATH_SATA, nullptr, false},
};

struct RootScan {
    int values = 0;
    std::string root;
    std::string share;
};

RootScan ScanRoot(const RootPattern &pattern, const char *path)
{
    RootScan scan;
    const char *format = pattern.format;
    while (*format != '\0' && scan.values < pattern.needed) {
        if (strncmp(format, "%d", 2) == 0) {
            int number = 0;
            size_t used = ScanDecimal(path, &number);
            if (used == 0)
                break;
            path += used;
            format += 2;
            scan.root += std::to_string(number);
            scan.values++;
        } else if (strncmp(format, "%[^/]", 5) == 0) {
            size_t length = strcspn(path, "/");
            if (length == 0)
                break;
            scan.share.assign(path, length);
            path += length;
            format += 5;
            scan.root += scan.share;
            scan.values++;
        } else {
            if (*format == '%' || *format != *path)
                break;
            scan.root += *format++;
            path++;
        }
    }
    return scan;
}

bool ShareMatches(const RootPattern &pattern, const std::string &share)
{
    if (pattern.shareWord == nullptr)
        return true;
    return pattern.shareExact ? share == pattern.shareWord : share.starts_with(pattern.shareWord);
}

int PutRoot(VOLUME_ROOT_INFO *out, const std::string &root, int type)
{
    // A root cut to the buffer would name another directory: a share name
    // too long for it is refused whole.
    if (root.size() >= sizeof out->root)
        return -1;
    memcpy(out->root, root.c_str(), root.size() + 1);
    out->type = type;
    return 0;
}

}  // namespace

int VolumePathParseRoot(const char *path, VOLUME_ROOT_INFO *out)
{
    if (path == nullptr || out == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    *out = {};
    try {
        for (const RootPattern &pattern : kRootPatterns) {
            RootScan scan = ScanRoot(pattern, path);
            if (scan.values == pattern.needed && ShareMatches(pattern, scan.share))
                return PutRoot(out, scan.root, pattern.type);
        }
    } catch (const std::bad_alloc &) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (strncmp(path, kSataShareRoot, strlen(kSataShareRoot)) == 0)
        return PutRoot(out, kSataShareRoot, VOLUME_PATH_SATA);
    return -1;
}
