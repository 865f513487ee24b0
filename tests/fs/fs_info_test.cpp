// File-system records, free space and mount-point listing, on real mounts of
// the sandbox.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "tests/fs/mount_fixture.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using fsfixture::FuseMount;
using fsfixture::Mount;
using fsfixture::MountTable;

// Sizes are uint64_t so that products such as 8 * kGiB and 17 * kTiB do not overflow 32 bits.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kTiB = 1024 * kGiB;

// Owns an SzList built from paths and frees it on destruction; address() lets a function taking
// SzList ** grow or replace the list, and Items() reads back whatever the list then holds.
class PathList {
public:
    explicit PathList(const std::vector<std::string> &paths) : list_(TLIBCSzListAlloc(512))
    {
        for (const std::string &path : paths)
            EXPECT_GE(TLIBCSzListPush(&list_, path.c_str()), 0);
    }
    ~PathList() { TLIBCSzListFree(list_); }
    SzList *get() { return list_; }
    SzList **address() { return &list_; }
    std::vector<std::string> Items() const
    {
        std::vector<std::string> items;
        // Reads count from the list itself, so items appended by the code under test are included.
        for (int i = 0; i < list_->count; i++)
            items.push_back(TLIBCSzListGet(list_, i));
        return items;
    }

private:
    SzList *list_;
};

// The array of FSInfoGetAll with its records, freed as the caller must.
struct Slots {
    FS_INFO **slots = nullptr;
    size_t count = 0;
    // Returns early when FSInfoGetAll left no array; otherwise frees each of the count records,
    // then the array itself.
    ~Slots()
    {
        if (slots == nullptr)
            return;
        for (size_t i = 0; i < count; i++)
            FSInfoFree(slots[i]);
        free(slots);
    }
    const FS_INFO *operator[](size_t i) const { return slots[i]; }
};

// count comes from paths, not from the result, because the array has one slot per listed path,
// with null where nothing was reported; the return value is the number of filled slots. PathList
// frees the list on return, after FSInfoGetAll has used it.
int GetAll(const std::vector<std::string> &paths, Slots &out)
{
    PathList list(paths);
    out.count = paths.size();
    return FSInfoGetAll(list.get(), &out.slots);
}

struct statfs StatFs(const std::string &path)
{
    struct statfs st {};
    // A failing statfs is recorded as a test failure, and the zeroed struct is still returned.
    EXPECT_EQ(statfs(path.c_str(), &st), 0) << path;
    return st;
}

// Options of a tmpfs whose size and inode count are exact.
std::string Sized(uint64_t size)
{
    // nr_inodes fixes the inode count at 64, so the inode fields can be checked exactly.
    return "size=" + std::to_string(size) + ",nr_inodes=64";
}

