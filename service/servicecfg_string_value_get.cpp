// Top-level string values of a service's merged configuration.
#include <cstdio>
#include <string>

#include "lib/alloc_guard.h"
#include "service/service_layer.h"

// Returns 1 with the value copied, 0 when the key is absent or holds JSON null, and -1 with
// BAD_FORMAT when it holds a non-string. The copy uses the stored length, so embedded NUL bytes
// stay in value.
int ServiceCfgStringMember(json_object *object, const char *key, std::string *value)
{
    json_object *member = nullptr;
    if (!json_object_object_get_ex(object, key, &member) || member == nullptr)
        return 0;
    if (!json_object_is_type(member, json_type_string)) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    value->assign(json_object_get_string(member), static_cast<size_t>(json_object_get_string_len(member)));
    return 1;
}

int ServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf)
{
    if (szServ == nullptr || szKey == nullptr || szBuf == nullptr || cbBuf <= 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueJson merged(ServiceCfgMergedRootObjectGet(szServ));
    if (!merged)
        return -1;
    return FailOnBadAlloc([&] {
        std::string value;
        const int found = ServiceCfgStringMember(merged.get(), szKey, &value);
        if (found == 1)
            snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", value.c_str());
        return found;
    });
}
