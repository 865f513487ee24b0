// Writing one layer of a service's configuration.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fs/fs.h"
#include "lib/alloc_guard.h"
#include "lib/temp_file.h"
#include "lib/unique.h"
#include "service/service_layer.h"
#include "service/service_log.h"

namespace {

constexpr int kPathSize = 4096;
constexpr size_t kTempSuffixLength = 7;  // ".XXXXXX"
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

int WriteUnguarded(const char *szPath, json_object *pObj)
{
    const char *slash = strrchr(szPath, '/');
    if (slash == nullptr) {
        SERVICE_LOG(LOG_ERR, "faild to get dir path [%s]", szPath);
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const std::string dir = slash == szPath ? std::string("/") : std::string(szPath, slash);
    if (TOVAFSMkdirP(dir.c_str(), nullptr, 1, 0, 0, kDirMode) != 0 && errno != EEXIST) {
        SERVICE_LOG(LOG_ERR, "TOVAFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", dir.c_str(), TLIBCErrGet(),
                    TLIBCErrGetFile(), TLIBCErrGetLine());
        return -1;
    }
    // The temporary name is the path with six more characters: a cut one
    // would land elsewhere.
    if (strlen(szPath) + kTempSuffixLength >= kPathSize) {
        TLIBC_ERR_SET(TLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    const char *text = json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PRETTY);
    if (text == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // Readers see the old file or the new one whole, never a part: the new
    // bytes are synced, with their mode, before they take the old file's
    // place, and the directory after. Any failure before the rename leaves
    // the old file and removes the temporary one.
    TempFileBeside temp;
    if (!temp.Create(szPath)) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    const size_t length = strlen(text);
    struct stat like;
    if (fwrite(text, 1, length, temp.Stream()) != length || fstat(fileno(temp.Stream()), &like) != 0) {
        TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    like.st_mode = kFileMode;
    if (!temp.Finish(like)) {
        TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    if (!temp.MoveOver(szPath)) {
        TLIBC_ERR_SET(TLIBC_ERR_RENAME_FAILED);
        return -1;
    }
    return 0;
}

}  // namespace

int ServiceCfgObjectWriteFile(const char *szPath, json_object *pObj)
{
    if (szPath == nullptr) {
        SERVICECFG_BAD_ARGUMENT("((void *)0) != szPath", 0);
        return -1;
    }
    if (pObj == nullptr) {
        SERVICECFG_BAD_ARGUMENT("NULL != pObj", 0);
        return -1;
    }
    return FailOnBadAlloc([&] { return WriteUnguarded(szPath, pObj); });
}

int ServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int kind)
{
    if (szServ == nullptr || pObj == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char path[kPathSize];
    if (ServiceCfgConfigPathGet(kind, szServ, path, sizeof path) != 0)
        return -1;
    return ServiceCfgObjectWriteFile(path, pObj);
}
