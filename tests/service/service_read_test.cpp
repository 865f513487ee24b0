// Reading the store: the validation rules, the listing of services with its
// quarantine, the layers laid over one another, string values, the run key
// and the information lists.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/sz_owner.h"
#include "service/service.h"
#include "tests/lib/err_mark.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/service/service_fixture.h"

namespace {

using namespace servicetest;

// Matches the prefix the validator puts before each message it logs: its source path, a line
// number and a space. LoggedSince matches whole messages, so a reason pattern only counts when it
// carries this prefix.
const std::string kValidate = R"(service/servicecfg_validate\.cpp:\d+ )";

// Each rule broken once, in a default file that otherwise passes, with the
// reason logged; and files that pass.
TEST(ServiceCfgValidate, AppliesEachRule)
{
    // One file body per case, with the reason as a regex to match after kValidate.
    struct Case {
        std::string name;
        std::string json;
        std::string reason;  // empty: valid
    } cases[] = {
        {"minimal", kMinimalDefault, ""},
        {"every_key", R"({"service_name": "s", "user_controllable": "yes", "support_one_click_enable": "no",
            "auto_start": "yes", "required_resource": {"volume": ["v"], "share": ["s"], "custom": ["c"]},
            "init_job_map": {"upstart": ["u"], "sysv": ["s"]}, "required_tovaservice": ["r"],
            "conflict_tovaservice": ["c"], "firewall_section_map": ["f"], "status_hook": "a", "start_hook": "b",
            "stop_hook": "c", "restart_hook": "d", "reload_hook": "e", "display_name": "D",
            "skip_bootup_check": "no", "request_service": ["q"], "set_start_on_bootup": "x",
            "set_stop_on_bootup": "y", "is_package": "yes"})",
         ""},
        {"service_name", R"({"service_name": 5, "auto_start": "yes", "init_job_map": {"upstart": ["u"]}})",
         R"(\[service_name\] json type is not correct)"},
        {"user_controllable", R"({"user_controllable": true, "auto_start": "yes", "init_job_map": {"upstart": ["u"]}})",
         R"(\[user_controllable\] json type is not correct)"},
        {"support_one_click_enable",
         R"({"support_one_click_enable": [], "auto_start": "yes", "init_job_map": {"upstart": ["u"]}})",
         R"(\[support_one_click_enable\] json type is not correct)"},
        {"auto_start", R"({"init_job_map": {"upstart": ["u"]}})", R"(required key \[auto_start\] not exist)"},
        {"volume", R"({"auto_start": "yes", "required_resource": {"volume": []}, "init_job_map": {"upstart": ["u"]}})",
         R"(\[volume\] json array is empty)"},
        {"share", R"({"auto_start": "yes", "required_resource": {"share": "s"}, "init_job_map": {"upstart": ["u"]}})",
         R"(\[share\] json type is not correct)"},
        {"custom", R"({"auto_start": "yes", "required_resource": {"custom": {}}, "init_job_map": {"upstart": ["u"]}})",
         R"(\[custom\] json type is not correct)"},
        {"required_resource_not_object",
         R"({"auto_start": "yes", "required_resource": "r", "init_job_map": {"upstart": ["u"]}})",
         R"(\[required_resource\] is not a json type object)"},
        {"init_job_map", R"({"auto_start": "yes"})", R"(required key \[init_job_map\] not exist)"},
        {"upstart", R"({"auto_start": "yes", "init_job_map": {"sysv": ["s"]}})", R"(required key \[upstart\] not exist)"},
        {"upstart_empty", R"({"auto_start": "yes", "init_job_map": {"upstart": []}})", R"(\[upstart\] json array is empty)"},
        {"sysv", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"], "sysv": "s"}})",
         R"(\[sysv\] json type is not correct)"},
        {"required_tovaservice", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "required_tovaservice": {}})",
         R"(\[required_tovaservice\] json type is not correct)"},
        {"conflict_tovaservice", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "conflict_tovaservice": []})",
         R"(\[conflict_tovaservice\] json array is empty)"},
        {"firewall_section_map", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "firewall_section_map": 1})",
         R"(\[firewall_section_map\] json type is not correct)"},
        {"status_hook", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "status_hook": []})",
         R"(\[status_hook\] json type is not correct)"},
        {"start_hook", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "start_hook": 1})",
         R"(\[start_hook\] json type is not correct)"},
        {"stop_hook", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "stop_hook": null})",
         R"(\[stop_hook\] json type is not correct)"},
        {"restart_hook", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "restart_hook": {}})",
         R"(\[restart_hook\] json type is not correct)"},
        {"reload_hook", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "reload_hook": false})",
         R"(\[reload_hook\] json type is not correct)"},
        {"display_name", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "display_name": ["d"]})",
         R"(\[display_name\] json type is not correct)"},
        {"skip_bootup_check", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "skip_bootup_check": 0})",
         R"(\[skip_bootup_check\] json type is not correct)"},
        {"request_service", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "request_service": "q"})",
         R"(\[request_service\] json type is not correct)"},
        {"set_start_on_bootup", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "set_start_on_bootup": 1})",
         R"(\[set_start_on_bootup\] json type is not correct)"},
        {"set_stop_on_bootup", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "set_stop_on_bootup": 1})",
         R"(\[set_stop_on_bootup\] json type is not correct)"},
        {"init_job_map_not_object", R"({"auto_start": "yes", "init_job_map": ["u"]})",
         R"(\[init_job_map\] json type is not correct)"},
        // The first broken rule decides, in table order.
        {"first_broken_rule", R"({"display_name": 1, "service_name": 1})", R"(\[service_name\] json type is not correct)"},
    };
    // Each case gets its own file under /run/validate, so the path in the second logged message
    // tells the cases apart.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/run/validate/" + c.name + ".cfg";
        sandbox::WriteFile(path, c.json);
        // The mark is taken after the file is written and before the call, so only messages from
        // this validation are counted.
        const size_t mark = LogMark();
        // The error check below expects kUntouched when a file passes, so the mark is set right
        // before each call.
        MarkRecord();
        if (c.reason.empty()) {
            // A passing file returns 0, records no error and logs nothing; the continue skips the
            // failure checks.
            EXPECT_EQ(ServiceCfgValidate(path.c_str()), 0);
            EXPECT_EQ(TLIBCErrGet(), kUntouched);
            EXPECT_EQ(LoggedSince(mark, ".*"), 0) << sandbox::SyslogText();
            continue;
        }
        // A failing file returns -1 with TLIBC_ERR_BAD_FORMAT and logs exactly two messages: the
        // rule's reason and the path line.
        EXPECT_EQ(ServiceCfgValidate(path.c_str()), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_FORMAT);
        EXPECT_EQ(LoggedSince(mark, kValidate + c.reason), 1) << sandbox::SyslogText();
        EXPECT_EQ(LoggedSince(mark, kValidate + "\\[" + path + "\\] CheckFromat failed"), 1);
        // In first_broken_rule, display_name and service_name are both numbers and auto_start and
        // init_job_map are missing, yet only the service_name reason may appear. So service_name
        // is checked before the required keys and before display_name.
        EXPECT_EQ(LoggedSince(mark, ".*"), 2) << "only the first broken rule is reported";
    }
}

