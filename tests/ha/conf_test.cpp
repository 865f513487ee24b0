// Single keys of the pair's configuration: their names and numbers, reads
// through the cache "/tmp/.ha.conf", the local and remote node's virtual
// numbers, and writes.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ha/ha.h"
#include "tests/ha/ha_fixture.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using namespace hafix;

// The keys of "ha.conf" by number, and whether reads copy them into the cache.
struct TypeRow {
    // The type's number. The rows follow the numbers that HAConfKeyName's cases sample: row 0 is
    // "drbd_if", row 12 "corosync_key", row 29 "lan_num", row 30 "ha_if", row 38 "ha_mac_" and row
    // 40 "mac1_". HAConfGet's error for HA_CONF_HA_IP names type 31, which is that row's place
    // too.
    HAConfType type;
    // The key as written in ha.conf. For the types from HA_CONF_HA_IF on it is a prefix that the
    // index completes, so "ha_mac_" with index 3 reads "ha_mac_3" and "mac0_" with 7 reads
    // "mac0_7".
    const char *key;
    // False only for the corosync key. Reads of it neither create the cache nor take a line
    // planted in it.
    bool cached;
};

constexpr TypeRow kRealTypes[] = {
    {HA_CONF_DRBD_IF, "drbd_if", true},
    {HA_CONF_DRBD_IF_ORIGIN, "drbd_if_origin", true},
    {HA_CONF_DRBD_IP0, "drbd_ip0", true},
    {HA_CONF_DRBD_IP1, "drbd_ip1", true},
    {HA_CONF_DRBD_NETMASK, "drbd_netmask", true},
    {HA_CONF_DRBD_BOND_MODE_ORIGIN, "drbd_bond_mode_origin", true},
    {HA_CONF_DRBD_MTU_ORIGIN, "drbd_mtu_origin", true},
    {HA_CONF_HOST0, "host0", true},
    {HA_CONF_HOST1, "host1", true},
    {HA_CONF_IP0, "ip0", true},
    {HA_CONF_IP1, "ip1", true},
    {HA_CONF_PING_SERV_IP, "ping_serv_ip", true},
    {HA_CONF_COROSYNC_KEY, "corosync_key", false},
    {HA_CONF_HA_SN, "ha_sn", true},
    {HA_CONF_HA_SN_CUSTOM, "ha_sn_custom", true},
    {HA_CONF_HA_MODEL, "ha_model", true},
    {HA_CONF_HA_UNIQUE, "ha_unique", true},
    {HA_CONF_HA_HOSTNAME, "ha_hostname", true},
    {HA_CONF_HA_IF_MAIN, "ha_if_main", true},
    {HA_CONF_HA_GATEWAY, "ha_gateway", true},
    {HA_CONF_BEGIN_TIME, "begin_time", true},
    {HA_CONF_IS_HYBRID, "is_hybrid", true},
    {HA_CONF_MODEL_GROUP, "model_group", true},
    {HA_CONF_MODEL0, "model0", true},
    {HA_CONF_MODEL1, "model1", true},
    {HA_CONF_MAXDISKS0, "maxdisks0", true},
    {HA_CONF_MAXDISKS1, "maxdisks1", true},
    {HA_CONF_SN0, "sn0", true},
    {HA_CONF_SN1, "sn1", true},
    {HA_CONF_LAN_NUM, "lan_num", true},
    {HA_CONF_HA_IF, "ha_if", true},
    {HA_CONF_HA_IP, "ha_ip", true},
    {HA_CONF_HA_NETMASK, "ha_netmask", true},
    {HA_CONF_HA_IF_ENABLED, "ha_if_enabled", true},
    {HA_CONF_HA_BOND_IF, "ha_bond_if", true},
    {HA_CONF_HA_BOND_IP, "ha_bond_ip", true},
    {HA_CONF_HA_BOND_NETMASK, "ha_bond_netmask", true},
    {HA_CONF_HA_BOND_IF_ENABLED, "ha_bond_if_enabled", true},
    {HA_CONF_HA_MAC, "ha_mac_", true},
    {HA_CONF_MAC0, "mac0_", true},
    {HA_CONF_MAC1, "mac1_", true},
};

