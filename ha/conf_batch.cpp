// The pair's configuration as a whole: the record of every key, the reset
// to the package's defaults, and batches of keys written at once. Each of
// these rewrites "ha.conf" and then removes the read cache, so that no read
// afterwards returns a value from before.
#include <fcntl.h>
#include <stddef.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "ha/conf_table.h"
#include "ha/ha.h"
#include "ha/ha_log.h"
#include "lib/sz_owner.h"
#include "lib/temp_file.h"
#include "lib/unique.h"

namespace {

constexpr int kHashSize = 1024;
constexpr mode_t kNewConfMode = 0644;

// Where a type's field (a single one, or an array of HA_CONF_INDEX_COUNT)
// lies in the record.
struct RecordField {
    HAConfType type;
    size_t offset;
    size_t size;
};

// In the record's order, which is the order the fields are read and written in.
constexpr RecordField kRecordFields[] = {
    {HA_CONF_DRBD_IF, offsetof(HAConfRecord, drbdIf), sizeof HAConfRecord::drbdIf},
    {HA_CONF_DRBD_IF_ORIGIN, offsetof(HAConfRecord, drbdIfOrigin), sizeof HAConfRecord::drbdIfOrigin},
    {HA_CONF_DRBD_IP0, offsetof(HAConfRecord, drbdIp0), sizeof HAConfRecord::drbdIp0},
    {HA_CONF_DRBD_IP1, offsetof(HAConfRecord, drbdIp1), sizeof HAConfRecord::drbdIp1},
    {HA_CONF_DRBD_NETMASK, offsetof(HAConfRecord, drbdNetmask), sizeof HAConfRecord::drbdNetmask},
    {HA_CONF_DRBD_BOND_MODE_ORIGIN, offsetof(HAConfRecord, drbdBondModeOrigin),
     sizeof HAConfRecord::drbdBondModeOrigin},
    {HA_CONF_DRBD_MTU_ORIGIN, offsetof(HAConfRecord, drbdMtuOrigin), sizeof HAConfRecord::drbdMtuOrigin},
    {HA_CONF_HOST0, offsetof(HAConfRecord, host0), sizeof HAConfRecord::host0},
    {HA_CONF_HOST1, offsetof(HAConfRecord, host1), sizeof HAConfRecord::host1},
    {HA_CONF_IP0, offsetof(HAConfRecord, ip0), sizeof HAConfRecord::ip0},
    {HA_CONF_IP1, offsetof(HAConfRecord, ip1), sizeof HAConfRecord::ip1},
    {HA_CONF_PING_SERV_IP, offsetof(HAConfRecord, pingServIp), sizeof HAConfRecord::pingServIp},
    {HA_CONF_COROSYNC_KEY, offsetof(HAConfRecord, corosyncKey), sizeof HAConfRecord::corosyncKey},
    {HA_CONF_HA_SN, offsetof(HAConfRecord, haSn), sizeof HAConfRecord::haSn},
    {HA_CONF_HA_SN_CUSTOM, offsetof(HAConfRecord, haSnCustom), sizeof HAConfRecord::haSnCustom},
    {HA_CONF_HA_MODEL, offsetof(HAConfRecord, haModel), sizeof HAConfRecord::haModel},
    {HA_CONF_HA_UNIQUE, offsetof(HAConfRecord, haUnique), sizeof HAConfRecord::haUnique},
    {HA_CONF_HA_HOSTNAME, offsetof(HAConfRecord, haHostname), sizeof HAConfRecord::haHostname},
    {HA_CONF_HA_IF_MAIN, offsetof(HAConfRecord, haIfMain), sizeof HAConfRecord::haIfMain},
    {HA_CONF_HA_GATEWAY, offsetof(HAConfRecord, haGateway), sizeof HAConfRecord::haGateway},
    {HA_CONF_HA_IF, offsetof(HAConfRecord, haIf), sizeof HAConfRecord::haIf},
    {HA_CONF_HA_IP, offsetof(HAConfRecord, haIp), sizeof HAConfRecord::haIp},
    {HA_CONF_HA_NETMASK, offsetof(HAConfRecord, haNetmask), sizeof HAConfRecord::haNetmask},
    {HA_CONF_HA_IF_ENABLED, offsetof(HAConfRecord, haIfEnabled), sizeof HAConfRecord::haIfEnabled},
    {HA_CONF_HA_BOND_IF, offsetof(HAConfRecord, haBondIf), sizeof HAConfRecord::haBondIf},
    {HA_CONF_HA_BOND_IP, offsetof(HAConfRecord, haBondIp), sizeof HAConfRecord::haBondIp},
    {HA_CONF_HA_BOND_NETMASK, offsetof(HAConfRecord, haBondNetmask), sizeof HAConfRecord::haBondNetmask},
    {HA_CONF_HA_BOND_IF_ENABLED, offsetof(HAConfRecord, haBondIfEnabled), sizeof HAConfRecord::haBondIfEnabled},
    {HA_CONF_HA_MAC, offsetof(HAConfRecord, haMac), sizeof HAConfRecord::haMac},
    {HA_CONF_MAC0, offsetof(HAConfRecord, mac0), sizeof HAConfRecord::mac0},
    {HA_CONF_MAC1, offsetof(HAConfRecord, mac1), sizeof HAConfRecord::mac1},
    {HA_CONF_BEGIN_TIME, offsetof(HAConfRecord, beginTime), sizeof HAConfRecord::beginTime},
    {HA_CONF_IS_HYBRID, offsetof(HAConfRecord, isHybrid), sizeof HAConfRecord::isHybrid},
    {HA_CONF_MODEL_GROUP, offsetof(HAConfRecord, modelGroup), sizeof HAConfRecord::modelGroup},
    {HA_CONF_MODEL0, offsetof(HAConfRecord, model0), sizeof HAConfRecord::model0},
    {HA_CONF_MODEL1, offsetof(HAConfRecord, model1), sizeof HAConfRecord::model1},
    {HA_CONF_MAXDISKS0, offsetof(HAConfRecord, maxdisks0), sizeof HAConfRecord::maxdisks0},
    {HA_CONF_MAXDISKS1, offsetof(HAConfRecord, maxdisks1), sizeof HAConfRecord::maxdisks1},
    {HA_CONF_SN0, offsetof(HAConfRecord, sn0), sizeof HAConfRecord::sn0},
    {HA_CONF_SN1, offsetof(HAConfRecord, sn1), sizeof HAConfRecord::sn1},
    {HA_CONF_LAN_NUM, offsetof(HAConfRecord, lanNum), sizeof HAConfRecord::lanNum},
};

constexpr int FieldCount(HAConfType type)
{
    return HAConfIsIndexed(type) ? HA_CONF_INDEX_COUNT : 1;
}

constexpr bool RecordMatchesTable()
{
    size_t end = 0;
    for (const RecordField &field : kRecordFields) {
        if (field.offset != end ||
            field.size != static_cast<size_t>(kHAConfKeys[field.type].width * FieldCount(field.type)))
            return false;
        end = field.offset + field.size;
    }
    return end == sizeof(HAConfRecord) && std::size(kRecordFields) == kHAConfKeys.size();
}
static_assert(RecordMatchesTable(), "the record holds every real type once, in its order, at the table's width");

// Calls visit(key, field, width, type) for every key of the record in its
// order, the field being the bytes of that key in the record (char, or
// const char for a record only read); stops at the first visit that
// answers false.
template <typename Byte, typename Visit>
bool ForEachKey(Byte *record, Visit visit)
{
    for (const RecordField &field : kRecordFields) {
        const int width = kHAConfKeys[field.type].width;
        for (int index = 0; index < FieldCount(field.type); ++index) {
            char key[kHAConfKeySize] = {};
            (void)HAConfKeyName(field.type, index, key);  // the table holds only real types and their indexes
            if (!visit(key, record + field.offset + static_cast<size_t>(index * width), width, field.type))
                return false;
        }
    }
    return true;
}

// What a log line shows of a value: the pair's secret is never shown.
const char *LoggedValue(const char *key, const char *value)
{
    return strcmp(key, kHAConfKeys[HA_CONF_COROSYNC_KEY].key) == 0 ? "***" : value;
}

// After "ha.conf" was rewritten, so that no read returns a value from
// before; a failure is only logged.
void DropCache()
{
    if (unlink(kHAConfCache) != 0)
        HA_LOG(LOG_WARNING, "Failed to remove /tmp/.ha.conf: %m");
}

// The package's defaults over "ha.conf", whole: the pairing stays until the
// defaults are on the disk in full, and no reader meets a file cut short.
// The file keeps its owner and mode; a new one is made as the key writers
// make one.
bool CopyDefaults()
{
    const UniqueFd defaults(open(kHAConfDefaults, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    return defaults && fstat(defaults.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           TLIBIReplaceWithCopy(defaults.get(), kHAConfLive, TLIBIOwnerAndModeOf(kHAConfLive, kNewConfMode)) == 0;
}

int WriteKeys(SzHash *hash)
{
    if (TLIBCFileSetKeys(kHAConfLive, hash, nullptr, kHAConfLineFormat) <= 0) {
        HA_ERR("Failed to set keys to ha.conf");
        return -1;
    }
    DropCache();
    return 0;
}

}  // namespace

int HAConfReadAll(HAConfRecord *record)
{
    if (record == nullptr) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    bool found = false;
    ForEachKey(reinterpret_cast<char *>(record), [&](const char *key, char *field, int width, HAConfType type) {
        char value[kHAConfValueSize] = {};
        const int length = TLIBCFileGetKeyValue(kHAConfLive, key, value, sizeof value, 0);
        // A value too long for the buffer was not copied: as unreadable as
        // a file that cannot be opened.
        if (length < 0 || length > kHAConfValueSize) {
            HA_ERR("Failed to get key:%s", key);
        } else if (length == 0) {
            HA_LOG(HAConfIsIndexed(type) ? LOG_ERR : LOG_DEBUG, "There is no key:%s", key);
        } else {
            snprintf(field, static_cast<size_t>(width), "%s", value);
            found = true;
        }
        return true;
    });
    return found ? 0 : -1;
}

int HAConfWriteAll(const HAConfRecord *record)
{
    if (record == nullptr) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    OwnedSzHash pairs(kHashSize);
    if (pairs.hash == nullptr) {
        HA_ERR("Failed to alloc");
        return -1;
    }
    const bool set = ForEachKey(reinterpret_cast<const char *>(record),
                                [&](const char *key, const char *field, int width, HAConfType) {
                                    // A field the caller filled to its end has no terminator.
                                    char value[kHAConfValueSize] = {};
                                    memcpy(value, field, strnlen(field, static_cast<size_t>(width)));
                                    if (TLIBCSzHashSetValue(&pairs.hash, key, value) >= 0)
                                        return true;
                                    HA_ERR("Failed to set hash, key: %s, value: %s", key,
                                           LoggedValue(key, value));
                                    return false;
                                });
    if (!set)
        return -1;
    return WriteKeys(pairs.hash);
}

int HAConfReset()
{
    if (access(kHAConfDefaults, F_OK) == 0) {
        if (!CopyDefaults()) {
            HA_ERR("Failed to copy ha.conf.");
            return -1;
        }
        DropCache();
        return 0;
    }
    OwnedSzHash pairs(kHashSize);
    OwnedSzList keys(kHashSize);
    if (pairs.hash == nullptr || keys.list == nullptr) {
        HA_ERR("Failed to alloc.");
        return -1;
    }
    if (TLIBCFileGetPair(kHAConfLive, &pairs.hash) < 0) {
        HA_ERR("Failed to get pair.");
        return -1;
    }
    if (TLIBCSzHashEnumKey(pairs.hash, &keys.list) < 0) {
        HA_ERR("Failed to enum key.");
        return -1;
    }
    for (int i = 0; i < keys.list->count; ++i) {
        const char *key = TLIBCSzListGet(keys.list, i);
        if (TLIBCSzHashSetValue(&pairs.hash, key, "") < 0)
            HA_ERR("Failed to set hash key(%s) for empty string value.", key);
    }
    return WriteKeys(pairs.hash);
}

int HAConfHashSet(SzHash **hash, HAConfType type, int index, const char *value)
{
    if (hash == nullptr || *hash == nullptr || value == nullptr || type < 0 || type > kHAConfLastReal) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    char key[kHAConfKeySize] = {};
    if (!HAConfIsIndexed(type)) {
        snprintf(key, sizeof key, "%s", kHAConfKeys[type].key);
    } else if (index < 0) {
        HA_ERR("Invalid index: %d", index);
        return -1;
    } else {
        snprintf(key, sizeof key, "%s%d", kHAConfKeys[type].key, index);
    }
    if (TLIBCSzHashSetValue(hash, key, value) < 0) {
        HA_ERR("Failed to set hash, key: %s, value: %s", key, LoggedValue(key, value));
        return -1;
    }
    return 0;
}

int HAConfHashWrite(SzHash *hash)
{
    if (hash == nullptr) {
        HA_ERR_CODE(EINVAL);
        return -1;
    }
    return WriteKeys(hash);
}
