// The drive-attribute database: what the maker says of each drive model.
// The first load keeps a parsed copy in "/tmp", which later loads read. That
// name is open to every user, so a copy is trusted only as root's own
// regular file, and made afresh beside it before it takes the name.
#include <json-c/json.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>
#include <memory>

#include "disk/hardware_log.h"
#include "drive_bundle/drive_bundle.h"
#include "lib/json/unique_json.h"
#include "lib/shared_tmp.h"
#include "lib/temp_file.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr const char *kDbName = "drive_attribute.db";
constexpr const char *kDb = "/var/lib/drive_attribute/drive_attribute.db";
constexpr const char *kDbCopy = "/tmp/drive_attribute.db";
constexpr int kModelSize = 64;

bool WriteCopy(json_object *doc)
{
    TempFileBeside copy;
    if (!copy.Create(kDbCopy))
        return false;
    struct stat rootOwned {};
    rootOwned.st_mode = S_IFREG | 0644;
    return fputs(json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PLAIN), copy.Stream()) >= 0 &&
           copy.Finish(rootOwned) && copy.MoveOver(kDbCopy);
}

// The database, from root's copy in "/tmp" when there is one.
UniqueJson LoadDb()
{
    if (TLIBISharedTmpIsRootOwned(kDbCopy)) {
        UniqueFd fd = TLIBISharedTmpOpen(kDbCopy);
        UniqueJson doc(fd ? json_object_from_fd(fd.get()) : nullptr);
        if (!doc) {
            TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
            HW_LOG(LOG_ERR, "Failed to load DB %s", kDbCopy);
        }
        return doc;
    }
    if (TLIBCFileIsRegular(kDb) != 1) {
        TLIBC_ERR_SET(TLIBC_ERR_FILE_MISSING);
        HW_LOG(LOG_ERR, "%s not exits in cache and disk", kDbName);
        return nullptr;
    }
    UniqueJson doc(json_object_from_file(kDb));
    if (!doc) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        HW_LOG(LOG_ERR, "Failed to load DB %s", kDb);
        return nullptr;
    }
    if (!WriteCopy(doc.get()))
        HW_LOG(LOG_ERR, "Failed to write db to %s", kDbCopy);
    return doc;
}

}  // namespace

json_object *TOVADriveAttributeDbLoad(const char *path)
{
    if (path == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char model[kModelSize] = {};
    const int cached = TOVADiskAttrStrFromCacheGet(path, TOVA_DISK_CACHE_MODEL, model, sizeof model);
    if (cached < 0) {
        HW_LOG(LOG_ERR, "Failed to get model name for %s from cache", path);
        return nullptr;
    }
    if (cached == 1 && TOVADiskModelGet(path, model, sizeof model) != 0) {
        HW_LOG(LOG_ERR, "Failed to get model name for %s", path);
        return nullptr;
    }
    char trimmed[kModelSize] = {};
    if (TLIBCStrTrimSpace(model, trimmed) < 1) {
        HW_LOG(LOG_ERR, "Trim space error %s", model);
        return nullptr;
    }
    const UniqueJson doc = LoadDb();
    if (!doc)
        return nullptr;
    json_object *member = nullptr;
    if (!json_object_object_get_ex(doc.get(), trimmed, &member) || member == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_KEY_NOT_FOUND);
        return nullptr;
    }
    return json_object_get(member);
}
