// The drive-attribute database: the input's first line is the drive's
// model, the rest the database. The bundle configuration of the model is
// read from the database and then from the copy the first load leaves in
// "/tmp", which must tell the same.
#include <json-c/json.h>

#include <string>

#include "drive_bundle/drive_bundle.h"
#include "lib/json/unique_json.h"
#include "tests/fuzz/drive_machine.h"
#include "tests/fuzz/fuzz_machine.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

constexpr const char *kDatabase = "/var/lib/drive_attribute/drive_attribute.db";
constexpr const char *kCopy = "/tmp/drive_attribute.db";

// The configuration's answer, and its attributes in the list's order.
std::string Configuration()
{
    TOVADriveBundleModelConf *conf = nullptr;
    const int result = TOVADriveBundleModelConfGet(fuzz::kDrive, &conf);
    FUZZ_CHECK(result >= -1 && result <= 2);
    FUZZ_CHECK((conf != nullptr) == (result == 0));
    std::string told = std::to_string(result);
    if (conf != nullptr) {
        told += " " + std::to_string(conf->bundleReserve) + " " + std::to_string(conf->badBlockCountThreshold);
        int kinds = 0;
        for (const TOVADriveBundleSmartAttr *attr = conf->smartAttrs; attr != nullptr; attr = attr->next) {
            // Later bad blocks, power-on hours, erase count: each new node went in front.
            FUZZ_CHECK(attr->kind == (kinds == 0 ? TOVA_BUNDLE_LATER_BAD_BLOCK_COUNT
                                      : kinds == 1 ? TOVA_BUNDLE_POWER_ON_HOUR
                                                   : TOVA_BUNDLE_AVG_ERASE_COUNT));
            ++kinds;
            told += " " + std::to_string(attr->id) + "/" + std::to_string(attr->shift) + "/" +
                    std::to_string(attr->mask);
        }
        FUZZ_CHECK(kinds == 3);
    }
    TOVADriveBundleModelConfFree(&conf);
    FUZZ_CHECK(conf == nullptr);
    return told;
}

bool IsObject(const std::string &text)
{
    UniqueJson doc(json_tokener_parse(text.c_str()));
    return json_object_is_type(doc.get(), json_type_object);
}

}  // namespace

void fuzz::Prepare()
{
    fuzz::MakeDriveMachine();
}

void fuzz::Test(std::string_view input)
{
    std::string database;
    const std::string model = fuzz::FirstLine(std::string(input), &database);
    fuzz::SetDrive(model, "");
    fuzz::Write(kDatabase, database);
    fuzz::Remove(kCopy);

    const std::string fromDatabase = Configuration();
    const bool copied = sandbox::Exists(kCopy);
    const std::string fromCopy = Configuration();
    // The copy holds the document as json-c writes it, which it reads back
    // unless it is a bare number or word: those end the file without a
    // delimiter. Such a database lists no model either way.
    if (copied && IsObject(database))
        FUZZ_CHECK(fromCopy == fromDatabase);
}
