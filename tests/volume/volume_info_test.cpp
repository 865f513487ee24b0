// Volume lists built from the volume table and the mounts of the sandbox,
// with the volume attribute and the cluster-storage bricks that keep
// volumes out of them.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "tests/fs/mount_fixture.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"
#include "volume/volume.h"

namespace {

using fsfixture::Mount;

constexpr const char *kTable = "/run/tovastorage/volumetab";
constexpr const char *kAttribute = "user.tova.vol.attr";
constexpr uint64_t kMiB = 1024 * 1024;
// Both this and the next name are longer than 31 characters, so the lists show them cut, as in
// usb1_v_.
const std::string kLongDevice = "/dev/sdv1-with-a-rather-long-device-name";
const std::string kLongMountPoint = "/volumeUSB1/usbshare1-1-with-a-long-name";

void SetAttribute(const std::string &path, const std::string &value)
{
    ASSERT_EQ(setxattr(path.c_str(), kAttribute, value.data(), value.size(), 0), 0) << path;
}

void MakeStorageNode()
{
    // Joined membership plus role 1, whose low bit marks a storage node, so bricks on volume roots
    // keep those volumes out of the lists.
    sandbox::WriteFile("/etc/tovainfo.conf", "join_hlx_rmc=yes\n");
    sandbox::WriteFile("/var/packages/GlusterfsMgmt/etc/tovagluster.conf", "role=1\ngluster_id=c1\n");
}

std::string Size(uint64_t bytes)
{
    // tmpfs size option, given in bytes.
    return "size=" + std::to_string(bytes);
}

// A VOLUME_INFO record without its link, so whole lists compare with the defaulted equality.
struct Volume {
    int number, pathType, container, fsType;
    std::string device;
    int hasFSInfo;
    std::string mountPoint;
    uint64_t availBytes, totalBytes;
    int writable;
    bool operator==(const Volume &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Volume &v)
{
    return out << "{" << v.number << " type " << v.pathType << " cnr " << v.container << " fs " << v.fsType << " "
               << v.device << " info " << v.hasFSInfo << " " << v.mountPoint << " " << v.availBytes << "/"
               << v.totalBytes << " w " << v.writable << "}";
}

// A list answered by the library, freed with its own free function.
class VolumeList {
public:
    explicit VolumeList(VOLUME_INFO *list) : list_(list) {}
    ~VolumeList() { TOVAVolumeInfoListFree(list_); }
    // Copying is deleted because two owners would free the same list.
    VolumeList(const VolumeList &) = delete;
    VolumeList &operator=(const VolumeList &) = delete;

    std::vector<Volume> Get() const
    {
        std::vector<Volume> volumes;
        // Follows the next links from the head, so the vector keeps the library's order.
        for (const VOLUME_INFO *v = list_; v != nullptr; v = v->next)
            volumes.push_back({v->number, v->pathType, v->container, v->fsType, v->device, v->hasFSInfo,
                               v->mountPoint, v->availBytes, v->totalBytes, v->writable});
        return volumes;
    }
    std::vector<std::string> MountPoints() const
    {
        std::vector<std::string> mountPoints;
        for (const Volume &v : Get())
            mountPoints.push_back(v.mountPoint);
        return mountPoints;
    }

private:
    VOLUME_INFO *list_;
};

// A machine with volumes of every kind: mounted read-write, read-only,
// crashed, not mounted, one that its attribute keeps out of the lists, one
// that holds cluster-storage bricks on a storage node, an expansion-unit
// volume, and USB and eSATA shares. The table lists them out of order.
class VolumeLists : public testing::Test {
protected:
    void SetUp() override
    {
        // Each row gives the device, mount point, status, task, location and container. /volume3
        // is crashed, /volume2 is building and mounted read-only, /volume4 and the eSATA share
        // have rows but no mounts, and the rows are out of numeric order.
        sandbox::WriteFile(kTable,
                           "/dev/md7 /volume7 normal none loc-eunit cnr-eunit\n"
                           "/dev/sdu1 /volumeUSB2/usbshare normal none loc-usb cnr-other\n"
                           "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
                           "/dev/md5 /volume5 normal none loc-internal cnr-internal\n"
                           "/dev/sds1 /volumeSATA1/satashare normal none loc-esata cnr-other\n"
                           "/dev/md3 /volume3 crashed none loc-internal cnr-internal\n"
                           "/dev/md6 /volume6 normal none loc-internal cnr-cross\n"
                           + kLongDevice + " " + kLongMountPoint + " normal none loc-usb cnr-other\n" +
                           "/dev/md4 /volume4 normal none loc-internal cnr-internal\n"
                           "/dev/md2 /volume2 normal building loc-internal cnr-internal\n");
        // Attribute value 2 with its NUL keeps /volume5 out unless VOLUME_WITH_UNLISTED is passed.
        SetAttribute("/volume5", std::string("2\0", 2));
        // A brick directory on /volume6's root keeps it out on this storage node unless
        // VOLUME_WITH_GLUSTER is passed.
        ASSERT_EQ(mkdir("/volume6/@brick1", 0755), 0);
        // Neither counts for a USB share.
        SetAttribute("/volumeUSB1/usbshare1-1-with-a-long-name", std::string("2\0", 2));
        ASSERT_EQ(mkdir("/volumeUSB1/usbshare1-1-with-a-long-name/@brick1", 0755), 0);
        MakeStorageNode();
    }

