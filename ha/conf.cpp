// The pair's configuration "ha.conf": its keys by number, the virtual
// numbers of the local and the remote node, and single reads and writes.
// Reads of most keys go through a cache in "/tmp" that fills itself key by
// key; the cache counts only while it is root's own regular file.
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "ha/conf_table.h"
#include "ha/ha.h"
#include "ha/ha_log.h"
#include "ha/priority_boost.h"
#include "lib/shared_tmp.h"
#include "lib/sz_owner.h"
#include "lib/unique.h"

namespace {

constexpr int kScratchSize = 1024;
constexpr mode_t kCacheMode = 0644;
constexpr int kHostNameSize = 64;

// The real types a virtual one stands for, when the local node is host0
// and when it is not.
struct VirtualType {
    HAConfType localIsHost0;
    HAConfType otherwise;
};

constexpr VirtualType kVirtualTypes[] = {
    {HA_CONF_DRBD_IP0, HA_CONF_DRBD_IP1}, {HA_CONF_DRBD_IP1, HA_CONF_DRBD_IP0},
    {HA_CONF_HOST0, HA_CONF_HOST1},       {HA_CONF_HOST1, HA_CONF_HOST0},
    {HA_CONF_IP0, HA_CONF_IP1},           {HA_CONF_IP1, HA_CONF_IP0},
    {HA_CONF_MAC0, HA_CONF_MAC1},         {HA_CONF_MAC1, HA_CONF_MAC0},
};
static_assert(std::size(kVirtualTypes) == kHAConfLastVirtual - kHAConfLastReal);

// The key's value in the cache, read through the descriptor of the file
// that was checked, so that nothing put at the name since is read instead.
int CacheRead(const char *key, char *value)
{
    const UniqueFd cache = TLIBISharedTmpOpen(kHAConfCache);
    if (!cache)
        return 0;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", cache.get());
    return HAConfKeyRead(path, key, value);
}

// Writes the pair into the cache. Anything at its name that root did not
// make, a link or another user's file, is replaced by a new file first.
bool CacheWrite(const char *key, const char *value)
{
    if (!TLIBISharedTmpIsRootOwned(kHAConfCache) && !TLIBISharedTmpCreate(kHAConfCache, kCacheMode))
        return false;
    return TLIBCFileSetKeyValue(kHAConfCache, key, value, kHAConfLineFormat) == 1;
}

// The real type and the key of a type and index, with the messages of a
// failure; false when either cannot be had.
bool ResolveKey(HAConfType type, int index, HAConfType *real, char *key)
{
    if (HAConfMapVirtualType(type, real) != 1) {
        HA_ERR("Failed to map conf type %d to real conf type", type);
        return false;
    }
    if (HAConfKeyName(*real, index, key) != 1) {
        HA_ERR("Failed to get the key of conf type %d, idx %d", *real, index);
        return false;
    }
    return true;
}

// The value of a key into value[kHAConfValueSize], from the cache when the
// type is cached and the cache holds it, else from "ha.conf" (and then
// into the cache).
bool ReadValue(HAConfType real, const char *key, char *value)
{
    const bool cached = kHAConfKeys[real].cached;
    if (cached && CacheRead(key, value) == 1)
        return true;
    if (HAConfKeyRead(kHAConfLive, key, value) != 1)
        return false;
    if (cached && !CacheWrite(key, value))
        HA_ERR("Failed to set key");
    return true;
}

}  // namespace

int HAConfKeyName(HAConfType type, int index, char *key)
{
    if (type < 0 || type > kHAConfLastReal || key == nullptr) {
        HA_ERR_CODE(EINVAL);
        return 0;
    }
    if (!HAConfIsIndexed(type)) {
        snprintf(key, kHAConfKeySize, "%s", kHAConfKeys[type].key);
        return 1;
    }
    if (index < 0 || index >= HA_CONF_INDEX_COUNT) {
        HA_ERR_CODE(EINVAL);
        return 0;
    }
    snprintf(key, kHAConfKeySize, "%s%d", kHAConfKeys[type].key, index);
    return 1;
}

