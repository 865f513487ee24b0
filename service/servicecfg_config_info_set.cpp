// Replacing one information type in the layer that owns it.
#include <syslog.h>

#include "service/service_layer.h"
#include "service/service_log.h"

namespace {

// The object under key in root, made anew (an empty object in place of
// whatever stood there) when it is missing or not an object; NULL when it
// cannot be made.
json_object *ParentFor(json_object *root, const char *key)
{
    json_object *parent = nullptr;
    if (json_object_object_get_ex(root, key, &parent) && json_object_is_type(parent, json_type_object))
        return parent;
    json_object_object_del(root, key);
    UniqueJson made(json_object_new_object());
    if (!made || json_object_object_add(root, key, made.get()) != 0)
        return nullptr;
    return made.release();
}

// The list's strings, in list order, as a JSON array; NULL when it cannot be made.
json_object *ArrayOf(SzList *list)
{
    UniqueJson array(json_object_new_array());
    if (!array)
        return nullptr;
    for (int i = 0; i < list->count; ++i) {
        UniqueJson text(json_object_new_string(TLIBCSzListGet(list, i)));
        if (!text || json_object_array_add(array.get(), text.get()) != 0)
            return nullptr;
        text.release();
    }
    return array.release();
}

}  // namespace

int TOVAServiceCfgConfigInfoSet(const char *szServ, int type, SzList *list)
{
    if (szServ == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const SERVICECFG_INFO_TYPE *row = ServiceCfgInfoRowGet(type);
    if (row == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Only a missing layer starts empty: one that is there but cannot be
    // read or parsed would lose everything else it holds when written back.
    UniqueJson root(ServiceCfgLayerObjectGet(szServ, row->kind, true));
    if (!root) {
        SERVICE_LOG(LOG_ERR, "Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    json_object *parent = row->parent != nullptr ? ParentFor(root.get(), row->parent) : root.get();
    if (parent == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    json_object_object_del(parent, row->key);
    if (list != nullptr && list->count > 0) {
        UniqueJson array(ArrayOf(list));
        if (!array || json_object_object_add(parent, row->key, array.get()) != 0) {
            TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        array.release();
    }
    return ServiceCfgRootObjectSet(szServ, root.get(), row->kind);
}
