// The cluster-manager commands: the rule constraints' ids, the runner and
// its check, and the queries of the cluster information base. A cibadmin
// query exits with 0 when its XPath matched.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "ha/crm_command.h"
#include "ha/ha.h"
#include "ha/ha_log.h"

namespace {

// Five runs at most, with a pause only before the second and later runs: at most four pauses, so
// 12 seconds of sleep before a check is given up.
constexpr int kAttempts = 5;
constexpr unsigned kAttemptPause = 3;  // seconds
// HAIsHostName accepts at most 63 characters, so with the terminator a name is at most 64 bytes.
constexpr int kHostNameMax = 63;
// Wide enough to tell a configured name that is too long from one that fits.
constexpr int kConfValueSize = 1024;

// Looked up by rule type in HACrmRuleId; the standby rule's id is built per host as RULE_SB_<host>
// instead, so the null slot is not the one read for it.
constexpr const char *kRuleIds[] = {
    "RULE_SYNC_DONE",   "RULE_CONF_SYNC_DONE", "RULE_SPACE_SYNC",   "RULE_SERV_FAIL", "RULE_MEMSIZE",
    "RULE_PING_SERVER", nullptr /* RULE_SB_ */, "RULE_VER_MISMATCH", "RULE_TEMP",
};

// Matches only when "is-managed" is set to "false"; a resource without the attribute counts as
// managed.
constexpr const char *kUnmanagedXPath =
    "//nvpair[@id=\"%s-meta_attributes-is-managed\" and @name=\"is-managed\" and @value=\"false\"]";
// Matches the attribute whatever its value.
constexpr const char *kTargetRoleXPath = "//nvpair[@id=\"%s-meta_attributes-target-role\" and @name=\"target-role\"]";
constexpr const char *kConstraintOfNodeXPath = "//rsc_location[@id=\"%s\" and @node=\"%s\"]";
// The fixed ids here repeat kRuleIds and must change with it; the %s pair takes the host's standby
// id and then the host.
constexpr const char *kAnyRuleXPath =
    "//rsc_location[(@id=\"RULE_SYNC_DONE\" or @id=\"RULE_CONF_SYNC_DONE\" or @id=\"RULE_SPACE_SYNC\" or "
    "@id=\"RULE_SERV_FAIL\" or @id=\"RULE_MEMSIZE\" or @id=\"RULE_PING_SERVER\" or @id=\"RULE_VER_MISMATCH\" or "
    "@id=\"RULE_TEMP\" or @id=\"%s\") and (@node=\"%s\")]";
constexpr const char *kFailedOperationsXPath = "//node_state[@id=\"%s\"]//nvpair[contains(@id,\"fail-count\")]";
constexpr const char *kNodeXPath = "//node[@id=\"%s\"]";

// ASCII letters and digits only, without depending on the locale as isalnum does.
bool IsAlnum(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The three spellings of a cibadmin query that the queries use.
enum class Query { kShortLocal, kLocal, kPlain };

// The query run and waited for: true when the XPath matched.
bool Matched(Query form, const char *xpath)
{
    switch (form) {
    case Query::kShortLocal: {
        const char *const command[] = {kHACibadmin, "-Ql", "--xpath", xpath, nullptr};
        return HACrmRunWaited(command) == 0;
    }
    case Query::kLocal: {
        const char *const command[] = {kHACibadmin, "--query", "--local", "--xpath", xpath, nullptr};
        return HACrmRunWaited(command) == 0;
    }
    case Query::kPlain: {
        const char *const command[] = {kHACibadmin, "--query", "--xpath", xpath, nullptr};
        return HACrmRunWaited(command) == 0;
    }
    }
    // Reached only by a value outside the enum, which counts as no match.
    return false;
}

// A local query of the node's XPath, told in the log first: 1 matched, 0
// not, or when the node has no host name.
int NodeQuery(HANodeType type, const char *format, const char *what)
{
    // A node without a valid host name answers 0, the same as a query that did not match.
    HAHostName host;
    if (!HACrmHostGet(type, host))
        return 0;
    HACrmText xpath;
    if (HASnprintf(xpath, sizeof xpath, format, host) < 0) {
        HA_ERR("Failed to prepare XPath for query");
        return 0;
    }
    HA_LOG(LOG_INFO, "%s with XPath: %s", what, xpath);
    return Matched(Query::kLocal, xpath) ? 1 : 0;
}

}  // namespace

int HACrmRunWaited(const char *const command[])
{
    // The runner takes the vector as the exec call does; nothing writes it.
    return TLIBCExecv(command[0], const_cast<char *const *>(command), 1);
}

// A valid name starts with a letter or digit and continues with letters, digits or hyphens:
// "nas-1" passes, "-nas" and "" do not.
bool HAIsHostName(const char *text)
{
    if (text == nullptr || !IsAlnum(text[0]))
        return false;
    int length = 1;
    for (; text[length] != '\0'; ++length) {
        // At length 63 a 64th character is still present, so the name is too long.
        if (length > kHostNameMax - 1 || !(IsAlnum(text[length]) || text[length] == '-'))
            return false;
    }
    return true;
}

bool HACrmHostGet(HANodeType type, HAHostName &host)
{
    // Cleared first, so a caller sees an empty name after any failure.
    host[0] = '\0';
    char name[kConfValueSize] = {};
    if (HANodeTypeHostGet(type, name, sizeof name) != 1 || !HAIsHostName(name))
        return false;
    // The name passed HAIsHostName, so at most 64 bytes are copied, terminator included.
    memcpy(host, name, strlen(name) + 1);
    return true;
}

int HACrmRuleId(char *id, HACrmRuleType type, const char *host)
{
    if (id == nullptr || type < HA_CRM_RULE_SYNC_DONE || type > HA_CRM_RULE_TEMP)
        return 0;
    // Only the standby rule depends on the host; the other ids are fixed.
    if (type != HA_CRM_RULE_STANDBY)
        return HASnprintf(id, kHACrmTextSize, "%s", kRuleIds[type]) < 0 ? 0 : 1;
    // The host becomes part of the id and then of an XPath, so only a valid host name is let in:
    // "nas-1" gives "RULE_SB_nas-1".
    if (!HAIsHostName(host))
        return 0;
    return HASnprintf(id, kHACrmTextSize, "RULE_SB_%s", host) < 0 ? 0 : 1;
}

int HACrmRunAndCheck(const char *name, HACrmCheck check, int expected, const char *const command[])
{
    if (check == nullptr || command == nullptr || command[0] == nullptr) {
        HA_ERR_CODE(EINVAL);
        return 0;
    }
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (attempt > 1)
            sleep(kAttemptPause);
        // Whether the command took is told by the check, not by its status.
        HACrmRunWaited(command);
        // A check that already holds after the first run ends the loop at once, with no pause.
        if (check(name) == expected)
            return 1;
    }
    HA_ERR("check %s timeout", name);
    return 0;
}

