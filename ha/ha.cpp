// Whether the pair runs on this machine, which role this node holds, and
// whether the cluster stack and the pair as a whole are up.
#include <syslog.h>

#include "ha/ha.h"
#include "ha/ha_log.h"
#include "lib/shared_tmp.h"

namespace {

constexpr const char *kRunningMarker = "/tmp/.ha.running";
constexpr const char *kNotRunningMarker = "/tmp/.ha.not.running";
constexpr const char *kActiveMarker = "/tmp/ha_role_active";
constexpr const char *kDefaultsFile = "/etc.defaults/tovainfo.conf";
constexpr const char *kSettingsFile = "/etc/tovainfo.conf";
constexpr const char *kCorosyncPidFile = "/var/run/corosync.pid";
constexpr const char *kPacemakerPidFile = "/var/run/pacemaker.pid";
constexpr mode_t kMarkerMode = 0644;

bool KeyIsYes(const char *path, const char *key)
{
    return TLIBCFileCheckKeyValue(path, key, "yes", 0) == 1;
}

}  // namespace

int HAIsRunning()
{
    // A marker counts only when root owns it, and the running marker is asked first, so it wins
    // when both stand.
    if (TLIBISharedTmpIsRootOwned(kRunningMarker))
        return 1;
    if (TLIBISharedTmpIsRootOwned(kNotRunningMarker))
        return 0;
    // Both keys must read "yes": the defaults file must support the pair and the settings file
    // must turn it on. This path leaves no marker, so it is read again on each call.
    if (KeyIsYes(kDefaultsFile, "support_ha") && KeyIsYes(kSettingsFile, "runha"))
        return 1;
    // Answers every later call until the package removes it. Whatever else
    // stood at the name, someone else's file or a link, goes first.
    TLIBISharedTmpCreate(kNotRunningMarker, kMarkerMode);
    return 0;
}

int HAIsPairRunning()
{
    return HAIsRunning();
}

int HAIsActive()
{
    // Both must hold: the pair must run here and a root-owned active marker must stand.
    return HAIsRunning() == 1 && TLIBISharedTmpIsRootOwned(kActiveMarker) ? 1 : 0;
}

int HAIsCorosyncRunning()
{
    return TLIBCProcIsAliveByPidFile(kCorosyncPidFile) == 1 ? 1 : 0;
}

int HAIsPacemakerRunning()
{
    return TLIBCProcIsAliveByPidFile(kPacemakerPidFile) == 1 ? 1 : 0;
}

int HAIsClusterStackRunning()
{
    // Both daemons are asked before comparing, so a mismatch such as corosync 1 and pacemaker 0 is
    // logged before 0 is answered.
    const int corosync = HAIsCorosyncRunning();
    const int pacemaker = HAIsPacemakerRunning();
    if (corosync != pacemaker)
        HA_ERR("ERROR. corosync:%d. pcmk:%d.", corosync, pacemaker);
    return corosync == 1 && pacemaker == 1 ? 1 : 0;
}

HAClusterState HAGetClusterState()
{
    if (HAIsRunning() != 1 || HAIsClusterStackRunning() != 1)
        return HA_CLUSTER_NOT_CLUSTERED;
    const HANodeStatus s0 = HANodeStatusGet(HA_NODE_TYPE_HOST0);
    const HANodeStatus s1 = HANodeStatusGet(HA_NODE_TYPE_HOST1);
    // The order decides mixed cases: ONLINE with ERROR gives NODE_ERROR, ONLINE with NONE gives
    // NO_PASSIVE, and ONLINE with OFFLINE falls through to OTHER.
    if (s0 == HA_NODE_STATUS_STANDALONE || s1 == HA_NODE_STATUS_STANDALONE)
        return HA_CLUSTER_NOT_CLUSTERED;
    if (s0 == HA_NODE_STATUS_ONLINE && s1 == HA_NODE_STATUS_ONLINE)
        return HA_CLUSTER_BOTH_ONLINE;
    if (s0 == HA_NODE_STATUS_ERROR || s1 == HA_NODE_STATUS_ERROR)
        return HA_CLUSTER_NODE_ERROR;
    if ((s0 == HA_NODE_STATUS_ONLINE && s1 == HA_NODE_STATUS_NONE) ||
        (s0 == HA_NODE_STATUS_NONE && s1 == HA_NODE_STATUS_ONLINE))
        return HA_CLUSTER_NO_PASSIVE;
    return HA_CLUSTER_OTHER;
}

int HAIsPaired()
{
    // HA_CLUSTER_OTHER counts as paired. HA_CLUSTER_NODE_ERROR and HA_CLUSTER_NOT_CLUSTERED reach
    // the default and answer -1.
    switch (HAGetClusterState()) {
    case HA_CLUSTER_BOTH_ONLINE:
    case HA_CLUSTER_OTHER:
        return 1;
    case HA_CLUSTER_NO_PASSIVE:
        return 0;
    default:
        return -1;
    }
}
