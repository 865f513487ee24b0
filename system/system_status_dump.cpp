// The system status dump, taken around a disk sync.
#include <syslog.h>

#include "lib/tlibc.h"
#include "system/system.h"
#include "system/system_log.h"

namespace {

constexpr const char *kDumpProgram = "/usr/tova/sbin/tova_system_dump";
// Quiet, detached from our session, in "/" with only PATH, at the normal
// priority: the dump must not inherit anything of a running upgrade.
constexpr int kDumpForkFlags = TLIBC_EXEC_DEFAULT_FLAGS;

}  // namespace

int TOVASysStatusDump()
{
    const int result = TLIBCExecl(kDumpProgram, kDumpForkFlags, "DState", nullptr);
    if (result < 0) {
        SYSTEM_LOG(LOG_ERR, "TLIBCExecl(%s) failed", kDumpProgram);
        return result;
    }
    return 0;
}