    // The mounts are members, so they are built before SetUp writes attributes and directories
    // onto them.
    Mount volume1_{"vol1", "/volume1", "tmpfs", 0, Size(kMiB)};
    Mount volume2_{"vol2", "/volume2", "tmpfs", MS_RDONLY, Size(2 * kMiB)};
    Mount volume3_{"vol3", "/volume3", "tmpfs", 0, Size(3 * kMiB)};
    Mount volume5_{"vol5", "/volume5", "tmpfs", 0, Size(5 * kMiB)};
    Mount volume6_{"vol6", "/volume6", "tmpfs", 0, Size(6 * kMiB)};
    Mount volume7_{"vol7", "/volume7", "tmpfs", 0, Size(7 * kMiB)};
    Mount usb1_{"usb1", "/volumeUSB1/usbshare1-1-with-a-long-name", "tmpfs", 0, Size(kMiB)};
    Mount usb2_{"usb2", "/volumeUSB2/usbshare", "tmpfs", MS_RDONLY, Size(kMiB)};

    const Volume v1_{1, VOLUME_PATH_INTERNAL, VOLUME_CNR_INTERNAL, FS_TYPE_EXT3, "/dev/vg1/volume_1", 1,
                     "/volume1", kMiB, kMiB, 1};
    // Mounted read-only, so writable is 0.
    const Volume v2_{2, VOLUME_PATH_INTERNAL, VOLUME_CNR_INTERNAL, FS_TYPE_EXT3, "/dev/md2", 1,
                     "/volume2", 2 * kMiB, 2 * kMiB, 0};
    // Crashed in the table, so it is reported not writable even though it is mounted read-write.
    const Volume v3_{3, VOLUME_PATH_INTERNAL, VOLUME_CNR_INTERNAL, FS_TYPE_EXT3, "/dev/md3", 1,
                     "/volume3", 3 * kMiB, 3 * kMiB, 0};
    // Listed but not mounted: file-system type -1, no file-system info, zero sizes and not
    // writable.
    const Volume v4_{4, VOLUME_PATH_INTERNAL, VOLUME_CNR_INTERNAL, -1, "/dev/md4", 0, "/volume4", 0, 0, 0};
    const Volume v5_{5, VOLUME_PATH_INTERNAL, VOLUME_CNR_INTERNAL, FS_TYPE_EXT3, "/dev/md5", 1,
                     "/volume5", 5 * kMiB, 5 * kMiB, 1};
    const Volume v6_{6, VOLUME_PATH_INTERNAL, VOLUME_CNR_CROSS, FS_TYPE_EXT3, "/dev/md6", 1,
                     "/volume6", 6 * kMiB, 6 * kMiB, 1};
    // The expansion-unit volume is kept by every internal query, whether the mask is 3, 0 or its
    // own location bit alone.
    const Volume v7_{7, VOLUME_PATH_INTERNAL, VOLUME_CNR_EUNIT, FS_TYPE_EXT3, "/dev/md7", 1,
                     "/volume7", 7 * kMiB, 7 * kMiB, 1};
    // Text fields cut to 31 characters.
    const Volume usb1_v_{1, VOLUME_PATH_USB, VOLUME_CNR_OTHER, FS_TYPE_EXT3, kLongDevice.substr(0, 31), 1,
                         kLongMountPoint.substr(0, 31), kMiB, kMiB, 1};
    const Volume usb2_v_{2, VOLUME_PATH_USB, VOLUME_CNR_OTHER, FS_TYPE_EXT3, "/dev/sdu1", 1,
                         "/volumeUSB2/usbshare", kMiB, kMiB, 0};
    // The unmounted eSATA share reports no file-system info, just as /volume4 does.
    const Volume sata1_v_{1, VOLUME_PATH_SATA, VOLUME_CNR_OTHER, -1, "/dev/sds1", 0,
                          "/volumeSATA1/satashare", 0, 0, 0};
};

TEST_F(VolumeLists, InternalVolumesSortedThenExternalInTableOrder)
{
    struct Case {
        int locationMask, flags;
        std::vector<Volume> expected;
    } cases[] = {
        // What the pre-check asks for.
        {3, 0, {v1_, v2_, v3_, v4_, v7_}},
        {0, 0, {v1_, v2_, v3_, v4_, v7_}},
        {VOLUME_LOC_EUNIT, 0, {v1_, v2_, v3_, v4_, v7_}},
        {3, VOLUME_WITH_UNLISTED, {v1_, v2_, v3_, v4_, v5_, v7_}},
        {3, VOLUME_WITH_GLUSTER, {v1_, v2_, v3_, v4_, v6_, v7_}},
        {0xF, 0, {v1_, v2_, v3_, v4_, v7_, usb2_v_, sata1_v_, usb1_v_}},
        {VOLUME_LOC_USB, 0, {usb2_v_, usb1_v_}},
        {VOLUME_LOC_ESATA, VOLUME_WITH_UNLISTED, {sata1_v_}},
    };
    // Internal volumes come out sorted by number, and the flags add /volume5 or /volume6 back.
    // External volumes then follow in table order, so mask 0xF gives USB2, then eSATA, then the
    // long-named USB1.
    for (const Case &c : cases) {
        SCOPED_TRACE("mask " + std::to_string(c.locationMask) + " flags " + std::to_string(c.flags));
        MarkRecord();
        VolumeList list(TOVAVolumeMountVolAllEnum(0, c.locationMask, c.flags));
        EXPECT_EQ(list.Get(), c.expected);
        // The USB-only and eSATA-only queries are not held to a cleared record.
        if (c.locationMask != VOLUME_LOC_USB && c.locationMask != VOLUME_LOC_ESATA) {
            EXPECT_EQ(TLIBCErrGet(), 0) << "success clears the record";
        }
    }
}

TEST_F(VolumeLists, FirstOnly)
{
    // The rows arrive last line first: the one record is that of the last
    // eligible line.
    VolumeList internal(TOVAVolumeMountVolInfoEnum(1, 0));
    EXPECT_EQ(internal.Get(), std::vector<Volume>{v2_});
    VolumeList both(TOVAVolumeMountVolAllEnum(1, 0xF, 0));
    // Each part keeps only its first row. The external part gives the long-named USB share, which
    // is the last external row in the table.
    EXPECT_EQ(both.Get(), (std::vector<Volume>{v2_, usb1_v_}));
}

TEST_F(VolumeLists, ConversionFailures)
{
    // A row whose mount point is no volume path fails the whole conversion.
    sandbox::WriteFile(kTable,
                       "/dev/md1 /volume1 normal none loc-internal cnr-internal\n"
                       "/dev/sdz1 /mnt/usb normal none loc-usb cnr-other\n");
    MarkRecord();
    VolumeList internal(TOVAVolumeMountVolAllEnum(0, 0xF, 0));
    // The internal part is built before the external row fails, so the list holds /volume1 while
    // three errors are logged along the chain.
    EXPECT_EQ(internal.MountPoints(), std::vector<std::string>{"/volume1"}) << "the first part still answers";
    for (const char *pattern : {
             R"(volume/volume_info\.cpp:\d+ Failed to parse volume path: /mnt/usb)",
             R"(volume/volume_info\.cpp:\d+ Fail to get vol info list by vol tab list)",
             R"(volume/volume_info\.cpp:\d+ Fail to enum external volume)",
         })
        EXPECT_TRUE(LoggedAt(LOG_ERR, pattern)) << pattern << "\n" << sandbox::SyslogText();

    // One that names a volume root and is still no volume path.
    sandbox::WriteFile(kTable, "/dev/md1 /volume1abc normal none loc-internal cnr-internal\n");
    // A name that merely starts with /volume1 is not enough: the whole enumeration returns null
    // with a conversion error.
    EXPECT_EQ(TOVAVolumeMountVolInfoEnum(0, 0), nullptr);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_CONVERSION);

