// The information types of a service: string lists kept in its configuration.
#include "service/service_layer.h"

namespace {

// Each bit's array lives under key, inside the parent object when one is named (volume sits at
// required_resource.volume). The kind column picks the layer that TOVAServiceCfgConfigInfoSet
// rewrites: custom goes to the runtime layer, the rest to the override layer. The NULL-key row
// ends every walk.
constexpr SERVICECFG_INFO_TYPE kInfoTypes[] = {
    {SERVICECFG_INFO_VOLUME, "volume", "required_resource", SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_INFO_SHARE, "share", "required_resource", SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_INFO_CUSTOM, "custom", nullptr, SERVICECFG_KIND_RUNTIME},
    {SERVICECFG_INFO_UPSTART, "upstart", "init_job_map", SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_INFO_SYSV, "sysv", "init_job_map", SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_INFO_REQUIRED_SERVICE, "required_tovaservice", nullptr, SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_INFO_CONFLICT_SERVICE, "conflict_tovaservice", nullptr, SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_INFO_FIREWALL_SECTION, "firewall_section_map", nullptr, SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_INFO_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_KIND_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

}  // namespace

const SERVICECFG_INFO_TYPE *ServiceCfgInfoTableGet()
{
    return kInfoTypes;
}

const SERVICECFG_INFO_TYPE *ServiceCfgInfoRowGet(int type)
{
    // The match is exact, so a combined mask such as 0x3 finds no row and gives NULL.
    for (const SERVICECFG_INFO_TYPE *row = kInfoTypes; row->key != nullptr; ++row) {
        if (row->type == type)
            return row;
    }
    return nullptr;
}

int TOVAServiceCfgConfigInfoGet(const char *szServ, int type, SzList **list)
{
    if (szServ == nullptr || list == nullptr || *list == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const SERVICECFG_INFO_TYPE *row = ServiceCfgInfoRowGet(type);
    if (row == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueJson merged(ServiceCfgMergedRootObjectGet(szServ));
    if (!merged)
        return -1;
    if (!json_object_is_type(merged.get(), json_type_object)) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    json_object *parent = merged.get();
    if (row->parent != nullptr) {
        // A missing parent is no error: the result is 0 and the list is untouched. A parent of
        // another type is bad format.
        if (!json_object_object_get_ex(merged.get(), row->parent, &parent))
            return 0;
        if (!json_object_is_type(parent, json_type_object)) {
            TLIBC_ERR_SET(TLIBC_ERR_BAD_FORMAT);
            return -1;
        }
    }
    // Strings the list already holds are skipped, so repeated calls add only new ones; the item
    // count is folded to 0.
    return ServiceCfgListGetFromArray(parent, row->key, list) < 0 ? -1 : 0;
}