// Types below 30 take no index: 12 with index 5 and 29 with -1 both give the bare key. From 30 to
// 40 the index, 0 to 11, is appended, so 30 with 11 gives "ha_if11". Index 12, a negative index on
// indexed type 33, and type numbers 41 and -1 all return 0.
TEST(HAConfKeyName, SingleAndIndexedKeys)
{
    // The type is a plain int so that numbers outside the enum, 41 and -1, can be cast and passed.
    struct Case {
        int type;
        int index;
        // 1 when a key was made, 0 when the type or index was refused.
        int result;
        const char *key;
    } cases[] = {
        {0, 0, 1, "drbd_if"},       {12, 5, 1, "corosync_key"}, {29, -1, 1, "lan_num"},
        {30, 0, 1, "ha_if0"},       {30, 11, 1, "ha_if11"},     {38, 3, 1, "ha_mac_3"},
        {40, 11, 1, "mac1_11"},     {30, 12, 0, ""},            {33, -1, 0, ""},
        {41, 0, 0, ""},             {-1, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.index));
        // Starts empty, so a refused case passes only if the function leaves the buffer an empty
        // string.
        char key[32] = "";
        EXPECT_EQ(HAConfKeyName(static_cast<HAConfType>(c.type), c.index, key), c.result);
        EXPECT_STREQ(key, c.key);
    }
    // The refused cases log at LOG_ERR with the "[HA-ERROR]" tag, the source file and a line
    // number. The whole syslog is printed if that line is missing.
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/conf\.cpp:\d+: Invalid argument)")) << sandbox::SyslogText();
}

// Every row is read with index 7 through a live file that holds an unrelated line before the key.
// Cached rows must then answer from the cache, and the uncached row must ignore it.
TEST(HAConfGet, EveryRealTypeThroughTheCache)
{
    for (const TypeRow &row : kRealTypes) {
        // Matches HAConfKeyName: from HA_CONF_HA_IF on, the index becomes part of the key.
        const bool indexed = row.type >= HA_CONF_HA_IF;
        // HA_CONF_HA_IF gives "ha_if7" and HA_CONF_MAC0 gives "mac0_7", while HA_CONF_HOST0 stays
        // "host0" although 7 is passed.
        const std::string key = std::string(row.key) + (indexed ? "7" : "");
        const std::string value = "value of " + key;
        SCOPED_TRACE(key);
        // "other=x" comes first, so the reader has to search for the key and cannot take the first
        // line.
        sandbox::WriteFile(kLiveConf, "other=x\n" + key + "=\"" + value + "\"\n");
        // Each row starts with no cache, so whatever the cache holds afterwards comes from this
        // one read.
        unlink(kCache);
        EXPECT_EQ(Get(row.type, 7), value);
        if (row.cached) {
            EXPECT_TRUE(IsRootRegular(kCache));
            // Only the key that was read goes into the cache, quoted, and the unrelated line does
            // not.
            EXPECT_EQ(sandbox::ReadFile(kCache), key + "=\"" + value + "\"\n");
            // The cache answers from now on.
            sandbox::WriteFile(kLiveConf, key + "=changed\n");
            // The live file now says "changed", yet the old value comes back, so the read is
            // answered from the cache.
            EXPECT_EQ(Get(row.type, 7), value);
        } else {
            EXPECT_FALSE(sandbox::Exists(kCache)) << "the pair's secret never goes to /tmp";
            sandbox::WriteFile(kCache, key + "=planted\n");
            // A planted line with the same key does not change the answer, and the planted file is
            // left as it was.
            EXPECT_EQ(Get(row.type, 7), value) << "nor is it read from there";
            EXPECT_EQ(sandbox::ReadFile(kCache), key + "=planted\n");
        }
    }
}

