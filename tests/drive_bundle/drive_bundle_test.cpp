// The maker's drives and bundle SSDs among the machine's disks, and the
// drive-attribute database with its copy in "/tmp".
#include <gtest/gtest.h>

#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "drive_bundle/drive_bundle.h"
#include "lib/tlibc.h"
#include "tests/disk/disk_machine.h"

namespace {

constexpr const char *kDb = "/var/lib/drive_attribute/drive_attribute.db";
constexpr const char *kCopy = "/tmp/drive_attribute.db";

// Masks are given as a "0x" string, a bare hex string or a number. ModelConfiguration checks how
// each is read.
const std::string kBundleModel = R"("Model sda": {"is_bundle": 1, "bundle_reserve_1": 7, "bundle_smart_attrs": {
    "avg_erase_count": {"id": 173, "mask": "0xff00", "shift": 8},
    "power_on_hour": {"id": 9, "mask": 255, "shift": 0},
    "later_bad_block_count": {"id": 5, "mask": "ffffffffffff", "shift": 0}}})";

class DriveBundle : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The model name set here is the one that appears, in lower case, in the compatibility
        // database path used by BundleSsd.
        sandbox::WriteFile(diskmachine::kConf, std::string(diskmachine::kPorts) + "upnpmodelname=TS-877\n");
        diskmachine::AddDisk("sda", 0);
        diskmachine::AddDisk("sdb", 1);
    }
};

// This collects each node's path in list order, so a test can compare a whole enumeration in one
// check.
std::vector<std::string> Paths(TOVADiskInfoList *list)
{
    std::vector<std::string> paths;
    for (; list != nullptr; list = list->next)
        paths.emplace_back(list->info->path);
    return paths;
}

// Only drives whose vendor names the maker are kept; a machine without any
// leaves the list as it was.
TEST_F(DriveBundle, OwnDrives)
{
    // Vendors are padded with blanks, as in sysfs. Only sdb, whose vendor is "Quorvane", is kept.
    sandbox::WriteFile("/sys/block/sda/device/vendor", "Other   \n");
    sandbox::WriteFile("/sys/block/sdb/device/vendor", "Quorvane\n");
    TOVADiskInfoList *list = nullptr;
    ASSERT_EQ(TOVADriveBundleOwnDriveEnum(&list), 1);
    EXPECT_EQ(Paths(list), std::vector<std::string>{"/dev/sdb"});
    TOVADiskInfoListFree(list);

    sandbox::WriteFile("/sys/block/sdb/device/vendor", "ATA     \n");
    // The pointer 0x1 is never dereferenced. It only shows that a machine without the maker's
    // drives leaves the caller's pointer as it was.
    TOVADiskInfoList *untouched = reinterpret_cast<TOVADiskInfoList *>(0x1);
    EXPECT_EQ(TOVADriveBundleOwnDriveEnum(&untouched), 0);
    EXPECT_EQ(untouched, reinterpret_cast<TOVADiskInfoList *>(0x1));
    EXPECT_EQ(TOVADriveBundleOwnDriveEnum(nullptr), -1);
}

TEST_F(DriveBundle, Rotational)
{
    const std::string flag = "/sys/block/sda/queue/rotational";
    sandbox::WriteFile(flag, "0\n");
    EXPECT_EQ(TOVADiskIsSsd("/dev/sda"), 1);
    sandbox::WriteFile(flag, "1\n");
    EXPECT_EQ(TOVADiskIsSsd("/dev/sda"), 0);
    sandbox::WriteFile(flag, "");
    // An empty flag file reads as not rotating, so the drive counts as an SSD. A missing file, or
    // a bare name, gives -1.
    EXPECT_EQ(TOVADiskIsSsd("/dev/sda"), 1);
    unlink(flag.c_str());
    EXPECT_EQ(TOVADiskIsSsd("/dev/sda"), -1);
    EXPECT_EQ(TOVADiskIsSsd("sda"), -1);
}

TEST_F(DriveBundle, ModelConfiguration)
{
    struct Case {
        const char *name;
        std::string db;
        int result;
    } cases[] = {
        {"bundle model", "{" + kBundleModel + "}", 0},
        {"not a bundle", R"({"Model sda": {"is_bundle": 0}})", 1},
        {"no bundle member", R"({"Model sda": {}})", 1},
        {"model not listed", R"({"Other": {"is_bundle": 1}})", 2},
        {"attribute missing", R"({"Model sda": {"is_bundle": 1, "bundle_reserve_1": 7, "bundle_smart_attrs": {
            "avg_erase_count": {"id": 173, "mask": "0xff00", "shift": 8},
            "later_bad_block_count": {"id": 5, "mask": "ff", "shift": 0}}}})",
         -1},
        {"attribute without its shift", R"({"Model sda": {"is_bundle": 1, "bundle_reserve_1": 7, "bundle_smart_attrs": {
            "avg_erase_count": {"id": 173, "mask": "0xff00"}}}})",
         -1},
        {"reserve missing", R"({"Model sda": {"is_bundle": 1, "bundle_smart_attrs": {}}})", -1},
        {"not JSON", "{", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the copy makes each case read the database it has just written.
        unlink(kCopy);
        sandbox::WriteFile(kDb, c.db);
        TOVADriveBundleModelConf *conf = nullptr;
        EXPECT_EQ(TOVADriveBundleModelConfGet("/dev/sda", &conf), c.result);
        // A configuration is handed out only with result 0.
        EXPECT_EQ(conf != nullptr, c.result == 0);
        if (c.result == 0 && conf != nullptr) {
            EXPECT_EQ(conf->bundleReserve, 7);
            // The threshold is not in the JSON, so it stays 0.
            EXPECT_EQ(conf->badBlockCountThreshold, 0);
            struct Expected {
                int kind, id, shift;
                uint64_t mask;
            } expected[] = {{TOVA_BUNDLE_LATER_BAD_BLOCK_COUNT, 5, 0, 0xffffffffffffULL},
                            {TOVA_BUNDLE_POWER_ON_HOUR, 9, 0, 0x255},
                            {TOVA_BUNDLE_AVG_ERASE_COUNT, 173, 8, 65280}};
            const TOVADriveBundleSmartAttr *node = conf->smartAttrs;
            for (const Expected &e : expected) {
                ASSERT_NE(node, nullptr);
                EXPECT_EQ(node->kind, e.kind);
                EXPECT_EQ(node->id, e.id);
                EXPECT_EQ(node->shift, e.shift);
                EXPECT_EQ(node->mask, e.mask);
                node = node->next;
            }
            EXPECT_EQ(node, nullptr);
        }
        // Freeing sets the caller's pointer to null. It is also called when conf is already null.
        TOVADriveBundleModelConfFree(&conf);
        EXPECT_EQ(conf, nullptr);
    }
}