TEST(FSInfoGetAll, DescribesEachListedMount)
{
    Mount rw("rwtmp", "/tmp/fsi/rw", "tmpfs", 0, Sized(kMiB));
    // Writing 64 KiB lowers availBytes to 1 MiB minus 64 KiB and uses one inode besides the root
    // directory's.
    sandbox::WriteFile("/tmp/fsi/rw/used", std::string(64 * 1024, 'x'));
    Mount ro("rotmp", "/tmp/fsi/ro", "tmpfs", MS_RDONLY, Sized(2 * kMiB));
    Mount big("bigtmp", "/tmp/fsi/big", "tmpfs", 0, Sized(8 * kGiB));
    sandbox::LoopExt2 ext2Disk("/dev/fsi-ext2", 8 * kMiB);
    Mount ext2("/dev/fsi-ext2", "/tmp/fsi/ext2", "ext2");
    sandbox::LoopExt2 ext4Disk("/dev/fsi-ext4", 8 * kMiB);
    Mount ext4("/dev/fsi-ext4", "/tmp/fsi/ext4", "ext4");
    // A plain directory on the sandbox's file system is no mount point and must get a null slot.
    ASSERT_EQ(mkdir("/tmp/fsi/plain", 0755), 0);

    // Not in mount-table order, and with paths that are no mount points.
    Slots got;
    // Together with the later comparison of TLIBCErrGet with kUntouched, this shows that the
    // successful call sets no library error.
    MarkRecord();
    // Five of the eight paths are reported; the plain directory, /proc and the missing path are
    // not.
    ASSERT_EQ(GetAll({"/tmp/fsi/ext4", "/tmp/fsi/plain", "/proc", "/tmp/fsi/rw", "/tmp/fsi/missing", "/tmp/fsi/ro",
                      "/tmp/fsi/ext2", "/tmp/fsi/big"},
                     got),
              5);
    EXPECT_EQ(TLIBCErrGet(), kUntouched);

    EXPECT_EQ(got[1], nullptr);
    EXPECT_EQ(got[2], nullptr) << "proc is of no known type";
    EXPECT_EQ(got[4], nullptr);

    // The tmpfs mounts and the ext2 disk are expected as FS_TYPE_EXT3, and only the ext4 disk as
    // FS_TYPE_EXT4.
    struct Expected {
        size_t slot;
        const char *path, *device;
        int state, type;
    } expected[] = {
        {0, "/tmp/fsi/ext4", "/dev/fsi-ext4", FS_MOUNT_RW, FS_TYPE_EXT4},
        {3, "/tmp/fsi/rw", "rwtmp", FS_MOUNT_RW, FS_TYPE_EXT3},
        {5, "/tmp/fsi/ro", "rotmp", FS_MOUNT_RO, FS_TYPE_EXT3},
        {6, "/tmp/fsi/ext2", "/dev/fsi-ext2", FS_MOUNT_RW, FS_TYPE_EXT3},
        {7, "/tmp/fsi/big", "bigtmp", FS_MOUNT_RW, FS_TYPE_EXT3},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.path);
        const FS_INFO *info = got[e.slot];
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->mountPoint, e.path);
        EXPECT_STREQ(info->device, e.device);
        EXPECT_EQ(info->state, e.state);
        EXPECT_EQ(info->type, e.type);
        struct statfs st = StatFs(e.path);
        // Each field is compared with statfs's own counts, multiplied in 64 bits.
        EXPECT_EQ(info->totalBytes, uint64_t(st.f_blocks) * uint64_t(st.f_bsize));
        EXPECT_EQ(info->availBytes, uint64_t(st.f_bavail) * uint64_t(st.f_bsize));
        EXPECT_EQ(info->totalInodes, uint64_t(st.f_files));
        EXPECT_EQ(info->freeInodes, uint64_t(st.f_ffree));
    }
    // Exact sizes, independent of statfs: a product wider than 32 bits too.
    EXPECT_EQ(got[3]->totalBytes, kMiB);
    EXPECT_EQ(got[3]->availBytes, kMiB - 64 * 1024);
    EXPECT_EQ(got[3]->totalInodes, 64u);
    // Of the 64 inodes, the root directory and the file written above take two, leaving 62.
    EXPECT_EQ(got[3]->freeInodes, 62u);
    EXPECT_EQ(got[7]->totalBytes, 8 * kGiB);
    // Nothing was written to the 8 GiB mount, so all of it is available.
    EXPECT_EQ(got[7]->availBytes, 8 * kGiB);
}

