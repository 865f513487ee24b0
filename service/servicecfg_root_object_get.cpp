// Reading one layer of a service's configuration, and the layers laid over
// one another.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <json-c/json_object_iterator.h>

#include <cerrno>
#include <climits>
#include <initializer_list>
#include <new>
#include <string>

#include "lib/unique.h"
#include "service/service_layer.h"
#include "service/service_log.h"

namespace {

constexpr int kPathSize = 4096;

struct TokenerFree {
    void operator()(json_tokener *tokener) const { json_tokener_free(tokener); }
};

bool IsObject(json_object *object)
{
    return json_object_is_type(object, json_type_object);
}

// Opens once and checks the type through fstat on that descriptor, so the file judged regular is
// the one read. The whole text is then parsed in one tokener call.
JsonRead ReadUnguarded(const char *path, UniqueJson *object)
{
    // Non-blocking, so that a FIFO at the name cannot hang the open.
    UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // Only ENOENT counts as missing; any other open failure, such as EACCES, is unreadable.
    if (!fd)
        return errno == ENOENT ? JsonRead::kMissing : JsonRead::kUnreadable;
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return JsonRead::kUnreadable;
    // A directory or FIFO here is later treated like a missing layer: it reads as an empty object,
    // even when strict.
    if (!S_ISREG(st.st_mode))
        return JsonRead::kNotRegular;
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = TLIBCProcRead(fd.get(), chunk, sizeof chunk);
        if (got < 0)
            return JsonRead::kUnreadable;
        if (got == 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    // json_tokener_parse_ex takes an int length, so larger text is refused as no JSON.
    if (text.size() > INT_MAX)
        return JsonRead::kNotJson;
    std::unique_ptr<json_tokener, TokenerFree> tokener(json_tokener_new());
    if (!tokener)
        return JsonRead::kUnreadable;
    json_object *parsed = json_tokener_parse_ex(tokener.get(), text.data(), static_cast<int>(text.size()));
    if (parsed == nullptr)
        return JsonRead::kNotJson;
    object->reset(parsed);
    return JsonRead::kParsed;
}

}  // namespace

JsonRead ServiceCfgJsonFileRead(const char *path, UniqueJson *object)
{
    // Running out of memory while collecting the text counts as unreadable. Strict callers then
    // get TLIBC_ERR_READ_FAILED and never write the layer back.
    try {
        return ReadUnguarded(path, object);
    } catch (const std::bad_alloc &) {
        return JsonRead::kUnreadable;
    }
}

json_object *ServiceCfgLayerObjectGet(const char *szServ, int kind, bool strict)
{
    if (szServ == nullptr) {
        SERVICECFG_BAD_ARGUMENT("((void *)0) != szServ", 0);
        return nullptr;
    }
    char path[kPathSize];
    if (ServiceCfgConfigPathGet(kind, szServ, path, sizeof path) != 0) {
        SERVICE_LOG(LOG_ERR, "Fail to get config for service [%s]", szServ);
        return nullptr;
    }
    // The default must be a regular file, checked by path before any reading; override and runtime
    // layers may be absent.
    if (kind == SERVICECFG_KIND_DEFAULT && TLIBCFileIsRegular(path) != 1) {
        SERVICE_LOG(LOG_ERR, "service config for service [%s] is not exist", szServ);
        TLIBC_ERR_SET(TLIBC_ERR_FILE_MISSING);
        return nullptr;
    }
    UniqueJson root;
    const JsonRead read = ServiceCfgJsonFileRead(path, &root);
    if (strict && read == JsonRead::kUnreadable) {
        TLIBC_ERR_SET(TLIBC_ERR_READ_FAILED);
        return nullptr;
    }
    if (strict && read == JsonRead::kNotJson) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_FORMAT);
        return nullptr;
    }
    // Without strict, a missing, non-regular, unreadable or unparsable layer reads as {}. A
    // default read this way is then checked by ServiceCfgValidate, which reads the file again by
    // path.
    if (read != JsonRead::kParsed) {
        root.reset(json_object_new_object());
        if (!root) {
            SERVICE_LOG(LOG_ERR, "Failed to create json object for service [%s]", szServ);
            TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
            return nullptr;
        }
    }
    if (kind != SERVICECFG_KIND_DEFAULT) {
        if (!IsObject(root.get())) {
            SERVICE_LOG(LOG_ERR, "Incorrect object format on service [%s] type [%d] config, remove file [%s]", szServ,
                        kind, path);
            // A layer holding JSON other than an object, such as [1], is deleted so later reads
            // find it missing; merging then goes on without it.
            unlink(path);
            TLIBC_ERR_SET(TLIBC_ERR_BAD_FORMAT);
            return nullptr;
        }
        return root.release();
    }
    if (!IsObject(root.get())) {
        SERVICE_LOG(LOG_ERR, "Incorrect object format on service [%s]", szServ);
        TLIBC_ERR_SET(TLIBC_ERR_BAD_FORMAT);
        return nullptr;
    }
    if (ServiceCfgValidate(path) != 0) {
        SERVICE_LOG(LOG_ERR, "Failed to validate service file [%s]", path);
        return nullptr;
    }
    return root.release();
}

json_object *ServiceCfgRootObjectGet(const char *szServ, int kind)
{
    return ServiceCfgLayerObjectGet(szServ, kind, false);
}

void ServiceCfgObjectMerge(json_object *pSrc, json_object *pDst)
{
    // pSrc == pDst is skipped because deleting keys from the target would change the object being
    // iterated.
    if (!IsObject(pSrc) || !IsObject(pDst) || pSrc == pDst)
        return;
    const json_object_iterator end = json_object_iter_end(pSrc);
    for (json_object_iterator it = json_object_iter_begin(pSrc); !json_object_iter_equal(&it, &end);
         json_object_iter_next(&it)) {
        const char *key = json_object_iter_peek_name(&it);
        // Deleted first, so that the key takes the source's place in the
        // target's order, as a key the target never had does.
        json_object_object_del(pDst, key);
        // The extra reference keeps the value alive in both objects, so releasing the layer
        // afterwards leaves the merged copy intact; the reference is dropped again if adding
        // fails. Example: default {"a":1,"b":2} with override {"a":3} gives {"b":2,"a":3}.
        json_object *value = json_object_get(json_object_iter_peek_value(&it));
        if (json_object_object_add(pDst, key, value) != 0)
            json_object_put(value);
    }
}

json_object *ServiceCfgMergedRootObjectGet(const char *szServ)
{
    if (szServ == nullptr) {
        SERVICECFG_BAD_ARGUMENT("((void *)0) != szServ", 0);
        return nullptr;
    }
    UniqueJson merged(ServiceCfgRootObjectGet(szServ, SERVICECFG_KIND_DEFAULT));
    if (!merged)
        return nullptr;
    // ServiceCfgObjectMerge ignores a layer that came back NULL, so a broken override or runtime
    // file never fails the whole read. Runtime keys win over override keys.
    for (int kind : {SERVICECFG_KIND_OVERRIDE, SERVICECFG_KIND_RUNTIME}) {
        UniqueJson layer(ServiceCfgRootObjectGet(szServ, kind));
        ServiceCfgObjectMerge(layer.get(), merged.get());
    }
    return merged.release();
}