// The copy in "/tmp" is read only as root's regular file; any other is
// replaced by a new one, never written through.
TEST_F(DriveBundle, DatabaseCopy)
{
    const std::string listed = "{" + kBundleModel + "}";
    const std::string unlisted = R"({"Other": {"is_bundle": 1}})";
    const auto load = [] {
        json_object *model = TOVADriveAttributeDbLoad("/dev/sda");
        const bool found = model != nullptr;
        // The model object is released straight away, so the lambda reports only whether it was
        // found.
        json_object_put(model);
        return found;
    };
    const auto copyIsRoots = [] {
        struct stat st;
        return lstat(kCopy, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
    };

    unlink(kCopy);
    sandbox::WriteFile(kDb, listed);
    EXPECT_TRUE(load());
    // The first load leaves a regular file owned by root at kCopy.
    EXPECT_TRUE(copyIsRoots());
    // Root's copy answers, whatever the database says now.
    sandbox::WriteFile(kDb, unlisted);
    EXPECT_TRUE(load());

    // A user's file at the name is not believed.
    sandbox::WriteFile(kCopy, listed);
    ASSERT_EQ(chown(kCopy, 1000, 1000), 0);
    // The user's copy is replaced by a new copy of the database, which now lacks the model, so the
    // load fails with KEY_NOT_FOUND.
    EXPECT_FALSE(load());
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_KEY_NOT_FOUND);
    EXPECT_TRUE(copyIsRoots());

    // A link at the name is replaced, and what it named is left alone.
    unlink(kCopy);
    sandbox::WriteFile("/etc/victim", "victim\n");
    ASSERT_EQ(symlink("/etc/victim", kCopy), 0);
    sandbox::WriteFile(kDb, listed);
    // The link is replaced by a copy of the listed database, so the load succeeds and the linked
    // file keeps its text.
    EXPECT_TRUE(load());
    EXPECT_EQ(sandbox::ReadFile("/etc/victim"), "victim\n");
    EXPECT_TRUE(copyIsRoots());

    unlink(kCopy);
    unlink(kDb);
    // With neither the copy nor the database present, the load fails with FILE_MISSING.
    EXPECT_FALSE(load());
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_FILE_MISSING);
}

// A solid-state drive of a bundle model that the installed system supports;
// a cached answer is taken as it stands.
TEST_F(DriveBundle, BundleSsd)
{
    drivesim::Simulator sim;
    sim.Add("/dev/sda", diskmachine::AtaDrive("SERIAL 1", 40));
    sandbox::WriteFile("/etc.defaults/VERSION", "base=\"7321\"\nnano=\"0\"\n");
    sandbox::WriteFile("/sys/block/sda/queue/rotational", "0\n");
    sandbox::WriteFile(kDb, "{" + kBundleModel + "}");
    const std::string compat = "/var/lib/disk-compatibility/ts-877_host_v7.db";
    // This writes the compatibility database with the given rating for the model "Model sda".
    const auto rate = [&](const char *compatibility) {
        sandbox::WriteFile(compat, std::string(R"({"disk_compatbility_info": {"Model sda": {"default":
            {"compatibility_interval": [{"compatibility": ")") + compatibility + "\"}]}}}}");
    };
    rate("support");
    // All three conditions hold: the drive is an SSD, the model is a bundle and it is rated
    // "support".
    EXPECT_EQ(TOVASsdBundleIsBundleSsd("/dev/sda"), 1);
    rate("unverified");
    EXPECT_EQ(TOVASsdBundleIsBundleSsd("/dev/sda"), 0);
    rate("support");
    sandbox::WriteFile("/sys/block/sda/queue/rotational", "1\n");
    EXPECT_EQ(TOVASsdBundleIsBundleSsd("/dev/sda"), 0);
    sandbox::WriteFile("/run/tovastorage/disks/sda/is_bundle_ssd", "1\n");
    // The cached "1" is taken even though the drive now rotates.
    EXPECT_EQ(TOVASsdBundleIsBundleSsd("/dev/sda"), 1);
}

}  // namespace