TEST(FSInfoGetAll, FuseMountTypesDecideBeforeStatfs)
{
    sandbox::LoopExt2 blockDevice("/dev/fsi-ntfs", 4 * kMiB);
    // Each FuseMount names a mount point, a FUSE type and a source, and the source is what the
    // code under test reports as the device.
    FuseMount gluster("/tmp/fuse/gluster", "glusterfs", "node:/vol");
    FuseMount gvfs("/tmp/fuse/gvfs", "gvfsd-fuse", "gvfsd-fuse");
    // A mount after the gvfs one is decided by its own entry.
    Mount afterGvfs("tmp", "/tmp/fuse/after", "tmpfs");
    FuseMount vault("/tmp/fuse/vault", "tovarvltvfs", "vaultsrc");
    FuseMount ntfs("/tmp/fuse/ntfs", "ntfs", "/dev/sdq1");
    FuseMount ntfsBlock("/tmp/fuse/ntfsblk", "ntfs", "/dev/fsi-ntfs", true);
    FuseMount dedup("/tmp/fuse/dedup", "tovadedup-fused", "dedupsrc");
    // sshfs is a FUSE type with no FS_TYPE, so its slot stays null and the count is seven of
    // eight.
    FuseMount other("/tmp/fuse/other", "sshfs", "host:/x");

    struct Case {
        const char *path;
        const char *device;
        int type;  // -1: not reported
    } cases[] = {
        {"/tmp/fuse/gluster", "node:/vol", FS_TYPE_GLUSTERFS},
        {"/tmp/fuse/gvfs", "gvfsd-fuse", FS_TYPE_GVFS},
        {"/tmp/fuse/after", "tmp", FS_TYPE_EXT3},
        {"/tmp/fuse/vault", "vaultsrc", FS_TYPE_TOVARVLTVFS},
        {"/tmp/fuse/ntfs", "/dev/sdq1", FS_TYPE_NTFS},
        {"/tmp/fuse/ntfsblk", "/dev/fsi-ntfs", FS_TYPE_NTFS},
        {"/tmp/fuse/dedup", "dedupsrc", FS_TYPE_TOVADEDUP},
        {"/tmp/fuse/other", nullptr, -1},
    };
    // Paths follow the order of cases, so slot i answers case i.
    std::vector<std::string> paths;
    for (const Case &c : cases)
        paths.push_back(c.path);
    Slots got;
    ASSERT_EQ(GetAll(paths, got), 7);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.path);
        if (c.type < 0) {
            EXPECT_EQ(got[i], nullptr);
            continue;
        }
        ASSERT_NE(got[i], nullptr);
        EXPECT_EQ(got[i]->type, c.type);
        EXPECT_STREQ(got[i]->device, c.device);
    }
    // The FUSE server's own numbers come through statfs.
    EXPECT_EQ(got[0]->totalBytes, uint64_t(fsfixture::kFuseBlocks * fsfixture::kFuseBlockSize));
    EXPECT_EQ(got[0]->availBytes, uint64_t(fsfixture::kFuseBlocksAvail * fsfixture::kFuseBlockSize));
    EXPECT_EQ(got[0]->totalInodes, fsfixture::kFuseFiles);
    EXPECT_EQ(got[0]->freeInodes, fsfixture::kFuseFilesFree);
    // The table's name for this type carries the "fuse." prefix that the mount table gives FUSE
    // subtypes.
    EXPECT_STREQ(grgszFSTypeName[FS_TYPE_TOVARVLTVFS], "fuse.tovarvltvfs");
}

TEST(FSInfoGetAll, TheVisibleMountDescribesADirectoryMountedTwice)
{
    Mount lower("lower", "/tmp/twice", "tmpfs", 0, Sized(kMiB));
    // upper is mounted over lower at the same directory, so only upper is visible there: read-only
    // and 2 MiB.
    Mount upper("upper", "/tmp/twice", "tmpfs", MS_RDONLY, Sized(2 * kMiB));
    // A mount of no known type on top hides a known one: nothing to report.
    Mount hidden("hidden", "/tmp/hidden", "tmpfs", 0, Sized(kMiB));
    // proc on top leaves a type the code does not know as the visible mount, so /tmp/hidden gets a
    // null slot even though a tmpfs lies beneath.
    Mount proc("proc", "/tmp/hidden", "proc");

    Slots got;
    // Three paths yield one record; the repeated /tmp/twice fills only slot 0.
    ASSERT_EQ(GetAll({"/tmp/twice", "/tmp/hidden", "/tmp/twice"}, got), 1);
    ASSERT_NE(got[0], nullptr);
    EXPECT_STREQ(got[0]->device, "upper");
    EXPECT_EQ(got[0]->state, FS_MOUNT_RO);
    EXPECT_EQ(got[0]->totalBytes, 2 * kMiB);
    EXPECT_EQ(got[1], nullptr);
    EXPECT_EQ(got[2], nullptr) << "a path listed twice fills its first slot only";
}

