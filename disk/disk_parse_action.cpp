// The keywords of the action files and their codes.
#include <strings.h>
#include <syslog.h>

#include <cstdio>

#include "disk/disk.h"
#include "disk/hardware_log.h"

namespace {

// In code order: a keyword's place is its code.
constexpr const char *kKeywords[] = {
    "APM_255", "APM_254", "NCQ_OFF", "NCQ_ON",  // 0 to 3
    "WD_IDLE_CHECK", "DSLEEP_WCACHE_OFF", "WD_IDLE_OFF", "WCACHE_OFF",  // 4 to 7
    "HIBERNATION_OFF", "DSLEEP_OFF", "TIMEOUT_15", "TIMEOUT_23",  // 8 to 11
    "SECERA_OFF", "EPC_OFF", "SCT_OFF", "WCACHE_OFF_DISABLE",  // 12 to 15
    "TRIM_OFF", "DZAT_OFF", "DSL_OFF", "NCQ_ADJUST",  // 16 to 19
    "DUMMY", "START_STOP",  // 20 to 21
};
static_assert(sizeof kKeywords / sizeof kKeywords[0] == TOVA_DISK_ACTION_UNKNOWN);

}  // namespace

int TOVADiskParseAction(const char *text, int *code, char *keyword, int size)
{
    if (text == nullptr || code == nullptr || keyword == nullptr || size <= 0)
        return -1;
    for (int i = 0; i < TOVA_DISK_ACTION_UNKNOWN; ++i) {
        if (strcasecmp(text, kKeywords[i]) == 0) {
            *code = i;
            snprintf(keyword, static_cast<size_t>(size), "%s", kKeywords[i]);
            return 0;
        }
    }
    *code = TOVA_DISK_ACTION_UNKNOWN;
    HW_LOG(LOG_DEBUG, "No such case in action. [%s]", text);
    return -1;
}