    // An attribute that cannot be read leaves its volume out.
    sandbox::WriteFile(kTable,
                       "/dev/md1 /volume1 normal none loc-internal cnr-internal\n"
                       "/dev/md5 /volume5 normal none loc-internal cnr-internal\n");
    // A one-byte value without a NUL cannot be parsed, like the "5" case below, so the volume is
    // dropped even with VOLUME_WITH_UNLISTED.
    SetAttribute("/volume5", "x");
    VolumeList withoutBadAttribute(TOVAVolumeMountVolInfoEnum(0, VOLUME_WITH_UNLISTED));
    EXPECT_EQ(withoutBadAttribute.MountPoints(), std::vector<std::string>{"/volume1"});
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(volume/volume_info\.cpp:\d+ Failed to get volume attribute over \[/volume5\])"))
        << sandbox::SyslogText();

    VOLUME_TABLE_ROW row{};
    // A null output list is refused.
    EXPECT_EQ(VolumeInfoListFromVolumeTable(nullptr, &row, 0, 0), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

TEST_F(VolumeLists, AppendsBehindTheCallersList)
{
    VOLUME_TABLE_ROW usb{"/dev/sdu1", "/volumeUSB2/usbshare", VOLUME_STATUS_NORMAL, VOLUME_TASK_NONE,
                         VOLUME_CNR_OTHER, VOLUME_LOC_USB, nullptr};
    VOLUME_TABLE_ROW internal{"/dev/md7", "/volume7", VOLUME_STATUS_NORMAL, VOLUME_TASK_NONE, VOLUME_CNR_EUNIT,
                              VOLUME_LOC_EUNIT, &usb};
    VOLUME_INFO *list = nullptr;
    // The first call converts the USB row alone, and the second converts the internal row and,
    // through its link, the USB row again.
    ASSERT_EQ(VolumeInfoListFromVolumeTable(&list, &usb, 0, 0), 0);
    ASSERT_EQ(VolumeInfoListFromVolumeTable(&list, &internal, 0, 0), 0);
    // Ownership is taken only after both calls have succeeded.
    VolumeList owned(list);
    // Each call pushes at its head: rows given in reverse come out in order.
    EXPECT_EQ(owned.Get(), (std::vector<Volume>{usb2_v_, usb2_v_, v7_}));
}

TEST(VolumeInfoListSortByNumber, AscendingByRelinking)
{
    for (const std::vector<int> &numbers : std::vector<std::vector<int>>{
             {}, {4}, {3, 1, 2}, {1, 2, 3}, {5, 4, 3, 2, 1}, {2, 7, 2, -1, 7, 0}}) {
        VOLUME_INFO *list = nullptr;
        std::vector<const VOLUME_INFO *> nodes;
        // Built back to front, so the list reads in the vector's order.
        for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
            auto *node = static_cast<VOLUME_INFO *>(calloc(1, sizeof(VOLUME_INFO)));
            node->number = *it;
            node->next = list;
            list = node;
            nodes.push_back(node);
        }
        // Duplicates and negatives are kept: {2,7,2,-1,7,0} sorts to {-1,0,2,2,7,7}, and an empty
        // list stays null.
        list = VolumeInfoListSortByNumber(list);
        std::vector<int> sorted;
        for (const VOLUME_INFO *v = list; v != nullptr; v = v->next) {
            sorted.push_back(v->number);
            EXPECT_NE(std::find(nodes.begin(), nodes.end(), v), nodes.end()) << "the same records, relinked";
        }
        std::vector<int> expected = numbers;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted, expected);
        TOVAVolumeInfoListFree(list);
    }
}

TEST(VolumeTableAbsent, EmptyLists)
{
    MarkRecord();
    // Without a volume table the list is null, and no error is recorded.
    EXPECT_EQ(TOVAVolumeMountVolAllEnum(0, 0xF, 0), nullptr);
    EXPECT_EQ(TLIBCErrGet(), 0) << "an empty list is no failure";
}

TEST(VolumeAttributeGet, ValuesOfTheAttribute)
{
    // The file below the share is never created: a path under /volume1 still reads the attribute
    // of /volume1.
    Mount volume1("vol1", "/volume1", "tmpfs");
    ASSERT_EQ(mkdir("/volume1/share", 0755), 0);
    struct Case {
        const char *value;  // NULL: no attribute
        size_t length;
        int result, attr;
    } cases[] = {
        {nullptr, 0, 0, 1},
        {"2\0", 2, 0, 2},
        {"7\n", 2, 0, 7},
        {"12x", 3, 0, 12},
        {"", 0, 0, 1},
        {"5", 1, -1, 1},  // the one byte dropped was the number
        {"abc\0", 4, -1, 1},
    };
    // attr is set to 1 before the read. A missing or empty value answers 0. The last byte is
    // dropped and a leading number is parsed, so "7\n" gives 7 and "12x" gives 12. "5" loses its
    // only digit and "abc\0" has none, so both answer -1 and leave attr at 1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? std::string(c.value, c.length) : "(none)");
        removexattr("/volume1", kAttribute);
        if (c.value != nullptr)
            SetAttribute("/volume1", std::string(c.value, c.length));
        for (const char *path : {"/volume1", "/volume1/share/file"}) {
            int attr = -99;
            EXPECT_EQ(TOVAVolumeAttributeGet(path, &attr), c.result) << path;
            EXPECT_EQ(attr, c.attr) << path;
        }
    }
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(volume/volume_attribute\.cpp:\d+ Failed to read formatted data from string, )"
                                  R"(errno:\[\d+\], szValue:\[abc\])"))
        << sandbox::SyslogText();
    // A missing attribute logs nothing at info level.
    EXPECT_FALSE(LoggedAt(LOG_INFO, R"(.*Failed to get xattr.*/volume1\],.*)")) << "a missing attribute is no failure";

    // A value larger than the buffer is not read: as if there were none.
    SetAttribute("/volume1", std::string(2000, '3'));
    int attr = -99;
    EXPECT_EQ(TOVAVolumeAttributeGet("/volume1", &attr), 0);
    EXPECT_EQ(attr, 1);
    EXPECT_TRUE(LoggedAt(LOG_INFO, R"(volume/volume_attribute\.cpp:\d+ Failed to get xattr\[user\.tova\.vol\.attr\] )"
                                   R"(on path\[/volume1\], errno:\[34\])"))
        << sandbox::SyslogText();
}