TEST(FSInfoGetAll, MountTableEntriesTheKernelCannotMount)
{
    // Each directory gets a file so that it exists; /tmp/fx/gone is never created, so statfs on it
    // fails.
    for (const char *dir : {"/tmp/fx/aufs", "/tmp/fx/corrupt", "/tmp/fx/rw", "/tmp/fx/ro"})
        sandbox::WriteFile(std::string(dir) + "/keep", "");
    // These lines are read as the mount table although none of them was mounted; the /dev/sdx
    // devices are only names.
    MountTable table(
        "none /tmp/fx/aufs aufs rw,relatime 0 0\n"
        "/dev/sdx1 /tmp/fx/corrupt ext4 rw,relatime,corrupt 0 0\n"
        "/dev/sdx2 /tmp/fx/rw tmpfs rw,relatime 0 0\n"
        "/dev/sdx3 /tmp/fx/ro tmpfs ro,relatime 0 0\n"
        "/dev/sdx4 /tmp/fx/gone ext4 rw 0 0\n");

    Slots got;
    ASSERT_EQ(GetAll({"/tmp/fx/aufs", "/tmp/fx/corrupt", "/tmp/fx/rw", "/tmp/fx/ro", "/tmp/fx/gone"}, got), 3);
    EXPECT_EQ(got[0], nullptr) << "aufs entries are skipped";
    ASSERT_NE(got[1], nullptr);
    // The corrupt option leads to FS_MOUNT_RO although the entry says rw.
    EXPECT_EQ(got[1]->state, FS_MOUNT_RO);
    EXPECT_EQ(got[1]->type, FS_TYPE_EXT4);
    ASSERT_NE(got[2], nullptr);
    EXPECT_EQ(got[2]->state, FS_MOUNT_RW);
    EXPECT_STREQ(got[2]->device, "/dev/sdx2");
    ASSERT_NE(got[3], nullptr);
    EXPECT_EQ(got[3]->state, FS_MOUNT_RO);
    EXPECT_EQ(got[4], nullptr);
    // The entry whose directory is missing gets a null slot and a syslog error, not a failed call.
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(fs/fs_info\.cpp:\d+ Failed to statfs /tmp/fx/gone)")) << sandbox::SyslogText();
}

