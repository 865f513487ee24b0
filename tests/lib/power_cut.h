// A small ext2 file system mounted at a directory, and what a power cut at
// this moment would leave of a file on it: the bytes its device holds, read
// past the mounted file system's cache, which a cut would lose.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "lib/unique.h"
#include "tests/sandbox/sandbox_test.h"

// The bytes of the file at path on the ext2 image (a loop device's backing
// file) as the device holds them now; "(no file)" when it has none there.
inline std::string FileOnDeviceAfterCut(const std::string &image, const std::string &path)
{
    const std::string copy = "/tmp/cutdisk.img";
    sandbox::WriteFile(copy, sandbox::ReadFile(image));
    const sandbox::RunResult cat = sandbox::Run("/sbin/debugfs", {"debugfs", "-R", "cat " + path, copy});
    unlink(copy.c_str());
    EXPECT_EQ(cat.status, 0) << cat.err;
    if (cat.out.empty() && cat.err.find("not found") != std::string::npos)
        return "(no file)";
    return cat.out;
}

class CutDisk {
public:
    explicit CutDisk(const std::string &mountPoint) : disk_("/dev/cutdisk", kBytes), mountPoint_(mountPoint)
    {
        std::filesystem::create_directories(mountPoint);
        if (mount(disk_.device_path().c_str(), mountPoint.c_str(), "ext2", 0, nullptr) != 0)
            throw std::runtime_error("mount ext2 on " + mountPoint + ": " + strerror(errno));
    }
    ~CutDisk() { umount2(mountPoint_.c_str(), MNT_DETACH); }
    CutDisk(const CutDisk &) = delete;
    CutDisk &operator=(const CutDisk &) = delete;

    // Everything written so far reaches the device, as it would in time.
    void Settle() const
    {
        const UniqueFd top(open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(top && syncfs(top.get()) == 0) << strerror(errno);
    }

    // The bytes of the file at path (below the mount point) that the device
    // holds now; "(no file)" when the device has none at that name.
    std::string AfterCut(const std::string &path) const { return FileOnDeviceAfterCut(disk_.image_path(), path); }

private:
    static constexpr size_t kBytes = 4 << 20;
    sandbox::LoopExt2 disk_;
    std::string mountPoint_;
};

// A data volume as in the field: a journalled file system (ext4) mounted at
// a directory, and what a power cut at a moment would leave of it, read from
// a copy of the device's bytes after the journal is replayed on the copy, as
// the next mount would. The journal's timer is set beyond any test's length,
// so that only what a program brought to the device itself (a sync) is there.
class CutVolume {
public:
    CutVolume(const std::string &mountPoint, size_t bytes)
        : disk_("/dev/cutvolume", bytes, "", "ext4"), mountPoint_(mountPoint)
    {
        std::filesystem::create_directories(mountPoint);
        if (mount(disk_.device_path().c_str(), mountPoint.c_str(), "ext4", 0, "commit=3600") != 0)
            throw std::runtime_error("mount ext4 on " + mountPoint + ": " + strerror(errno));
    }
    ~CutVolume()
    {
        umount2(mountPoint_.c_str(), MNT_DETACH);
        unlink(kCopy);
    }
    CutVolume(const CutVolume &) = delete;
    CutVolume &operator=(const CutVolume &) = delete;

    // Takes the device's bytes as a cut now would leave them, and mounts
    // them as the next boot would: the journal replayed, the file system
    // checked whole.
    void Cut() const
    {
        sandbox::WriteFile(kCopy, sandbox::ReadFile(disk_.image_path()));
        const sandbox::RunResult check = sandbox::Run("/sbin/e2fsck", {"e2fsck", "-fy", kCopy});
        // 1: the journal was replayed, or something was mended.
        EXPECT_LE(check.status, 1) << check.out << check.err;
        const sandbox::RunResult again = sandbox::Run("/sbin/e2fsck", {"e2fsck", "-fn", kCopy});
        EXPECT_EQ(again.status, 0) << "the replayed copy is not sound:\n" << again.out << again.err;
    }

    // The bytes of the file at path (below the mount point) in the last
    // cut; "(no file)" when it has none at that name.
    std::string AfterCut(const std::string &path) const
    {
        const sandbox::RunResult cat = sandbox::Run("/sbin/debugfs", {"debugfs", "-R", "cat \"" + path + "\"", kCopy});
        EXPECT_EQ(cat.status, 0) << cat.err;
        if (cat.out.empty() && cat.err.find("not found") != std::string::npos)
            return "(no file)";
        return cat.out;
    }

private:
    static constexpr const char *kCopy = "/tmp/cutvolume.img";
    sandbox::LoopExt2 disk_;
    std::string mountPoint_;
};
