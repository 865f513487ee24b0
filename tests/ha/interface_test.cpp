// The pair's service interfaces: names into kinds and keys, the settings of
// one interface and the list of the enabled ones, MAC addresses from the
// kernel's own interfaces in the sandbox's network namespace, and the host
// names.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ha/ha.h"
#include "tests/ha/ha_fixture.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using namespace hafix;

// The fixture's "ha.conf" without any interface key, so that a test names
// exactly the interfaces it means.
const std::string kNodes = "host0=\"nodeA\"\nhost1=\"nodeB\"\n";

// Replaces the live ha.conf with the two node names plus the given lines. kCache is removed with
// every write so that the next read starts from the text just written.
void WriteConf(const std::string &lines)
{
    sandbox::WriteFile(kLiveConf, kNodes + lines);
    unlink(kCache);
}

std::string Line(const std::string &key, const std::string &value)
{
    return key + "=\"" + value + "\"\n";
}

// The name's prefix gives the kind: "eth" and "ntb_eth" map to ETH, "ovs_eth" to OVS_ETH, and
// likewise for the bonds. The digits after the prefix give the index, and at most two are read, so
// "eth123" gives 12. On failure, out[0] still receives the kind and out[1] keeps -7. An unknown
// prefix stores the code 0xD900. A missing or non-numeric index stores no code but is logged.
TEST(HAInterfaceParse, KindAndIndexByName)
{
    struct Case {
        const char *name;
        int kind;
        int result;
        int index;
        int code;  // kUntouched: none stored
    } cases[] = {
        {"ntb_eth2", HA_IF_KIND_ETH, 0, 2, kUntouched},    {"eth0", HA_IF_KIND_ETH, 0, 0, kUntouched},
        {"ovs_eth1", HA_IF_KIND_OVS_ETH, 0, 1, kUntouched}, {"bond0", HA_IF_KIND_BOND, 0, 0, kUntouched},
        {"ovs_bond10", HA_IF_KIND_OVS_BOND, 0, 10, kUntouched}, {"eth123", HA_IF_KIND_ETH, 0, 12, kUntouched},
        {"wlan0", HA_IF_KIND_UNKNOWN, -1, -7, 0xD900},     {"eth", HA_IF_KIND_ETH, -1, -7, kUntouched},
        {"ethX", HA_IF_KIND_ETH, -1, -7, kUntouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HAInterfaceKind(c.name), c.kind);
        // The -7 sentinel shows which of the two slots each case writes.
        int out[2] = {-7, -7};
        MarkRecord();
        EXPECT_EQ(HAInterfaceParse(c.name, out), c.result);
        EXPECT_EQ(out[0], c.kind);
        EXPECT_EQ(out[1], c.index);
        EXPECT_EQ(TLIBCErrGet(), c.code);
    }
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/interface\.cpp:\d+: Failed to get index from eth)"))
        << sandbox::SyslogText();
    // "wlan0" fails on its kind, before any index is parsed, so no index line is logged for it.
    EXPECT_FALSE(LoggedAt(LOG_ERR, R"(.*Failed to get index from wlan0)"));
    MarkRecord();
    // A null name is reported as the unknown kind, with the bad-parameter code as well.
    EXPECT_EQ(HAInterfaceKind(nullptr), HA_IF_KIND_UNKNOWN);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    int out[2];
    MarkRecord();
    EXPECT_EQ(HAInterfaceParse(nullptr, out), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

// Both the plain and the bonded keys of index 2 are present. The kind of the name chooses the key
// family: "eth2", "ovs_eth2" and "ntb_eth2" read the ha_*2 keys, while "bond2" and "ovs_bond2"
// read the ha_bond_*2 keys. The name field returns the configured name, not the one passed in. A
// missing key (eth3), an unknown kind (wlan2) or a field outside 0..3 gives -1 and leaves "?" in
// place.
TEST(HAConfGetInterfaceValue, PlainOrBondedKeysOfTheIndex)
{
    WriteConf(Line("ha_if2", "ntb_eth2") + Line("ha_ip2", "10.0.0.2") + Line("ha_netmask2", "255.0.0.0") +
              Line("ha_if_enabled2", "true") + Line("ha_bond_if2", "bond2") + Line("ha_bond_ip2", "10.0.1.2") +
              Line("ha_bond_netmask2", "255.255.0.0") + Line("ha_bond_if_enabled2", "false"));
    struct Case {
        int field;
        const char *name;
        int result;
        const char *value;
    } cases[] = {
        {HA_IF_FIELD_NAME, "ntb_eth2", 0, "ntb_eth2"},   {HA_IF_FIELD_IP, "ovs_eth2", 0, "10.0.0.2"},
        {HA_IF_FIELD_NETMASK, "eth2", 0, "255.0.0.0"},   {HA_IF_FIELD_ENABLED, "eth2", 0, "true"},
        {HA_IF_FIELD_NAME, "bond2", 0, "bond2"},         {HA_IF_FIELD_IP, "ovs_bond2", 0, "10.0.1.2"},
        {HA_IF_FIELD_NETMASK, "bond2", 0, "255.255.0.0"}, {HA_IF_FIELD_ENABLED, "ovs_bond2", 0, "false"},
        {HA_IF_FIELD_IP, "eth3", -1, "?"},               {HA_IF_FIELD_IP, "wlan2", -1, "?"},
        {4, "eth2", -1, "?"},                            {-1, "eth2", -1, "?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.field));
        char out[32] = "?";
        EXPECT_EQ(HAConfGetInterfaceValue(c.field, c.name, out, sizeof out), c.result);
        EXPECT_STREQ(out, c.value);
    }
    char out[32] = "?";
    // A size of 0, a null name or a null buffer each fail, and the buffer keeps "?".
    EXPECT_EQ(HAConfGetInterfaceValue(HA_IF_FIELD_IP, "eth2", out, 0), -1);
    EXPECT_EQ(HAConfGetInterfaceValue(HA_IF_FIELD_IP, nullptr, out, sizeof out), -1);
    EXPECT_EQ(HAConfGetInterfaceValue(HA_IF_FIELD_IP, "eth2", nullptr, sizeof out), -1);
    EXPECT_STREQ(out, "?");
    // Six bytes hold "10.0." and its terminator; a value cut to fit still counts as success.
    char cut[6] = "";
    EXPECT_EQ(HAConfGetInterfaceValue(HA_IF_FIELD_IP, "eth2", cut, sizeof cut), 0);
    EXPECT_STREQ(cut, "10.0.");
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/interface\.cpp:\d+: Invalid argument)")) << sandbox::SyslogText();
}

// Only the exact text "true" sets enabled to 1, so "TRUE" gives 0. When the pair is not running,
// nothing is written. The missing-key cases show the reads go in order ip, netmask, enabled. Each
// buffer is emptied before its own read, and the first missing key stops the rest. For example,
// with no netmask the ip is filled, the netmask becomes "", and enabled keeps 7.
TEST(HAConfGetInterfaceAddress, AddressNetmaskAndEnabled)
{
    struct Case {
        const char *what;
        std::string conf;
        bool running;
        const char *name;
        int result;
        const char *ip;
        const char *netmask;
        int enabled;
        const char *message;
    } cases[] = {
        {"enabled", Line("ha_ip1", "10.1.1.1") + Line("ha_netmask1", "255.255.255.0") + Line("ha_if_enabled1", "true"),
         true, "ovs_eth1", 0, "10.1.1.1", "255.255.255.0", 1, nullptr},
        {"bonded, enabled is not exactly true",
         Line("ha_bond_ip1", "10.2.2.2") + Line("ha_bond_netmask1", "255.0.0.0") +
             Line("ha_bond_if_enabled1", "TRUE"),
         true, "bond1", 0, "10.2.2.2", "255.0.0.0", 0, nullptr},
        {"the pair off", Line("ha_ip1", "10.1.1.1"), false, "eth1", -1, "?", "?", 7, nullptr},
        {"no index", "", true, "eth", -1, "?", "?", 7, "Failed to parse interface eth"},
        {"no address", Line("ha_netmask1", "255.0.0.0"), true, "eth1", -1, "", "?", 7,
         R"(Failed to get ip from conf\. \[eth1\] 1\.)"},
        {"no netmask", Line("ha_ip1", "10.1.1.1"), true, "eth1", -1, "10.1.1.1", "", 7,
         R"(Failed to get netmask from conf\. \[eth1\] 1\.)"},
        {"no enabled key", Line("ha_ip1", "10.1.1.1") + Line("ha_netmask1", "255.0.0.0"), true, "eth1", -1,
         "10.1.1.1", "255.0.0.0", 7, R"(Failed to get if enabled from conf\. \[eth1\] 1\.)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteConf(c.conf);
        // Both markers are removed so that only the case's running flag decides the pair's state.
        unlink(kRunning);
        unlink(kNotRunning);
        if (c.running)
            sandbox::WriteFile(kRunning, "");
        char ip[20] = "?";
        char netmask[20] = "?";
        // The 7 sentinel shows whether enabled was written.
        int enabled = 7;
        EXPECT_EQ(HAConfGetInterfaceAddress(c.name, ip, sizeof ip, netmask, sizeof netmask, &enabled), c.result);
        EXPECT_STREQ(ip, c.ip);
        EXPECT_STREQ(netmask, c.netmask);
        EXPECT_EQ(enabled, c.enabled);
        if (c.message != nullptr) {
            EXPECT_TRUE(LoggedAt(LOG_ERR, std::string(R"(\[HA-ERROR\] ha/interface\.cpp:\d+: )") + c.message))
                << sandbox::SyslogText();
        }
    }
    char ip[20];
    int enabled;
    // A null netmask buffer, or an ip size of 0, is refused.
    EXPECT_EQ(HAConfGetInterfaceAddress("eth1", ip, sizeof ip, nullptr, 20, &enabled), -1);
    EXPECT_EQ(HAConfGetInterfaceAddress("eth1", ip, 0, ip, sizeof ip, &enabled), -1);
}

// The list as (name, ip, netmask) texts, for comparison.
std::vector<std::string> Entries(const HAInterfaceEntry *list, int count)
{
    std::vector<std::string> entries;
    for (int i = 0; i < count; ++i)
        entries.push_back(std::string(list[i].name) + " " + list[i].ip + " " + list[i].netmask);
    return entries;
}

std::string PlainInterface(int index, const char *enabled)
{
    const std::string at = std::to_string(index);
    return Line("ha_if" + at, "ovs_eth" + at) + Line("ha_ip" + at, "10.0.0." + at) +
           Line("ha_netmask" + at, "255.0.0.0") + Line("ha_if_enabled" + at, enabled);
}

std::string BondedInterface(int index, const char *enabled)
{
    const std::string at = std::to_string(index);
    return Line("ha_bond_if" + at, "ovs_bond" + at) + Line("ha_bond_ip" + at, "10.1.0." + at) +
           Line("ha_bond_netmask" + at, "255.255.0.0") + Line("ha_bond_if_enabled" + at, enabled);
}

// Only the exact text "true" enables an entry, which excludes plain 1 ("false"), bonded 3 ("yes")
// and plain 5 ("True"). The kept entries are ordered by index, plain before bonded within an
// index: ovs_eth0, then ovs_bond1, then ovs_eth3. Index 2 has no keys at all, which is logged for
// both families but does not end the walk.
TEST(HAGetInterfaceList, EnabledInterfacesByIndexPlainBeforeBonded)
{
    WriteConf(PlainInterface(0, "true") + PlainInterface(3, "true") + BondedInterface(1, "true") +
              PlainInterface(1, "false") + BondedInterface(3, "yes") + PlainInterface(5, "True"));
    HAInterfaceEntry list[HA_INTERFACE_LIST_SIZE];
    // The 0x5a fill shows that every reserved field is cleared, and that the entries past the
    // count are zeroed as a whole.
    memset(list, 0x5a, sizeof list);
    EXPECT_EQ(HAGetInterfaceList(list, HA_INTERFACE_LIST_SIZE), 3);
    EXPECT_EQ(Entries(list, 3), (std::vector<std::string>{"ovs_eth0 10.0.0.0 255.0.0.0",
                                                          "ovs_bond1 10.1.0.1 255.255.0.0",
                                                          "ovs_eth3 10.0.0.3 255.0.0.0"}));
    const HAInterfaceEntry zero{};
    for (const HAInterfaceEntry &entry : list)
        EXPECT_EQ(entry.reserved, 0);
    for (int i = 3; i < HA_INTERFACE_LIST_SIZE; ++i)
        EXPECT_EQ(memcmp(&list[i], &zero, sizeof zero), 0) << i;
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/interface\.cpp:\d+: Failed to get if from conf\. 2\.)"));
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/interface\.cpp:\d+: Failed to get bond if from conf\. 2\.)"));
    // A capacity below HA_INTERFACE_LIST_SIZE is refused, as is a null list.
    EXPECT_EQ(HAGetInterfaceList(list, 11), -1);
    EXPECT_EQ(HAGetInterfaceList(nullptr, HA_INTERFACE_LIST_SIZE), -1);
}

