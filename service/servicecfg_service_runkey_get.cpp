// Whether a service starts at boot, stays stopped or is paused.
#include <strings.h>

#include <cstring>
#include <string>

#include "lib/alloc_guard.h"
#include "service/service_layer.h"

namespace {

// The whole value against the word, without regard to case: "pause1" is
// not "pause".
bool IsWord(const std::string &value, const char *word)
{
    // The lengths must match before the case-blind compare, so "YES" counts as "yes" but "yes " or
    // "ye" does not.
    return value.size() == strlen(word) && strncasecmp(value.c_str(), word, value.size()) == 0;
}

// A missing auto_start is a format error, but a missing pause leaves the string empty. So
// auto_start "yes" with no pause gives START. pause is looked at only when auto_start is "yes".
int RunkeyUnguarded(json_object *merged, int *runKey)
{
    std::string autoStart, pause;
    const int found = ServiceCfgStringMember(merged, "auto_start", &autoStart);
    if (found < 0)
        return -1;
    if (found == 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    if (ServiceCfgStringMember(merged, "pause", &pause) < 0)
        return -1;
    if (IsWord(autoStart, "yes")) {
        *runKey = IsWord(pause, "yes") ? SERVICECFG_RUNKEY_PAUSE : SERVICECFG_RUNKEY_START;
    } else if (IsWord(autoStart, "no")) {
        *runKey = SERVICECFG_RUNKEY_STOP;
    } else if (IsWord(autoStart, "pause")) {
        *runKey = SERVICECFG_RUNKEY_PAUSE;
    } else {
        // Any other auto_start text, such as "true" or "1", is rejected rather than given a
        // default.
        TLIBC_ERR_SET(TLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    return 0;
}

}  // namespace

int ServiceCfgServiceRunkeyGet(const char *szServ, int *runKey)
{
    if (szServ == nullptr || runKey == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueJson merged(ServiceCfgMergedRootObjectGet(szServ));
    if (!merged)
        return -1;
    return FailOnBadAlloc([&] { return RunkeyUnguarded(merged.get(), runKey); });
}
