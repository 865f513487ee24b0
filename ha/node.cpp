// The status of each node of the pair, from the resource manager's words in
// "/tmp/ha/ha_node_status", and the synchronisation log of each side.
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "ha/ha.h"
#include "ha/ha_log.h"
#include "ha/shared_file.h"
#include "lib/alloc_guard.h"
#include "lib/line_reader.h"

namespace {

// Each line reads "name:states". ReadNodeStates skips any line without a colon.
constexpr const char *kNodeStatusFile = "/tmp/ha/ha_node_status";
constexpr int kHostNameSize = 64;

struct CrmWord {
    int bit;
    std::string_view word;
};

constexpr CrmWord kCrmWords[] = {
    {HA_CRM_NODE_UNCLEAN, "UNCLEAN"}, {HA_CRM_NODE_ONLINE, "ONLINE"}, {HA_CRM_NODE_OFFLINE, "OFFLINE"},
    {HA_CRM_NODE_STANDBY, "STANDBY"}, {HA_CRM_NODE_ONFAIL, "ONFAIL"}, {HA_CRM_NODE_PENDING, "PENDING"},
};

// ORs in the bit of every state word found anywhere in the text, so "ONLINE STANDBY" gives
// ONLINE|STANDBY and text with no known word gives 0.
int CrmStateOf(std::string_view text)
{
    int bits = 0;
    for (const CrmWord &word : kCrmWords) {
        if (text.find(word.word) != std::string_view::npos)
            bits |= word.bit;
    }
    return bits;
}

// Every node's state by its name; a later line of a name replaces the
// earlier one. A file that cannot be read gives no nodes.
std::map<std::string, int> ReadNodeStates()
{
    std::map<std::string, int> states;
    UniqueFile file = HAOpenRootFile(kNodeStatusFile);
    if (!file) {
        HA_ERR("Failed to open /tmp/ha/ha_node_status: %m");
        return states;
    }
    LineReader reader(fileno(file.get()));
    while (reader.Next()) {
        std::string_view line(reader.Line(), reader.Size());
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        // The name is everything before the first colon and the states everything after it. For
        // example, "n1:ONLINE" maps n1 to the ONLINE bit.
        states[std::string(line.substr(0, colon))] = CrmStateOf(line.substr(colon + 1));
    }
    return states;
}

// Reads the whole file on each call. A null or unlisted name gives 0.
int CrmStateGet(const char *name)
{
    const std::map<std::string, int> states = ReadNodeStates();
    if (name == nullptr) {
        HA_ERR_CODE(EINVAL);
        return 0;
    }
    const auto found = states.find(name);
    return found != states.end() ? found->second : 0;
}

bool PairAndStackRunning()
{
    return HAIsRunning() == 1 && HAIsClusterStackRunning() == 1;
}

// The names a node type is resolved with; a name that cannot be read stays
// empty.
struct NodeNames {
    // StatusGet compares these fields with strcmp, so a failed read leaves a field empty rather
    // than unset.
    char local[kHostNameSize] = {};
    char host0[kHostNameSize] = {};
    char host1[kHostNameSize] = {};
    bool localRead = false;