TEST(HAGetInterfaceList, FieldsCutOrMissingStayInTheirWidth)
{
    // Index 4 is enabled and named but has no ip key.
    WriteConf(Line("ha_if_enabled4", "true") + Line("ha_if4", "ovs_eth4_and_a_long_tail") +
              Line("ha_netmask4", "255.255.255.255.255.255"));
    HAInterfaceEntry list[HA_INTERFACE_LIST_SIZE];
    // The entry still counts, with an empty ip and a logged error. The expected texts imply a name
    // field that holds 15 characters and a netmask field that holds 19.
    EXPECT_EQ(HAGetInterfaceList(list, HA_INTERFACE_LIST_SIZE), 1);
    EXPECT_STREQ(list[0].name, "ovs_eth4_and_a_");
    EXPECT_STREQ(list[0].ip, "");
    EXPECT_STREQ(list[0].netmask, "255.255.255.255.255");
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/interface\.cpp:\d+: Failed to get ip from conf\. 4\.)"))
        << sandbox::SyslogText();
}

// Plain and bonded interfaces of all 12 indexes enabled: 24, twice what a
// list holds. The first 12 in the list's order stay, the rest is told once.
TEST(HAGetInterfaceList, MoreThanTwelveEnabledKeepsTheFirstTwelve)
{
    // The expected list alternates plain and bonded entries per index, the order the list uses.
    std::string conf;
    std::vector<std::string> expected;
    for (int i = 0; i < HA_CONF_INDEX_COUNT; ++i) {
        conf += PlainInterface(i, "true") + BondedInterface(i, "true");
        const std::string at = std::to_string(i);
        expected.push_back("ovs_eth" + at + " 10.0.0." + at + " 255.0.0.0");
        expected.push_back("ovs_bond" + at + " 10.1.0." + at + " 255.255.0.0");
    }
    // This keeps the first 12 entries: plain and bonded of indexes 0 to 5.
    expected.resize(HA_INTERFACE_LIST_SIZE);
    WriteConf(conf);
    // Room beyond the list, where a list that ran on would write.
    struct {
        // As a char array, beyond follows list directly, so any write past the twelfth entry lands
        // in it and changes the 'b' fill.
        HAInterfaceEntry list[HA_INTERFACE_LIST_SIZE];
        char beyond[sizeof(HAInterfaceEntry) * HA_INTERFACE_LIST_SIZE];
    } room;
    memset(room.beyond, 'b', sizeof room.beyond);
    EXPECT_EQ(HAGetInterfaceList(room.list, HA_INTERFACE_LIST_SIZE), HA_INTERFACE_LIST_SIZE);
    EXPECT_EQ(Entries(room.list, HA_INTERFACE_LIST_SIZE), expected);
    EXPECT_EQ(std::string(room.beyond, sizeof room.beyond), std::string(sizeof room.beyond, 'b'));
    // The overflow must be logged exactly once, not once for each interface that is dropped.
    int told = 0;
    for (const sandbox::SyslogLine &line : sandbox::Syslog())
        told += line.message.find("More than 12 interfaces are enabled, the list holds the first 12") !=
                std::string::npos;
    EXPECT_EQ(told, 1) << sandbox::SyslogText();
}

