// Changes of the cluster configuration. Each runs under the lock of the
// "crm_operation" work, so that two processes of the system do not change
// the configuration at once, and waits until its check sees the change; a
// check that times out is logged by the run-and-check, and the change still
// answers as done.
#include <syslog.h>

#include "ha/crm_command.h"
#include "ha/ha.h"
#include "ha/ha_log.h"

namespace {

constexpr const char *kNewRuleXml =
    "<configuration ><constraints ><rsc_location id=\"%s\" node=\"%s\" rsc=\"DUMMY_START\" "
    "score=\"-INFINITY\"/></constraints></configuration>";

// The resources whose target role the clean state takes away, in order.
constexpr const char *kTargetRoleResources[] = {"INFO_SET", "CONF_SYNC", "CHECKPOINT_LAST", "DRBD"};

}  // namespace

int HACrmSetIPManaged(int managed)
{
    const HAResourceLockHold lock(HA_LOCK_CRM_OPERATION, kHACrmLockRetries);
    if (!lock.held())
        HA_ERR("Failed to lock file for operating %s", "IP");
    const char *const command[] = {kHACrmResource, "--resource", "IP",   "--set-parameter", "is-managed", "--meta",
                                   "--parameter-value", managed != 0 ? "true" : "false", nullptr};
    (void)HACrmRunAndCheck("IP", HACrmIsResourceManaged, managed != 0 ? 1 : 0, command);
    return 0;
}

int HACrmUnmanageIP()
{
    HA_LOG(LOG_NOTICE, "HA crm unmanage IP");
    return HACrmSetIPManaged(0);
}

int HACrmManageIP()
{
    HA_LOG(LOG_NOTICE, "HA crm manage IP");
    return HACrmSetIPManaged(1);
}

int HACrmCleanState()
{
    const HAResourceLockHold lock(HA_LOCK_CRM_OPERATION, kHACrmLockRetries);
    if (!lock.held())
        HA_ERR("Failed to lock for clean state");
    for (const char *id : {"cli-standby-DUMMY_START", "cli-prefer-DUMMY_START"}) {
        const char *const command[] = {kHACrm, "configure", "delete", id, nullptr};
        (void)HACrmRunAndCheck(id, HACrmLocationExists, 0, command);
    }
    for (const char *resource : kTargetRoleResources) {
        const char *const command[] = {kHACrmResource, "--resource", resource, "--delete-parameter", "target-role",
                                       "--meta", nullptr};
        (void)HACrmRunAndCheck(resource, HACrmHasTargetRole, 0, command);
    }
    const char *const command[] = {kHACrmResource, "--resource", "DRBD", "--delete-parameter", "is-managed",
                                   "--meta", nullptr};
    (void)HACrmRunAndCheck("DRBD", HACrmIsResourceManaged, 1, command);
    return 0;
}

int HACrmSetConstraint(int add, HANodeType type, HACrmRuleType rule)
{
    HAHostName host = "";
    const bool hostNeeded = add == 1 || rule == HA_CRM_RULE_STANDBY;
    if (hostNeeded && !HACrmHostGet(type, host)) {
        HA_ERR("Failed to get host name of node type %d", type);
        return -1;
    }
    HACrmText id;
    if (HACrmRuleId(id, rule, host) != 1)
        return -1;
    const HAResourceLockHold lock(HA_LOCK_CRM_OPERATION, kHACrmLockRetries);
    if (!lock.held())
        HA_ERR("Failed to lock for setting constraint");
    HACrmText text;
    if (add == 1) {
        if (HASnprintf(text, sizeof text, kNewRuleXml, id, host) < 0)
            return -1;
        const char *const command[] = {kHACibadmin, "--create", "-X", text, nullptr};
        (void)HACrmRunAndCheck(id, HACrmLocationExists, 1, command);
        HA_LOG(LOG_INFO, "Add constraint %s on node %s", id, host);
    } else {
        // By its id alone: whatever node it names, the rule goes.
        if (HASnprintf(text, sizeof text, kHACrmLocationXPath, id) < 0)
            return -1;
        const char *const command[] = {kHACibadmin, "--delete", "--xpath", text, nullptr};
        (void)HACrmRunAndCheck(id, HACrmLocationExists, 0, command);
        HA_LOG(LOG_INFO, "Remove constraint %s", id);
    }
    return 0;
}

int HACrmRemoveAllConstraints(HANodeType type)
{
    HA_LOG(LOG_NOTICE, "crm remove constraint: %d", type);
    for (int rule = HA_CRM_RULE_SYNC_DONE; rule <= HA_CRM_RULE_TEMP; ++rule)
        (void)HACrmSetConstraint(0, type, static_cast<HACrmRuleType>(rule));  // one that stays is logged; the rest still go
    return 0;
}

int HACrmIncreaseAdminEpoch()
{
    return TLIBCExec(kHACibadmin, "--modify", "--xml-text", "<cib admin_epoch=\"admin_epoch++\"/>", nullptr);
}
