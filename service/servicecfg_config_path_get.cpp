// Where each layer of a service's configuration lives.
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "service/service_layer.h"

namespace {

// The layers' directories, by SERVICECFG_KIND.
constexpr const char *kLayerDirs[] = {
    "/usr/tova/etc/tovaservice.d",
    "/usr/tova/etc/tovaservice.override",
    "/run/tovaservice/service",
};
constexpr int kKinds = sizeof(kLayerDirs) / sizeof(kLayerDirs[0]);

// A service name becomes a file name in each layer's directory: one that is
// empty, a dot entry or holds a '/' would name a file elsewhere.
bool IsPlainName(const char *name)
{
    return *name != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strchr(name, '/') == nullptr;
}

}  // namespace

void ServiceCfgBadArgument(const char *file, int line, const char *test, int value)
{
    syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", file, line, test, value);
    TLIBCErrSet(TLIBC_ERR_BAD_PARAMETER, file, line);
}

int ServiceCfgConfigPathGet(int kind, const char *szServ, char *szPath, int cbPath)
{
    if (szServ == nullptr) {
        SERVICECFG_BAD_ARGUMENT("((void *)0) != szServ", 0);
        return -1;
    }
    if (szPath == nullptr) {
        SERVICECFG_BAD_ARGUMENT("((void *)0) != szPath", 0);
        return -1;
    }
    if (cbPath <= 0) {
        SERVICECFG_BAD_ARGUMENT("0 < cbPath", cbPath);
        return -1;
    }
    if (kind < 0 || kind >= kKinds || !IsPlainName(szServ)) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // A cut path would name another file.
    const int length = snprintf(szPath, cbPath, "%s/%s.cfg", kLayerDirs[kind], szServ);
    if (length < 0 || length >= cbPath) {
        szPath[0] = '\0';
        TLIBC_ERR_SET(TLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}
