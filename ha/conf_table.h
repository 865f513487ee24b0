// The keys of "ha.conf" by their numbers, and the files of the store.
#pragma once

#include <array>

#include "ha/ha.h"

inline constexpr const char *kHAConfLive = "/usr/tova/etc/packages/HighAvailability/ha.conf";
inline constexpr const char *kHAConfCache = "/tmp/.ha.conf";
inline constexpr const char *kHAConfDefaults = "/var/packages/HighAvailability/target/etc/ha.conf";
// The line every writer of the store uses, in both files.
inline constexpr const char *kHAConfLineFormat = "%s=\"%s\"\n";
// A value is at most 1023 bytes.
inline constexpr int kHAConfValueSize = 1024;
inline constexpr int kHAConfKeySize = 32;

// One real type: its key (the base name of an indexed one), its field width
// in HAConfRecord, and whether reads copy it into the cache.
struct HAConfKey {
    const char *key;
    int width;
    bool cached;
};

inline constexpr int kHAConfFirstIndexed = HA_CONF_HA_IF;
inline constexpr int kHAConfLastReal = HA_CONF_MAC1;
inline constexpr int kHAConfLastVirtual = HA_CONF_REMOTE_MAC;

inline constexpr std::array<HAConfKey, kHAConfLastReal + 1> kHAConfKeys{{
    {"drbd_if", 16, true},
    {"drbd_if_origin", 16, true},
    {"drbd_ip0", 20, true},
    {"drbd_ip1", 20, true},
    {"drbd_netmask", 20, true},
    {"drbd_bond_mode_origin", 2, true},
    {"drbd_mtu_origin", 6, true},
    {"host0", 64, true},
    {"host1", 64, true},
    {"ip0", 20, true},
    {"ip1", 20, true},
    {"ping_serv_ip", 20, true},
    // The pair's secret: never copied into "/tmp", never logged.
    {"corosync_key", 10, false},
    {"ha_sn", 36, true},
    {"ha_sn_custom", 32, true},
    {"ha_model", 16, true},
    {"ha_unique", 64, true},
    {"ha_hostname", 64, true},
    {"ha_if_main", 16, true},
    {"ha_gateway", 20, true},
    {"begin_time", 32, true},
    {"is_hybrid", 8, true},
    {"model_group", 16, true},
    {"model0", 64, true},
    {"model1", 64, true},
    {"maxdisks0", 4, true},
    {"maxdisks1", 4, true},
    {"sn0", 16, true},
    {"sn1", 16, true},
    {"lan_num", 8, true},
    {"ha_if", 16, true},
    {"ha_ip", 20, true},
    {"ha_netmask", 20, true},
    {"ha_if_enabled", 8, true},
    {"ha_bond_if", 16, true},
    {"ha_bond_ip", 20, true},
    {"ha_bond_netmask", 20, true},
    {"ha_bond_if_enabled", 8, true},
    {"ha_mac_", 18, true},
    {"mac0_", 18, true},
    {"mac1_", 18, true},
}};

constexpr bool HAConfIsIndexed(int type)
{
    return type >= kHAConfFirstIndexed && type <= kHAConfLastReal;
}
