// The strings of a JSON array as a string list.
#include "service/service_layer.h"

int ServiceCfgListGetFromArray(json_object *pObj, const char *szKey, SzList **list)
{
    if (pObj == nullptr || szKey == nullptr || list == nullptr || *list == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    json_object *array = nullptr;
    if (!json_object_object_get_ex(pObj, szKey, &array) || !json_object_is_type(array, json_type_array))
        return 0;
    const size_t length = json_object_array_length(array);
    for (size_t i = 0; i < length; ++i) {
        json_object *item = json_object_array_get_idx(array, i);
        if (!json_object_is_type(item, json_type_string))
            continue;
        const char *text = json_object_get_string(item);
        if (TLIBCSzListFind(*list, text) >= 0)
            continue;
        // A list that silently lacks items would be written back short.
        if (TLIBCSzListPush(list, text) < 0)
            return -1;
    }
    return (*list)->count;
}
