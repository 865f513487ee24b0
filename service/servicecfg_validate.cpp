// The rules a default file must satisfy.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "service/service_layer.h"
#include "service/service_log.h"

namespace {

// One check: key must sit in parent, or at the top level when parent is null, with the given type.
// An optional rule passes when the key is absent, or for a nested key when its parent is absent.
struct SERVICECFG_VALIDATE_RULE {
    const char *key;
    const char *parent;  // the object holding the key, NULL for the top level
    json_type type;
    bool optional;
};

// Checked in this order; the first broken rule decides.
constexpr SERVICECFG_VALIDATE_RULE kRules[] = {
    {"service_name", nullptr, json_type_string, true},
    {"user_controllable", nullptr, json_type_string, true},
    {"support_one_click_enable", nullptr, json_type_string, true},
    {"auto_start", nullptr, json_type_string, false},
    {"volume", "required_resource", json_type_array, true},
    {"share", "required_resource", json_type_array, true},
    {"custom", "required_resource", json_type_array, true},
    {"init_job_map", nullptr, json_type_object, false},
    {"upstart", "init_job_map", json_type_array, false},
    {"sysv", "init_job_map", json_type_array, true},
    {"required_tovaservice", nullptr, json_type_array, true},
    {"conflict_tovaservice", nullptr, json_type_array, true},
    {"firewall_section_map", nullptr, json_type_array, true},
    {"status_hook", nullptr, json_type_string, true},
    {"start_hook", nullptr, json_type_string, true},
    {"stop_hook", nullptr, json_type_string, true},
    {"restart_hook", nullptr, json_type_string, true},
    {"reload_hook", nullptr, json_type_string, true},
    {"display_name", nullptr, json_type_string, true},
    {"skip_bootup_check", nullptr, json_type_string, true},
    {"request_service", nullptr, json_type_array, true},
    {"set_start_on_bootup", nullptr, json_type_string, true},
    {"set_stop_on_bootup", nullptr, json_type_string, true},
};

// False, with the reason logged, when the object breaks the rule.
bool Satisfies(json_object *root, const SERVICECFG_VALIDATE_RULE &rule)
{
    json_object *container = root;
    if (rule.parent != nullptr) {
        // A missing parent excuses an optional key but fails a required one. For example, upstart
        // fails when init_job_map is absent, while volume passes when required_resource is absent.
        if (!json_object_object_get_ex(root, rule.parent, &container)) {
            if (rule.optional)
                return true;
            SERVICE_LOG(LOG_ERR, "required object [%s] is not exist", rule.parent);
            return false;
        }
        // A parent that exists but is not an object fails even for optional keys. For example,
        // "required_resource": [] breaks the volume rule.
        if (!json_object_is_type(container, json_type_object)) {
            SERVICE_LOG(LOG_ERR, "[%s] is not a json type object", rule.parent);
            return false;
        }
    }
    json_object *value = nullptr;
    if (!json_object_object_get_ex(container, rule.key, &value)) {
        if (rule.optional)
            return true;
        SERVICE_LOG(LOG_ERR, "required key [%s] not exist", rule.key);
        return false;
    }
    // A key that is present but holds JSON null fails here, since no rule asks for json_type_null.
    if (!json_object_is_type(value, rule.type)) {
        SERVICE_LOG(LOG_ERR, "[%s] json type is not correct", rule.key);
        return false;
    }
    // Arrays must also be non-empty: "share": [] breaks its rule although the type is right.
    if (rule.type == json_type_array && json_object_array_length(value) == 0) {
        SERVICE_LOG(LOG_ERR, "[%s] json array is empty", rule.key);
        return false;
    }
    return true;
}

}  // namespace

ServiceCfgCheck ServiceCfgCheckFile(const char *path)
{
    if (access(path, R_OK) != 0) {
        TLIBC_ERR_SET(errno == ENOENT ? TLIBC_ERR_FILE_MISSING : TLIBC_ERR_SYSCALL_FAILED);
        return ServiceCfgCheck::kUnreadable;
    }
    UniqueJson root;
    switch (ServiceCfgJsonFileRead(path, &root)) {
    case JsonRead::kParsed:
        break;
    // The file can vanish between access and the read, so the reader's own missing result is still
    // handled.
    case JsonRead::kMissing:
        TLIBC_ERR_SET(TLIBC_ERR_FILE_MISSING);
        return ServiceCfgCheck::kUnreadable;
    case JsonRead::kNotRegular:
    case JsonRead::kUnreadable:
        // Not the file's fault: it may read well next time.
        TLIBC_ERR_SET(TLIBC_ERR_READ_FAILED);
        return ServiceCfgCheck::kUnreadable;
    // Only a parse failure gives kNotJson, so callers can tell bad content from I/O trouble.
    case JsonRead::kNotJson:
        SERVICE_LOG(LOG_ERR, "[%s] is not a json format file.", path);
        TLIBC_ERR_SET(TLIBC_ERR_BAD_FORMAT);
        return ServiceCfgCheck::kNotJson;
    }
    // The first failing rule stops the loop, so one reason is logged per file. A file missing both
    // auto_start and init_job_map reports only auto_start.
    for (const SERVICECFG_VALIDATE_RULE &rule : kRules) {
        if (!Satisfies(root.get(), rule)) {
            SERVICE_LOG(LOG_ERR, "[%s] CheckFromat failed", path);
            TLIBC_ERR_SET(TLIBC_ERR_BAD_FORMAT);
            return ServiceCfgCheck::kBrokeRule;
        }
    }
    return ServiceCfgCheck::kValid;
}

int ServiceCfgValidate(const char *szPath)
{
    if (szPath == nullptr) {
        SERVICE_LOG(LOG_ERR, "Bad Parameters.");
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Every outcome other than valid becomes -1, and the TLIBC error set by ServiceCfgCheckFile
    // tells which one it was.
    return ServiceCfgCheckFile(szPath) == ServiceCfgCheck::kValid ? 0 : -1;
}
