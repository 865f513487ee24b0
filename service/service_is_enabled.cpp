// Whether a service is enabled: started at boot or paused.
#include "service/service_layer.h"

int TOVAServiceIsEnabled(const char *szService)
{
    if (szService == nullptr) {
        SERVICECFG_BAD_ARGUMENT("((void *)0) != szService", 0);
        return 0;
    }
    int runKey = 0;
    if (ServiceCfgServiceRunkeyGet(szService, &runKey) != 0)
        return 0;
    return runKey == SERVICECFG_RUNKEY_START || runKey == SERVICECFG_RUNKEY_PAUSE ? 1 : 0;
}