int HAConfKeyRead(const char *path, const char *key, char *value)
{
    if (path == nullptr || key == nullptr || value == nullptr) {
        HA_ERR_CODE(EINVAL);
        return 0;
    }
    OwnedSzList keys(kScratchSize);
    OwnedSzHash pairs(kScratchSize);
    if (keys.list == nullptr || pairs.hash == nullptr) {
        HA_ERR_CODE(ENOMEM);
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return 0;
    }
    if (TLIBCSzListPush(&keys.list, key) < 0) {
        HA_ERR("Failed to push key into list");
        return 0;
    }
    // A missing file or key is an answer, not a failure to tell about.
    if (TLIBCFileGetKeys(path, keys.list, &pairs.hash, "=") != 1)
        return 0;
    const char *found = TLIBCSzHashGetValue(pairs.hash, key);
    if (found == nullptr) {
        HA_ERR("Failed to get value from hash");
        return 0;
    }
    if (HASnprintf(value, kHAConfValueSize, "%s", found) < 0) {
        HA_ERR_CODE(ENOBUFS);
        return 0;
    }
    return 1;
}

int HAConfMapVirtualType(HAConfType type, HAConfType *real)
{
    if (type < 0 || type > kHAConfLastVirtual || real == nullptr) {
        HA_ERR_CODE(EINVAL);
        return 0;
    }
    if (type <= kHAConfLastReal) {
        *real = type;
        return 1;
    }
    const int direction = HAGetHostDirection();
    if (direction < 0) {
        HA_ERR("Failed to get host direction");
        HA_ERR("Failed to map virtual conf type %d to real conf type", type);
        return 0;
    }
    const VirtualType &row = kVirtualTypes[type - kHAConfLastReal - 1];
    *real = direction == 0 ? row.localIsHost0 : row.otherwise;
    return 1;
}

int HAGetHostDirection()
{
    const HAPriorityBoost boost;
    char host0[kHostNameSize] = {};
    if (HAConfGet(HA_CONF_HOST0, 0, host0, sizeof host0) != 0) {
        HA_ERR("Failed to get conf %s", "host0");
        return -1;
    }
    char local[kHostNameSize] = {};
    if (HAGetLocalHostname(local) != 1) {
        HA_ERR("Failed to get host name");
        return -1;
    }
    return strcmp(host0, local) == 0 ? 0 : 1;
}

int HAConfGet(HAConfType type, int index, char *out, int size)
{
    if (out == nullptr || size <= 0) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    HAConfType real;
    char key[kHAConfKeySize] = {};
    if (!ResolveKey(type, index, &real, key))
        return -1;
    char value[kHAConfValueSize] = {};
    if (!ReadValue(real, key, value))
        return -1;
    // Callers of the custom serial number with a 31-byte buffer take the
    // field as it stands: the value and zero bytes, terminated only when
    // shorter than 31 characters.
    constexpr int kRawCustomSerialSize = 31;
    if (real == HA_CONF_HA_SN_CUSTOM && size == kRawCustomSerialSize)
        memcpy(out, value, kRawCustomSerialSize);
    else
        snprintf(out, static_cast<size_t>(size), "%s", value);
    return 0;
}

int HAConfSet(HAConfType type, int index, const char *value)
{
    if (value == nullptr) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    HAConfType real;
    char key[kHAConfKeySize] = {};
    if (!ResolveKey(type, index, &real, key))
        return -1;
    if (TLIBCFileSetKeyValue(kHAConfLive, key, value, kHAConfLineFormat) != 1) {
        HA_ERR("Failed to set key: %s", kHAConfKeys[real].key);
        return -1;
    }
    if (kHAConfKeys[real].cached && !CacheWrite(key, value)) {
        HA_ERR("Failed to set key: %s", kHAConfKeys[real].key);
        return -1;
    }
    return 0;
}

HAConfType HANodeTypeToConfType(HANodeType type)
{
    switch (type) {
    case HA_NODE_TYPE_LOCAL:
        return HA_CONF_LOCAL_HOST;
    case HA_NODE_TYPE_REMOTE:
        return HA_CONF_REMOTE_HOST;
    case HA_NODE_TYPE_HOST0:
        return HA_CONF_HOST0;
    case HA_NODE_TYPE_HOST1:
        return HA_CONF_HOST1;
    default:
        return HA_CONF_INVALID;
    }
}

int HANodeTypeHostGet(HANodeType type, char *buf, int size)
{
    const HAConfType confType = HANodeTypeToConfType(type);
    if (confType == HA_CONF_INVALID) {
        HA_ERR_CODE(EINVAL);
        return 0;
    }
    if (HAConfGet(confType, 0, buf, size) != 0 || buf[0] == '\0') {
        HA_LOG(LOG_DEBUG, "Failed to get host");
        return 0;
    }
    return 1;
}