// The cache starts with a comment and one key. A key found there is answered from it; each other
// key is read from the live file and appended, in the order of the reads, after the lines already
// there.
TEST(HAConfGet, CacheFillsKeyByKey)
{
    sandbox::WriteFile(kCache, "# the cache\nha_model=\"cached model\"\n");
    // The live file holds another model, so this value can only come from the cache.
    EXPECT_EQ(Get(HA_CONF_HA_MODEL), "cached model");
    EXPECT_EQ(Get(HA_CONF_HA_SN), "1930PDN012345");
    EXPECT_EQ(Get(HA_CONF_HA_IF, 0), "eth0");
    // The comment line stays, and the two new keys follow in the order they were read.
    EXPECT_EQ(sandbox::ReadFile(kCache),
              "# the cache\nha_model=\"cached model\"\nha_sn=\"1930PDN012345\"\nha_if0=\"eth0\"\n");
    // A value written with blanks and quotes reads the same from both files.
    sandbox::WriteFile(kLiveConf, "ha_hostname=\" two words \"\n");
    // This first read goes to the live file and appends the key to the cache; the second is
    // answered by the cache. Both keep the inner blanks and drop the quotes.
    EXPECT_EQ(Get(HA_CONF_HA_HOSTNAME), " two words ");
    EXPECT_EQ(Get(HA_CONF_HA_HOSTNAME), " two words ");
    // Get gives "(failed)" when HAConfGet fails; here the key is in neither file.
    EXPECT_EQ(Get(HA_CONF_BEGIN_TIME), "(failed)") << "a key in neither file";
}

// A cache owned by another user, and a link to a file under /root, must both be set aside. The
// read returns the live value and leaves a fresh root-owned cache holding only that key.
TEST(HAConfGet, CacheThatRootDidNotMakeIsReplaced)
{
    struct Case {
        const char *what;
        // A fixture function that puts the given content at the given path in its own way.
        void (*plant)(const std::string &, const std::string &);
    } cases[] = {{"another user's file", PlantAsUser}, {"a link to root's file", PlantLink}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kCache);
        c.plant(kCache, "ha_sn=\"PLANTED\"\nhost0=\"evil\"\n");
        EXPECT_EQ(Get(HA_CONF_HA_SN), "1930PDN012345");
        EXPECT_TRUE(IsRootRegular(kCache));
        EXPECT_EQ(sandbox::ReadFile(kCache), "ha_sn=\"1930PDN012345\"\n");
    }
    // The link's target keeps its planted text, so the new cache was not written through the link.
    EXPECT_EQ(sandbox::ReadFile("/root/.ha.conf.target"), "ha_sn=\"PLANTED\"\nhost0=\"evil\"\n");
}