TEST(FSInfoGetAll, EmptyListAndFailures)
{
    Slots none;
    // An empty list reports 0 records yet still allocates an array, which Slots frees.
    EXPECT_EQ(GetAll({}, none), 0);
    EXPECT_NE(none.slots, nullptr) << "an empty list still gets an array to free";

    PathList list({"/tmp"});
    // out starts as a non-null value that points at no array, so each failure check shows the call
    // set it to nullptr rather than leaving it.
    FS_INFO **out = reinterpret_cast<FS_INFO **>(&list);
    EXPECT_EQ(FSInfoGetAll(nullptr, &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(FSInfoGetAll(list.get(), nullptr), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(fs/fs_info\.cpp:\d+ null input found in FSInfoGetAll\(\))"))
        << sandbox::SyslogText();

    // A tmpfs mounted over /proc hides /proc/mounts, so reading the mount table fails with ENOENT.
    Mount noProc("none", "/proc", "tmpfs");
    out = reinterpret_cast<FS_INFO **>(&list);
    EXPECT_EQ(FSInfoGetAll(list.get(), &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(LoggedAt(LOG_ERR,
                         R"(fs/fs_info\.cpp:\d+ Failed to open /proc/mounts, errno=No such file or directory)"))
        << sandbox::SyslogText();
}

TEST(FSInfoGet, OnePath)
{
    Mount volume("one", "/tmp/one", "tmpfs", 0, Sized(kMiB));
    ASSERT_EQ(mkdir("/tmp/one/sub", 0755), 0);

    FS_INFO *info = nullptr;
    // 1 is the record count for a path that is itself a mount point.
    ASSERT_EQ(TOVAFSInfoGet("/tmp/one", &info), 1);
    // Ownership ensures the record is freed even when a later assertion returns early.
    std::unique_ptr<FS_INFO, void (*)(FS_INFO *)> owned(info, FSInfoFree);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->device, "one");
    EXPECT_EQ(info->totalBytes, kMiB);

    // Starts non-null to show that a path which is no mount point returns 0 and clears the output.
    FS_INFO *notMounted = info;
    EXPECT_EQ(TOVAFSInfoGet("/tmp/one/sub", &notMounted), 0);
    EXPECT_EQ(notMounted, nullptr);

    EXPECT_EQ(TOVAFSInfoGet(nullptr, &notMounted), -1);
    EXPECT_EQ(TOVAFSInfoGet("/tmp/one", nullptr), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(fs/fs_info\.cpp:\d+ bad parameter)")) << sandbox::SyslogText();

    Mount noProc("none", "/proc", "tmpfs");
    FS_INFO *untouched = info;
    // When the mount table cannot be read, the call returns -1 and, unlike FSInfoGetAll, leaves
    // the output as it was.
    EXPECT_EQ(TOVAFSInfoGet("/tmp/one", &untouched), -1);
    EXPECT_EQ(untouched, info);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(fs/fs_info\.cpp:\d+ FSInfoGetAll\(\): rgpFSInfo is NULL)"))
        << sandbox::SyslogText();
}

TEST(FSGetFSAvailSize, FreeBytesOrZero)
{
    Mount volume("avail", "/tmp/avail", "tmpfs", 0, Sized(kMiB));
    sandbox::WriteFile("/tmp/avail/used", std::string(128 * 1024, 'x'));
    Mount big("big", "/tmp/avail-big", "tmpfs", 0, Sized(6 * kGiB));
    // Past 16 TiB the counts of 4 KiB blocks need more than 32 bits.
    Mount huge("huge", "/tmp/avail-huge", "tmpfs", 0, Sized(17 * kTiB));
    ASSERT_EQ(mkdir("/tmp/avail/dir", 0755), 0);
    EXPECT_EQ(TOVAFSGetFSAvailSize("/tmp/avail"), kMiB - 128 * 1024);
    // A directory inside the mount answers with its file system's free space.
    EXPECT_EQ(TOVAFSGetFSAvailSize("/tmp/avail/dir"), kMiB - 128 * 1024);
    EXPECT_EQ(TOVAFSGetFSAvailSize("/tmp/avail-big"), 6 * kGiB);
    // 17 TiB is 17 × 2^28 = 4,563,402,752 blocks of 4 KiB, above the 2^32 = 4,294,967,296 that 32
    // bits can count.
    EXPECT_EQ(TOVAFSGetFSAvailSize("/tmp/avail-huge"), 17 * kTiB);
    // A missing path and a null path both answer 0; only the null path's syslog error is checked,
    // in a format with the line number in parentheses.
    EXPECT_EQ(TOVAFSGetFSAvailSize("/tmp/avail/missing"), 0u);
    EXPECT_EQ(TOVAFSGetFSAvailSize(nullptr), 0u);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(fs/fs_info\.cpp\(\d+\)bad parameter)")) << sandbox::SyslogText();
}

// Volumes as the system mounts them: the prefix is plain text, so the USB
// share under "/volumeUSB1" begins with "/volume" too.
class FSPathEnum : public testing::Test {
protected:
    // The fixture mounts these four for each test, in this order, which the expected lists follow;
    // volume2 is read-only.
    Mount volume1_{"v1", "/volume1", "tmpfs"};
    Mount usb_{"usb", "/volumeUSB1/usbshare", "tmpfs"};
    Mount volume2_{"v2", "/volume2", "tmpfs", MS_RDONLY};
    Mount other_{"other", "/tmp/notvolume", "tmpfs"};
};

TEST_F(FSPathEnum, FiltersByPrefixAndState)
{
    // flags 0 selects both states, like FS_PATH_RW | FS_PATH_RO, and the prefix matches as plain
    // text, so /volume matches /volumeUSB1/usbshare and /volume2 with FS_PATH_RW matches nothing.
    struct Case {
        const char *prefix;
        int flags;
        std::vector<std::string> expected;
    } cases[] = {
        {"/volume", FS_PATH_RW, {"/volume1", "/volumeUSB1/usbshare"}},
        {"/volume", FS_PATH_RO, {"/volume2"}},
        {"/volume", FS_PATH_RW | FS_PATH_RO, {"/volume1", "/volumeUSB1/usbshare", "/volume2"}},
        {"/volume", 0, {"/volume1", "/volumeUSB1/usbshare", "/volume2"}},
        {"/volumeUSB", 0, {"/volumeUSB1/usbshare"}},
        {"/volume2", FS_PATH_RW, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " flags " + std::to_string(c.flags));
        // The list starts with "kept" to show that found paths are appended after existing items.
        PathList list({"kept"});
        const FS_PATH_FILTER filter{c.prefix, c.flags};
        ASSERT_EQ(TOVAFSPathEnum(&filter, list.address()), 0);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(list.Items(), expected);
    }

    PathList all({});
    // A null filter lists every mount, including ones outside any prefix such as / and /proc; only
    // their presence is checked, not the full list.
    ASSERT_EQ(TOVAFSPathEnum(nullptr, all.address()), 0);
    std::vector<std::string> items = all.Items();
    for (const char *path : {"/", "/proc", "/tmp/notvolume", "/volume1", "/volume2"})
        EXPECT_NE(std::find(items.begin(), items.end(), path), items.end()) << path;
}

TEST_F(FSPathEnum, SkipsAufs)
{
    // The table holds only these two entries, so the fixture's real mounts do not appear; of the
    // two, only the ext4 one under /volume is listed.
    MountTable table(
        "none /volume3 aufs rw 0 0\n"
        "v4 /volume4 ext4 rw,relatime 0 0\n");
    PathList list({});
    const FS_PATH_FILTER filter{"/volume", FS_PATH_RW};
    ASSERT_EQ(TOVAFSPathEnum(&filter, list.address()), 0);
    EXPECT_EQ(list.Items(), std::vector<std::string>{"/volume4"});
}

TEST_F(FSPathEnum, Failures)
{
    SzList *none = nullptr;
    // Both a null list address and the address of a null list are rejected, and the log entries
    // here are at LOG_DEBUG rather than LOG_ERR.
    EXPECT_EQ(TOVAFSPathEnum(nullptr, nullptr), -1);
    EXPECT_EQ(TOVAFSPathEnum(nullptr, &none), -1);
    EXPECT_TRUE(LoggedAt(LOG_DEBUG, R"(fs/fs_info\.cpp:\d+ bad parameter)")) << sandbox::SyslogText();

    // With /proc hidden, the call fails, the library error record stays untouched, and the list
    // keeps its one item.
    Mount noProc("none", "/proc", "tmpfs");
    PathList list({"kept"});
    MarkRecord();
    EXPECT_EQ(TOVAFSPathEnum(nullptr, list.address()), -1);
    EXPECT_EQ(TLIBCErrGet(), kUntouched);
    EXPECT_EQ(list.Items(), std::vector<std::string>{"kept"});
    EXPECT_TRUE(LoggedAt(LOG_DEBUG,
                         R"(fs/fs_info\.cpp:\d+ Failed to open /proc/mounts, errno=No such file or directory)"))
        << sandbox::SyslogText();
}

}  // namespace