// Interfaces of the kernel in the sandbox's own network namespace: a veth
// pair, each end with its chosen address.
void MakeInterfaces(const std::string &name, const std::string &mac, const std::string &peer,
                    const std::string &peerMac)
{
    // Creates the veth pair with "ip link" and fails the test at once if the command does not
    // succeed.
    const sandbox::RunResult run = sandbox::Run(
        "/bin/ip", {"ip", "link", "add", name, "address", mac, "type", "veth", "peer", "name", peer, "address", peerMac});
    ASSERT_EQ(run.status, 0) << run.err;
}

// The kernel reports the MAC "02:AB:cd:00:00:0e" in lower case, which is why the expected text is
// lower case. While the pair runs, index 0 returns the MAC configured in the fixture's ha.conf.
// Index 3 has no configured MAC, so it returns the kernel's even then. Index 7 names no interface
// and fails with the kernel's error in the log.
TEST(HAGetInterfaceMac, ConfiguredWhileThePairRunsElseTheKernels)
{
    MakeInterfaces("ovs_eth0", "02:AB:cd:00:00:0e", "ovs_eth3", "02:ab:cd:00:00:3f");
    struct Case {
        const char *what;
        bool running;
        int index;
        int result;
        const char *mac;
    } cases[] = {
        {"the pair off: the kernel's", false, 0, 0, "02:ab:cd:00:00:0e"},
        {"the other end", false, 3, 0, "02:ab:cd:00:00:3f"},
        {"the pair on: the configured one", true, 0, 0, "00:11:32:00:00:01"},
        {"the pair on, none configured: the kernel's", true, 3, 0, "02:ab:cd:00:00:3f"},
        {"no such interface", false, 7, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kRunning);
        unlink(kNotRunning);
        // The cache is removed so that each case's reading of the running state and the
        // configuration starts fresh.
        unlink(kCache);
        if (c.running)
            sandbox::WriteFile(kRunning, "");
        char out[32] = "";
        EXPECT_EQ(HAGetInterfaceMac(c.index, out, sizeof out), c.result);
        EXPECT_STREQ(out, c.mac);
    }
    // The pair being off is only logged at LOG_INFO.
    EXPECT_TRUE(LoggedAt(LOG_INFO, R"(\[HA-INFO\] ha/interface\.cpp:\d+: HA is not running)"));
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/interface\.cpp:\d+: Failed to get original mac: ovs_eth7\. )"
                                  R"(No such device)"))
        << sandbox::SyslogText();
}