// The recorded local name picks the direction. "nodeA" is host0, so local types read the 0 keys
// and remote types the 1 keys; "nodeB" reverses this, and a name matching neither counts as host1.
// Indexed MAC types carry the index through, so 5 reads "mac0_5" or "mac1_5".
TEST(HAConfGet, VirtualTypesByTheLocalHostName)
{
    struct Case {
        const char *local;
        HAConfType type;
        int index;
        const char *value;
    } cases[] = {
        {"nodeA", HA_CONF_LOCAL_DRBD_IP, 0, "169.254.1.1"}, {"nodeA", HA_CONF_REMOTE_DRBD_IP, 0, "169.254.1.2"},
        {"nodeA", HA_CONF_LOCAL_HOST, 0, "nodeA"},          {"nodeA", HA_CONF_REMOTE_HOST, 0, "nodeB"},
        {"nodeA", HA_CONF_LOCAL_IP, 0, "192.168.10.11"},    {"nodeA", HA_CONF_REMOTE_IP, 0, "192.168.10.12"},
        {"nodeA", HA_CONF_LOCAL_MAC, 5, "00:11:32:aa:00:05"}, {"nodeA", HA_CONF_REMOTE_MAC, 5, "00:11:32:bb:00:05"},
        {"nodeB", HA_CONF_LOCAL_HOST, 0, "nodeB"},          {"nodeB", HA_CONF_REMOTE_IP, 0, "192.168.10.11"},
        {"nodeB", HA_CONF_LOCAL_MAC, 0, "00:11:32:bb:00:00"},
        {"nodeC", HA_CONF_LOCAL_HOST, 0, "nodeB"},  // neither name: counts as host1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.local) + " " + std::to_string(c.type));
        sandbox::WriteFile(kRecordedName, c.local);
        EXPECT_EQ(Get(c.type, c.index), c.value);
    }
    sandbox::WriteFile(kRecordedName, "nodeA");
    // The direction is 0 for host0's name and 1 for host1's.
    EXPECT_EQ(HAGetHostDirection(), 0);
    sandbox::WriteFile(kRecordedName, "nodeB");
    EXPECT_EQ(HAGetHostDirection(), 1);
    HAConfType real = HA_CONF_INVALID;
    // With "nodeB" recorded last, the remote DRBD address maps to the host0 key.
    EXPECT_EQ(HAConfMapVirtualType(HA_CONF_REMOTE_DRBD_IP, &real), 1);
    EXPECT_EQ(real, HA_CONF_DRBD_IP0);
    // A real type maps to itself and still returns 1.
    EXPECT_EQ(HAConfMapVirtualType(HA_CONF_MAC1, &real), 1);
    EXPECT_EQ(real, HA_CONF_MAC1);
    EXPECT_EQ(HAConfMapVirtualType(HA_CONF_INVALID, &real), 0);
}

// Without host0 in the live file no direction can be found, so virtual types fail while real types
// still read. Each layer logs its own line, and type 45 in the messages is HA_CONF_LOCAL_IP, the
// only virtual type read here.
TEST(HAConfGet, VirtualTypesNeedHost0)
{
    sandbox::WriteFile(kRecordedName, "nodeA");
    sandbox::WriteFile(kLiveConf, "host1=nodeB\nip0=1.1.1.1\n");
    // -1 means no direction.
    EXPECT_EQ(HAGetHostDirection(), -1);
    EXPECT_EQ(Get(HA_CONF_LOCAL_IP), "(failed)");
    EXPECT_EQ(Get(HA_CONF_IP0), "1.1.1.1") << "real types need no direction";
    for (const char *message : {
             R"(\[HA-ERROR\] ha/conf\.cpp:\d+: Failed to get conf host0)",
             R"(\[HA-ERROR\] ha/conf\.cpp:\d+: Failed to get host direction)",
             R"(\[HA-ERROR\] ha/conf\.cpp:\d+: Failed to map virtual conf type 45 to real conf type)",
             R"(\[HA-ERROR\] ha/conf\.cpp:\d+: Failed to map conf type 45 to real conf type)",
         })
        EXPECT_TRUE(LoggedAt(LOG_ERR, message)) << message << "\n" << sandbox::SyslogText();
}