    // Each name is read on its own, so a failed host0 or host1 read empties only that name.
    NodeNames()
    {
        localRead = HAGetLocalHostname(local) == 1;
        if (!localRead) {
            local[0] = '\0';
            HA_ERR("Failed to get host name");
        }
        if (HAConfGet(HA_CONF_HOST0, 0, host0, sizeof host0) != 0)
            host0[0] = '\0';
        if (HAConfGet(HA_CONF_HOST1, 0, host1, sizeof host1) != 0)
            host1[0] = '\0';
    }
};

// Order matters. ONFAIL wins over everything. OFFLINE alone or with UNCLEAN is offline, and
// OFFLINE with any other bit is warning_offline. Without ONLINE the status is unknown. ONLINE
// alone is online, and ONLINE with any other bit, such as STANDBY, is warning_online.
HANodeStatus Classify(int bits)
{
    if ((bits & HA_CRM_NODE_ONFAIL) != 0)
        return HA_NODE_STATUS_ERROR;
    if (bits == HA_CRM_NODE_OFFLINE || bits == (HA_CRM_NODE_OFFLINE | HA_CRM_NODE_UNCLEAN))
        return HA_NODE_STATUS_OFFLINE;
    if ((bits & HA_CRM_NODE_OFFLINE) != 0)
        return HA_NODE_STATUS_WARNING_OFFLINE;
    if ((bits & HA_CRM_NODE_ONLINE) == 0)
        return HA_NODE_STATUS_UNKNOWN;
    if (bits == HA_CRM_NODE_ONLINE)
        return HA_NODE_STATUS_ONLINE;
    return HA_NODE_STATUS_WARNING_ONLINE;
}

HANodeStatus StatusGet(HANodeType type)
{
    if (type == HA_NODE_TYPE_NONE)
        return HA_NODE_STATUS_UNKNOWN;
    // Without the pair and its cluster stack, the local node and host0 report standalone, and the
    // remote node and host1 report none.
    if (!PairAndStackRunning()) {
        return type == HA_NODE_TYPE_LOCAL || type == HA_NODE_TYPE_HOST0 ? HA_NODE_STATUS_STANDALONE
                                                                         : HA_NODE_STATUS_NONE;
    }
    const NodeNames names;
    const char *name = nullptr;
    switch (type) {
    case HA_NODE_TYPE_LOCAL:
    case HA_NODE_TYPE_REMOTE: {
        // The local name decides the mapping. If it equals host0, local is host0 and remote is
        // host1. If it equals host1, the mapping is reversed. If it equals neither, the status is
        // unknown.
        const bool localIsHost0 = strcmp(names.host0, names.local) == 0;
        if (!localIsHost0 && strcmp(names.host1, names.local) != 0) {
            HA_LOG(LOG_INFO, "Failed to check node %d", type);
            return HA_NODE_STATUS_UNKNOWN;
        }
        name = (type == HA_NODE_TYPE_LOCAL) == localIsHost0 ? names.host0 : names.host1;
        break;
    }
    case HA_NODE_TYPE_HOST0:
        name = names.host0;
        break;
    case HA_NODE_TYPE_HOST1:
        name = names.host1;
        break;
    default:
        return HA_NODE_STATUS_UNKNOWN;
    }
    // An empty host name, whether unread or unset, means there is no such node.
    if (*name == '\0')
        return HA_NODE_STATUS_NONE;
    // An unlisted node gives 0 bits, which Classify reports as unknown.
    const int bits = HANodeCrmStateGet(name);
    HA_LOG(LOG_INFO, "node:%d. crmst:0x%x", type, bits);
    return Classify(bits);
}

// Which side of the pair a node type is: host0 or host1 as such, local
// and remote by the local host name; HA_NODE_TYPE_NONE when unknown.
HANodeType SideOf(HANodeType type)
{
    const NodeNames names;
    if (!names.localRead)
        return HA_NODE_TYPE_NONE;
    // The comparison is bounded by the field size. When both hosts match the local name, host0
    // wins.
    const bool host0Matches = strncmp(names.host0, names.local, kHostNameSize) == 0;
    const bool host1Matches = strncmp(names.host1, names.local, kHostNameSize) == 0;
    if (type == HA_NODE_TYPE_LOCAL)
        return host0Matches ? HA_NODE_TYPE_HOST0 : host1Matches ? HA_NODE_TYPE_HOST1 : HA_NODE_TYPE_NONE;
    if (type == HA_NODE_TYPE_REMOTE)
        return host0Matches ? HA_NODE_TYPE_HOST1 : host1Matches ? HA_NODE_TYPE_HOST0 : HA_NODE_TYPE_NONE;
    return type;
}

}  // namespace

int HANodeCrmStateGet(const char *name)
{
    // The fallback 0 is the state with no bits.
    return FailOnBadAlloc([&] { return CrmStateGet(name); }, 0);
}

HANodeStatus HANodeStatusGet(HANodeType type)
{
    // The fallback 0 is the status that HANodeStatusName calls "unknown".
    return static_cast<HANodeStatus>(FailOnBadAlloc([&] { return static_cast<int>(StatusGet(type)); }, 0));
}

const char *HANodeStatusName(HANodeStatus status)
{
    // Indexed by status value, so the order must match HANodeStatus. Values outside the table give
    // "unknown".
    static constexpr const char *kNames[] = {
        "unknown", "standalone", "none", "online", "warning_online", "warning_offline", "offline", "error",
    };
    const int at = static_cast<int>(status);
    return at >= 0 && at < static_cast<int>(std::size(kNames)) ? kNames[at] : "unknown";
}

// Builds the sync log path of one side. For example, kind 1 for host1 gives
// "/var/lib/ha/sync/tovalogset_right.log". Kind 0 selects the "tovaha_" log, and any other kind
// fails. Local and remote are first turned into host0 or host1 by host name.
int HASyncLogPathGet(HANodeType type, int kind, char *buf, int size)
{
    if (type == HA_NODE_TYPE_NONE) {
        HA_LOG(LOG_WARNING, "Unknown node type");
        return -1;
    }
    if (!PairAndStackRunning()) {
        HA_LOG(LOG_WARNING, "HA is not running");
        return -1;
    }
    const HANodeType side = SideOf(type);
    const char *prefix = kind == 0 ? "tovaha_" : kind == 1 ? "tovalogset_" : nullptr;
    if (prefix == nullptr) {
        HA_ERR("Failed to get log prefix");
        return -1;
    }
    const char *end = side == HA_NODE_TYPE_HOST0 ? "left" : side == HA_NODE_TYPE_HOST1 ? "right" : nullptr;
    if (end == nullptr) {
        HA_ERR("Unknown node type: %d", side);
        return -1;
    }
    if (buf == nullptr || size <= 0)
        return -1;
    return HASnprintf(buf, static_cast<size_t>(size), "/var/lib/ha/sync/%s%s.log", prefix, end) < 0 ? -1 : 0;
}