// The interface's name is made within the kernel's limit, and the text within
// the caller's size.
TEST(HAGetInterfaceMac, NameAndTextStayInTheirBounds)
{
    MakeInterfaces("ovs_eth0", "02:ab:cd:00:00:0e", "ovs_eth1", "02:ab:cd:00:00:1f");
    char out[32];
    memset(out, 'x', sizeof out);
    // The result is cut to "02:ab" plus its terminator, and the 26 bytes past it keep their 'x'.
    EXPECT_EQ(HAGetInterfaceMac(0, out, 6), 0);
    EXPECT_EQ(std::string(out, sizeof out), std::string("02:ab") + '\0' + std::string(26, 'x'));
    // -1 names "ovs_eth4294967295", two characters more than an interface
    // name holds; cut short it would name another interface.
    EXPECT_EQ(HAGetInterfaceMac(-1, out, sizeof out), -1);
    // EINVAL and the generic log line, with no MAC-failure line, show the name is refused before
    // the kernel is asked.
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(LoggedAt(LOG_ERR, R"(.*Failed to get original mac.*)")) << sandbox::SyslogText();
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/interface\.cpp:\d+: Invalid argument)"));
    // The longest name that fits is asked for.
    EXPECT_EQ(HAGetInterfaceMac(99999999, out, sizeof out), -1);
    // "ovs_eth99999999" is 15 characters, the most a Linux interface name holds, so it reaches the
    // kernel, which has no such device.
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(.*Failed to get original mac: ovs_eth99999999\. No such device)"));
    // A size of 0 or -1 is refused without touching the buffer.
    for (int size : {0, -1}) {
        memset(out, 'x', sizeof out);
        EXPECT_EQ(HAGetInterfaceMac(0, out, size), -1);
        EXPECT_EQ(out[0], 'x');
    }
    EXPECT_EQ(HAGetInterfaceMac(0, nullptr, sizeof out), -1);
}

