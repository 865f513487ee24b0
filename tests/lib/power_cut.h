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