// Refusals come first: no buffer, a size of 0, an index past 11, and type 49, which maps to no
// real type. Then the tests cover cutting to the buffer's size and the 1023-byte limit on a value.
TEST(HAConfGet, ArgumentsAndSizes)
{
    char buf[64];
    EXPECT_EQ(HAConfGet(HA_CONF_HA_SN, 0, nullptr, 64), -1);
    EXPECT_EQ(HAConfGet(HA_CONF_HA_SN, 0, buf, 0), -1);
    EXPECT_EQ(HAConfGet(HA_CONF_HA_IF, 12, buf, sizeof buf), -1);
    EXPECT_EQ(HAConfGet(static_cast<HAConfType>(49), 0, buf, sizeof buf), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/conf\.cpp:\d+: Failed to get the key of conf type 30, idx 12)"));
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/conf\.cpp:\d+: Failed to map conf type 49 to real conf type)"));

    memset(buf, 'x', sizeof buf);
    // Size 5 keeps four bytes and a terminator. A cut value still returns 0.
    EXPECT_EQ(HAConfGet(HA_CONF_HA_SN, 0, buf, 5), 0) << "cut without a word";
    EXPECT_STREQ(buf, "1930");

    // One value is 1023 bytes and the other 1024; the 1100-byte buffer could hold either.
    sandbox::WriteFile(kLiveConf, "ha_unique=" + std::string(1023, 'u') + "\nha_model=" + std::string(1024, 'm') + "\n");
    char big[1100];
    EXPECT_EQ(HAConfGet(HA_CONF_HA_UNIQUE, 0, big, sizeof big), 0);
    EXPECT_EQ(std::string(big), std::string(1023, 'u'));
    // The 1024-byte value fails for its own length, not for the buffer's, and logs "No buffer
    // space available".
    EXPECT_EQ(HAConfGet(HA_CONF_HA_MODEL, 0, big, sizeof big), -1) << "a value is at most 1023 bytes";
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/conf\.cpp:\d+: No buffer space available)"));
}

// At a size of exactly 31 the custom serial is copied as a fixed field. A short value is
// zero-filled to 31 bytes, and a long one is cut at 31 with no terminator. At 30 or 32 the usual
// cut and terminator apply; at 32, the 40-byte value keeps 31 bytes followed by a zero. Bytes past
// the written ones keep their 'x'.
TEST(HAConfGet, CustomSerialAsA31ByteField)
{
    struct Case {
        const char *value;
        int size;
        std::string bytes;  // what the buffer holds after the call, to its 40th byte
    } cases[] = {
        {"abc", 31, std::string("abc") + std::string(28, '\0') + std::string(9, 'x')},
        {"0123456789012345678901234567890123456789", 31,
         "0123456789012345678901234567890" + std::string(9, 'x')},
        {"0123456789012345678901234567890123456789", 32,
         "0123456789012345678901234567890" + std::string(1, '\0') + std::string(8, 'x')},
        {"abc", 30, std::string("abc") + std::string(1, '\0') + std::string(36, 'x')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.value) + " " + std::to_string(c.size));
        // The cache is removed so each case reads its own live value and not the previous case's.
        unlink(kCache);
        sandbox::WriteFile(kLiveConf, std::string("ha_sn_custom=") + c.value + "\n");
        char buf[40];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(HAConfGet(HA_CONF_HA_SN_CUSTOM, 0, buf, c.size), 0);
        EXPECT_EQ(std::string(buf, sizeof buf), c.bytes);
    }
}

// With "nodeB" recorded, the local host is host1. Writes of cached types go to the live file and
// to a cache that exists, while the corosync key goes only to the live file. Lines not written
// stay, and later reads return the new values.
TEST(HAConfSet, WritesBothFilesForCachedTypes)
{
    sandbox::WriteFile(kRecordedName, "nodeB");
    // This read makes the cache, so the writes below find one to update.
    EXPECT_EQ(Get(HA_CONF_HA_SN), "1930PDN012345");  // fills the cache
    EXPECT_EQ(HAConfSet(HA_CONF_HA_SN, 0, "NEWSERIAL"), 0);
    // An indexed write uses the same key form as reads: "ha_if" with 3 becomes "ha_if3".
    EXPECT_EQ(HAConfSet(HA_CONF_HA_IF, 3, "bond0"), 0);
    EXPECT_EQ(HAConfSet(HA_CONF_LOCAL_HOST, 0, "renamedB"), 0) << "local is host1";
    EXPECT_EQ(HAConfSet(HA_CONF_COROSYNC_KEY, 0, "newKey"), 0);
    for (const char *line : {"ha_sn=\"NEWSERIAL\"\n", "ha_if3=\"bond0\"\n", "host1=\"renamedB\"\n"}) {
        EXPECT_NE(sandbox::ReadFile(kLiveConf).find(line), std::string::npos) << line;
        EXPECT_NE(sandbox::ReadFile(kCache).find(line), std::string::npos) << line;
    }
    EXPECT_NE(sandbox::ReadFile(kLiveConf).find("corosync_key=\"newKey\"\n"), std::string::npos);
    // The corosync key never reaches the cache, not even when it is written.
    EXPECT_EQ(sandbox::ReadFile(kCache).find("corosync_key"), std::string::npos);
    EXPECT_NE(sandbox::ReadFile(kLiveConf).find("host0=\"nodeA\"\n"), std::string::npos) << "other lines kept";
    EXPECT_EQ(Get(HA_CONF_HA_SN), "NEWSERIAL");
    EXPECT_EQ(Get(HA_CONF_HOST1), "renamedB");
    EXPECT_EQ(Get(HA_CONF_COROSYNC_KEY), "newKey");
}

