// The boot partition mounted at "/tmp/bootmnt" under the boot lock, on a real
// ext2 image reached through the device path the code uses.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "tests/boot/boot_fixture.h"
#include "tests/boot/log_match.h"
#include "tests/fusesim/user_mount.h"
#include "tests/lib/shared_dir_user.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using namespace bootfix;

class BootPartition : public Watchdog {};

constexpr size_t kImageSize = 4 << 20;
constexpr const char *kTovaInfo = "/etc.defaults/tovainfo.conf";

// An ext2 boot partition at device holding one image file.
sandbox::LoopExt2 Ext2BootPartition(const std::string &device)
{
    sandbox::WriteFile("/tmp/bootsrc/zImage", "kernel image\n");
    return sandbox::LoopExt2(device, kImageSize, "/tmp/bootsrc");
}

// Each test runs in a process of its own, which asks the edition afresh.
struct Edition {
    const char *name;
    const char *config;  // "/etc.defaults/tovainfo.conf"
    const char *partition1;
    const char *partition2;
};

void PrintTo(const Edition &edition, std::ostream *out)
{
    *out << edition.name;
}

class EachEdition : public Watchdog, public ::testing::WithParamInterface<Edition> {
protected:
    void SetUp() override
    {
        Watchdog::SetUp();
        sandbox::WriteFile(kTovaInfo, GetParam().config);
    }
};

TEST_P(EachEdition, UnlockMountsItsBootPartitionAndLockPutsItAway)
{
    const std::string device = GetParam().partition2;
    SetBootDisk(true);
    InstallRefcount refcount;
    sandbox::LoopExt2 partition = Ext2BootPartition(device);
    ASSERT_FALSE(sandbox::Exists(kBootMnt));

    ASSERT_EQ(TOVABootPartitionUnlock(), 0);
    EXPECT_EQ(MountedAt(kBootMnt), device + " ext2");
    EXPECT_EQ(sandbox::ReadFile("/tmp/bootmnt/zImage"), "kernel image\n");
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(refcount.Writes(), "1");

    EXPECT_EQ(TOVABootPartitionLock(), 0);
    EXPECT_EQ(MountedAt(kBootMnt), "");
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(refcount.Writes(), "10");
}

