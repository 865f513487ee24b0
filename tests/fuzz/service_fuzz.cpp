// The service store: the input holds the three layers of one service
// (default, override, runtime), cut by separator lines; an empty layer is a
// missing file. The service is read as every reader of the store reads it,
// and its "hlx-upgrade" reason taken out as the upgrade does.
#include <json-c/json.h>

#include <filesystem>
#include <string>

#include "lib/sz_owner.h"
#include "service/service.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

constexpr const char *kService = "fz";
constexpr const char *kDefaultDir = "/usr/tova/etc/tovaservice.d";
constexpr const char *kErrorDir = "/usr/tova/etc/tovaservice.d/error";
constexpr const char *kUpgradeReason = "hlx-upgrade";
constexpr int kListSize = 1024;

std::string LayerPath(int kind)
{
    char path[256];
    FUZZ_CHECK(ServiceCfgConfigPathGet(kind, kService, path, sizeof path) == 0);
    return path;
}

void ReadValues()
{
    if (json_object *merged = ServiceCfgMergedRootObjectGet(kService))
        json_object_put(merged);
    char value[32];
    // Any answer will do; the fuzzer looks for faults.
    (void)ServiceCfgStringValueGet(kService, "display_name", value, sizeof value);
    int runKey = 0;
    const bool runKeyRead = ServiceCfgServiceRunkeyGet(kService, &runKey) == 0;
    if (TOVAServiceIsEnabled(kService) == 1)
        FUZZ_CHECK(runKeyRead && (runKey == SERVICECFG_RUNKEY_START || runKey == SERVICECFG_RUNKEY_PAUSE));
    for (const SERVICECFG_INFO_TYPE *row = ServiceCfgInfoTableGet(); row->key != nullptr; ++row) {
        OwnedSzList items(kListSize);
        if (TOVAServiceCfgConfigInfoGet(kService, row->type, &items.list) != 0)
            continue;
        // Each string once. An empty one can lie where the list keeps its
        // gaps, which no search finds, and may then come again.
        for (int i = 0; i < items.list->count; ++i) {
            const char *item = TLIBCSzListGet(items.list, i);
            FUZZ_CHECK(item != nullptr);
            if (item[0] != '\0')
                FUZZ_CHECK(TLIBCSzListFind(items.list, item) == i);
        }
    }
}

// The upgrade's reset of a package service's reasons; the reason must be
// gone from the runtime layer, which the reasons are written to.
void ResetReason()
{
    if (TOVAServiceIsPackage(kService) != 1)
        return;
    OwnedSzList reasons(kListSize);
    if (TOVAServiceCfgConfigInfoGet(kService, SERVICECFG_INFO_CUSTOM, &reasons.list) != 0)
        return;
    const int at = TLIBCSzListFind(reasons.list, kUpgradeReason);
    if (at < 0 || TLIBCSzListRemove(reasons.list, at) == nullptr)
        return;
    if (TOVAServiceCfgConfigInfoSet(kService, SERVICECFG_INFO_CUSTOM, reasons.list) != 0)
        return;
    json_object *runtime = ServiceCfgRootObjectGet(kService, SERVICECFG_KIND_RUNTIME);
    FUZZ_CHECK(runtime != nullptr);
    OwnedSzList written(kListSize);
    // Any answer will do; the fuzzer looks for faults.
    (void)ServiceCfgListGetFromArray(runtime, "custom", &written.list);
    FUZZ_CHECK(TLIBCSzListFind(written.list, kUpgradeReason) < 0);
    json_object_put(runtime);
}

}  // namespace

void fuzz::Prepare()
{
    // The machine ships its default layer's directory, with or without files.
    std::filesystem::create_directories(kDefaultDir);
}

void fuzz::Test(std::string_view input)
{
    const std::vector<std::string> layers = fuzz::Texts(input, 3);
    fuzz::Remove(kErrorDir);
    for (int kind : {SERVICECFG_KIND_DEFAULT, SERVICECFG_KIND_OVERRIDE, SERVICECFG_KIND_RUNTIME}) {
        const std::string path = LayerPath(kind);
        fuzz::Remove(path);
        if (!layers[static_cast<size_t>(kind)].empty())
            fuzz::Write(path, layers[static_cast<size_t>(kind)]);
    }

    const bool valid = ServiceCfgValidate(LayerPath(SERVICECFG_KIND_DEFAULT).c_str()) == 0;
    ReadValues();
    ResetReason();
    // Listing the services moves an invalid default file aside and names a
    // valid one.
    OwnedSzList names(kListSize);
    FUZZ_CHECK(TOVAServiceEnum(&names.list) == 0);
    FUZZ_CHECK((TLIBCSzListFind(names.list, kService) >= 0) == valid);
}