// Files the validator cannot get as far as checking: each returns -1, but with a different error
// code and log.
TEST(ServiceCfgValidate, FilesThatCannotBeChecked)
{
    struct Case {
        const char *name;
        const char *path;
        const char *bytes;  // nullptr: nothing written
        int code;
        // An empty pattern means the call must log nothing at all.
        std::string logged;  // empty: nothing
    } cases[] = {
        {"missing", "/run/validate/missing.cfg", nullptr, TLIBC_ERR_FILE_MISSING, ""},
        {"not_json", "/run/validate/bad.cfg", "{\"auto_start\": ", TLIBC_ERR_BAD_FORMAT,
         kValidate + R"(\[/run/validate/bad\.cfg\] is not a json format file\.)"},
        {"empty", "/run/validate/empty.cfg", "", TLIBC_ERR_BAD_FORMAT,
         kValidate + R"(\[/run/validate/empty\.cfg\] is not a json format file\.)"},
        {"null_path", nullptr, nullptr, TLIBC_ERR_BAD_PARAMETER, kValidate + "Bad Parameters\\."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The missing and null_path cases write nothing. The missing case relies on no earlier
        // case having created its path.
        if (c.bytes != nullptr)
            sandbox::WriteFile(c.path, c.bytes);
        const size_t mark = LogMark();
        MarkRecord();
        // The missing file gives TLIBC_ERR_FILE_MISSING with no message. Truncated JSON and an
        // empty file both give BAD_FORMAT with the same not-json message. A null path gives
        // BAD_PARAMETER.
        EXPECT_EQ(ServiceCfgValidate(c.path), -1);
        EXPECT_EQ(TLIBCErrGet(), c.code);
        // Counting every message, not just the expected one, shows that nothing else was logged
        // besides it.
        EXPECT_EQ(LoggedSince(mark, ".*"), c.logged.empty() ? 0 : 1);
        if (!c.logged.empty()) {
            EXPECT_EQ(LoggedSince(mark, c.logged), 1) << sandbox::SyslogText();
        }
    }
}

// The fixture's valid services are listed; the file that is no JSON and the
// one without "init_job_map" are moved aside whole, once.
TEST(ServiceEnum, ListsValidServicesAndMovesInvalidFilesAside)
{
    // The two invalid files are read before the listing moves them, so their bytes can be compared
    // with what lands in the error directory.
    const std::string notJson = sandbox::ReadFile(kDefaultDir + "/not_json.cfg");
    const std::string noInit = sandbox::ReadFile(kDefaultDir + "/no_init_job_map.cfg");
    const size_t mark = LogMark();
    OwnedSzList names(512);
    ASSERT_EQ(TOVAServiceEnum(&names.list), 0);
    // The listing order is not asserted, so the names are sorted before comparing.
    TLIBCSzListSort(names.list, TLIBC_SORT_STRCMP);
    // Only the names are listed, without directory or ".cfg".
    EXPECT_EQ(Items(names.list), (std::vector<std::string>{"alpha", "beta"}));

    // The error directory holds exactly the two invalid files, each unchanged byte for byte.
    EXPECT_EQ(Entries(kErrorDir), (std::map<std::string, std::string>{{"not_json.cfg", notJson},
                                                                       {"no_init_job_map.cfg", noInit}}));
    struct stat st;
    ASSERT_EQ(stat(kErrorDir.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, leaving the permission bits to compare with
    // 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(sandbox::Exists(kDefaultDir + "/not_json.cfg"));
    // The .txt file beside the configs is neither listed nor moved.
    EXPECT_TRUE(sandbox::Exists(kDefaultDir + "/notes.txt"));
    EXPECT_EQ(LoggedSince(mark, R"(service/servicecfg_validate\.cpp:\d+ required key \[init_job_map\] not exist)"), 1);
    // The directory was made for the first file; the second finds it there.
    EXPECT_EQ(LoggedSince(mark, R"(service/servicecfg_enum\.cpp:\d+ Failed to mkdir \[)" + kErrorDir +
                                    R"(\] errno=17/File exists)"),
              1);

    // A second listing, this time of full paths, must find nothing new to move: the error
    // directory still has two entries.
    OwnedSzList paths(512);
    ASSERT_EQ(ServiceCfgEnum(&paths.list), 0);
    TLIBCSzListSort(paths.list, TLIBC_SORT_STRCMP);
    EXPECT_EQ(Items(paths.list), (std::vector<std::string>{kDefaultDir + "/alpha.cfg", kDefaultDir + "/beta.cfg"}));
    EXPECT_EQ(Entries(kErrorDir).size(), 2u);
}

// A file that could not be read says nothing against itself: it stays
// where it is, unlisted, for the next listing.
class UnreadableDefaultFile : public ::testing::TestWithParam<FailingCall> {};

TEST_P(UnreadableDefaultFile, IsSkippedNotMoved)
{
    // The default directory is snapshotted in the parent. The seccomp filter is only loaded in the
    // child, so the parent's own reads still work.
    const std::map<std::string, std::string> before = Entries(kDefaultDir);
    // The child reports the result and the list count as "result count", so both can be checked
    // through the pipe.
    const std::string answer = InChildWith(GetParam(), [] {
        OwnedSzList paths(512);
        const int result = ServiceCfgEnum(&paths.list);
        return std::to_string(result) + " " + std::to_string(paths.list->count);
    });
    // The listing still succeeds but lists nothing, not even alpha and beta, because every file
    // read failed.
    EXPECT_EQ(answer, "0 0");
    EXPECT_EQ(Entries(kDefaultDir), before);
    // No file was judged invalid, so the error directory is never created.
    EXPECT_FALSE(sandbox::Exists(kErrorDir));
}

// read fails with EIO on every call. openat fails only for opens without O_DIRECTORY, so the
// default directory can still be opened and the failure hits each file. The name lambda turns each
// case's name field into the test name.
INSTANTIATE_TEST_SUITE_P(Faults, UnreadableDefaultFile,
                         ::testing::Values(FailingCall{"read_eio", SYS_read, EIO},
                                           FailingCall{"open_emfile", SYS_openat, EMFILE, true},
                                           FailingCall{"open_enomem", SYS_openat, ENOMEM, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Paths are refused rather than cut: a file whose path would not fit is not
// listed, and an invalid one whose place in the error directory would not
// fit stays where it is.
TEST(ServiceCfgEnum, RefusesNamesThatWouldBeCut)
{
    // The default directory is 27 characters, so this file's path is 27+1+234 = 262 characters.
    // The test expects that to be too long to list.
    const std::string longValid = std::string(230, 'v') + ".cfg";
    // Here the path is 27+1+222 = 250 characters, but under "/usr/tova/etc/tovaservice.d/error/"
    // (34 characters) it would be 256. The first fits and the second does not.
    const std::string longInvalid = std::string(218, 'i') + ".cfg";  // fits here, not in "error/"
    sandbox::WriteFile(kDefaultDir + "/" + longValid, kMinimalDefault);
    sandbox::WriteFile(kDefaultDir + "/" + longInvalid, "not json");
    const size_t mark = LogMark();
    OwnedSzList paths(512);
    ASSERT_EQ(ServiceCfgEnum(&paths.list), 0);
    TLIBCSzListSort(paths.list, TLIBC_SORT_STRCMP);
    EXPECT_EQ(Items(paths.list), (std::vector<std::string>{kDefaultDir + "/alpha.cfg", kDefaultDir + "/beta.cfg"}));
    // The long valid file is left in place, just not listed.
    EXPECT_TRUE(sandbox::Exists(kDefaultDir + "/" + longValid));
    EXPECT_EQ(sandbox::ReadFile(kDefaultDir + "/" + longInvalid), "not json");
    // Only the fixture's two invalid files were moved; the long invalid one stayed.
    EXPECT_EQ(Entries(kErrorDir).size(), 2u);
    // The refused move is logged once, with errno 36 (File name too long).
    EXPECT_EQ(LoggedSince(mark, ".*Failed to move file \\[" + kDefaultDir + "/" + longInvalid +
                                    "\\] to .*errno=36/File name too long"),
              1)
        << sandbox::SyslogText();
}

// The override and then the runtime layer replace whole top-level keys of
// the default; a replaced key moves to the end, as a new one comes.
TEST(ServiceCfgMergedRootObjectGet, LaysTheLayersOverTheDefaultInOrder)
{
    // In the expected text, "pause" comes before "auto_start" because a replaced key moves to the
    // end. "from-runtime" appears twice in "custom": values inside an array are not deduplicated
    // by the merge.
    json_object *merged = ServiceCfgMergedRootObjectGet("alpha");
    EXPECT_EQ(Text(merged),
              R"({ "service_name": "alpha", "is_package": "yes", "init_job_map": { "upstart": [ "alpha-job" ], )"
              R"("sysv": [ "alpha-init" ] }, "required_resource": { "share": [ "share-override" ] }, )"
              R"("display_name": "Alpha overridden", "pause": "no", "custom": [ "hlx-upgrade", "from-runtime", )"
              R"("from-runtime" ], "auto_start": "pause" })");
    // The caller owns the merged object and releases it with json_object_put.
    json_object_put(merged);

    // The override holding [] goes; the service reads as default and runtime.
    const size_t mark = LogMark();
    // beta's override holds [], which is not an object. The override file is deleted, and the
    // result has only default and runtime keys.
    merged = ServiceCfgMergedRootObjectGet("beta");
    EXPECT_EQ(Text(merged), R"({ "auto_start": "no", "init_job_map": { "upstart": [ "beta-job" ] }, )"
                            R"("display_name": "Beta at runtime" })");
    json_object_put(merged);
    EXPECT_FALSE(sandbox::Exists(kOverrideDir + "/beta.cfg"));
    // The log names the layer by its number: 1 for the override file here.
    EXPECT_EQ(LoggedSince(mark, R"(service/servicecfg_root_object_get\.cpp:\d+ Incorrect object format on service )"
                                R"(\[beta\] type \[1\] config, remove file \[/usr/tova/etc/tovaservice\.override/beta\.cfg\])"),
              1);
}

TEST(ServiceCfgRootObjectGet, LayersThatAreMissingOrBroken)
{
    // The runtime layer is written broken on purpose. Reading it must give an empty object and
    // leave the file as it was (checked after the loop).
    sandbox::WriteFile(kRuntimeDir + "/gamma.cfg", "{ broken");
    sandbox::WriteFile(kDefaultDir + "/gamma.cfg", kMinimalDefault);
    struct Case {
        const char *service;
        int kind;
        std::string text;  // "NULL": none
    } cases[] = {
        {"gamma", SERVICECFG_KIND_OVERRIDE, "{ }"},  // missing
        {"gamma", SERVICECFG_KIND_RUNTIME, "{ }"},   // not JSON: read as empty
        {"gamma", SERVICECFG_KIND_DEFAULT, R"({ "auto_start": "yes", "init_job_map": { "upstart": [ "job" ] } })"},
        {"delta", SERVICECFG_KIND_DEFAULT, "NULL"},  // no default file
        {"no_init_job_map", SERVICECFG_KIND_DEFAULT, "NULL"},
        {"gamma", 3, "NULL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.kind));
        // A missing or unparsable layer reads as an empty object. A missing default, a default
        // that fails its rules, or a kind outside the known ones (3 here) gives NULL.
        json_object *object = ServiceCfgRootObjectGet(c.service, c.kind);
        EXPECT_EQ(Text(object), c.text);
        json_object_put(object);
    }
    EXPECT_EQ(sandbox::ReadFile(kRuntimeDir + "/gamma.cfg"), "{ broken");
    // With no default file there is nothing to lay the other layers over, so the merge also gives
    // NULL.
    EXPECT_EQ(ServiceCfgMergedRootObjectGet("delta"), nullptr);
}

// The run key and the tests built on it, from the merged object.
TEST(ServiceCfgServiceRunkeyGet, ReadsTheWholeWordWithoutRegardToCase)
{
    // Each runtime layer sits over the minimal default, so an empty runtime leaves "auto_start" at
    // "yes".
    struct Case {
        std::string runtime;  // the runtime layer over a default with "auto_start" "yes"
        int result;
        int runKey;
        int enabled;
    } cases[] = {
        {R"({})", 0, SERVICECFG_RUNKEY_START, 1},
        {R"({"auto_start": "YES", "pause": "yes"})", 0, SERVICECFG_RUNKEY_PAUSE, 1},
        {R"({"auto_start": "yes", "pause": "Yes1"})", 0, SERVICECFG_RUNKEY_START, 1},
        {R"({"auto_start": "No"})", 0, SERVICECFG_RUNKEY_STOP, 0},
        {R"({"auto_start": "pause"})", 0, SERVICECFG_RUNKEY_PAUSE, 1},
        {R"({"auto_start": "pause1"})", -1, 0, 0},
        {R"({"auto_start": "yes\u0000x"})", -1, 0, 0},
        {R"({"auto_start": "maybe"})", -1, 0, 0},
        {R"({"auto_start": null})", -1, 0, 0},
        {R"({"auto_start": 1})", -1, 0, 0},
        {R"({"pause": ["yes"]})", -1, 0, 0},
    };
    sandbox::WriteFile(kDefaultDir + "/gamma.cfg", kMinimalDefault);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.runtime);
        sandbox::WriteFile(kRuntimeDir + "/gamma.cfg", c.runtime);
        // runKey starts at 0, so the failing cases show it is left unwritten.
        int runKey = 0;
        MarkRecord();
        EXPECT_EQ(ServiceCfgServiceRunkeyGet("gamma", &runKey), c.result);
        EXPECT_EQ(runKey, c.runKey);
        // An error is recorded only when the call fails.
        EXPECT_EQ(TLIBCErrGet(), c.result == 0 ? kUntouched : TLIBC_ERR_BAD_FORMAT);
        // START and PAUSE count as enabled; STOP and any unreadable run key do not.
        EXPECT_EQ(TOVAServiceIsEnabled("gamma"), c.enabled);
    }
}

TEST(ServiceCfgStringValueGet, CopiesStringsOnly)
{
    sandbox::WriteFile(kDefaultDir + "/gamma.cfg", kMinimalDefault);
    // The runtime layer provides a string, a null, a number and an "is_package" value to read
    // back.
    sandbox::WriteFile(kRuntimeDir + "/gamma.cfg",
                       R"({"name": "abcdef", "none": null, "number": 5, "is_package": "YES"})");
    struct Case {
        const char *key;
        int size;
        int result;
        std::string value;
        int code;
    } cases[] = {
        {"name", 16, 1, "abcdef", kUntouched},
        {"name", 4, 1, "abc", kUntouched},
        {"missing", 16, 0, "-", kUntouched},
        {"none", 16, 0, "-", kUntouched},
        {"number", 16, -1, "-", TLIBC_ERR_BAD_FORMAT},
        {"name", 0, -1, "-", TLIBC_ERR_BAD_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.size));
        // The buffer starts as "-" so the cases that must not write can be seen to leave it
        // untouched.
        char buf[16] = "-";
        MarkRecord();
        EXPECT_EQ(ServiceCfgStringValueGet("gamma", c.key, buf, c.size), c.result);
        EXPECT_EQ(std::string(buf), c.value);
        EXPECT_EQ(TLIBCErrGet(), c.code);
    }
    // A null key with a null buffer fails with -1.
    EXPECT_EQ(ServiceCfgStringValueGet("gamma", nullptr, nullptr, 1), -1);
}

TEST(TOVAServiceIsPackage, OnlyExactlyYes)
{
    struct Case {
        std::string runtime;
        int package;
    } cases[] = {
        {R"({})", 0},
        {R"({"is_package": "yes"})", 1},
        {R"({"is_package": "YES"})", 0},
        {R"({"is_package": "yes "})", 0},
        {R"({"is_package": true})", 0},
    };
    sandbox::WriteFile(kDefaultDir + "/gamma.cfg", kMinimalDefault);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.runtime);
        sandbox::WriteFile(kRuntimeDir + "/gamma.cfg", c.runtime);
        EXPECT_EQ(TOVAServiceIsPackage("gamma"), c.package);
    }
    // alpha gets "is_package" "yes" through its merged layers.
    EXPECT_EQ(TOVAServiceIsPackage("alpha"), 1);
    const size_t mark = LogMark();
    EXPECT_EQ(TOVAServiceIsPackage(nullptr), 0);
    EXPECT_EQ(TOVAServiceIsEnabled(nullptr), 0);
    // Both null calls return 0 and log two messages in all from those source files. The pattern
    // allows a trailing newline.
    EXPECT_EQ(LoggedSince(mark, R"(service/service_is_(package|enabled)\.cpp:\d+ Invaild Argument )"
                                R"(\(\(\(void \*\)0\) != szService\)=\[0\]\n?)"),
              2)
        << sandbox::SyslogText();
}

// Each information type from its place in the merged object, without
// duplicates, after what the list already held.
TEST(TOVAServiceCfgConfigInfoGet, ReadsEachTypeFromTheMergedObject)
{
    struct Case {
        int type;
        std::vector<std::string> items;
    } cases[] = {
        {SERVICECFG_INFO_VOLUME, {"first"}},  // the override's "required_resource" has none
        {SERVICECFG_INFO_SHARE, {"first", "share-override"}},
        {SERVICECFG_INFO_CUSTOM, {"first", "hlx-upgrade", "from-runtime"}},
        {SERVICECFG_INFO_UPSTART, {"first", "alpha-job"}},
        {SERVICECFG_INFO_SYSV, {"first", "alpha-init"}},
        {SERVICECFG_INFO_REQUEST_SERVICE, {"first"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        OwnedSzList list(512);
        // The list is seeded with "first" to show the call appends rather than replaces.
        ASSERT_GE(TLIBCSzListPush(&list.list, "first"), 0);
        EXPECT_EQ(TOVAServiceCfgConfigInfoGet("alpha", c.type, &list.list), 0);
        EXPECT_EQ(Items(list.list), c.items);
    }
    OwnedSzList list(512);
    MarkRecord();
    // 0x200 is the next bit after the table's highest type, 256, so it matches no row and fails
    // with BAD_PARAMETER.
    EXPECT_EQ(TOVAServiceCfgConfigInfoGet("alpha", 0x200, &list.list), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    // A parent that is not an object is a file of the wrong shape.
    sandbox::WriteFile(kDefaultDir + "/gamma.cfg", kMinimalDefault);
    sandbox::WriteFile(kRuntimeDir + "/gamma.cfg", R"({"required_resource": "r"})");
    // "required_resource" is a string here, so looking up the volume under it fails with
    // BAD_FORMAT rather than giving an empty result.
    EXPECT_EQ(TOVAServiceCfgConfigInfoGet("gamma", SERVICECFG_INFO_VOLUME, &list.list), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_FORMAT);
}

TEST(ServiceCfgListGetFromArray, PushesNewStringsOnly)
{
    // The array mixes strings with a number and a null, repeats "x" and holds "y", which the list
    // already has.
    json_object *object = json_tokener_parse(R"({"a": ["x", 1, "y", "x", null, "z"], "s": "x"})");
    ASSERT_NE(object, nullptr);
    OwnedSzList list(512);
    ASSERT_GE(TLIBCSzListPush(&list.list, "y"), 0);
    EXPECT_EQ(ServiceCfgListGetFromArray(object, "a", &list.list), 3);
    // Non-strings are skipped and strings already in the list are not pushed again, so only "x"
    // and "z" follow "y".
    EXPECT_EQ(Items(list.list), (std::vector<std::string>{"y", "x", "z"}));
    // A key holding a string or a missing key gives 0; a null object gives -1.
    EXPECT_EQ(ServiceCfgListGetFromArray(object, "s", &list.list), 0);
    EXPECT_EQ(ServiceCfgListGetFromArray(object, "missing", &list.list), 0);
    EXPECT_EQ(ServiceCfgListGetFromArray(nullptr, "a", &list.list), -1);
    json_object_put(object);
}

// The information table as the store reads and writes it.
TEST(ServiceCfgInfoTableGet, NamesEveryTypeWithItsLayer)
{
    std::vector<std::string> rows;
    // The table ends at the first row whose key is null. A row without a parent prints "-" in its
    // place.
    for (const SERVICECFG_INFO_TYPE *row = ServiceCfgInfoTableGet(); row->key != nullptr; ++row)
        rows.push_back(std::to_string(row->type) + " " + (row->parent ? row->parent : "-") + "." + row->key + " " +
                       std::to_string(row->kind));
    // Each type is its own bit, from 1 to 256, and custom alone has kind 2.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "1 required_resource.volume 1", "2 required_resource.share 1", "128 -.custom 2",
                        "4 init_job_map.upstart 1", "8 init_job_map.sysv 1", "16 -.required_tovaservice 1",
                        "32 -.conflict_tovaservice 1", "64 -.firewall_section_map 1", "256 -.request_service 1"}));
}

}  // namespace