int HACrmIsResourceManaged(const char *resource)
{
    HACrmText xpath;
    // When no XPath can be built, the resource is reported as managed.
    if (resource == nullptr || HASnprintf(xpath, sizeof xpath, kUnmanagedXPath, resource) < 0)
        return 1;
    return Matched(Query::kShortLocal, xpath) ? 0 : 1;
}

int HACrmIsIPUnmanaged()
{
    // 1 only when "is-managed" is explicitly "false" for the resource "IP".
    return HACrmIsResourceManaged("IP") == 1 ? 0 : 1;
}

int HACrmHasTargetRole(const char *resource)
{
    HACrmText xpath;
    if (resource == nullptr || HASnprintf(xpath, sizeof xpath, kTargetRoleXPath, resource) < 0)
        return 0;
    return Matched(Query::kShortLocal, xpath) ? 1 : 0;
}

int HACrmLocationExists(const char *id)
{
    HACrmText xpath;
    if (id == nullptr || HASnprintf(xpath, sizeof xpath, kHACrmLocationXPath, id) < 0)
        return 0;
    return TLIBCExec(kHACibadmin, "-Ql", "--xpath", xpath, nullptr) == 0 ? 1 : 0;
}

int HACrmHasFailedOperation(HANodeType type)
{
    return NodeQuery(type, kFailedOperationsXPath, "Query failed operations");
}

int HACrmIsNodeExist(HANodeType type)
{
    HA_LOG(LOG_DEBUG, "%s: %d", "HACrmIsNodeExist", type);
    return NodeQuery(type, kNodeXPath, "Query node existence");
}

int HACrmHasConstraint(HANodeType type, HACrmRuleType rule)
{
    // While the cluster has no passive node, the remote node is reported as having no constraint
    // without any query.
    if (type == HA_NODE_TYPE_REMOTE && HAGetClusterState() == HA_CLUSTER_NO_PASSIVE)
        return 0;
    HAHostName host;
    if (!HACrmHostGet(type, host)) {
        HA_ERR("Failed to get host name of node type %d", type);
        return 0;
    }
    HACrmText id;
    HACrmText xpath;
    if (HACrmRuleId(id, rule, host) != 1 || HASnprintf(xpath, sizeof xpath, kConstraintOfNodeXPath, id, host) < 0)
        return 0;
    // The query omits "--local", unlike the other node queries.
    return Matched(Query::kPlain, xpath) ? 1 : 0;
}

int HACrmHasAnyRuleConstraint(HANodeType type)
{
    HAHostName host;
    if (!HACrmHostGet(type, host))
        return 0;
    HACrmText standbyId;
    // Built as HACrmRuleId builds it; the host name already passed HAIsHostName in HACrmHostGet.
    if (HASnprintf(standbyId, sizeof standbyId, "RULE_SB_%s", host) < 0) {
        HA_ERR("Failed to prepare args");
        return 0;
    }
    HACrmText xpath;
    if (HASnprintf(xpath, sizeof xpath, kAnyRuleXPath, standbyId, host) < 0) {
        HA_ERR("Failed to prepare command");
        return 0;
    }
    return TLIBCExec(kHACibadmin, "--query", "--local", "--xpath", xpath) == 0 ? 1 : 0;
}
