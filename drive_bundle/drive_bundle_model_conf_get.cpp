// The bundle configuration of a drive model from the drive-attribute
// database: its reserve, bad-block threshold and SMART attributes.
#include <json-c/json.h>
#include <syslog.h>

#include <cstdlib>
#include <memory>

#include "disk/hardware_log.h"
#include "drive_bundle/drive_bundle.h"
#include "lib/json/unique_json.h"
#include "lib/tlibc.h"

namespace {

constexpr const char *kDbName = "drive_attribute.db";

// Pairs a member name under "bundle_smart_attrs" with the kind stored in the node built from it.
struct SmartMember {
    const char *name;
    int kind;
};
// Each node goes in front: the list holds them in the reverse order.
constexpr SmartMember kSmartMembers[] = {
    {"avg_erase_count", TOVA_BUNDLE_AVG_ERASE_COUNT},
    {"power_on_hour", TOVA_BUNDLE_POWER_ON_HOUR},
    {"later_bad_block_count", TOVA_BUNDLE_LATER_BAD_BLOCK_COUNT},
};

json_object *Member(json_object *object, const char *key)
{
    json_object *member = nullptr;
    return json_object_object_get_ex(object, key, &member) ? member : nullptr;
}

// The configuration of a bundle model; -1 when it is incomplete.
int FillConf(json_object *model, TOVADriveBundleModelConf *conf)
{
    // Only "bundle_reserve_1" and "bundle_smart_attrs" are required; a missing "bad_block_cnt_thr"
    // reads as 0, since json_object_get_int gives 0 for null.
    json_object *reserve = Member(model, "bundle_reserve_1");
    if (reserve == nullptr) {
        HW_LOG(LOG_ERR, "Failed to get %s in %s", "bundle_reserve_1", kDbName);
        return -1;
    }
    conf->bundleReserve = json_object_get_int(reserve);
    conf->badBlockCountThreshold = json_object_get_int(Member(model, "bad_block_cnt_thr"));
    json_object *attrs = Member(model, "bundle_smart_attrs");
    if (attrs == nullptr) {
        HW_LOG(LOG_ERR, "Failed to get %s in %s", "bundle_smart_attrs", kDbName);
        return -1;
    }
    for (const SmartMember &member : kSmartMembers) {
        TOVADriveBundleSmartAttr *node = nullptr;
        // On a failure here, nodes already linked stay on conf->smartAttrs, and the caller's
        // TOVADriveBundleModelConfFree releases them.
        if (TOVADriveBundleSmartAttrGet(attrs, member.name, member.kind, &node) != 0)
            return -1;
        // After the loop the list runs later_bad_block_count, power_on_hour, avg_erase_count.
        node->next = conf->smartAttrs;
        conf->smartAttrs = node;
    }
    return 0;
}

}  // namespace

int TOVADriveBundleSmartAttrGet(json_object *attrs, const char *member, int kind, TOVADriveBundleSmartAttr **node)
{
    json_object *attr = Member(attrs, member);
    // A missing member and a null node pointer give the same log and -1, before anything is
    // allocated.
    if (attr == nullptr || node == nullptr) {
        HW_LOG(LOG_ERR, "Failed to get %s from db", member);
        return -1;
    }
    auto *made = static_cast<TOVADriveBundleSmartAttr *>(calloc(1, sizeof(TOVADriveBundleSmartAttr)));
    if (made == nullptr) {
        HW_LOG(LOG_ERR, "Failed to calloc %zu", sizeof(TOVADriveBundleSmartAttr));
        return -1;
    }
    // All three keys are checked before any is read, so a node with only some fields set is never
    // handed out.
    for (const char *key : {"id", "mask", "shift"}) {
        if (Member(attr, key) == nullptr) {
            HW_LOG(LOG_ERR, "Failed to get %s", key);
            free(made);
            *node = nullptr;
            return -1;
        }
    }
    made->id = json_object_get_int(Member(attr, "id"));
    // The mask is written as hexadecimal digits, whatever JSON type holds them.
    made->mask = strtoull(json_object_get_string(Member(attr, "mask")), nullptr, 16);
    made->shift = json_object_get_int(Member(attr, "shift"));
    made->kind = kind;
    *node = made;
    return 0;
}

int TOVADriveBundleModelConfGet(const char *path, TOVADriveBundleModelConf **conf)
{
    // *conf must be null on entry, so an existing configuration is never overwritten and lost.
    if (path == nullptr || conf == nullptr || *conf != nullptr) {
        HW_LOG(LOG_ERR, "Invalid input arguments");
        return -1;
    }
    // A model that the database does not list is told by its code alone.
    TLIBCErrSet(0, __FILE__, __LINE__);
    const UniqueJson model(TOVADriveAttributeDbLoad(path));
    if (!model) {
        if (TLIBCErrGet() == TLIBC_ERR_KEY_NOT_FOUND)
            return 2;
        HW_LOG(LOG_ERR, "Failed to load attribute DB of disk %s", path);
        return -1;
    }
    json_object *bundle = Member(model.get(), "is_bundle");
    // A model without "is_bundle" counts as not a bundle.
    if (bundle == nullptr || json_object_get_int(bundle) == 0)
        return 1;
    *conf = static_cast<TOVADriveBundleModelConf *>(calloc(1, sizeof(TOVADriveBundleModelConf)));
    if (*conf == nullptr) {
        HW_LOG(LOG_ERR, "calloc failed to alloc %zu", sizeof(TOVADriveBundleModelConf));
        return -1;
    }
    if (FillConf(model.get(), *conf) != 0) {
        // This frees any nodes already linked and nulls *conf, so a failure leaves the caller
        // nothing to free.
        TOVADriveBundleModelConfFree(conf);
        return -1;
    }
    return 0;
}
