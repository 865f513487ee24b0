// A drive rated against the drive-compatibility database of its enclosure,
// the timelines of the database, and the vendor and pattern matches.
#include <gtest/gtest.h>

#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "lib/json/unique_json.h"
#include "tests/disk/bounded_call.h"
#include "tests/disk/disk_machine.h"

namespace {

using diskmachine::LoggedSince;

// Path the database lookup is expected to produce for the machine SetUp writes: DatabasePath
// expects the conf's model name " TS-877 " to appear here without its spaces and in lower case.
constexpr const char *kDb = "/var/lib/disk-compatibility/ts-877_host_v7.db";
// Regular-expression prefix for every expected log line: the source file, with its dot escaped so
// it matches only a literal dot, then a line number. Each test puts it in front of the message
// text before counting with LoggedSince.
constexpr const char *kCompatSource = "disk/disk_compatibility_get\\.cpp:[0-9]+ ";

// A timeline whose versions and interval texts are given as JSON.
std::string Timeline(const std::string &versions, const std::vector<std::string> &intervals)
{
    // The JSON is built by joining strings. The versions text is spliced in raw, so callers pass a
    // JSON array of numbers or quoted strings. Each interval text goes inside quotes without
    // escaping. For example, Timeline("[100]", {"a", "b"}) gives {"hlx_ver": [100],
    // "compatibility_interval": [{"compatibility": "a"}, {"compatibility": "b"}]}.
    std::string json = "{";
    // An empty versions argument leaves out the hlx_ver member altogether, which the "no versions"
    // case needs. Passing "[]" instead keeps the member as an empty array.
    if (!versions.empty())
        json += R"("hlx_ver": )" + versions + ", ";
    json += R"("compatibility_interval": [)";
    // The comma goes before every element except the first, so a single interval gives no stray
    // separator.
    for (size_t i = 0; i < intervals.size(); ++i)
        json += (i > 0 ? ", " : "") + std::string(R"({"compatibility": ")") + intervals[i] + "\"}";
    return json + "]}";
}

// A timeline with one interval and no version list, so the one text holds for every version.
std::string Always(const std::string &compatibility)
{
    return Timeline("", {compatibility});
}

// The cases expect N versions to bound N+1 intervals. Interval 0 holds before the first version,
// and interval i holds from version i on, that version included. For example, 150.0 lies between
// 100.0 and 200.0 and so gets interval 1, "unverified". In the case with versions ["x", 100], the
// unreadable "x" keeps its place but never starts an interval, so 150.0 still gets interval 2.
TEST(CompatTimeline, IntervalInForce)
{
    // The two versions are a JSON number and a JSON string, which shows that both forms are read.
    const std::string twoVersions = Timeline("[100.0, \"200.0\"]", {"not_support", "unverified", "support"});
    // The cases on this timeline expect 7321.10 to fall on or after 7321.1, and 7321.0 to fall
    // before it.
    const std::string minorTen = Timeline("[\"7321.1\"]", {"unverified", "support"});
    struct Case {
        const char *name;
        std::string timeline;
        const char *version;
        // Return code of the call. The out value is checked separately, because an interval with
        // no text gives 0 together with DISK_COMPAT_ERROR.
        int result;
        int compatClass;
    } cases[] = {
        {"below the first version", twoVersions, "99.9", 0, DISK_COMPAT_NOT_SUPPORT},
        {"equal to the first version", twoVersions, "100.0", 0, DISK_COMPAT_UNVERIFIED},
        {"between", twoVersions, "150.0", 0, DISK_COMPAT_UNVERIFIED},
        {"equal to the last version", twoVersions, "200.0", 0, DISK_COMPAT_SUPPORT},
        {"after the last version", twoVersions, "300.0", 0, DISK_COMPAT_SUPPORT},
        {"nano 10 reads as nano 1", minorTen, "7321.10", 0, DISK_COMPAT_SUPPORT},
        {"nano 0 before nano 1", minorTen, "7321.0", 0, DISK_COMPAT_UNVERIFIED},
        {"no versions: one interval for all", Always("support"), "5.0", 0, DISK_COMPAT_SUPPORT},
        {"empty versions: one interval", Timeline("[]", {"not_support"}), "5.0", 0, DISK_COMPAT_NOT_SUPPORT},
        {"texts are exact", Always("SUPPORT"), "5.0", 0, DISK_COMPAT_UNVERIFIED},
        {"unknown text", Always("maybe"), "5.0", 0, DISK_COMPAT_UNVERIFIED},
        {"an unreadable version is passed over", Timeline("[\"x\", 100]", {"support", "unverified", "not_support"}),
         "150.0", 0, DISK_COMPAT_NOT_SUPPORT},
        {"interval without its text", R"({"hlx_ver": [], "compatibility_interval": [{}]})", "5.0", 0,
         DISK_COMPAT_ERROR},
        {"both arrays missing", "{}", "5.0", -1, -7},
        {"one interval too few", Timeline("[100]", {"support"}), "5.0", -1, -7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UniqueJson node(json_tokener_parse(c.timeline.c_str()));
        ASSERT_TRUE(node);
        // The out value starts at -7 so a case can show that the call wrote nothing. Both -1 cases
        // expect it to still be -7.
        int compatClass = -7;
        EXPECT_EQ(TOVADiskCompatTimelineGet(node.get(), c.version, &compatClass), c.result);
        EXPECT_EQ(compatClass, c.compatClass);
    }
    int compatClass = -7;
    // A null timeline node fails with -1 before anything is written.
    EXPECT_EQ(TOVADiskCompatTimelineGet(nullptr, "1.0", &compatClass), -1);
}

// Each of `times` groups around the last, each followed by `repetition`.
std::string NestedGroups(const std::string &inner, const std::string &repetition, int times)
{
    // The pattern opens `times` groups, then the inner text, then closes each group followed by
    // the repetition. For example, NestedGroups("S", "+", 2) gives "((S)+)+".
    std::string pattern(static_cast<size_t>(times), '(');
    pattern += inner;
    for (int i = 0; i < times; ++i)
        pattern += ")" + repetition;
    return pattern;
}

// Fixture for a machine whose conf names the model TS-877 and has one disk, sda, on host 0.
class CompatMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The spaces around the model name are left in on purpose, since DatabasePath expects them
        // to be gone from the database file name.
        sandbox::WriteFile(diskmachine::kConf, std::string(diskmachine::kPorts) + "upnpmodelname= TS-877 \n");
        diskmachine::AddDisk("sda", 0);
    }
    // Writes the sysfs model and vendor files for sda. A null vendor leaves the drive with no
    // vendor file, which the "vendor unknown" rating case needs.
    static void SetDrive(const std::string &model, const char *vendor)
    {
        sandbox::WriteFile("/sys/block/sda/device/model", model + "\n");
        // The unlink runs first so that a vendor file from an earlier case cannot survive when
        // this case passes null.
        unlink("/sys/block/sda/device/vendor");
        if (vendor != nullptr)
            sandbox::WriteFile("/sys/block/sda/device/vendor", std::string(vendor) + "\n");
    }
};

