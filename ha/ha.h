// The high-availability client: what this machine knows of the pair that
// the high-availability package runs (whether it runs here, which node is
// active, the status of each node), the pair's configuration store
// "ha.conf" with its read cache, the pair's serial number, and the priority
// boost that some operations run under. Every function re-reads the
// package's files; nothing is kept in memory between calls.
#pragma once

#include <cstddef>
#include <cstdio>

#include "lib/tlibc.h"

// ---- Nodes and their states ----------------------------------------------------

// Which node a question is about. Local and remote are resolved to host0 or
// host1 by comparing the local host name with the configured names.
enum HANodeType : int {
    HA_NODE_TYPE_NONE = 0,
    HA_NODE_TYPE_LOCAL = 1,
    HA_NODE_TYPE_REMOTE = 2,
    HA_NODE_TYPE_HOST0 = 3,  // the node named by the key "host0"
    HA_NODE_TYPE_HOST1 = 4,  // the node named by the key "host1"
};

// The resource manager's words on a node's line of "/tmp/ha/ha_node_status",
// as the bits of an int; a node without a line has none.
enum : int {
    HA_CRM_NODE_UNCLEAN = 0x02,
    HA_CRM_NODE_ONLINE = 0x04,
    HA_CRM_NODE_OFFLINE = 0x08,
    HA_CRM_NODE_STANDBY = 0x10,
    HA_CRM_NODE_ONFAIL = 0x20,
    HA_CRM_NODE_PENDING = 0x40,
};

enum HANodeStatus : int {
    HA_NODE_STATUS_UNKNOWN = 0,  // undetermined
    HA_NODE_STATUS_STANDALONE = 1,
    HA_NODE_STATUS_NONE = 2,
    HA_NODE_STATUS_ONLINE = 3,
    HA_NODE_STATUS_WARNING_ONLINE = 4,
    HA_NODE_STATUS_WARNING_OFFLINE = 5,
    HA_NODE_STATUS_OFFLINE = 6,
    HA_NODE_STATUS_ERROR = 7,
};

enum HAClusterState : int {
    HA_CLUSTER_BOTH_ONLINE = 1,
    HA_CLUSTER_OTHER = 2,         // any other combination
    HA_CLUSTER_NODE_ERROR = 3,
    HA_CLUSTER_NOT_CLUSTERED = 4,  // pair or stack down, or a node standalone
    HA_CLUSTER_NO_PASSIVE = 5,     // one node online, the other "none"
};

// A text of at most N - 1 characters returned by value.
template <size_t N>
struct HAFixedText {
    char str[N];
};

// 1 when the pair runs on this machine, else 0. Finding it off leaves the
// marker "/tmp/.ha.not.running", which answers later calls.
[[nodiscard]] int HAIsRunning();
// The same answer as HAIsRunning, for the callers that ask by this name.
[[nodiscard]] int HAIsPairRunning();
// 1 when the pair runs and this node holds the active role, else 0.
[[nodiscard]] int HAIsActive();
// 1 a passive node is paired, 0 no passive server, -1 not clustered or a
// node in error.
[[nodiscard]] int HAIsPaired();
HAClusterState HAGetClusterState();
HANodeStatus HANodeStatusGet(HANodeType type);
// The HA_CRM_NODE_* bits of the node's last line, 0 when it has none.
[[nodiscard]] int HANodeCrmStateGet(const char *name);
// "unknown", "standalone", "none", "online", ...; "unknown" for any other value.
const char *HANodeStatusName(HANodeStatus status);
// 1 when the daemon's pid file names a live process, else 0.
[[nodiscard]] int HAIsCorosyncRunning();
[[nodiscard]] int HAIsPacemakerRunning();
// 1 when both daemons live, else 0; a mismatch is logged.
[[nodiscard]] int HAIsClusterStackRunning();

