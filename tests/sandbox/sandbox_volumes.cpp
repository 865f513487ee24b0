// Volumes for tests in the machine sandbox: ext2 on loop devices and
// size-limited tmpfs mounts.

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/sandbox/sandbox_test.h"
#include "tests/sandbox/sandbox_util.h"

namespace sandbox {

namespace {

// Parallel sandboxes share the kernel's loop devices: the free one we were
// told about may be taken before we attach to it.
constexpr int kLoopAttempts = 100;

// A directory made under /tmp and removed when the object goes.
class TempDir {
public:
    TempDir()
    {
        char templ[] = "/tmp/sandbox-XXXXXX";
        if (mkdtemp(templ) == nullptr)
            throw SysError("mkdtemp /tmp/sandbox-XXXXXX");
        path_ = templ;
    }
    ~TempDir() { rmdir(path_.c_str()); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The sandbox's /sys is an empty tmpfs; the loop device's number is read from
// a sysfs mounted for the moment.
dev_t LoopDeviceNumber(int index)
{
    TempDir dir;
    if (mount("sysfs", dir.path().c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0)
        throw SysError("mount sysfs on " + dir.path());
    std::string text;
    std::string file = dir.path() + "/block/loop" + std::to_string(index) + "/dev";
    try {
        text = ReadFile(file);
    } catch (...) {
        umount2(dir.path().c_str(), MNT_DETACH);
        throw;
    }
    umount2(dir.path().c_str(), MNT_DETACH);
    unsigned major, minor;
    if (sscanf(text.c_str(), "%u:%u", &major, &minor) != 2)
        throw std::runtime_error("unexpected contents of " + file + ": " + text);
    return makedev(major, minor);
}

std::string MakeImage(size_t size_bytes, const std::string &populate_from_dir, const std::string &fs_type)
{
    char templ[] = "/tmp/loopext2-XXXXXX.img";
    UniqueFd image(mkstemps(templ, 4));
    if (!image)
        throw SysError("create image /tmp/loopext2-XXXXXX.img");
    if (ftruncate(image.get(), static_cast<off_t>(size_bytes)) != 0)
        throw SysError(std::string("size image ") + templ);
    const std::string mkfs = "mkfs." + fs_type;
    std::vector<std::string> argv{mkfs, "-q", "-F"};
    if (!populate_from_dir.empty())
        argv.insert(argv.end(), {"-d", populate_from_dir});
    argv.push_back(templ);
    RunResult made = Run("/sbin/" + mkfs, argv);
    if (made.status != 0)
        throw std::runtime_error(mkfs + " on " + templ + " failed with status " + std::to_string(made.status) +
                                 ": " + made.err);
    return templ;
}

// Makes node a block device with number dev, replacing what is there.
void MakeBlockNode(const std::string &node, dev_t dev)
{
    if (unlink(node.c_str()) != 0 && errno != ENOENT)
        throw SysError("replace " + node);
    size_t slash = node.rfind('/');
    if (slash != std::string::npos && slash > 0)
        MakeDirs(node.substr(0, slash));
    if (mknod(node.c_str(), S_IFBLK | 0660, dev) != 0)
        throw SysError("mknod " + node);
}

// Attaches image to a free loop device reached through node. Returns the
// open device, which keeps the attachment alive (LO_FLAGS_AUTOCLEAR).
UniqueFd AttachLoop(const std::string &image, const std::string &node)
{
    UniqueFd backing(open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!backing)
        throw SysError("open " + image);
    UniqueFd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control)
        throw SysError("open /dev/loop-control");
    for (int attempt = 0; attempt < kLoopAttempts; ++attempt) {
        int index = ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (index < 0)
            throw SysError("LOOP_CTL_GET_FREE");
        MakeBlockNode(node, LoopDeviceNumber(index));
        UniqueFd loop(open(node.c_str(), O_RDWR | O_CLOEXEC));
        if (!loop)
            throw SysError("open " + node + " (loop" + std::to_string(index) + ")");
        loop_config config{};
        config.fd = static_cast<__u32>(backing.get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0)
            return loop;
        if (errno != EBUSY)
            throw SysError("attach " + image + " to loop" + std::to_string(index));
    }
    throw std::runtime_error("attach " + image + ": every free loop device was taken first, " +
                             std::to_string(kLoopAttempts) + " times");
}

}  // namespace

LoopExt2::LoopExt2(const std::string &device_path, size_t size_bytes,
                   const std::string &populate_from_dir, const std::string &fs_type)
    : device_(device_path)
{
    RequireInside();
    image_ = MakeImage(size_bytes, populate_from_dir, fs_type);
    try {
        fd_ = AttachLoop(image_, device_).release();
    } catch (...) {
        unlink(device_.c_str());
        unlink(image_.c_str());
        throw;
    }
}

LoopExt2::~LoopExt2()
{
    unlink(device_.c_str());
    close(fd_);
    unlink(image_.c_str());
}

TmpfsVolume::TmpfsVolume(const std::string &mount_point, uint64_t size_bytes)
    : mount_point_(mount_point)
{
    RequireInside();
    MakeDirs(mount_point);
    std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0)
        throw SysError("mount tmpfs of " + std::to_string(size_bytes) + " bytes on " + mount_point);
}

TmpfsVolume::~TmpfsVolume()
{
    umount2(mount_point_.c_str(), MNT_DETACH);
}

}  // namespace sandbox