// The kernel's vendor of a SCSI drive stays; an ATA drive's comes from its
// model; a cached vendor is taken before either.
TEST_F(CompatMachine, Vendor)
{
    // A kernel vendor of "ATA     " (padded to eight characters) makes the model prefix decide the
    // vendor. A model with no known prefix keeps the padded kernel text as it is. Any other kernel
    // vendor is kept, and a cached vendor file overrides all of these.
    struct Case {
        const char *model;
        const char *vendor;
        const char *cached;
        const char *expected;
    } cases[] = {
        {"WDC WD40EFRX", "ATA     ", nullptr, "Western Digital"},
        {"D123-ABC", "ATA     ", nullptr, "IBM"},
        {"st4000vn008", "ATA     ", nullptr, "Seagate"},
        {"Model Z", "ATA     ", nullptr, "ATA     "},
        {"WDC WD40EFRX", "Quorvane", nullptr, "Quorvane"},
        {"WDC WD40EFRX", "ATA     ", "Quorvane", "Quorvane"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        SetDrive(c.model, c.vendor);
        // The cached vendor file is removed every round, so a cache from an earlier case cannot
        // decide this one.
        unlink("/run/tovastorage/disks/sda/vendor");
        if (c.cached != nullptr)
            sandbox::WriteFile("/run/tovastorage/disks/sda/vendor", c.cached);
        char vendor[32] = "";
        EXPECT_EQ(TOVADiskVendorGet("/dev/sda", vendor, sizeof vendor), 0);
        EXPECT_STREQ(vendor, c.expected);
        // Own brand is 1 exactly when the resolved vendor is the own-brand string. This includes
        // the case where that string comes only from the cache while the kernel says "ATA".
        EXPECT_EQ(TOVADiskIsOwnBrand("/dev/sda"), std::string(c.expected) == "Quorvane" ? 1 : 0);
    }
    unlink("/run/tovastorage/disks/sda/vendor");
    unlink("/sys/block/sda/device/vendor");
    // With neither a sysfs vendor nor a cache, the drive counts as not own brand, and matching
    // against the empty vendor gives 1.
    EXPECT_EQ(TOVADiskIsOwnBrand("/dev/sda"), 0);
    EXPECT_EQ(TOVADiskVendorMatch("/dev/sda", ""), 1);
    // A null device path is rejected with -1.
    EXPECT_EQ(TOVADiskIsOwnBrand(nullptr), -1);
}

TEST_F(CompatMachine, DatabasePath)
{
    char path[4095] = "";
    ASSERT_EQ(TOVADiskCompatDbPathGet("/dev/sda", path, sizeof path), 0);
    EXPECT_STREQ(path, kDb);
}

// The drive reports firmware "FW1"; the rating for each database.
TEST_F(CompatMachine, Rating)
{
    // Single-interval timelines reused as the values of database entries.
    const std::string support = Always("support");
    const std::string notSupport = Always("not_support");
    const std::string unverified = Always("unverified");
    // In file order, the cases expect the following. A key equal to the model is chosen over an
    // earlier pattern. Otherwise keys are tried as unanchored, case-insensitive patterns: "(" does
    // not compile and is skipped, and "y[0-9]" matches "MODEL Y2" before "model" is reached. A
    // firmware member beats "default". not_support becomes DISK_COMPAT_NOT_SUPPORT_OWN for the
    // own-brand vendor only. With force 0 and nothing in the conf that switches the check on, the
    // result is DISK_COMPAT_NOT_CHECKED.
    struct Case {
        const char *name;
        const char *model;
        const char *vendor;
        std::string database;  // the "disk_compatbility_info" member, or the whole file when it starts with '!'
        int build, nano, force;
        int expected;
        const char *message;  // logged by the rating, or null
    } cases[] = {
        {"own key before an earlier pattern", "Model X", "ATA",
         R"({"Model.*": {"default": )" + notSupport + R"(}, "Model X": {"FW1": )" + support + "}}", 7321, 0, 1,
         DISK_COMPAT_SUPPORT, nullptr},
        {"first matching pattern in file order", "MODEL Y2", "ATA",
         R"({"(": {"default": )" + notSupport + R"(}, "y[0-9]": {"default": )" + support +
             R"(}, "model": {"default": )" + notSupport + "}}",
         7321, 0, 1, DISK_COMPAT_SUPPORT, nullptr},
        {"no key matches", "Other", "ATA", R"({"Model": {"default": )" + support + "}}", 7321, 0, 1,
         DISK_COMPAT_UNVERIFIED, nullptr},
        {"firmware member before default", "Model X", "ATA",
         R"({"Model X": {"default": )" + support + R"(, "FW1": )" + unverified + "}}", 7321, 0, 1,
         DISK_COMPAT_UNVERIFIED, nullptr},
        {"no firmware member, no default", "Model X", "ATA", R"({"Model X": {"FW2": )" + support + "}}", 7321, 0, 1,
         DISK_COMPAT_ERROR, "There's no default firmware for disk model info .*"},
        {"not supported, own brand", "Model X", "Quorvane", R"({"Model X": {"default": )" + notSupport + "}}", 7321,
         0, 1, DISK_COMPAT_NOT_SUPPORT_OWN, nullptr},
        {"not supported, other vendor", "Model X", "Other", R"({"Model X": {"default": )" + notSupport + "}}", 7321,
         0, 1, DISK_COMPAT_NOT_SUPPORT, nullptr},
        {"not supported, vendor unknown", "Model X", nullptr, R"({"Model X": {"default": )" + notSupport + "}}",
         7321, 0, 1, DISK_COMPAT_NOT_SUPPORT, nullptr},
        {"nano 10 is nano 1", "Model X", "ATA",
         R"({"Model X": {"default": )" + Timeline("[\"7321.1\"]", {"unverified", "support"}) + "}}", 7321, 10, 1,
         DISK_COMPAT_SUPPORT, nullptr},
        {"before nano 1", "Model X", "ATA",
         R"({"Model X": {"default": )" + Timeline("[\"7321.1\"]", {"unverified", "support"}) + "}}", 7321, 0, 1,
         DISK_COMPAT_UNVERIFIED, nullptr},
        {"timeline unusable", "Model X", "ATA", R"({"Model X": {"default": {}}})", 7321, 0, 1, DISK_COMPAT_ERROR,
         "Failed to get compatibility timeline from database"},
        {"not switched on, not forced", "Model X", "ATA", R"({"Model X": {"default": )" + support + "}}", 7321, 0, 0,
         DISK_COMPAT_NOT_CHECKED, nullptr},
        {"database member missing", "Model X", "ATA", "!{}", 7321, 0, 1, DISK_COMPAT_ERROR,
         "Failed to parse compatibility database .*"},
        {"database member not an object", "Model X", "ATA", R"(!{"disk_compatbility_info": [1]})", 7321, 0, 1,
         DISK_COMPAT_ERROR, "Failed to parse compatibility database .*"},
        {"not JSON", "Model X", "ATA", "!{", 7321, 0, 1, DISK_COMPAT_ERROR,
         "Failed to load Compatibility database .*"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh simulator, so drive state from one case cannot carry over to the
        // next.
        drivesim::Simulator sim;
        sim.Add("/dev/sda", diskmachine::AtaDrive("SERIAL 1", 40));
        SetDrive(c.model, c.vendor);
        // A leading '!' means the rest of the text is written as the whole file. Otherwise the
        // case text is wrapped as the value of the "disk_compatbility_info" member.
        sandbox::WriteFile(kDb, c.database[0] == '!' ? c.database.substr(1)
                                                     : R"({"disk_compatbility_info": )" + c.database + "}");
        // The syslog length is recorded first so LoggedSince counts only lines written by this one
        // call.
        const size_t mark = sandbox::Syslog().size();
        EXPECT_EQ(TOVADiskCompatibilityGet("/dev/sda", c.build, c.nano, c.force), c.expected);
        if (c.message != nullptr) {
            EXPECT_EQ(LoggedSince(mark, kCompatSource + std::string(c.message)), 1);
        }
        // A model entry with neither its firmware nor a default is expected to log two more lines,
        // one for each level the failure passes through.
        if (std::string(c.name) == "no firmware member, no default") {
            EXPECT_EQ(LoggedSince(mark, std::string(kCompatSource) +
                                            "Failed to get default time line for disk model Model X firmware FW1"),
                      1);
            EXPECT_EQ(LoggedSince(mark, std::string(kCompatSource) + "Failed to get compatibility info"), 1);
        }
    }
}

// A database that is not a regular file, or a model name that would lead out
// of the databases' directory, rates nothing.
TEST_F(CompatMachine, DatabaseNotRated)
{
    drivesim::Simulator sim;
    sim.Add("/dev/sda", diskmachine::AtaDrive("SERIAL 1", 40));
    SetDrive("Model X", "ATA");
    const std::string supported = R"({"disk_compatbility_info": {"Model X": {"default": )" + Always("support") + "}}}";

    // The parent directory may already exist from an earlier test, so EEXIST is accepted.
    ASSERT_EQ(mkdir("/var/lib/disk-compatibility", 0755) == 0 || errno == EEXIST, true);
    // A directory at the database path is not a regular file. The rating is expected to fail and
    // to log the "is not exist" message.
    ASSERT_EQ(mkdir(kDb, 0755), 0);
    size_t mark = sandbox::Syslog().size();
    EXPECT_EQ(TOVADiskCompatibilityGet("/dev/sda", 7321, 0, 1), DISK_COMPAT_ERROR);
    EXPECT_EQ(LoggedSince(mark, std::string(kCompatSource) + "Compatibility database " + kDb + " is not exist"), 1);
    // The directory is removed so the path is free for the symlink cases that follow.
    ASSERT_EQ(rmdir(kDb), 0);

    sandbox::WriteFile("/tmp/x_host_v7.db", supported);
    // A link to an existing regular file is followed and rated.
    ASSERT_EQ(symlink("/tmp/x_host_v7.db", kDb), 0);
    EXPECT_EQ(TOVADiskCompatibilityGet("/dev/sda", 7321, 0, 1), DISK_COMPAT_SUPPORT);  // root's own directory
    ASSERT_EQ(unlink(kDb), 0);
    // A dangling link leaves nothing to read, so the rating is an error.
    ASSERT_EQ(symlink("/tmp/nothing", kDb), 0);
    EXPECT_EQ(TOVADiskCompatibilityGet("/dev/sda", 7321, 0, 1), DISK_COMPAT_ERROR);

    // Each model name holds ".." or "/". The path lookup is expected to refuse it with -1 and the
    // rating to log the path failure, without any file being opened.
    for (const char *model : {"../../../tmp/x", "..", "a/b"}) {
        SCOPED_TRACE(model);
        // Each round replaces the conf's model name, which is the input the database path is
        // derived from.
        sandbox::WriteFile(diskmachine::kConf, std::string(diskmachine::kPorts) + "upnpmodelname=" + model + "\n");
        char path[4095] = "";
        EXPECT_EQ(TOVADiskCompatDbPathGet("/dev/sda", path, sizeof path), -1);
        mark = sandbox::Syslog().size();
        EXPECT_EQ(TOVADiskCompatibilityGet("/dev/sda", 7321, 0, 1), DISK_COMPAT_ERROR);
        EXPECT_EQ(LoggedSince(mark, std::string(kCompatSource) + "Failed to get database path on /dev/sda"), 1);
    }
}

// A key that would cost more than a small cap to compile is passed over as a
// key that does not compile, and the walk goes on to the next; a key of
// stacked repetitions costs little and is read as POSIX reads it.
TEST_F(CompatMachine, CostlyKeyPassedOver)
{
    // The database holds the case key mapped to "support", followed by "ST" mapped to
    // "unverified". DISK_COMPAT_UNVERIFIED therefore means the case key was passed over and the
    // walk reached "ST". DISK_COMPAT_SUPPORT means the case key itself matched.
    drivesim::Simulator sim;
    sim.Add("/dev/sda", diskmachine::AtaDrive("SERIAL 1", 40));
    SetDrive("ST4000VN008-2DR166", "ATA");
    std::string optionals;
    // Twenty bounded optional groups in a row make a key that is costly to compile, even though it
    // is short as text.
    for (int i = 0; i < 20; ++i)
        optionals += "(S?){255}";
    struct Case {
        std::string key;
        int expected;
    } cases[] = {
        {"^" + optionals + "T", DISK_COMPAT_UNVERIFIED},
        {"^(S*)*\\1T", DISK_COMPAT_UNVERIFIED},
        {"^ST4{0,1001}", DISK_COMPAT_UNVERIFIED},
        {"^ST" + std::string(24, '+'), DISK_COMPAT_SUPPORT},
        {"^" + NestedGroups("S", "+", 24) + "T", DISK_COMPAT_SUPPORT},
        {"^st[0-9]+(vn|ne)[0-9]{3}", DISK_COMPAT_SUPPORT},
        {"^(ST)+40{0,255}", DISK_COMPAT_SUPPORT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        UniqueJson key(json_object_new_string(c.key.c_str()));
        // json-c writes the key so that quotes and backslashes in the pattern survive as JSON. The
        // case key must come before "ST" in the file, because the walk stops at the first matching
        // key.
        sandbox::WriteFile(kDb, R"({"disk_compatbility_info": {)" + std::string(json_object_to_json_string(key.get())) +
                                    R"(: {"default": )" + Always("support") + R"(}, "ST": {"default": )" +
                                    Always("unverified") + "}}}");
        // boundedcall::Run reports both the rating and how much the memory grew during the call.
        // The growth must stay under kMemoryKb, so a costly key cannot pass just by finishing.
        const boundedcall::Costed costed =
            boundedcall::Run([] { return TOVADiskCompatibilityGet("/dev/sda", 7321, 0, 1); });
        EXPECT_EQ(costed.answer, c.expected);
        EXPECT_GE(costed.grownKb, 0);
        EXPECT_LT(costed.grownKb, boundedcall::kMemoryKb);
    }
}

TEST_F(CompatMachine, InstalledVersion)
{
    drivesim::Simulator sim;
    sim.Add("/dev/sda", diskmachine::AtaDrive("SERIAL 1", 40));
    SetDrive("Model X", "ATA");
    sandbox::WriteFile(kDb, R"({"disk_compatbility_info": {"Model X": {"default": )" +
                                Timeline("[\"7321.1\"]", {"unverified", "support"}) + "}}}");
    // Base 7321 with nano 10 is read as 7321.10, which the timeline places at or after 7321.1, so
    // the result is support.
    sandbox::WriteFile("/etc.defaults/VERSION", "base=\"7321\"\nnano=\"10\"\n");
    int build = 0;
    int nano = 0;
    ASSERT_EQ(TOVAHlxVersionGet(&build, &nano), 0);
    EXPECT_EQ(build, 7321);
    EXPECT_EQ(nano, 10);
    EXPECT_EQ(TOVADiskCompatibilityGetCurrent("/dev/sda", 1), DISK_COMPAT_SUPPORT);

    // A base that is not a number is still read successfully, as build 0. Build 0 falls before
    // 7321.1, so the rating becomes unverified.
    sandbox::WriteFile("/etc.defaults/VERSION", "base=\"x\"\nnano=\"1\"\n");
    ASSERT_EQ(TOVAHlxVersionGet(&build, &nano), 0);
    EXPECT_EQ(build, 0);
    EXPECT_EQ(TOVADiskCompatibilityGetCurrent("/dev/sda", 1), DISK_COMPAT_UNVERIFIED);

    // With no base line, reading the version fails, and the current-version rating reports an
    // error instead of guessing a version.
    sandbox::WriteFile("/etc.defaults/VERSION", "nano=\"1\"\n");
    EXPECT_EQ(TOVAHlxVersionGet(&build, &nano), -1);
    EXPECT_EQ(TOVADiskCompatibilityGetCurrent("/dev/sda", 1), DISK_COMPAT_ERROR);
}

}  // namespace
