// The drive-compatibility database: the input's first line is the drive's
// model, its second the vendor the kernel shows (empty: none), the rest the
// database of the drive's enclosure. The drive is rated as the pre-check
// rates it, and every timeline of the database is read.
#include <json-c/json.h>

#include <string>

#include "disk/disk.h"
#include "lib/json/unique_json.h"
#include "tests/fuzz/drive_machine.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

constexpr const char *kDatabase = "/var/lib/disk-compatibility/ts-877_host_v7.db";
constexpr const char *kMembers = "disk_compatbility_info";

void ReadTimelines(const std::string &database)
{
    UniqueJson root(json_tokener_parse(database.c_str()));
    json_object *models = nullptr;
    if (!json_object_is_type(root.get(), json_type_object) ||
        !json_object_object_get_ex(root.get(), kMembers, &models) || !json_object_is_type(models, json_type_object))
        return;
    json_object_object_foreach(models, model, node)
    {
        (void)model;
        if (!json_object_is_type(node, json_type_object))
            continue;
        json_object_object_foreach(node, firmware, timeline)
        {
            (void)firmware;
            for (const char *version : {"7321.0", "0.0", "x"}) {
                int compatClass = -1;
                if (TOVADiskCompatTimelineGet(timeline, version, &compatClass) == 0)
                    FUZZ_CHECK(compatClass >= DISK_COMPAT_ERROR && compatClass <= DISK_COMPAT_NOT_SUPPORT);
            }
        }
    }
}

}  // namespace

void fuzz::Prepare()
{
    fuzz::MakeDriveMachine();
}

void fuzz::Test(std::string_view input)
{
    std::string rest;
    const std::string model = fuzz::FirstLine(std::string(input), &rest);
    std::string database;
    const std::string vendor = fuzz::FirstLine(rest, &database);
    fuzz::SetDrive(model, vendor);
    fuzz::Write(kDatabase, database);

    const int own = TOVADiskIsOwnBrand(fuzz::kDrive);
    FUZZ_CHECK(own == 0 || own == 1);
    for (int build : {7321, 0}) {
        const int rated = TOVADiskCompatibilityGet(fuzz::kDrive, build, 0, 1);
        FUZZ_CHECK(rated >= DISK_COMPAT_ERROR && rated <= DISK_COMPAT_NOT_SUPPORT_OWN);
        FUZZ_CHECK(rated != DISK_COMPAT_NOT_CHECKED);
        // "not supported" is told apart by the brand.
        FUZZ_CHECK(rated != (own == 1 ? DISK_COMPAT_NOT_SUPPORT : DISK_COMPAT_NOT_SUPPORT_OWN));
    }
    ReadTimelines(database);
}