// The fixture's ha.conf gives heartbeat eth3, main eth0 and HA host name "pair". Only the main
// interface needs the running marker. The setter writes the key into the live ha.conf, where both
// the getter and HAConfGet then see it.
TEST(HAConfGetters, HeartbeatMainAndPairHostName)
{
    char out[64] = "?";
    EXPECT_EQ(HAConfGetHeartbeatInterface(out, sizeof out), 0);
    EXPECT_STREQ(out, "eth3");
    EXPECT_EQ(HAConfGetMainInterface(out, sizeof out), -1) << "the pair does not run";
    sandbox::WriteFile(kRunning, "");
    EXPECT_EQ(HAConfGetMainInterface(out, sizeof out), 0);
    EXPECT_STREQ(out, "eth0");
    EXPECT_EQ(HAConfGetHAHostname(out, sizeof out), 0);
    EXPECT_STREQ(out, "pair");
    EXPECT_EQ(HAConfSetHAHostname("pair2"), 0);
    EXPECT_EQ(HAConfGetHAHostname(out, sizeof out), 0);
    EXPECT_STREQ(out, "pair2");
    EXPECT_EQ(Get(HA_CONF_HA_HOSTNAME), "pair2");
    EXPECT_NE(sandbox::ReadFile(kLiveConf).find("ha_hostname=\"pair2\"\n"), std::string::npos);

    // Only the node names remain, so all three keys are now missing.
    WriteConf("");
    EXPECT_EQ(HAConfGetHeartbeatInterface(out, sizeof out), -1);
    EXPECT_EQ(HAConfGetHAHostname(out, sizeof out), -1);
    EXPECT_EQ(HAConfGetMainInterface(out, sizeof out), -1);
    EXPECT_STREQ(out, "") << "zeroed before the read";
    for (const char *message : {R"(Failed to get heartbeat interface\.)", R"(Failed to get host from conf\.)"})
        EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/interface\.cpp:\d+: )" + std::string(message))) << message;
    // A null buffer, a size of 0 or a null name is refused.
    EXPECT_EQ(HAConfGetHeartbeatInterface(nullptr, 64), -1);
    EXPECT_EQ(HAConfGetMainInterface(out, 0), -1);
    EXPECT_EQ(HAConfGetHAHostname(out, 0), -1);
    EXPECT_EQ(HAConfSetHAHostname(nullptr), -1);
}

