// The valid default files, with the invalid ones moved aside.
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/alloc_guard.h"
#include "lib/sz_owner.h"
#include "service/service_layer.h"
#include "service/service_log.h"

namespace {

constexpr const char *kDefaultDir = "/usr/tova/etc/tovaservice.d";
constexpr const char *kErrorDir = "/usr/tova/etc/tovaservice.d/error";
constexpr const char *kSuffix = ".cfg";
constexpr int kNameListSize = 1024;
// The paths handed out fit a buffer of this size; a longer one is refused
// rather than cut, since a cut path names another file.
constexpr size_t kPathSize = 255;

bool EndsWith(const char *text, const char *suffix)
{
    const size_t length = strlen(text), suffixLength = strlen(suffix);
    return length >= suffixLength && strcmp(text + length - suffixLength, suffix) == 0;
}

// Moves a default file that is no JSON or breaks a rule into the error
// directory, where it no longer names a service.
void Quarantine(const std::string &name, const std::string &path)
{
    if (mkdir(kErrorDir, 0755) != 0) {
        const int error = errno;
        SERVICE_LOG(LOG_ERR, "Failed to mkdir [%s] errno=%d/%m", kErrorDir, error);
    }
    const std::string target = std::string(kErrorDir) + "/" + name;
    if (target.size() >= kPathSize) {
        errno = ENAMETOOLONG;
        SERVICE_LOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", path.c_str(), target.c_str(),
                    ENAMETOOLONG);
        return;
    }
    if (rename(path.c_str(), target.c_str()) != 0) {
        const int error = errno;
        SERVICE_LOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", path.c_str(), target.c_str(), error);
    }
}

int EnumUnguarded(SzList **paths)
{
    OwnedSzList names(kNameListSize);
    if (names.list == nullptr || TLIBCFileEnumDir(kDefaultDir, nullptr, &names.list, TLIBC_ENUM_FILES) < 0)
        return -1;
    for (int i = 0; i < names.list->count; ++i) {
        const char *name = TLIBCSzListGet(names.list, i);
        if (!EndsWith(name, kSuffix))
            continue;
        const std::string path = std::string(kDefaultDir) + "/" + name;
        if (path.size() >= kPathSize) {
            SERVICE_LOG(LOG_ERR, "Skip [%s]: its path is too long", name);
            continue;
        }
        switch (ServiceCfgCheckFile(path.c_str())) {
        case ServiceCfgCheck::kValid:
            if (TLIBCSzListPush(paths, path.c_str()) < 0)
                return -1;
            break;
        case ServiceCfgCheck::kUnreadable:
            // Nothing is known against the file; it stays for the next listing.
            break;
        case ServiceCfgCheck::kNotJson:
        case ServiceCfgCheck::kBrokeRule:
            Quarantine(name, path);
            break;
        }
    }
    return 0;
}

}  // namespace

int ServiceCfgEnum(SzList **paths)
{
    if (paths == nullptr || *paths == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return FailOnBadAlloc([&] { return EnumUnguarded(paths); });
}