TEST_P(EachEdition, MountControlsMountTheirDeviceAtTheirPlace)
{
    sandbox::LoopExt2 one = Ext2BootPartition(GetParam().partition1);
    sandbox::LoopExt2 other = Ext2BootPartition("/dev/sdb2");
    sandbox::LoopExt2 two = Ext2BootPartition("/dev/tovaboot2");
    const struct {
        const char *what;
        std::function<int(int)> control;
        const char *mountPoint;
        std::string device;
    } cases[] = {
        {"partition 1", [](int mode) { return TOVABootPartition1MountCtl(mode); }, "/boot/efi",
         GetParam().partition1},
        {"partition 2, given", [](int mode) { return TOVABootPartition2MountCtl("/dev/sdb2", mode); }, kBootMnt,
         "/dev/sdb2"},
        {"partition 2, none given", [](int mode) { return TOVABootPartition2MountCtl(nullptr, mode); }, kBootMnt,
         "/dev/tovaboot2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.control(1), 0);
        EXPECT_EQ(MountedAt(c.mountPoint), c.device + " ext2");
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(c.control(0), 0);
        EXPECT_EQ(MountedAt(c.mountPoint), "");
        EXPECT_EQ(SemValue(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(BootPartition, EachEdition,
                         ::testing::Values(Edition{"boot_disk", "", "/dev/tovaboot1", "/dev/tovaboot2"},
                                           Edition{"vesk", "vesk_hlx=\"yes\"\n", "/dev/sda1", "/dev/sda2"}),
                         [](const ::testing::TestParamInfo<Edition> &info) { return info.param.name; });

TEST_F(BootPartition, ASecondProcessWaitsUntilTheFirstPutsThePartitionAway)
{
    sandbox::LoopExt2 partition = Ext2BootPartition("/dev/tovaboot2");
    ASSERT_EQ(TOVABootPartitionUnlock(), 0);

    const pid_t second = Spawn([] {
        return TOVABootPartitionUnlock() == 0 && MountedAt(kBootMnt) == "/dev/tovaboot2 ext2" ? 0 : 1;
    });
    ASSERT_TRUE(sandbox::AwaitReady([] { return SemWaiters() == 1; }, second)) << "the second process did not wait";
    EXPECT_EQ(MountedAt(kBootMnt), "/dev/tovaboot2 ext2");

    EXPECT_EQ(TOVABootPartitionLock(), 0);
    EXPECT_EQ(WaitExit(second), 0);
    // It ended holding the lock; the kernel gave it back. Its mount stays.
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(MountedAt(kBootMnt), "/dev/tovaboot2 ext2");

    // This process holds nothing now: putting the partition away releases nothing.
    EXPECT_EQ(TOVABootPartitionLock(), 0);
    EXPECT_EQ(MountedAt(kBootMnt), "");
    EXPECT_EQ(SemValue(), 1);
}

TEST_F(BootPartition, AnAlreadyMountedPartitionFailsSilentlyAndGivesTheLockBack)
{
    SetBootDisk(true);
    InstallRefcount refcount;
    sandbox::LoopExt2 partition = Ext2BootPartition("/dev/tovaboot2");
    ASSERT_EQ(TOVABootDeviceMount("/dev/tovaboot2", kBootMnt), 0);
    const size_t messages = bootlog::MessageCount();

    EXPECT_EQ(TOVABootPartitionUnlock(), -1);
    EXPECT_EQ(bootlog::MessageCount(), messages) << sandbox::SyslogText();
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(refcount.Writes(), "10");
}

TEST_F(BootPartition, APartitionWithoutExt2IsTriedAsVfatAndReported)
{
    sandbox::LoopExt2 partition = Ext2BootPartition("/dev/tovaboot2");
    // Wipe the ext2 superblock.
    {
        UniqueFd image(open(partition.image_path().c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(image);
        const std::string zeros(1024, '\0');
        ASSERT_EQ(pwrite(image.get(), zeros.data(), zeros.size(), 1024), 1024);
    }
    const struct {
        const char *what;
        const char *device;
    } cases[] = {{"no file system", "/dev/tovaboot2"}, {"no device", "/dev/tovaboot9"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // What the vfat attempt answers on this kernel: the error the message names.
        sandbox::WriteFile("/tmp/probe/.keep", "");
        const int vfat = mount(c.device, "/tmp/probe", "vfat", MS_SILENT, nullptr) == 0 ? 0 : errno;
        ASSERT_NE(vfat, 0);

        EXPECT_EQ(TOVABootPartition2MountCtl(c.device, 1), -1);
        EXPECT_TRUE(bootlog::LoggedAt(kSource, std::string("failed to mount boot device ") + c.device +
                                                   " /tmp/bootmnt (errno:" + std::to_string(vfat) + ")"))
            << sandbox::SyslogText();
        EXPECT_EQ(MountedAt(kBootMnt), "");
        EXPECT_EQ(SemValue(), 1);
    }
}

// Anyone may take the name in the shared /tmp first: the partition is
// mounted on a directory of root's made there, never through what stood there.
TEST_F(BootPartition, WhatOthersPutAtTheMountPointIsReplacedByADirectory)
{
    sandbox::LoopExt2 partition = Ext2BootPartition("/dev/tovaboot2");
    sandbox::WriteFile("/tmp/victim/kept", "not the boot partition\n");
    const struct {
        const char *what;
        std::function<void()> plant;
    } cases[] = {
        {"link to another directory", [] { ASSERT_EQ(symlink("/tmp/victim", kBootMnt), 0); }},
        {"dangling link", [] { ASSERT_EQ(symlink("/tmp/nowhere", kBootMnt), 0); }},
        {"directory of another user",
         [] {
             sandbox::WriteFile("/tmp/bootmnt/zImage", "planted\n");
             ASSERT_EQ(chown(kBootMnt, 65534, 65534), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();

        ASSERT_EQ(TOVABootPartitionUnlock(), 0);
        struct stat st {};
        ASSERT_EQ(lstat(kBootMnt, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(MountedAt(kBootMnt), "/dev/tovaboot2 ext2");
        EXPECT_EQ(sandbox::ReadFile("/tmp/bootmnt/zImage"), "kernel image\n");
        EXPECT_EQ(MountedAt("/tmp/victim"), "");
        EXPECT_EQ(MountedAt("/tmp/nowhere"), "");
        EXPECT_EQ(sandbox::ReadFile("/tmp/victim/kept"), "not the boot partition\n");
        EXPECT_FALSE(sandbox::Exists("/tmp/victim/zImage"));

        EXPECT_EQ(TOVABootPartitionLock(), 0);
        EXPECT_EQ(MountedAt(kBootMnt), "");
        ASSERT_EQ(rmdir(kBootMnt), 0);
    }
}

// A user who keeps making the mount point first, with a file in it made and
// removed again and again, only delays the mount: each first mount of a
// machine just started holds, on a directory of root's.
TEST_F(BootPartition, AUserWhoKeepsMakingTheMountPointOnlyDelaysTheMount)
{
    sandbox::LoopExt2 partition = Ext2BootPartition("/dev/tovaboot2");
    shareddir::KeepingUser user(kBootMnt);
    constexpr int kRounds = 50;
    int mine = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Root's make starts while the user's directory stands at the name.
        ASSERT_TRUE(sandbox::AwaitReady([] {
            struct stat st {};
            return lstat(kBootMnt, &st) == 0 && st.st_uid == shareddir::kOtherUser;
        })) << "the user made no directory";
        if (TOVABootDeviceMount("/dev/tovaboot2", kBootMnt) != 0) {
            ADD_FAILURE() << "round " << round << ": not mounted";
            continue;
        }
        const std::string mounted = MountedAt(kBootMnt);
        // Detached: the user's lookups through the name would make a plain
        // unmount busy now and then, and that unmount is not under test.
        EXPECT_EQ(umount2(kBootMnt, MNT_DETACH), 0) << strerror(errno);
        // Below the partition: the directory it was mounted on.
        if (mounted == "/dev/tovaboot2 ext2" && shareddir::IsRootOwnDir(kBootMnt))
            ++mine;
        else
            ADD_FAILURE() << "round " << round << ": mounted " << mounted << " on a directory not root's own";
        // Root's directory in the sticky /tmp is the user's to race for
        // again only once root removes it.
        EXPECT_EQ(rmdir(kBootMnt), 0);
    }
    EXPECT_TRUE(user.Stop()) << "the user's loop ended by itself";
    EXPECT_EQ(mine, kRounds);
    EXPECT_FALSE(bootlog::LoggedAt(kSource, "failed to mkdir.")) << sandbox::SyslogText();
}

// A user may mount a file system of their own at the mount point first, one
// that lets not even root look inside: it is detached, logged, and the
// partition is mounted on a directory of root's.
TEST_F(BootPartition, AnotherUsersMountAtTheMountPointIsDetached)
{
    sandbox::LoopExt2 partition = Ext2BootPartition("/dev/tovaboot2");
    fusesim::UserMount theirs(kBootMnt);
    ASSERT_TRUE(theirs.mounted());

    ASSERT_EQ(TOVABootPartitionUnlock(), 0);
    EXPECT_EQ(MountedAt(kBootMnt), "/dev/tovaboot2 ext2");
    EXPECT_EQ(sandbox::ReadFile("/tmp/bootmnt/zImage"), "kernel image\n");
    EXPECT_TRUE(bootlog::LoggedFileLine("lib/shared_tmp.cpp", "detached the mount of uid 65534 at /tmp/bootmnt"))
        << sandbox::SyslogText();
    EXPECT_EQ(SemValue(), 0);

    EXPECT_EQ(TOVABootPartitionLock(), 0);
    EXPECT_EQ(MountedAt(kBootMnt), "");
    EXPECT_TRUE(shareddir::IsRootOwnDir(kBootMnt));
    EXPECT_EQ(SemValue(), 1);
}

// A user who keeps a working directory inside the mounted partition (its
// root lets anyone in, as mkfs leaves it) makes a plain unmount busy. The
// partition is never left mounted with the lock given back, and the next
// mount takes up the same live file system: what is written through it is
// what the user sees.
TEST_F(BootPartition, AUserInsideThePartitionNeitherKeepsItMountedNorStopsTheNextMount)
{
    sandbox::LoopExt2 partition = Ext2BootPartition("/dev/tovaboot2");
    ASSERT_EQ(TOVABootPartitionUnlock(), 0);
    struct stat top {};
    ASSERT_EQ(stat(kBootMnt, &top), 0);
    ASSERT_EQ(top.st_mode & 0777, 0755u);
    shareddir::WorkingUser user(kBootMnt);

    EXPECT_EQ(TOVABootPartitionLock(), 0);
    EXPECT_EQ(MountedAt(kBootMnt), "");
    EXPECT_EQ(SemValue(), 1);
    EXPECT_TRUE(bootlog::LoggedAt(kSource, "/tmp/bootmnt busy, detached")) << sandbox::SyslogText();

    ASSERT_EQ(TOVABootPartitionUnlock(), 0);
    EXPECT_EQ(MountedAt(kBootMnt), "/dev/tovaboot2 ext2");
    EXPECT_EQ(SemValue(), 0);
    sandbox::WriteFile("/tmp/bootmnt/written", "through the new mount\n");
    EXPECT_EQ(sandbox::ReadFile(user.Cwd() + "/written"), "through the new mount\n");

    EXPECT_EQ(TOVABootPartitionLock(), 0);
    EXPECT_EQ(MountedAt(kBootMnt), "");
    EXPECT_EQ(SemValue(), 1);
}

// A directory of another user at the name, with another file system mounted
// inside and a chain of directories deeper than the tool has descriptors: it
// is set aside whole, not walked, and the partition is mounted on a
// directory of root's.
TEST_F(BootPartition, AUsersTreeAtTheMountPointIsSetAsideWhole)
{
    sandbox::LoopExt2 partition = Ext2BootPartition("/dev/tovaboot2");
    sandbox::TmpfsVolume held("/tmp/bootmnt/held", 64 * 1024);
    ASSERT_EQ(chown(kBootMnt, 65534, 65534), 0);
    std::string deep = kBootMnt;
    for (int level = 0; level < 2000; ++level) {
        ASSERT_EQ(mkdirat(AT_FDCWD, (deep += "/d").c_str(), 0755), 0);
        ASSERT_EQ(chown(deep.c_str(), 65534, 65534), 0);
    }
    int unlocked = -1;
    {
        const shareddir::ServiceDescriptors limit;
        unlocked = TOVABootPartitionUnlock();
    }

    EXPECT_EQ(unlocked, 0) << sandbox::SyslogText();
    EXPECT_FALSE(bootlog::LoggedAt(kSource, "failed to mkdir.")) << sandbox::SyslogText();
    EXPECT_EQ(MountedAt(kBootMnt), "/dev/tovaboot2 ext2");
    EXPECT_NE(sandbox::SyslogText().find("/tmp/bootmnt: a directory of uid 65534 (mode 0"), std::string::npos)
        << sandbox::SyslogText();
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(TOVABootPartitionLock(), 0);
    EXPECT_TRUE(shareddir::IsRootOwnDir(kBootMnt));
}

TEST_F(BootPartition, LockWithNothingMountedStillReleases)
{
    SetBootDisk(true);
    InstallRefcount refcount;
    ASSERT_EQ(TOVABootLockAcquire(), 1);

    EXPECT_EQ(TOVABootPartitionLock(), 0);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(refcount.Writes(), "10");
}

// The acquire fails after giving the semaphore back; the partition is
// mounted all the same, and its unmount must not give back a second time.
TEST_F(BootPartition, AFailedAcquireStillMountsAndTheUnmountReleasesNothing)
{
    SetBootDisk(true);
    ASSERT_FALSE(sandbox::Exists(kInstallRefcount));
    sandbox::LoopExt2 partition = Ext2BootPartition("/dev/tovaboot2");

    EXPECT_EQ(TOVABootPartitionUnlock(), 0);
    EXPECT_TRUE(bootlog::LoggedAt(kSource, "failed to open /proc/sys/kernel/tova_install_flag"));
    EXPECT_EQ(MountedAt(kBootMnt), "/dev/tovaboot2 ext2");
    EXPECT_EQ(SemValue(), 1);

    EXPECT_EQ(TOVABootPartitionLock(), 0);
    EXPECT_EQ(MountedAt(kBootMnt), "");
    EXPECT_EQ(SemValue(), 1) << "the semaphore counts a holder that never was";
}

}  // namespace