// HAGetHostname refuses a size of 63 without reading anything. While the pair is off, both local 1
// and local 0 give the system's name cut at its first dot. While it runs, they give the configured
// node names. With nodeA recorded, local 1 gives nodeA and local 0 gives nodeB.
TEST(HAGetHostname, ConfiguredNodeNamesWhileThePairRunsElseTheSystems)
{
    MakeLockDir();
    SetHostName("sys.example.lan");
    sandbox::WriteFile(kRecordedName, "nodeA");
    char out[64];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(HAGetHostname(out, 63, 1), -1);
    EXPECT_EQ(out[0], 'x') << "nothing read";
    for (int local : {1, 0}) {
        EXPECT_EQ(HAGetHostname(out, sizeof out, local), 0);
        EXPECT_STREQ(out, "sys");
    }
    unlink(kNotRunning);
    sandbox::WriteFile(kRunning, "");
    EXPECT_EQ(HAGetHostname(out, sizeof out, 1), 0);
    EXPECT_STREQ(out, "nodeA");
    EXPECT_EQ(HAGetHostname(out, sizeof out, 0), 0);
    EXPECT_STREQ(out, "nodeB");
    // An empty ha.conf removes the node names, so the remote lookup fails.
    sandbox::WriteFile(kLiveConf, "");
    unlink(kCache);
    EXPECT_EQ(HAGetHostname(out, sizeof out, 0), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/interface\.cpp:\d+: Failed to get host from conf\.)"));

    unlink(kRunning);
    std::filesystem::remove_all("/run/tovasdk/lock");
    // Back with the pair off, the system's name is needed, which without the lock directory cannot
    // be read.
    EXPECT_EQ(HAGetHostname(out, sizeof out, 1), -1) << "no host-name lock";
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/interface\.cpp:\d+: Failed to get hostname\.\[0x0400 .*:\d+\])"))
        << sandbox::SyslogText();
}

