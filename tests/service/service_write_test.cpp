// Writing the store: service names that would lead elsewhere, setting an
// information type in its layer, a layer that must not be written over,
// and the file writer on a full and on a read-only file system.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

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

mode_t ModeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ServiceCfgConfigPathGet, NamesEachLayerAndRefusesOtherPlaces)
{
    char path[128];
    const std::vector<std::string> wanted = {kDefaultDir + "/alpha.cfg", kOverrideDir + "/alpha.cfg",
                                             kRuntimeDir + "/alpha.cfg"};
    for (int kind = 0; kind < 3; ++kind) {
        ASSERT_EQ(ServiceCfgConfigPathGet(kind, "alpha", path, sizeof path), 0);
        EXPECT_EQ(path, wanted[static_cast<size_t>(kind)]);
    }
    struct Case {
        int kind;
        const char *service;
        int size;
        int code;
    } refused[] = {
        {0, "", 128, TLIBC_ERR_BAD_PARAMETER},
        {0, ".", 128, TLIBC_ERR_BAD_PARAMETER},
        {1, "..", 128, TLIBC_ERR_BAD_PARAMETER},
        {2, "../../etc/passwd", 128, TLIBC_ERR_BAD_PARAMETER},
        {2, "a/b", 128, TLIBC_ERR_BAD_PARAMETER},
        {3, "alpha", 128, TLIBC_ERR_BAD_PARAMETER},
        {-1, "alpha", 128, TLIBC_ERR_BAD_PARAMETER},
        // One byte short of the whole path: refused, not cut.
        {2, "alpha", static_cast<int>(wanted[2].size()), TLIBC_ERR_BUFFER_TOO_SMALL},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.kind));
        MarkRecord();
        EXPECT_EQ(ServiceCfgConfigPathGet(c.kind, c.service, path, c.size), -1);
        EXPECT_EQ(TLIBCErrGet(), c.code);
    }
    const size_t mark = LogMark();
    EXPECT_EQ(ServiceCfgConfigPathGet(0, nullptr, path, 1), -1);
    EXPECT_EQ(ServiceCfgConfigPathGet(0, "alpha", nullptr, 1), -1);
    EXPECT_EQ(ServiceCfgConfigPathGet(0, "alpha", path, 0), -1);
    const std::string at = R"(service/servicecfg_config_path_get\.cpp:\d+ Invaild Argument )";
    EXPECT_EQ(LoggedSince(mark, at + R"(\(\(\(void \*\)0\) != szServ\)=\[0\]\n?)"), 1) << sandbox::SyslogText();
    EXPECT_EQ(LoggedSince(mark, at + R"(\(\(\(void \*\)0\) != szPath\)=\[0\]\n?)"), 1);
    EXPECT_EQ(LoggedSince(mark, at + R"(\(0 < cbPath\)=\[0\]\n?)"), 1);
}