// A null value, a value with a line break that would add a "corosync_key" line, and index 12 are
// all refused. Neither file changes, and no cache is made.
TEST(HAConfSet, RefusesWhatWouldNotReadBack)
{
    const std::string before = sandbox::ReadFile(kLiveConf);
    EXPECT_EQ(HAConfSet(HA_CONF_HOST0, 0, nullptr), -1);
    EXPECT_EQ(HAConfSet(HA_CONF_HOST0, 0, "nodeA\ncorosync_key=planted"), -1);
    EXPECT_EQ(HAConfSet(HA_CONF_HA_IP, 12, "1.2.3.4"), -1);
    EXPECT_EQ(sandbox::ReadFile(kLiveConf), before);
    EXPECT_FALSE(sandbox::Exists(kCache));
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/conf\.cpp:\d+: Failed to set key: host0)")) << sandbox::SyslogText();
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/conf\.cpp:\d+: Failed to get the key of conf type 31, idx 12)"));
}

// With "nodeB" local, each node type maps to its host key and its name. HA_NODE_TYPE_NONE and
// number 5 map to HA_CONF_INVALID, return 0 and leave the buffer empty.
TEST(HANodeTypeHostGet, ConfiguredHostOfEachNode)
{
    struct Case {
        HANodeType type;
        HAConfType confType;
        int result;
        const char *host;
    } cases[] = {
        {HA_NODE_TYPE_LOCAL, HA_CONF_LOCAL_HOST, 1, "nodeB"},
        {HA_NODE_TYPE_REMOTE, HA_CONF_REMOTE_HOST, 1, "nodeA"},
        {HA_NODE_TYPE_HOST0, HA_CONF_HOST0, 1, "nodeA"},
        {HA_NODE_TYPE_HOST1, HA_CONF_HOST1, 1, "nodeB"},
        {HA_NODE_TYPE_NONE, HA_CONF_INVALID, 0, ""},
        {static_cast<HANodeType>(5), HA_CONF_INVALID, 0, ""},
    };
    sandbox::WriteFile(kRecordedName, "nodeB");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(HANodeTypeToConfType(c.type), c.confType);
        char buf[64] = "";
        EXPECT_EQ(HANodeTypeHostGet(c.type, buf, sizeof buf), c.result);
        EXPECT_STREQ(buf, c.host);
    }
    // host1 is present but empty. The cache is removed so the empty value is read from the live
    // file.
    sandbox::WriteFile(kLiveConf, "host0=nodeA\nhost1=\n");
    unlink(kCache);
    char buf[64];
    // An empty name counts as failure; it returns 0 and logs only at LOG_DEBUG.
    EXPECT_EQ(HANodeTypeHostGet(HA_NODE_TYPE_HOST1, buf, sizeof buf), 0) << "an empty name";
    EXPECT_TRUE(LoggedAt(LOG_DEBUG, R"(\[HA-DEBUG\] ha/conf\.cpp:\d+: Failed to get host)")) << sandbox::SyslogText();
}

}  // namespace
