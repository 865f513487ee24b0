// The service address started and stopped through its resource agent,
// outside the cluster's control while the "IP" resource is unmanaged.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ha/crm_command.h"
#include "ha/ha.h"
#include "ha/ha_log.h"
#include "lib/unique.h"

namespace {

// As TLIBCExec's, but the whole environment stays: OCF_ROOT must reach the
// agent.
constexpr int kAgentFlags = TLIBC_EXEC_DEFAULT_FLAGS & ~TLIBC_FORK_CLEAR_ENV;
constexpr const char *kAgentRoot = "/var/packages/HighAvailability/target/lib/ocf";
// While it stands, the package does not take the address's coming and going
// for a change of the host name.
constexpr const char *kRestartFlag = "/tmp/ha/skip_change_ha_hostname";
constexpr mode_t kRestartFlagMode = 0644;
constexpr int kValueSize = 4096;

// The flag's name in the lock directory open at dir.
const char *RestartFlagName()
{
    return strrchr(kRestartFlag, '/') + 1;
}

// Stands the flag in the lock directory open at dir, as a touch would: one
// already there is kept. A FIFO there is not waited on.
bool MakeRestartFlag(int dir)
{
    const UniqueFd flag(
        openat(dir, RestartFlagName(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kRestartFlagMode));
    return static_cast<bool>(flag);
}

}  // namespace

int HACrmIPaddr2Run(int stop)
{
    char saved[kValueSize] = {};
    const int before = HAGetEnv("OCF_ROOT", saved);
    if (before < 0)
        HA_LOG(LOG_WARNING, "Failed to get env of key [%s]", "OCF_ROOT");
    if (setenv("OCF_ROOT", kAgentRoot, 1) != 0) {
        HA_ERR("Failed to setenv [%s]", "OCF_ROOT");
        return 0;
    }
    const char *action = stop != 0 ? "stop" : "start";
    const int status = TLIBCExecl(kHAIPaddr2, kAgentFlags, action, nullptr);
    if (status != 0)
        HA_ERR("Failed to %s IP, funcRet = %d", action, status);
    if (before == 0) {
        if (setenv("OCF_ROOT", saved, 1) != 0)
            HA_LOG(LOG_WARNING, "Failed to setenv %s", "OCF_ROOT");
    } else if (unsetenv("OCF_ROOT") != 0) {
        HA_LOG(LOG_WARNING, "Failed to unsetenv %s", "OCF_ROOT");
    }
    return status == 0 ? 1 : 0;
}

int HACrmRestartIP()
{
    int result = -1;
    // The flag lives in "/tmp/ha", which must be root's own for its name to
    // be root's: it is made and removed through the directory checked so.
    const UniqueFd dir = HAResourceDirMake();
    if (!dir || !MakeRestartFlag(dir.get())) {
        HA_ERR("Failed to stop ip");
    } else {
        (void)HACrmUnmanageIP();  // answers done even when its check times out
        if (HACrmIPaddr2Run(1) != 1) {
            HA_ERR("Failed to stop ip");
        } else if (HACrmIPaddr2Run(0) == 1) {
            (void)HACrmManageIP();  // answers done even when its check times out
            result = 0;
        } else {
            HA_ERR("Failed to start ip");
        }
    }
    if (!dir || unlinkat(dir.get(), RestartFlagName(), 0) != 0)
        HA_LOG(LOG_WARNING, "Failed to remove flag [%s]", kRestartFlag);
    return result;
}