// ha.conf on a file system of two pages: a write that makes the file grow
// past one page fails, as its copy and the old file no longer fit beside each
// other. The key that the case leaves out is the first one appended.
TEST(HAConfClearRemote, EmptiesTheRemoteKeysAndStopsAtTheFirstFailure)
{
    const std::string dir = "/usr/tova/etc/packages/HighAvailability";
    sandbox::TmpfsVolume volume(dir, 2 * 4096);
    sandbox::WriteFile(kRecordedName, "nodeA");
    std::string macs;
    for (int i = 0; i < 5; ++i)
        macs += Line("mac1_" + std::to_string(i), "");
    struct Case {
        const char *what;
        std::string present;  // the keys before the one that fails
        const char *message;
    } cases[] = {
        {"is_hybrid", "", "failed to clean is_hybrid."},
        {"the remote host", Line("is_hybrid", "false"), "failed to clean remote host."},
        {"the remote address", Line("is_hybrid", "false") + Line("host1", ""), "failed to clean remote ip."},
        {"the sixth remote MAC", Line("is_hybrid", "false") + Line("host1", "") + Line("ip1", "") + macs,
         "failed to clean remote mac."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kCache);
        const std::string head = Line("host0", "nodeA") + c.present;
        // Short lines up to 4090 bytes, a few bytes below a page.
        std::string pad;
        // Pad lines are at most 68 bytes, so while more than 70 bytes remain a full line never
        // overshoots. The last line is '#'s plus a newline filling the rest. For example, 50 bytes
        // left gives 49 '#'s.
        for (int line = 0; head.size() + pad.size() < 4090; ++line) {
            const size_t room = 4090 - head.size() - pad.size();
            pad += room > 70 ? "pad" + std::to_string(line) + "=" + std::string(60, 'p') + "\n" : std::string(room - 1, '#') + "\n";
        }
        ASSERT_EQ(head.size() + pad.size(), 4090u);
        sandbox::WriteFile(kLiveConf, head + pad);
        EXPECT_EQ(HAConfClearRemote(), -1);
        // The failed write leaves ha.conf byte for byte as it was.
        EXPECT_EQ(sandbox::ReadFile(kLiveConf), head + pad);
        EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/interface\.cpp:\d+: )" + std::string(c.message)))
            << sandbox::SyslogText();
    }
}

// With nodeA recorded, host0 is the local node. So is_hybrid becomes "false", the host1, ip1 and
// mac1_* keys are emptied, and the host0, ip0 and mac0_* keys keep their values.
TEST(HAConfClearRemote, EmptiesTheRemoteNodesKeys)
{
    sandbox::WriteFile(kRecordedName, "nodeA");
    // Gives mac1_11 a value, so that at least one existing remote MAC must be emptied.
    sandbox::WriteFile(kLiveConf, sandbox::ReadFile(kLiveConf) + Line("mac1_11", "00:11:32:bb:00:0b"));
    EXPECT_EQ(HAConfClearRemote(), 0);
    EXPECT_EQ(Get(HA_CONF_IS_HYBRID), "false");
    EXPECT_EQ(Get(HA_CONF_HOST1), "");
    EXPECT_EQ(Get(HA_CONF_IP1), "");
    EXPECT_EQ(Get(HA_CONF_HOST0), "nodeA") << "the local node's keys stay";
    EXPECT_EQ(Get(HA_CONF_IP0), "192.168.10.11");
    // Every remote MAC index must read empty and also appear in the file as an explicit empty
    // line.
    for (int i = 0; i < HA_CONF_INDEX_COUNT; ++i) {
        EXPECT_EQ(Get(HA_CONF_MAC1, i), "") << i;
        EXPECT_NE(sandbox::ReadFile(kLiveConf).find(Line("mac1_" + std::to_string(i), "")), std::string::npos) << i;
    }
    EXPECT_EQ(Get(HA_CONF_MAC0, 5), "00:11:32:aa:00:05");
}

}  // namespace
