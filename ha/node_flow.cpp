// The long flows of the pair's nodes, built from the cluster-manager
// commands: standby until the services have left a node, back online,
// waiting until the services have settled here, and unbinding the remote
// node. They poll with fixed counts and pauses and give up with a logged
// message. Also the role state of a node and the safe-mode test.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ha/crm_command.h"
#include "ha/ha.h"
#include "ha/ha_log.h"
#include "ha/priority_boost.h"
#include "lib/sz_owner.h"
#include "lib/unique.h"

namespace {

constexpr const char *kSafeModeFile = "/var/lib/ha/ha.safemode.info";
constexpr const char *kStandbyFailedFormat = "/var/lib/ha/ha_standby_failed-%s";
constexpr mode_t kMarkerMode = 0644;

constexpr int kStandbyChecks = 1202;
constexpr unsigned kStandbyPause = 1;
constexpr unsigned kOnlinePause = 10;
constexpr int kOnlineLastAttempt = 4;
constexpr int kEndChecks = 162;
constexpr int kSettleChecks = 12;
constexpr unsigned kSettlePause = 30;
constexpr int kLeaveChecks = 302;
constexpr unsigned kLeavePause = 1;
constexpr int kLeaveLogEvery = 30;
constexpr int kDeletePasses = 12;
constexpr unsigned kDeletePause = 30;
constexpr int kAddressSize = 20;
constexpr int kMessageSize = 1024;
constexpr int kMemberListSize = 512;

constexpr const char *kStandbyResources[] = {"DUMMY_START", "CHECKPOINT_LAST", "CONF_SYNC", "DRBD", "INFO_SET"};
constexpr const char *kSettledResources[] = {"CONF_SYNC", "INFO_SET", "CHECKPOINT_LAST", "DRBD"};

template <size_t N>
bool AnyRunsOn(const char *host, const char *const (&resources)[N])
{
    for (const char *resource : resources) {
        if (HACrmResourceIsRunningOn(host, resource) == 1)
            return true;
    }
    return false;
}

template <size_t N>
bool AllRunOn(const char *host, const char *const (&resources)[N])
{
    for (const char *resource : resources) {
        if (HACrmResourceIsRunningOn(host, resource) != 1)
            return false;
    }
    return true;
}

bool LocalHasFailedOperation()
{
    return HACrmHasFailedOperation(HA_NODE_TYPE_LOCAL) == 1;
}

// The marker that the node's standby timed out. It is made where the name
// says and nowhere else: a link at the name is not followed, and a pipe
// there that no one reads does not hold the flow.
void MarkStandbyFailed(const char *host)
{
    char path[kHACrmTextSize];
    if (HASnprintf(path, sizeof path, kStandbyFailedFormat, host) < 0) {
        HA_ERR_CODE(ENOBUFS);
        return;
    }
    const UniqueFd marker(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kMarkerMode));
    if (!marker)
        HA_ERR("Failed to create %s: %m", path);
}

void ClearState(const char *host)
{
    (void)TLIBCExec(kHACrm, "-F", "node", "clearstate", host);  // the caller's checks tell what it did
}

void RunOnline(const char *host)
{
    (void)TLIBCExec(kHACrm, "node", "online", host, nullptr);  // the status checks tell what it did
}

// Whether the node is in the cluster's member list: 1 yes, 0 no, -1 the
// list could not be had.
int IsMember(const char *host)
{
    OwnedSzList members(kMemberListSize);
    if (members.list == nullptr || HACrmListNodes(&members.list) < 0)
        return -1;
    return TLIBCSzListFind(members.list, host) >= 0 ? 1 : 0;
}

// The remote node's corosync id: its heartbeat address, 169.254.1.1 or
// 169.254.1.2, read as a number with its first byte lowest.
const char *RemoteNodeId(const char *heartbeatAddress)
{
    return strcmp(heartbeatAddress, "169.254.1.1") == 0 ? "16907945" : "33685161";
}

void WaitRemoteOffline(const char *remote)
{
    for (int check = 0; check < kLeaveChecks; ++check) {
        if (check > 0)
            sleep(kLeavePause);
        const HANodeStatus status = HANodeStatusGet(HA_NODE_TYPE_REMOTE);
        if (status != HA_NODE_STATUS_ONLINE && status != HA_NODE_STATUS_WARNING_ONLINE)
            return;
        if (check % kLeaveLogEvery == 0)
            HA_LOG(LOG_NOTICE, "waiting remote offline:%s:%d....", remote, status);
    }
    HA_ERR("Timed out on waiting remote offline: %s", remote);
}

