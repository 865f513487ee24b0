// The pair's service interfaces in "ha.conf": a name turns into its kind and
// index, and so into the plain or the bonded keys of that index. Also the
// interfaces' MAC addresses and the host names of the pair.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "ha/ha.h"
#include "ha/ha_log.h"
#include "ha/priority_boost.h"
#include "lib/unique.h"

namespace {

// Room for a value that is read only to be compared, such as the enabled flag. It is also the most
// HAGetHostname passes on to HAConfGet.
constexpr int kValueSize = 1024;
// The least buffer HAGetHostname accepts, because its fallback, HANetLnxGetHostname, writes up to
// 64 bytes.
constexpr int kHostNameSize = 64;

// One row of the name-to-kind table: a name that begins with prefix is of that kind.
struct KindPrefix {
    std::string_view prefix;
    int kind;
};

// Tested in this order: "ovs_eth" is no "eth" name, as the prefix must
// begin the name.
constexpr KindPrefix kKindPrefixes[] = {
    {"eth", HA_IF_KIND_ETH},      {"ntb_eth", HA_IF_KIND_ETH},        {"bond", HA_IF_KIND_BOND},
    {"ovs_eth", HA_IF_KIND_OVS_ETH}, {"ovs_bond", HA_IF_KIND_OVS_BOND},
};

// The keys of each field, plain and bonded.
struct FieldKeys {
    // Key used for the eth and ovs_eth kinds, and for any other kind that IsBonded rejects.
    HAConfType plain;
    HAConfType bonded;
};

// Indexed by field number, so the rows follow the HA_IF_FIELD_ values from NAME to ENABLED.
// FieldKey does no range check on the index.
constexpr FieldKeys kFieldKeys[] = {
    {HA_CONF_HA_IF, HA_CONF_HA_BOND_IF},
    {HA_CONF_HA_IP, HA_CONF_HA_BOND_IP},
    {HA_CONF_HA_NETMASK, HA_CONF_HA_BOND_NETMASK},
    {HA_CONF_HA_IF_ENABLED, HA_CONF_HA_BOND_IF_ENABLED},
};

bool IsBonded(int kind)
{
    return kind == HA_IF_KIND_BOND || kind == HA_IF_KIND_OVS_BOND;
}

// Bond and ovs_bond kinds take the bonded key. Every other kind, unknown included, takes the plain
// key.
HAConfType FieldKey(int field, int kind)
{
    return IsBonded(kind) ? kFieldKeys[field].bonded : kFieldKeys[field].plain;
}

// One key into a field of a list entry, cut to the field; a failed read
// leaves the field empty.
void FillField(HAConfType type, int index, char *field, int size, const char *failure)
{
    // A failed read leaves this field empty, and the entry's other fields are still read.
    if (HAConfGet(type, index, field, size) != 0) {
        field[0] = '\0';
        HA_ERR("%s %d.", failure, index);
    }
}

// Only name, ip and netmask are copied. The enabled flag is left out because the list holds only
// enabled interfaces.
void FillEntry(HAInterfaceEntry *entry, int kind, int index)
{
    constexpr const char *kFailure = "Failed to get if from conf.";
    FillField(FieldKey(HA_IF_FIELD_NAME, kind), index, entry->name, sizeof entry->name, kFailure);
    FillField(FieldKey(HA_IF_FIELD_IP, kind), index, entry->ip, sizeof entry->ip, "Failed to get ip from conf.");
    FillField(FieldKey(HA_IF_FIELD_NETMASK, kind), index, entry->netmask, sizeof entry->netmask, kFailure);
}

// The kernel's hardware address of the service interface of the index.
int KernelMac(int index, char *out, int size)
{
    // Zero-filled so that the name written into it stays terminated.
    struct ifreq request {};
    // A name the kernel could not hold is no interface of ours.
    if (HASnprintf(request.ifr_name, sizeof request.ifr_name, "ovs_eth%u", static_cast<unsigned>(index)) < 0) {
        // The failure is reported through errno as well as the log, like the socket and ioctl
        // failures below.
        errno = EINVAL;
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    // Any datagram socket can serve as the handle for the SIOCGIFHWADDR request.
    const UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return -1;
    if (ioctl(sock.get(), SIOCGIFHWADDR, &request) != 0) {
        HA_ERR("Failed to get original mac: %s. %s", request.ifr_name, strerror(errno));
        return -1;
    }
    // The first six bytes of sa_data are the hardware address. For example, bytes 0, 17, 34, 51,
    // 68, 85 print as "00:11:22:33:44:55", which is 17 characters, so out needs 18 bytes to hold
    // the whole address.
    const auto *mac = reinterpret_cast<const unsigned char *>(request.ifr_hwaddr.sa_data);
    snprintf(out, static_cast<size_t>(size), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    return 0;
}

// A single key into out; a failed read is told in the caller's words.
int ReadSingleKey(HAConfType type, char *out, int size, const char *failure)
{
    // Checked here because HAConfGet is given size unchanged.
    if (out == nullptr || size <= 0) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    if (HAConfGet(type, 0, out, size) != 0) {
        HA_ERR("%s", failure);
        return -1;
    }
    return 0;
}

// The kind and index of the interface of a setting; a name that is no
// interface's is told.
bool ParseInterface(const char *name, int *kind, int *index)
{
    // HAInterfaceParse writes the kind into the first slot and the index into the second.
    int parsed[2];
    if (HAInterfaceParse(name, parsed) != 0) {
        HA_ERR("Failed to parse interface %s", name);
        return false;
    }
    *kind = parsed[0];
    *index = parsed[1];
    return true;
}

}  // namespace

// Returns the kind of the first row whose prefix begins the name. For example, "bond3" gives
// HA_IF_KIND_BOND and "br0" gives HA_IF_KIND_UNKNOWN.
int HAInterfaceKind(const char *name)
{
    if (name == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return HA_IF_KIND_UNKNOWN;
    }
    // Null is rejected first because the string_view constructor measures the text with strlen.
    const std::string_view text(name);
    for (const KindPrefix &row : kKindPrefixes) {
        if (text.starts_with(row.prefix))
            return row.kind;
    }
    return HA_IF_KIND_UNKNOWN;
}

// On a 0 return, out[0] holds the kind and out[1] the index. On -1, out[1] carries no meaning.
int HAInterfaceParse(const char *name, int out[2])
{
    if (name == nullptr || out == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    out[0] = HAInterfaceKind(name);
    if (out[0] == HA_IF_KIND_UNKNOWN) {
        TLIBC_ERR_SET(TLIBC_ERR_KIND_UNKNOWN);
        return -1;
    }
    // The pattern skips up to 8 lowercase letters or underscores, then reads at most two digits.
    // So "ovs_bond12" gives 12, "eth3" gives 3, and "eth" with no digit fails.
    if (sscanf(name, "%*8[a-z_]%2d", &out[1]) != 1) {
        HA_ERR("Failed to get index from %s", name);
        return -1;
    }
    return 0;
}

// The name picks both the key set and the index. For example, HA_IF_FIELD_IP of "bond1" reads
// HA_CONF_HA_BOND_IP at index 1.
int HAConfGetInterfaceValue(int field, const char *name, char *out, int size)
{
    // The field range check guards the kFieldKeys lookup inside FieldKey.
    if (out == nullptr || name == nullptr || size <= 0 || field < HA_IF_FIELD_NAME || field > HA_IF_FIELD_ENABLED) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    int parsed[2];
    if (HAInterfaceParse(name, parsed) != 0)
        return -1;
    return HAConfGet(FieldKey(field, parsed[0]), parsed[1], out, size);
}

// This needs HA running and reads three keys in turn. Each output is zeroed just before its own
// read, and the first failure ends the call, so later outputs keep what they held.
int HAConfGetInterfaceAddress(const char *name, char *ip, int ipSize, char *netmask, int netmaskSize, int *enabled)
{
    // Raises the priority for the conf reads when this process is one of the boosted services. The
    // saved values are put back when boost leaves scope, at any return.
    const HAPriorityBoost boost;
    if (name == nullptr || ip == nullptr || netmask == nullptr || enabled == nullptr || ipSize <= 0 ||
        netmaskSize <= 0) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    if (HAIsRunning() != 1)
        return -1;
    int kind;
    int index;
    if (!ParseInterface(name, &kind, &index))
        return -1;
    memset(ip, 0, static_cast<size_t>(ipSize));
    if (HAConfGet(FieldKey(HA_IF_FIELD_IP, kind), index, ip, ipSize) != 0) {
        HA_ERR("Failed to get ip from conf. [%s] %d.", name, index);
        return -1;
    }
    memset(netmask, 0, static_cast<size_t>(netmaskSize));
    if (HAConfGet(FieldKey(HA_IF_FIELD_NETMASK, kind), index, netmask, netmaskSize) != 0) {
        HA_ERR("Failed to get netmask from conf. [%s] %d.", name, index);
        return -1;
    }
    // Only the exact text "true" counts as enabled, so "TRUE" or "1" give 0.
    char value[kValueSize] = {};
    if (HAConfGet(FieldKey(HA_IF_FIELD_ENABLED, kind), index, value, sizeof value) != 0) {
        HA_ERR("Failed to get if enabled from conf. [%s] %d.", name, index);
        return -1;
    }
    *enabled = strcmp(value, "true") == 0 ? 1 : 0;
    return 0;
}

// Fills up to HA_INTERFACE_LIST_SIZE entries with the enabled plain and bond interfaces and
// returns how many it filled. count must equal the list size exactly.
int HAGetInterfaceList(HAInterfaceEntry *list, int count)
{
    const HAPriorityBoost boost;
    if (list == nullptr || count != HA_INTERFACE_LIST_SIZE) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    // Zeroed first, so every slot past the returned count is an empty entry.
    memset(list, 0, sizeof *list * HA_INTERFACE_LIST_SIZE);
    struct Group {
        int kind;
        const char *failure;
    };
    // Only the eth and bond kinds are asked. FieldKey gives every plain kind the same keys and
    // every bonded kind the same keys, so these two cover all four.
    static constexpr Group kGroups[] = {
        {HA_IF_KIND_ETH, "Failed to get if from conf."},
        {HA_IF_KIND_BOND, "Failed to get bond if from conf."},
    };
    int filled = 0;
    // The order is index first: at each index the plain interface comes before the bonded one,
    // giving eth0, bond0, eth1, bond1 and so on.
    for (int index = 0; index < HA_CONF_INDEX_COUNT; ++index) {
        for (const Group &group : kGroups) {
            char value[kValueSize] = {};
            // A failed read is logged, and the interface is listed only if value holds "true"
            // afterwards.
            if (HAConfGet(FieldKey(HA_IF_FIELD_ENABLED, group.kind), index, value, sizeof value) != 0)
                HA_ERR("%s %d.", group.failure, index);
            if (strcmp(value, "true") != 0)
                continue;
            // Plain and bonded interfaces of every index may all be enabled,
            // twice what a list holds: the first ones in the list's order stay.
            if (filled == HA_INTERFACE_LIST_SIZE) {
                HA_LOG(LOG_WARNING, "More than %d interfaces are enabled, the list holds the first %d",
                       HA_INTERFACE_LIST_SIZE, HA_INTERFACE_LIST_SIZE);
                return filled;
            }
            FillEntry(&list[filled], group.kind, index);
            ++filled;
        }
    }
    return filled;
}

// With HA running, the MAC recorded in conf for the index is used. When HA is not running, or that
// read fails, the kernel's address of ovs_eth<index> is read instead.
int HAGetInterfaceMac(int index, char *out, int size)
{
    const HAPriorityBoost boost;
    if (out == nullptr || size <= 0) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    if (HAIsRunning() == 1) {
        memset(out, 0, static_cast<size_t>(size));
        if (HAConfGet(HA_CONF_HA_MAC, index, out, size) == 0)
            return 0;
    } else {
        HA_LOG(LOG_INFO, "HA is not running");
    }
    return KernelMac(index, out, size);
}

int HAConfGetHeartbeatInterface(char *out, int size)
{
    // Unlike its neighbours, this takes no boost and does not require HA to be running.
    return ReadSingleKey(HA_CONF_DRBD_IF, out, size, "Failed to get heartbeat interface.");
}

// When HA is not running this fails without logging and leaves out untouched. Otherwise it returns
// HAConfGet's result.
int HAConfGetMainInterface(char *out, int size)
{
    const HAPriorityBoost boost;
    if (out == nullptr || size <= 0) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    if (HAIsRunning() != 1)
        return -1;
    memset(out, 0, static_cast<size_t>(size));
    return HAConfGet(HA_CONF_HA_IF_MAIN, 0, out, size);
}

// Does not require HA to be running. It reads the pair's host name key, which HAConfSetHAHostname
// writes.
int HAConfGetHAHostname(char *out, int size)
{
    const HAPriorityBoost boost;
    return ReadSingleKey(HA_CONF_HA_HOSTNAME, out, size, "Failed to get host from conf.");
}

int HAConfSetHAHostname(const char *name)
{
    const HAPriorityBoost boost;
    if (name == nullptr) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    if (HAConfSet(HA_CONF_HA_HOSTNAME, 0, name) != 0) {
        HA_ERR("Failed to set host to conf");
        return -1;
    }
    return 0;
}

// size must be at least 64 even when HA is running. With HA running, local picks the local or
// remote host key and the read is capped at 1024 bytes. Without it, the system host name is used.
int HAGetHostname(char *out, unsigned size, int local)
{
    const HAPriorityBoost boost;
    if (size < kHostNameSize) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    if (HAIsRunning() == 1) {
        const int bounded = size > static_cast<unsigned>(kValueSize) ? kValueSize : static_cast<int>(size);
        if (HAConfGet(local != 0 ? HA_CONF_LOCAL_HOST : HA_CONF_REMOTE_HOST, 0, out, bounded) != 0) {
            HA_ERR("Failed to get host from conf.");
            return -1;
        }
        return 0;
    }
    // HANetLnxGetHostname returns 0 for an empty name, and that counts as success here.
    if (HANetLnxGetHostname(out) < 0) {
        HA_ERR("Failed to get hostname.[0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return -1;
    }
    return 0;
}

// Clears is_hybrid, then the remote host, the remote ip and each index's remote MAC, in that
// order. It stops at the first key that fails, so later keys keep their old values. It takes no
// boost and does not check that HA is running.
int HAConfClearRemote()
{
    if (HAConfSet(HA_CONF_IS_HYBRID, 0, "false") != 0) {
        HA_ERR("failed to clean is_hybrid.");
        return -1;
    }
    if (HAConfSet(HA_CONF_REMOTE_HOST, 0, "") != 0) {
        HA_ERR("failed to clean remote host.");
        return -1;
    }
    if (HAConfSet(HA_CONF_REMOTE_IP, 0, "") != 0) {
        HA_ERR("failed to clean remote ip.");
        return -1;
    }
    for (int index = 0; index < HA_CONF_INDEX_COUNT; ++index) {
        if (HAConfSet(HA_CONF_REMOTE_MAC, index, "") != 0) {
            HA_ERR("failed to clean remote mac.");
            return -1;
        }
    }
    return 0;
}

// With enable 1, this writes name, ip and netmask, then sets enabled to "true". Any other value
// only sets enabled to "false" and keeps the stored addresses. The return value reflects the IP
// restart alone.
int HAConfSetInterface(const char *name, const char *ip, const char *netmask, int enable)
{
    const HAPriorityBoost boost;
    if (name == nullptr || ip == nullptr || netmask == nullptr) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    if (HAIsRunning() != 1) {
        HA_ERR("ha not runnign");
        return -1;
    }
    int kind;
    int index;
    if (!ParseInterface(name, &kind, &index))
        return -1;
    // A key that fails is told and the others are still written: only the
    // restart decides the answer.
    const auto set = [&](int field, const char *value) {
        // The key follows the name's kind, so "bond2" writes the bonded keys at index 2.
        const HAConfType type = FieldKey(field, kind);
        if (HAConfSet(type, index, value) != 0)
            HA_ERR("Failed to set config:%d. idx:%d.", type, index);
    };
    if (enable == 1) {
        set(HA_IF_FIELD_NAME, name);
        set(HA_IF_FIELD_IP, ip);
        set(HA_IF_FIELD_NETMASK, netmask);
    }
    set(HA_IF_FIELD_ENABLED, enable == 1 ? "true" : "false");
    // The restart runs even after failed writes and picks up whatever was written.
    if (HACrmRestartIP() < 0) {
        HA_ERR("Failed to restart ip.");
        return -1;
    }
    return 0;
}