// The node's own host name as the package recorded it, else the system's:
// 1 found, 0 empty, -1 error (buf holds 64 bytes).
[[nodiscard]] int HAGetLocalHostname(char *buf);
// The system host name up to its first '.', read under the shared host-name
// lock: 1 non-empty, 0 empty, -1 error with the code stored (buf holds 64
// bytes).
[[nodiscard]] int HANetLnxGetHostname(char *buf);
// HAGetLocalHostname's name, empty on failure.
HAFixedText<64> HAGetLocalHostnameString();
// The synchronisation log of one side of the pair, with the prefix of kind
// 0 ("tovaha_") or 1 ("tovalogset_"); 0 written, -1 error.
[[nodiscard]] int HASyncLogPathGet(HANodeType type, int kind, char *buf, int size);

// ---- Logging and formatting -------------------------------------------------------

// The formatted message to the system log (facility user, with the process
// id) at the given priority.
void HALog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The length written, or -1 when formatting failed or the text did not fit
// (the cut text is still terminated).
[[nodiscard]] int HASnprintf(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The text formatted, cut to 4095 characters.
HAFixedText<4096> HAStringFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- Configuration store ------------------------------------------------------------

// The number of a key of "ha.conf". 0..29 are single keys, 30..40 keys with
// an interface index 0..11 ("ha_if3"), and 41..48 virtual: the local or the
// remote node's key, resolved by the host direction.
enum HAConfType : int {
    HA_CONF_DRBD_IF = 0,
    HA_CONF_DRBD_IF_ORIGIN = 1,
    HA_CONF_DRBD_IP0 = 2,
    HA_CONF_DRBD_IP1 = 3,
    HA_CONF_DRBD_NETMASK = 4,
    HA_CONF_DRBD_BOND_MODE_ORIGIN = 5,
    HA_CONF_DRBD_MTU_ORIGIN = 6,
    HA_CONF_HOST0 = 7,
    HA_CONF_HOST1 = 8,
    HA_CONF_IP0 = 9,
    HA_CONF_IP1 = 10,
    HA_CONF_PING_SERV_IP = 11,
    HA_CONF_COROSYNC_KEY = 12,
    HA_CONF_HA_SN = 13,
    HA_CONF_HA_SN_CUSTOM = 14,
    HA_CONF_HA_MODEL = 15,
    HA_CONF_HA_UNIQUE = 16,
    HA_CONF_HA_HOSTNAME = 17,
    HA_CONF_HA_IF_MAIN = 18,
    HA_CONF_HA_GATEWAY = 19,
    HA_CONF_BEGIN_TIME = 20,
    HA_CONF_IS_HYBRID = 21,
    HA_CONF_MODEL_GROUP = 22,
    HA_CONF_MODEL0 = 23,
    HA_CONF_MODEL1 = 24,
    HA_CONF_MAXDISKS0 = 25,
    HA_CONF_MAXDISKS1 = 26,
    HA_CONF_SN0 = 27,
    HA_CONF_SN1 = 28,
    HA_CONF_LAN_NUM = 29,
    HA_CONF_HA_IF = 30,
    HA_CONF_HA_IP = 31,
    HA_CONF_HA_NETMASK = 32,
    HA_CONF_HA_IF_ENABLED = 33,
    HA_CONF_HA_BOND_IF = 34,
    HA_CONF_HA_BOND_IP = 35,
    HA_CONF_HA_BOND_NETMASK = 36,
    HA_CONF_HA_BOND_IF_ENABLED = 37,
    HA_CONF_HA_MAC = 38,
    HA_CONF_MAC0 = 39,
    HA_CONF_MAC1 = 40,
    HA_CONF_LOCAL_DRBD_IP = 41,
    HA_CONF_REMOTE_DRBD_IP = 42,
    HA_CONF_LOCAL_HOST = 43,
    HA_CONF_REMOTE_HOST = 44,
    HA_CONF_LOCAL_IP = 45,
    HA_CONF_REMOTE_IP = 46,
    HA_CONF_LOCAL_MAC = 47,
    HA_CONF_REMOTE_MAC = 48,
    HA_CONF_INVALID = 49,  // what an invalid node type maps to
};

// Interfaces an indexed key has.
enum : int { HA_CONF_INDEX_COUNT = 12 };

// The whole configuration, each field a text terminated within its width
// (a longer value is cut): the single keys 0..19, the indexed keys 30..40,
// then the single keys 20..29.
struct HAConfRecord {
    char drbdIf[16];
    char drbdIfOrigin[16];
    char drbdIp0[20];
    char drbdIp1[20];
    char drbdNetmask[20];
    char drbdBondModeOrigin[2];
    char drbdMtuOrigin[6];
    char host0[64];
    char host1[64];
    char ip0[20];
    char ip1[20];
    char pingServIp[20];
    char corosyncKey[10];
    char haSn[36];
    char haSnCustom[32];
    char haModel[16];
    char haUnique[64];
    char haHostname[64];
    char haIfMain[16];
    char haGateway[20];
    char haIf[HA_CONF_INDEX_COUNT][16];
    char haIp[HA_CONF_INDEX_COUNT][20];
    char haNetmask[HA_CONF_INDEX_COUNT][20];
    char haIfEnabled[HA_CONF_INDEX_COUNT][8];
    char haBondIf[HA_CONF_INDEX_COUNT][16];
    char haBondIp[HA_CONF_INDEX_COUNT][20];
    char haBondNetmask[HA_CONF_INDEX_COUNT][20];
    char haBondIfEnabled[HA_CONF_INDEX_COUNT][8];
    char haMac[HA_CONF_INDEX_COUNT][18];
    char mac0[HA_CONF_INDEX_COUNT][18];
    char mac1[HA_CONF_INDEX_COUNT][18];
    char beginTime[32];
    char isHybrid[8];
    char modelGroup[16];
    char model0[64];
    char model1[64];
    char maxdisks0[4];
    char maxdisks1[4];
    char sn0[16];
    char sn1[16];
    char lanNum[8];
};

// The key's value into out (cut to size - 1 characters; type 14 with size 31
// is the 31-byte field as read, terminated or not), through the read cache
// "/tmp/.ha.conf" for the cached types; 0, or -1.
[[nodiscard]] int HAConfGet(HAConfType type, int index, char *out, int size);
// Writes the value into "ha.conf" and, for a cached type, into the cache; 0 or -1.
[[nodiscard]] int HAConfSet(HAConfType type, int index, const char *value);
// The key of a real type (0..40) and index into key[32]: 1, or 0 when invalid.
[[nodiscard]] int HAConfKeyName(HAConfType type, int index, char *key);
// The key's value in the file into value[1024]: 1 found, 0 not found or error.
[[nodiscard]] int HAConfKeyRead(const char *path, const char *key, char *value);
// The real type a type stands for: 1, or 0 when invalid or the host
// direction cannot be had.
[[nodiscard]] int HAConfMapVirtualType(HAConfType type, HAConfType *real);
// 0 when the local host name is host0, 1 when not, -1 when a name cannot be read.
[[nodiscard]] int HAGetHostDirection();
// 1 local -> 43, 2 remote -> 44, 3 host0 -> 7, 4 host1 -> 8, else 49.
HAConfType HANodeTypeToConfType(HANodeType type);
// 1 when the node's configured host name is not empty, else 0.
[[nodiscard]] int HANodeTypeHostGet(HANodeType type, char *buf, int size);
// Every key of "ha.conf" into its field; a missing key leaves its field as
// it was. 0 when at least one key was read, -1 when none.
[[nodiscard]] int HAConfReadAll(HAConfRecord *record);
// Every field under its key into "ha.conf", then the cache goes; 0 or -1.
[[nodiscard]] int HAConfWriteAll(const HAConfRecord *record);
// "ha.conf" back to the package's defaults, or every key of it emptied
// when there are none; then the cache goes. 0 or -1.
[[nodiscard]] int HAConfReset();
// Adds the key of a real type and index with its value to a batch for
// HAConfHashWrite; the hash may move. 0 or -1.
[[nodiscard]] int HAConfHashSet(SzHash **hash, HAConfType type, int index, const char *value);
// Writes the batch into "ha.conf" and removes the cache; 0 or -1.
[[nodiscard]] int HAConfHashWrite(SzHash *hash);

// ---- Serial number and priority -----------------------------------------------------

// The pair's serial number (custom 0) or its custom serial number (1), from
// "ha.conf" or else from the kernel; 0, or -1.
[[nodiscard]] int HAGetSN(int custom, char *buf, unsigned size);
// 1 when the pair runs and this process is one of the storage web services.
[[nodiscard]] int HACheckIfChangePriority();
// The nice value, I/O priority and one of the OOM adjustments (the other
// is left as it is): 1, or 0 with the code stored.
[[nodiscard]] int HAGetPriority(int *nice, int *ioprio, int *oomScoreAdj, int *oomAdj);
// Sets them; an OOM value of INT_MIN is not written. Failures are only
// stored in the error record.
void HASetPriority(int nice, int ioprio, int oomScoreAdj, int oomAdj);

// ---- Resource locks and state files ---------------------------------------------

// The kinds of work on the pair that processes of this system and of the
// package serialise, each with its lock file under "/tmp/ha/".
enum HAResourceLockType : int {
    HA_LOCK_SPACE = 0,
    HA_LOCK_HDINFOSET = 1,
    HA_LOCK_MDINFOSET = 2,
    HA_LOCK_IFINFOSET = 3,
    HA_LOCK_NODEINFOSET = 4,
    HA_LOCK_UPGRADE = 5,
    HA_LOCK_TOVALOG_SEND = 6,
    HA_LOCK_SPACE_CHECK_TASK = 7,
    HA_LOCK_LOAD_OVERVIEW = 8,
    HA_LOCK_LOAD_SPACE = 9,
    HA_LOCK_CRM_OPERATION = 10,
    HA_LOCK_DISK_INFO = 11,
    HA_LOCK_HB_OPERATION = 12,
    HA_LOCK_USER_ACTION_IMPACT_CONF = 13,
    HA_LOCK_HOTSPARE_CONF = 14,
    HA_LOCK_SWITCHOVER_CHECK = 15,
};

// The binding progress that means the binding is finished.
enum : int { HA_BINDING_DONE = 7 };

// The row of the type in the lock table, or -1.
[[nodiscard]] int HAResourceLockIndex(HAResourceLockType type);
// Takes the type's lock, trying once a second up to retries + 1 times: 0
// with the stream that holds it in *lock, or -1 with *lock null.
[[nodiscard]] int HAResourceLock(FILE **lock, HAResourceLockType type, int retries);
// Lets go of the lock and closes its stream, *lock becomes null: 0, or -1
// when nothing was held.
[[nodiscard]] int HAResourceUnlock(FILE **lock);
// The progress kept in "/tmp/.ha.status": 0, or -1 (progress 0) when it
// cannot be read.
[[nodiscard]] int HAGetBindingProgress(int *progress);
[[nodiscard]] int HAGetUnbindingProgress(int *progress);
[[nodiscard]] int HASetBindingProgress(int progress);
[[nodiscard]] int HASetUnbindingProgress(int progress);
// 1 while the passive node binds, else 0.
[[nodiscard]] int HAIsPassiveBinding();
// 1 when the running pair lists the address as its own, else 0.
[[nodiscard]] int HAIsHAIP(const char *address);
// 1 when a line of the file, trimmed of blanks, equals text; else 0.
[[nodiscard]] int HAFileHasLine(const char *path, const char *text);
// Takes the first line off the file, its owner and mode kept, into buf
// (cut to size - 1 characters, its line end kept); 0, or -1.
[[nodiscard]] int HAFilePopFirstLine(const char *path, char *buf, int size);

// ---- Cluster-manager commands -------------------------------------------------------

// The location constraints that keep "DUMMY_START" off a node, one per
// reason.
enum HACrmRuleType : int {
    HA_CRM_RULE_SYNC_DONE = 0,
    HA_CRM_RULE_CONF_SYNC_DONE = 1,
    HA_CRM_RULE_SPACE_SYNC = 2,
    HA_CRM_RULE_SERV_FAIL = 3,
    HA_CRM_RULE_MEMSIZE = 4,
    HA_CRM_RULE_PING_SERVER = 5,
    HA_CRM_RULE_STANDBY = 6,  // "RULE_SB_" and the node's host name
    HA_CRM_RULE_VER_MISMATCH = 7,
    HA_CRM_RULE_TEMP = 8,
    HA_CRM_RULE_NONE = 9,
};

// What a run-and-check asks after each run: an answer about the named
// object.
typedef int (*HACrmCheck)(const char *name);

// Puts the package's program directories into PATH and its resource-agent
// root into OCF_ROOT; 0, or -1.
[[nodiscard]] int HASetupEnv();
// The variable's value into value (4096 bytes): 0 set, 1 unset (value
// empty), -1 error.
[[nodiscard]] int HAGetEnv(const char *key, char *value);
// The constraint id of the rule into id (1024 bytes): 1, or 0 when the rule
// has none (type 6 without a host name).
[[nodiscard]] int HACrmRuleId(char *id, HACrmRuleType type, const char *host);
// Runs command (its program's absolute path first, then the arguments, then
// NULL) and asks check about name, up to five times three seconds apart,
// until it answers expected: 1 met, 0 timed out.
[[nodiscard]] int HACrmRunAndCheck(const char *name, HACrmCheck check, int expected, const char *const command[]);

// Queries of the cluster information base: 1 or 0 as each says; a query
// that cannot be made counts as finding nothing.
[[nodiscard]] int HACrmIsResourceManaged(const char *resource);  // 0 only when marked unmanaged
[[nodiscard]] int HACrmHasTargetRole(const char *resource);
[[nodiscard]] int HACrmLocationExists(const char *id);
[[nodiscard]] int HACrmHasFailedOperation(HANodeType type);
[[nodiscard]] int HACrmHasConstraint(HANodeType type, HACrmRuleType rule);
[[nodiscard]] int HACrmHasAnyRuleConstraint(HANodeType type);
[[nodiscard]] int HACrmIsNodeExist(HANodeType type);
[[nodiscard]] int HACrmIsIPUnmanaged();

// Changes of the cluster configuration, serialised by HA_LOCK_CRM_OPERATION;
// each waits for its check, and a check that times out is only logged.
[[nodiscard]] int HACrmSetIPManaged(int managed);
[[nodiscard]] int HACrmUnmanageIP();
[[nodiscard]] int HACrmManageIP();
[[nodiscard]] int HACrmCleanState();
// Adds (add 1) or removes the rule's constraint of the node: 0, or -1 when
// the node's host name or the rule's id cannot be had.
[[nodiscard]] int HACrmSetConstraint(int add, HANodeType type, HACrmRuleType rule);
[[nodiscard]] int HACrmRemoveAllConstraints(HANodeType type);
// cibadmin's exit status.
[[nodiscard]] int HACrmIncreaseAdminEpoch();

// Starts (stop 0) or stops the service address through its resource agent:
// 1 the agent succeeded, else 0.
[[nodiscard]] int HACrmIPaddr2Run(int stop);
// Stops and starts the service address while its resource is unmanaged; 0,
// or -1.
[[nodiscard]] int HACrmRestartIP();

// 1 when the resource runs on the host (on any host when host is NULL), 0
// when not or when that cannot be told.
[[nodiscard]] int HACrmResourceIsRunningOn(const char *host, const char *resource);
[[nodiscard]] int HACrmResourceIsRunning(const char *resource);
// The member nodes that are not lost, sorted by name without repeats: the
// list in *nodes (NULL or one of TLIBCSzListAlloc, freed by the caller) is
// replaced by them and their number answered; -1 leaves it as it was.
[[nodiscard]] int HACrmListNodes(SzList **nodes);

// ---- Service interfaces, their addresses and the host names ------------------------

// What an interface's name says it is, by its prefix.
enum HAInterfaceKindValue : int {
    HA_IF_KIND_ETH = 0,       // "eth" or "ntb_eth": the plain keys
    HA_IF_KIND_BOND = 1,      // "bond": the bonded keys
    HA_IF_KIND_OVS_ETH = 2,   // "ovs_eth": the plain keys
    HA_IF_KIND_OVS_BOND = 3,  // "ovs_bond": the bonded keys
    HA_IF_KIND_UNKNOWN = 4,
};

// One field of an interface's settings, each under a plain and a bonded key.
enum : int {
    HA_IF_FIELD_NAME = 0,
    HA_IF_FIELD_IP = 1,
    HA_IF_FIELD_NETMASK = 2,
    HA_IF_FIELD_ENABLED = 3,
};

// One enabled interface of a list; each text is terminated within its width.
struct HAInterfaceEntry {
    char name[16];
    char ip[20];
    char netmask[20];
    int reserved;  // left zero
};

// A list has exactly this many entries.
enum : int { HA_INTERFACE_LIST_SIZE = 12 };

// The kind of an interface name; HA_IF_KIND_UNKNOWN also for NULL.
[[nodiscard]] int HAInterfaceKind(const char *name);
// out[0] the kind, out[1] the index that follows the letters; 0, or -1.
[[nodiscard]] int HAInterfaceParse(const char *name, int out[2]);
// The field's key of the interface into out; 0, or -1.
[[nodiscard]] int HAConfGetInterfaceValue(int field, const char *name, char *out, int size);
// The interface's address, netmask and whether it is enabled; 0, or -1
// (also when the pair does not run).
[[nodiscard]]
int HAConfGetInterfaceAddress(const char *name, char *ip, int ipSize, char *netmask, int netmaskSize, int *enabled);
// The enabled interfaces, plain before bonded of an index, indexes
// ascending; count must be HA_INTERFACE_LIST_SIZE, and more enabled ones
// than that are left out. The number filled, or -1.
[[nodiscard]] int HAGetInterfaceList(HAInterfaceEntry *list, int count);
// The MAC address of the service interface of the index: the configured one
// while the pair runs, else the kernel's of "ovs_eth<index>"; 0, or -1.
[[nodiscard]] int HAGetInterfaceMac(int index, char *out, int size);
[[nodiscard]] int HAConfGetHeartbeatInterface(char *out, int size);
// -1 also when the pair does not run.
[[nodiscard]] int HAConfGetMainInterface(char *out, int size);
// The pair's shared host name.
[[nodiscard]] int HAConfGetHAHostname(char *out, int size);
[[nodiscard]] int HAConfSetHAHostname(const char *name);
// The local (local non-zero) or the remote node's name while the pair runs,
// else the system's host name; size at least 64. 0, or -1.
[[nodiscard]] int HAGetHostname(char *out, unsigned size, int local);
// Empties what the configuration knows of the remote node; 0, or -1.
[[nodiscard]] int HAConfClearRemote();
// Writes the interface's settings (with enable other than 1 only its
// enabled key, "false") and restarts the service address; 0, or -1 when the
// pair does not run, the name is no interface or the restart failed.
[[nodiscard]] int HAConfSetInterface(const char *name, const char *ip, const char *netmask, int enable);

// ---- Node standby, online, unbind and role state ------------------------------------

// Where the pair's marker resources run on an online node.
enum HANodeRoleState : int {
    HA_ROLE_STATE_NONE = 0,      // not online, or no such question
    HA_ROLE_STATE_END = 1,       // "DUMMY_END" runs there
    HA_ROLE_STATE_SERVICES = 2,  // "CONF_SYNC", "INFO_SET", "CHECKPOINT_LAST" and "DRBD" run there
    HA_ROLE_STATE_OTHER = 3,
    HA_ROLE_STATE_START = 4,  // "DUMMY_START" runs there
    HA_ROLE_STATE_SAFE_MODE = 5,
};

// Puts the node into standby and waits up to about 20 minutes for the
// services to leave it: 1 they left, 0 not (a timeout leaves the marker
// "/var/lib/ha/ha_standby_failed-<host>").
[[nodiscard]] int HACrmStandby(HANodeType type);
// Brings the node back online, retrying for about a minute; always 1.
[[nodiscard]] int HACrmNodeOnline(HANodeType type);
// Waits up to about 90 minutes for the services to settle on the local
// node: 1 they run here, 0 not.
[[nodiscard]] int HACrmWaitAllEnd();
// Tells the remote node to leave with the message "UNBIND  <text>", waits
// for it to go and deletes it from the cluster's records; its constraints
// are removed in every case. 0, or -1 when there is no remote to tell.
[[nodiscard]] int HAUnbindRemote(const char *text);
HANodeRoleState HANodeRoleStateGet(HANodeType type);
HANodeRoleState HALocalRoleStateGet();
// 1 when the pair runs in safe mode, else 0.
[[nodiscard]] int HAIsSafeMode();