// A name that leads out of the layer's directory writes nothing anywhere.
TEST(TOVAServiceCfgConfigInfoSet, RefusesNamesThatLeadElsewhere)
{
    sandbox::WriteFile("/run/tovaservice/victim.cfg", "{\"kept\": true}");
    OwnedSzList list(512);
    ASSERT_GE(TLIBCSzListPush(&list.list, "x"), 0);
    for (const char *name : {"../victim", "..", ".", "", "sub/name"}) {
        SCOPED_TRACE(name);
        MarkRecord();
        EXPECT_EQ(TOVAServiceCfgConfigInfoSet(name, SERVICECFG_INFO_CUSTOM, list.list), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
    EXPECT_EQ(sandbox::ReadFile("/run/tovaservice/victim.cfg"), "{\"kept\": true}");
    EXPECT_EQ(Entries(kRuntimeDir), (std::map<std::string, std::string>{
                                        {"alpha.cfg", sandbox::ReadFile(kRuntimeDir + "/alpha.cfg")},
                                        {"beta.cfg", sandbox::ReadFile(kRuntimeDir + "/beta.cfg")}}));
}

// Each set rewrites the whole layer that owns the type, keeping the order of
// the other keys, with mode 0644.
TEST(TOVAServiceCfgConfigInfoSet, WritesTheTypeIntoItsLayer)
{
    struct Case {
        std::string name;
        int type;
        std::vector<std::string> items;
        std::string layer;                 // the file written
        std::optional<std::string> before;  // its bytes before; none: missing
        std::string after;
    } cases[] = {
        // The empty list removes "custom" from the runtime file.
        {"custom_emptied", SERVICECFG_INFO_CUSTOM, {}, kRuntimeDir + "/gamma.cfg",
         R"({"pause": "no", "custom": ["hlx-upgrade"], "auto_start": "yes"})",
         "{\n  \"pause\":\"no\",\n  \"auto_start\":\"yes\"\n}"},
        {"custom_replaced", SERVICECFG_INFO_CUSTOM, {"b", "a"}, kRuntimeDir + "/gamma.cfg",
         R"({"custom": ["x"], "pause": "no"})", "{\n  \"pause\":\"no\",\n  \"custom\":[\n    \"b\",\n    \"a\"\n  ]\n}"},
        {"custom_of_empty_layer", SERVICECFG_INFO_CUSTOM, {}, kRuntimeDir + "/gamma.cfg", std::nullopt, "{\n}"},
        // A missing override is made with the type alone.
        {"volume_new_override", SERVICECFG_INFO_VOLUME, {"volume1"}, kOverrideDir + "/gamma.cfg", std::nullopt,
         "{\n  \"required_resource\":{\n    \"volume\":[\n      \"volume1\"\n    ]\n  }\n}"},
        // The other keys of the parent stay.
        {"share_beside_volume", SERVICECFG_INFO_SHARE, {"s/1"}, kOverrideDir + "/gamma.cfg",
         R"({"required_resource": {"share": ["old"], "volume": ["v"]}, "display_name": "G"})",
         "{\n  \"required_resource\":{\n    \"volume\":[\n      \"v\"\n    ],\n    \"share\":[\n      \"s\\/1\"\n"
         "    ]\n  },\n  \"display_name\":\"G\"\n}"},
        // A parent that is not an object is made anew, at the end.
        {"upstart_parent_replaced", SERVICECFG_INFO_UPSTART, {"job"}, kOverrideDir + "/gamma.cfg",
         R"({"init_job_map": "x", "display_name": "G"})",
         "{\n  \"display_name\":\"G\",\n  \"init_job_map\":{\n    \"upstart\":[\n      \"job\"\n    ]\n  }\n}"},
        {"request_service", SERVICECFG_INFO_REQUEST_SERVICE, {"r"}, kOverrideDir + "/gamma.cfg", R"({})",
         "{\n  \"request_service\":[\n    \"r\"\n  ]\n}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(kRuntimeDir + "/gamma.cfg");
        std::filesystem::remove_all(kOverrideDir + "/gamma.cfg");
        if (c.before)
            sandbox::WriteFile(c.layer, *c.before, 0600);
        OwnedSzList list(512);
        for (const std::string &item : c.items)
            ASSERT_GE(TLIBCSzListPush(&list.list, item.c_str()), 0);
        MarkRecord();
        ASSERT_EQ(TOVAServiceCfgConfigInfoSet("gamma", c.type, list.list), 0) << std::hex << TLIBCErrGet();
        EXPECT_EQ(TLIBCErrGet(), kUntouched);
        EXPECT_EQ(sandbox::ReadFile(c.layer), c.after);
        EXPECT_EQ(ModeOf(c.layer), 0644u);
    }
    // A NULL list removes the type as an empty one does.
    ASSERT_EQ(TOVAServiceCfgConfigInfoSet("gamma", SERVICECFG_INFO_REQUEST_SERVICE, nullptr), 0);
    EXPECT_EQ(sandbox::ReadFile(kOverrideDir + "/gamma.cfg"), "{\n}");
    MarkRecord();
    EXPECT_EQ(TOVAServiceCfgConfigInfoSet("gamma", 0x3, nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

// Only a missing layer starts empty: one that is there but cannot be read
// or parsed keeps what it holds, and the set fails.
TEST(TOVAServiceCfgConfigInfoSet, NeverWritesOverALayerItCouldNotRead)
{
    const std::string layer = kRuntimeDir + "/alpha.cfg";
    const std::string before = sandbox::ReadFile(layer);
    OwnedSzList list(512);
    ASSERT_GE(TLIBCSzListPush(&list.list, "from-runtime"), 0);
    struct Case {
        FailingCall failing;
        std::string answer;
    } cases[] = {
        {{"read_eio", SYS_read, EIO}, "-1 0x0A00"},
        {{"open_emfile", SYS_openat, EMFILE, true}, "-1 0x0A00"},
        {{"open_enomem", SYS_openat, ENOMEM, true}, "-1 0x0A00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing.name);
        const std::string answer = InChildWith(c.failing, [&] {
            const int result = TOVAServiceCfgConfigInfoSet("alpha", SERVICECFG_INFO_CUSTOM, list.list);
            char code[16];
            snprintf(code, sizeof code, "0x%04X", TLIBCErrGet());
            return std::to_string(result) + " " + code;
        });
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(sandbox::ReadFile(layer), before);
    }

    for (const std::string broken : {"{\"custom\": [\"hlx-upgrade\"], ", "", "{\"a\": tru}"}) {
        SCOPED_TRACE(broken);
        sandbox::WriteFile(layer, broken);
        const size_t mark = LogMark();
        MarkRecord();
        EXPECT_EQ(TOVAServiceCfgConfigInfoSet("alpha", SERVICECFG_INFO_CUSTOM, list.list), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_FORMAT);
        EXPECT_EQ(sandbox::ReadFile(layer), broken);
        EXPECT_EQ(LoggedSince(mark, R"(service/servicecfg_config_info_set\.cpp:\d+ Failed to get json object for set )"
                                    R"(service config info)"),
                  1);
    }
    EXPECT_EQ(Entries(kRuntimeDir).size(), 2u) << "no temporary file is left";

    // JSON that is not an object is not this store's: the file goes.
    sandbox::WriteFile(layer, "[\"hlx-upgrade\"]");
    EXPECT_EQ(TOVAServiceCfgConfigInfoSet("alpha", SERVICECFG_INFO_CUSTOM, list.list), -1);
    EXPECT_FALSE(sandbox::Exists(layer));
}

// The writer makes the missing directory and leaves a complete file with
// mode 0644 in place of the old one, whatever mode that had.
TEST(ServiceCfgObjectWriteFile, ReplacesTheFileWhole)
{
    const std::string path = "/run/made/here/x.cfg";
    json_object *object = json_tokener_parse(R"({"b": 1, "a": ["z"]})");
    ASSERT_EQ(ServiceCfgObjectWriteFile(path.c_str(), object), 0);
    EXPECT_EQ(sandbox::ReadFile(path), "{\n  \"b\":1,\n  \"a\":[\n    \"z\"\n  ]\n}");
    EXPECT_EQ(ModeOf(path), 0644u);
    EXPECT_EQ(ModeOf("/run/made/here"), 0755u);
    sandbox::WriteFile(path, "old", 0600);
    const mode_t mask = umask(0077);
    EXPECT_EQ(ServiceCfgObjectWriteFile(path.c_str(), object), 0);
    umask(mask);
    EXPECT_EQ(ModeOf(path), 0644u);
    EXPECT_EQ(Entries("/run/made/here").size(), 1u);

    const size_t mark = LogMark();
    MarkRecord();
    EXPECT_EQ(ServiceCfgObjectWriteFile("x.cfg", object), -1);
    EXPECT_EQ(ServiceCfgObjectWriteFile(path.c_str(), nullptr), -1);
    EXPECT_EQ(ServiceCfgObjectWriteFile(nullptr, object), -1);
    const std::string at = R"(service/servicecfg_root_object_set\.cpp:\d+ )";
    EXPECT_EQ(LoggedSince(mark, at + R"(faild to get dir path \[x\.cfg\])"), 1) << sandbox::SyslogText();
    EXPECT_EQ(LoggedSince(mark, at + R"(Invaild Argument \(NULL != pObj\)=\[0\]\n?)"), 1);
    EXPECT_EQ(LoggedSince(mark, at + R"(Invaild Argument \(\(\(void \*\)0\) != szPath\)=\[0\]\n?)"), 1);
    json_object_put(object);
}

// A write that cannot finish leaves the old file as it was and no
// temporary file beside it: on a file system that fills up, and in a
// directory that cannot be written.
TEST(ServiceCfgObjectWriteFile, FailedWriteLeavesTheOldFile)
{
    const std::string old = "{\"old\": \"file\"}";
    json_object *big = json_object_new_object();
    json_object_object_add(big, "filler", json_object_new_string(std::string(64 * 1024, 'f').c_str()));

    {
        sandbox::TmpfsVolume full("/run/full", 32 * 1024);
        sandbox::WriteFile("/run/full/x.cfg", old);
        MarkRecord();
        EXPECT_EQ(ServiceCfgObjectWriteFile("/run/full/x.cfg", big), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_WRITE_FAILED);
        EXPECT_EQ(Entries("/run/full"), (std::map<std::string, std::string>{{"x.cfg", old}}));
    }
    {
        sandbox::TmpfsVolume readOnly("/run/ro", 1 << 20);
        sandbox::WriteFile("/run/ro/x.cfg", old);
        ASSERT_EQ(mount(nullptr, "/run/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
        MarkRecord();
        EXPECT_EQ(ServiceCfgObjectWriteFile("/run/ro/x.cfg", big), -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_OPEN_FAILED);
        EXPECT_EQ(Entries("/run/ro"), (std::map<std::string, std::string>{{"x.cfg", old}}));
    }
    // A directory at the name stays a directory.
    sandbox::WriteFile("/run/dir/x.cfg/inside", "kept");
    MarkRecord();
    EXPECT_EQ(ServiceCfgObjectWriteFile("/run/dir/x.cfg", big), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_RENAME_FAILED);
    EXPECT_EQ(Entries("/run/dir"), (std::map<std::string, std::string>{{"x.cfg/", ""}}));
    json_object_put(big);
}

TEST(ServiceCfgRootObjectSet, WritesTheLayerOfTheKind)
{
    json_object *object = json_tokener_parse(R"({"k": "v"})");
    ASSERT_EQ(ServiceCfgRootObjectSet("gamma", object, SERVICECFG_KIND_OVERRIDE), 0);
    EXPECT_EQ(sandbox::ReadFile(kOverrideDir + "/gamma.cfg"), "{\n  \"k\":\"v\"\n}");
    MarkRecord();
    EXPECT_EQ(ServiceCfgRootObjectSet("gamma", object, 5), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(ServiceCfgRootObjectSet("gamma", nullptr, SERVICECFG_KIND_RUNTIME), -1);
    EXPECT_FALSE(sandbox::Exists(kRuntimeDir + "/gamma.cfg"));
    json_object_put(object);
}

}  // namespace
