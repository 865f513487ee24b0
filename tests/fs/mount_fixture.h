// Mounts for the file-system and volume tests inside the machine sandbox:
// plain kernel mounts, FUSE mounts of any type name, and a stand-in mount
// table for what this kernel cannot mount. Each is undone when its object goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace fsfixture {

// mount(2) of source on target (made when missing) with the type, flags and
// options given.
class Mount {
public:
    Mount(const std::string &source, const std::string &target, const std::string &type,
          unsigned long flags = 0, const std::string &options = "");
    ~Mount();
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;

private:
    std::string target_;
};

// What the FUSE file system answers to statfs.
constexpr unsigned long kFuseBlockSize = 4096;
constexpr unsigned long kFuseBlocks = 1000;
constexpr unsigned long kFuseBlocksAvail = 250;
constexpr unsigned long kFuseFiles = 100;
constexpr unsigned long kFuseFilesFree = 40;

// An empty FUSE file system served by a child process, mounted on
// mount_point with the mount type "fuse.<subtype>" and source `source`; with
// block_device, the type is "fuseblk.<subtype>" on that block device.
class FuseMount {
public:
    FuseMount(const std::string &mount_point, const std::string &subtype, const std::string &source,
              bool block_device = false);
    ~FuseMount();
    FuseMount(const FuseMount &) = delete;
    FuseMount &operator=(const FuseMount &) = delete;

private:
    std::string mount_point_;
    pid_t server_ = -1;
};

// Shows `text` as the calling process's mount table (/proc/mounts) until the
// object goes. For mount types this kernel has not, on real directories.
class MountTable {
public:
    explicit MountTable(const std::string &text);
    ~MountTable();
    MountTable(const MountTable &) = delete;
    MountTable &operator=(const MountTable &) = delete;

private:
    std::string target_;
};

}  // namespace fsfixture