void WaitRemoteLost(const char *remote)
{
    for (int check = 0; check < kLeaveChecks; ++check) {
        if (check > 0)
            sleep(kLeavePause);
        if (check % kLeaveLogEvery == 0)
            HA_LOG(LOG_NOTICE, "waiting remote lost:%s...", remote);
        const int member = IsMember(remote);
        if (member < 0) {
            HA_ERR("Failed to get all locations");
            return;
        }
        if (member == 0)
            return;
    }
    HA_ERR("Timed out on waiting remote lost: %s", remote);
}

// One pass of every way the cluster's records of the remote node are
// deleted; their statuses tell nothing, the member list does.
void DeleteRemoteRecords(const char *remote, const char *nodeId)
{
    char nodeXml[kHACrmTextSize];
    char stateXml[kHACrmTextSize];
    char member[kHACrmTextSize];
    // The name is a host name, far shorter than any of the texts.
    (void)HASnprintf(nodeXml, sizeof nodeXml, "<node uname=\"%s\"/>", remote);
    (void)HASnprintf(stateXml, sizeof stateXml, "<node_state uname=\"%s\"/>", remote);
    (void)HASnprintf(member, sizeof member, "runtime.totem.pg.mrp.srp.members.%s", remote);
    const char *const commands[][7] = {
        {kHACrm, "-F", "node", "fence", remote, nullptr},
        {kHACrm, "-F", "node", "clearstate", remote, nullptr},
        {kHACrm, "node", "delete", remote, nullptr},
        {kHACrmNode, "-R", nodeId, "--force", nullptr},
        {kHACibadmin, "--delete", "--obj_type", "nodes", "--crm_xml", nodeXml, nullptr},
        {kHACibadmin, "--delete", "--obj_type", "status", "--crm_xml", stateXml, nullptr},
        {kHACorosyncObjctl, "-d", member, nullptr},
    };
    for (const auto &command : commands)
        HACrmRunWaited(command);
}

// The member list after a pass; one that cannot be had counts as still
// holding the node.
bool StillMember(const char *remote, bool previous)
{
    const int member = IsMember(remote);
    if (member < 0) {
        HA_ERR("Failed to get all locations");
        return previous;
    }
    return member == 1;
}

void DeleteRemote(const char *remote, const char *nodeId)
{
    for (int pass = 1; pass <= kDeletePasses; ++pass) {
        DeleteRemoteRecords(remote, nodeId);
        bool present = StillMember(remote, true);
        if (!present) {
            // Gone once may be a moment between two views: it must stay gone.
            sleep(kDeletePause);
            present = StillMember(remote, false);
            if (!present)
                return;
        }
        if (pass == kDeletePasses) {
            HA_ERR("Timed out on waiting remote info deleted: %s", remote);
            return;
        }
        sleep(kDeletePause);
    }
}

// Tells the remote node to leave and deletes it; 0, or -1 when the remote's
// name, its heartbeat address or the message could not be had.
int Unbind(const char *text)
{
    char remote[kMessageSize] = {};
    if (HAConfGet(HA_CONF_REMOTE_HOST, 0, remote, sizeof remote) != 0) {
        HA_ERR("Failed to get remote hostname");
        return -1;
    }
    // A name that is no host name cannot be pasted into the commands: there
    // is no remote to tell.
    if (!HAIsHostName(remote)) {
        HA_LOG(LOG_WARNING, "No remote already");
        return -1;
    }
    char message[kMessageSize];
    if (text == nullptr || HASnprintf(message, sizeof message, "UNBIND  %s", text) < 0) {
        HA_ERR("Failed to prepare ais msg [%s]", text != nullptr ? text : "");
        return -1;
    }
    char address[kAddressSize] = {};
    if (HAConfGet(HA_CONF_REMOTE_DRBD_IP, 0, address, sizeof address) != 0) {
        HA_ERR("Failed to get remote hostname");
        return -1;
    }
    const char *nodeId = RemoteNodeId(address);
    // The message is one argument of its own, whatever it holds.
    const char *const tell[] = {kHACrmNode, "--node", remote, "--mesg", message, nullptr};
    HACrmRunWaited(tell);
    WaitRemoteOffline(remote);
    WaitRemoteLost(remote);
    DeleteRemote(remote, nodeId);
    return 0;
}

}  // namespace

int HACrmStandby(HANodeType type)
{
    HAHostName host;
    if (!HACrmHostGet(type, host))
        return 0;
    HA_LOG(LOG_DEBUG, "%s %d", "HACrmStandby", type);
    // Its status tells nothing: the resources still on the node do.
    (void)TLIBCExec(kHACrm, "node", "standby", host, nullptr);
    for (int check = 1; check <= kStandbyChecks; ++check) {
        if (!AnyRunsOn(host, kStandbyResources)) {
            if (LocalHasFailedOperation()) {
                HA_ERR("Local has failed CRM operation");
                return 0;
            }
            return 1;
        }
        if (check == kStandbyChecks)
            break;
        (void)TLIBCExec(kHACrm, "node", "standby", host, nullptr);
        sleep(kStandbyPause);
    }
    MarkStandbyFailed(host);
    HA_ERR("crm standby timeout (host: %s)", host);
    ClearState(host);
    return 0;
}

