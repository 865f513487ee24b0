// The service configuration store: every system service is described by a
// JSON object in up to three layers (default, override, runtime), read as
// the default with the other two's top-level keys laid over it.
#pragma once

#include <json-c/json.h>

#include "lib/tlibc.h"

// The layers of a service's configuration, in the order they are laid over
// one another.
enum SERVICECFG_KIND : int {
    SERVICECFG_KIND_DEFAULT = 0,   // "/usr/tova/etc/tovaservice.d/%s.cfg"
    SERVICECFG_KIND_OVERRIDE = 1,  // "/usr/tova/etc/tovaservice.override/%s.cfg"
    SERVICECFG_KIND_RUNTIME = 2,   // "/run/tovaservice/service/%s.cfg"
};

// Run keys of a service.
enum : int {
    SERVICECFG_RUNKEY_START = 1,  // "auto_start" is "yes"
    SERVICECFG_RUNKEY_STOP = 2,   // "auto_start" is "no"
    SERVICECFG_RUNKEY_PAUSE = 3,  // "auto_start" is "pause", or "yes" with "pause" "yes"
};

// The information types: lists of strings that a service keeps in its
// configuration, each changed in one layer.
enum : int {
    SERVICECFG_INFO_VOLUME = 0x1,
    SERVICECFG_INFO_SHARE = 0x2,
    SERVICECFG_INFO_UPSTART = 0x4,
    SERVICECFG_INFO_SYSV = 0x8,
    SERVICECFG_INFO_REQUIRED_SERVICE = 0x10,
    SERVICECFG_INFO_CONFLICT_SERVICE = 0x20,
    SERVICECFG_INFO_FIREWALL_SECTION = 0x40,
    SERVICECFG_INFO_CUSTOM = 0x80,  // reason words; "hlx-upgrade" among them
    SERVICECFG_INFO_REQUEST_SERVICE = 0x100,
};

// One row of the information-type table; the table ends with a row whose
// key is NULL.
struct SERVICECFG_INFO_TYPE {
    int type;            // its bit
    const char *key;     // the array's key
    const char *parent;  // the object holding it, NULL for the top level
    int kind;            // the layer a change is written to
};

// The layer's path for the service into path. The service must be a plain
// file name: not empty, ".", ".." or holding '/'. A path that would not fit
// is refused rather than cut (TLIBC_ERR_BUFFER_TOO_SMALL). 0 or -1.
[[nodiscard]] int ServiceCfgConfigPathGet(int kind, const char *szServ, char *szPath, int cbPath);

// 0 when the default file at path parses and satisfies every validation
// rule, else -1: TLIBC_ERR_FILE_MISSING or TLIBC_ERR_SYSCALL_FAILED when it
// cannot be read, TLIBC_ERR_READ_FAILED when reading it failed,
// TLIBC_ERR_BAD_FORMAT when it is no JSON or breaks a rule.
[[nodiscard]] int ServiceCfgValidate(const char *szPath);

// Appends to *paths the paths of the valid default files. A default file
// that is no JSON or breaks a rule is moved into
// "/usr/tova/etc/tovaservice.d/error"; one that cannot be read stays. 0 or -1.
[[nodiscard]] int ServiceCfgEnum(SzList **paths);
// Appends to *names the services with a valid default file, moving invalid
// ones aside as ServiceCfgEnum does. 0 or -1.
[[nodiscard]] int TOVAServiceEnum(SzList **names);

// The layer's object, which the caller releases with json_object_put; NULL
// on failure. The default layer must be a valid regular file. An override or
// runtime layer that is missing, cannot be read or is no JSON reads as an
// empty object; one holding JSON other than an object is deleted (NULL).
[[nodiscard]] json_object *ServiceCfgRootObjectGet(const char *szServ, int kind);
// Each top-level key of source replaces the target's, in source order.
void ServiceCfgObjectMerge(json_object *pSrc, json_object *pDst);
// The default object with the override's and then the runtime's top-level
// keys laid over it; the caller releases it. NULL on failure.
[[nodiscard]] json_object *ServiceCfgMergedRootObjectGet(const char *szServ);

// The merged top-level string under key, copied into buf (cut at size): 1
// found, 0 absent or JSON null, -1 on error or another JSON type.
[[nodiscard]] int ServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf);
// The service's run key (SERVICECFG_RUNKEY_*) into *runKey; 0 or -1.
[[nodiscard]] int ServiceCfgServiceRunkeyGet(const char *szServ, int *runKey);
// 1 when the run key reads as started or paused, else 0.
[[nodiscard]] int TOVAServiceIsEnabled(const char *szService);
// 1 when the merged "is_package" is exactly "yes", else 0.
[[nodiscard]] int TOVAServiceIsPackage(const char *szService);

// The information-type table.
const SERVICECFG_INFO_TYPE *ServiceCfgInfoTableGet();
// Pushes onto *list each string of the array under key in the object that
// the list lacks yet; other elements are skipped. The list's item count, 0
// when there is no such array, -1 on error.
[[nodiscard]] int ServiceCfgListGetFromArray(json_object *pObj, const char *szKey, SzList **list);
// Appends to *list the strings of the type's array in the merged object. 0 or -1.
[[nodiscard]] int TOVAServiceCfgConfigInfoGet(const char *szServ, int type, SzList **list);
// Replaces the type's array in the layer that owns it by the list's strings,
// in list order; an empty or NULL list removes it. A layer that exists but
// cannot be read (TLIBC_ERR_READ_FAILED) or is no JSON (TLIBC_ERR_BAD_FORMAT)
// is left as it is. 0 or -1.
[[nodiscard]] int TOVAServiceCfgConfigInfoSet(const char *szServ, int type, SzList *list);

// Replaces the file at path by the object as pretty-printed JSON with mode
// 0644, creating its directory when missing. The new file is complete and
// synced before it takes the old one's place; on failure the old file stays
// and no temporary file is left. 0 or -1.
[[nodiscard]] int ServiceCfgObjectWriteFile(const char *szPath, json_object *pObj);
// Writes the object as the service's layer of that kind. 0 or -1.
[[nodiscard]] int ServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int kind);
