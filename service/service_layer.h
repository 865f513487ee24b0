// What the functions of the service store share inside the library: owners
// of json-c objects, the argument-failure report, reading a JSON file and
// one layer of a service.
#pragma once

#include <memory>
#include <string>

#include "lib/json/unique_json.h"
#include "service/service.h"

// Logs a failed argument check ("Invaild Argument", as every caller's log
// expects it) and stores the bad-argument code with the caller's file and line.
void ServiceCfgBadArgument(const char *file, int line, const char *test, int value);
#define SERVICECFG_BAD_ARGUMENT(test, value) ServiceCfgBadArgument(__FILE__, __LINE__, (test), (value))

// What reading a JSON file came to.
enum class JsonRead {
    kParsed,
    kMissing,     // no entry at the path
    kNotRegular,  // something other than a regular file stands there
    kUnreadable,  // it could not be opened or read (EMFILE, ENOMEM, EIO...)
    kNotJson,
};
// Reads the whole file at path and parses it as json-c's own file reader
// does; *object receives the value only when it parsed. Stores no code.
JsonRead ServiceCfgJsonFileRead(const char *path, UniqueJson *object);

// What a default file came to against the validation rules; failures store
// their code and log as ServiceCfgValidate does.
enum class ServiceCfgCheck {
    kValid,
    kUnreadable,  // missing, or could not be read
    kNotJson,
    kBrokeRule,
};
ServiceCfgCheck ServiceCfgCheckFile(const char *path);

// The layer's object as ServiceCfgRootObjectGet reads it. With `strict`, an
// override or runtime layer that exists but cannot be read
// (TLIBC_ERR_READ_FAILED) or parsed (TLIBC_ERR_BAD_FORMAT) gives NULL rather
// than an empty object: whoever writes the layer back would lose it.
json_object *ServiceCfgLayerObjectGet(const char *szServ, int kind, bool strict);

// The object's top-level string under key: 1 (copied whole into *value),
// 0 absent or JSON null, -1 any other type (TLIBC_ERR_BAD_FORMAT).
int ServiceCfgStringMember(json_object *object, const char *key, std::string *value);

// The information-type table's row of the type bit, or NULL.
const SERVICECFG_INFO_TYPE *ServiceCfgInfoRowGet(int type);