int HACrmNodeOnline(HANodeType type)
{
    HAHostName host;
    if (!HACrmHostGet(type, host))
        return 1;
    HANodeStatus status = HANodeStatusGet(type);
    if (status <= HA_NODE_STATUS_ONLINE) {
        HA_LOG(LOG_DEBUG, "Remote node is online");
        return 1;
    }
    ClearState(host);
    for (int attempt = 0;;) {
        RunOnline(host);
        status = HANodeStatusGet(type);
        if (status == HA_NODE_STATUS_ONLINE) {
            sleep(kOnlinePause);
            status = HANodeStatusGet(type);
            if (status == HA_NODE_STATUS_ONLINE)
                return 1;
            HA_LOG(LOG_NOTICE, "node online retry: %d", attempt);
            if (attempt == kOnlineLastAttempt - 1) {
                RunOnline(host);
                sleep(kOnlinePause);
                attempt = kOnlineLastAttempt;
                continue;
            }
        } else if (status < HA_NODE_STATUS_ONLINE) {
            return 1;
        }
        if (attempt == kOnlineLastAttempt) {
            HA_ERR("node online timeout: %d", status);
            return 1;
        }
        sleep(kOnlinePause);
        ++attempt;
    }
}

int HACrmWaitAllEnd()
{
    char local[kHAHostNameSize] = {};
    if (HAConfGet(HA_CONF_LOCAL_HOST, 0, local, sizeof local) != 0) {
        HA_ERR("Failed to get local hostname");
        return 0;
    }
    for (int check = 1;; ++check) {
        if (HACrmResourceIsRunning("DUMMY_END") == 1)
            break;
        if (LocalHasFailedOperation()) {
            HA_ERR("Local has failed operation");
            return 0;
        }
        if (check == kEndChecks) {
            HA_ERR("Timed out on checking %s", "DUMMY_END");
            break;
        }
        sleep(kSettlePause);
    }
    if (HACrmResourceIsRunningOn(local, "DUMMY_END") == 1)
        return 1;
    for (int check = 1;; ++check) {
        if (AllRunOn(local, kSettledResources))
            return 1;
        if (LocalHasFailedOperation()) {
            HA_ERR("Local has failed operation");
            return 0;
        }
        if (check == kSettleChecks)
            break;
        sleep(kSettlePause);
    }
    HA_ERR("Timed out on checking all end, try to online again");
    (void)HACrmNodeOnline(HA_NODE_TYPE_LOCAL);  // the settle has failed whatever it answers
    return 0;
}

int HAUnbindRemote(const char *text)
{
    HA_LOG(LOG_WARNING, "HAUnbindRemote");
    const int result = Unbind(text);
    // Whatever became of the remote, nothing of it may keep the services
    // off a node.
    (void)HACrmRemoveAllConstraints(HA_NODE_TYPE_REMOTE);  // always answers done
    return result;
}

HANodeRoleState HANodeRoleStateGet(HANodeType type)
{
    if ((type != HA_NODE_TYPE_LOCAL && type != HA_NODE_TYPE_REMOTE) || HAIsRunning() != 1)
        return HA_ROLE_STATE_NONE;
    if (HAIsSafeMode() == 1)
        return HA_ROLE_STATE_SAFE_MODE;
    if (HANodeStatusGet(type) != HA_NODE_STATUS_ONLINE)
        return HA_ROLE_STATE_NONE;
    char host[kHAHostNameSize] = {};
    if (HANodeTypeHostGet(type, host, sizeof host) != 1) {
        HA_ERR("Failed to get node's hostname");
        return HA_ROLE_STATE_NONE;
    }
    if (HACrmResourceIsRunningOn(host, "DUMMY_END") == 1)
        return HA_ROLE_STATE_END;
    if (HACrmResourceIsRunningOn(host, "DUMMY_START") == 1)
        return HA_ROLE_STATE_START;
    if (AllRunOn(host, kSettledResources))
        return HA_ROLE_STATE_SERVICES;
    return HA_ROLE_STATE_OTHER;
}

HANodeRoleState HALocalRoleStateGet()
{
    const HAPriorityBoost boost;
    return HANodeRoleStateGet(HA_NODE_TYPE_LOCAL);
}

int HAIsSafeMode()
{
    const HAPriorityBoost boost;
    return HAIsRunning() == 1 && TLIBCFileIsRegular(kSafeModeFile) == 1 ? 1 : 0;
}
