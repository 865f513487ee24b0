// Whether a service belongs to an installed package.
#include <cstring>

#include "service/service_layer.h"

namespace {

constexpr int kValueSize = 32;

}  // namespace

int TOVAServiceIsPackage(const char *szService)
{
    if (szService == nullptr) {
        SERVICECFG_BAD_ARGUMENT("((void *)0) != szService", 0);
        return 0;
    }
    char value[kValueSize];
    // Exactly "yes": the packages' own tools write it so.
    if (ServiceCfgStringValueGet(szService, "is_package", value, sizeof value) != 1)
        return 0;
    return strcmp(value, "yes") == 0 ? 1 : 0;
}