TEST(VolumeAttributeGet, OnlyInternalVolumesHaveOne)
{
    Mount usb("usb", "/volumeUSB1/usbshare", "tmpfs");
    SetAttribute("/volumeUSB1/usbshare", std::string("2\0", 2));
    struct Case {
        const char *path;
        int result, attr;
    } cases[] = {
        {"/volumeUSB1/usbshare/x", 0, 1},
        {"/volume9/share", 0, 1},  // no such volume: the attribute cannot be read
        {"/tmp/x", -1, -99},
    };
    // A USB path answers 0 with attr 1 without reading the attribute set on it. A missing internal
    // volume fails with ENOENT (2) and also gives 1. A path outside every volume answers -1 and
    // leaves attr untouched.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        int attr = -99;
        EXPECT_EQ(TOVAVolumeAttributeGet(c.path, &attr), c.result);
        EXPECT_EQ(attr, c.attr);
    }
    EXPECT_TRUE(LoggedAt(LOG_INFO, R"(volume/volume_attribute\.cpp:\d+ Device location\[4\] of path\[/volumeUSB1/usbshare/x\] )"
                                   R"(is not internal, so it wouldn't check volume attribute on it)"))
        << sandbox::SyslogText();
    EXPECT_TRUE(LoggedAt(LOG_INFO, R"(volume/volume_attribute\.cpp:\d+ Failed to get xattr\[user\.tova\.vol\.attr\] )"
                                   R"(on path\[/volume9\], errno:\[2\])"))
        << sandbox::SyslogText();

    int attr = 0;
    EXPECT_EQ(TOVAVolumeAttributeGet(nullptr, &attr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    MarkRecord();
    // A null output pointer is refused like a null path, and it is logged.
    EXPECT_EQ(TOVAVolumeAttributeGet("/volume1", nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(volume/volume_attribute\.cpp:\d+ Bad Parameter\.)")) << sandbox::SyslogText();
}

// Volume roots with and without cluster-storage bricks.
class VolumeIsUsedByGlusterfs : public testing::Test {
protected:
    void SetUp() override
    {
        // Writing the keep files creates the directories: a brick on /volume1's root, only a share
        // on /volume2, a brick on a second-head root and a brick on a USB share.
        for (const char *dir : {"/volume1/@brick1", "/volume2/share", "/volumeX1/@brick", "/volumeUSB1/usbshare/@brick"})
            ASSERT_NO_THROW(sandbox::WriteFile(std::string(dir) + "/keep", ""));
    }

    static int Used(const char *path) { return TOVAVolumeIsUsedByGlusterfs(path); }
};

TEST_F(VolumeIsUsedByGlusterfs, OnlyOnAStorageNode)
{
    // No membership file yet, so this is not a storage node.
    EXPECT_EQ(Used("/volume1"), 0);
    sandbox::WriteFile("/etc/tovainfo.conf", "join_hlx_rmc=yes\n");
    sandbox::WriteFile("/var/packages/GlusterfsMgmt/etc/tovagluster.conf", "role=2\ngluster_id=c1\n");
    EXPECT_EQ(Used("/volume1"), 0) << "a role without the storage bit";

    // An unreadable role is an error, -1, and it is logged.
    sandbox::WriteFile("/var/packages/GlusterfsMgmt/etc/tovagluster.conf", "role=1234567890\ngluster_id=c1\n");
    EXPECT_EQ(Used("/volume1"), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(volume/volume_attribute\.cpp:\d+ Failed to check storage node of glusterservice\.)"))
        << sandbox::SyslogText();
}

TEST_F(VolumeIsUsedByGlusterfs, BricksOnTheVolumeRoot)
{
    MakeStorageNode();
    sandbox::WriteFile("/tmp/.not.dualhead", "");
    struct Case {
        const char *path;
        int used;
    } cases[] = {
        {"/volume1", 1},
        {"/volume1/share/deep", 1},
        {"/volume2", 0},
        {"/volume2/share", 0},
        {"/volumeUSB1/usbshare", 0},
        {"/volumeX1", 0},  // not a dual-head system
        {"/volume9", -1},  // no such directory
        {"/tmp/x", -1},
        {nullptr, -1},
    };
    // A brick on the volume root counts for every path below it. /volume2's share puts no brick at
    // its root, and USB never counts. /volumeX1 needs the dual-head marker, and a missing volume,
    // an outside path or null gives -1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        EXPECT_EQ(Used(c.path), c.used);
    }
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(volume/volume_attribute\.cpp:\d+ Bad Parameter\.)")) << sandbox::SyslogText();
}

TEST_F(VolumeIsUsedByGlusterfs, SecondHeadVolumesOnADualHeadSystem)
{
    MakeStorageNode();
    // With this marker present, the second-head volume's brick counts for its root and for paths
    // below it.
    sandbox::WriteFile("/tmp/.dualhead", "");
    EXPECT_EQ(Used("/volumeX1"), 1);
    EXPECT_EQ(Used("/volumeX1/share"), 1);
}

}  // namespace
