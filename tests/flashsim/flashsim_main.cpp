// flashsim CONFIG: shows windows of one simulated NOR chip as device files.
//
// Each device is a FUSE file system whose root is a regular file, mounted on
// the device's own path, so that open, read, write, lseek, ioctl and programs
// such as dd and cksum reach it at the path the board uses. Prints "ready"
// once every device is mounted; unmounts all of them on SIGTERM or SIGINT.
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lib/unique.h"
#include "tests/flashsim/flashsim_chip.h"
#include "tests/fusesim/fusesim.h"

namespace {

constexpr int kExitBadConfig = 2;
constexpr int kExitNoMount = 3;
constexpr mode_t kDeviceMode = S_IFREG | 0600;

using flashsim::sim::Chip;

// One device: the window of the chip it shows and its mount.
struct Mount {
    Chip *chip = nullptr;
    int device = 0;
    fusesim::MountedFile file;
};

Mount &MountOf(fuse_req_t req)
{
    return *static_cast<Mount *>(fuse_req_userdata(req));
}

// No attribute is cached: a resize changes the size the next stat sees.
void ReplyAttr(fuse_req_t req)
{
    Mount &m = MountOf(req);
    struct stat st {};
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = kDeviceMode;
    st.st_nlink = 1;
    st.st_size = m.chip->Size(m.device);
    fuse_reply_attr(req, &st, 0.0);
}

void OnGetattr(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
    ReplyAttr(req);
}

// Truncating a device (dd opens its output with O_TRUNC) changes nothing.
void OnSetattr(fuse_req_t req, fuse_ino_t, struct stat *, int, fuse_file_info *)
{
    ReplyAttr(req);
}

// Every read and write reaches the chip: contents change behind the page
// cache's back through erase and the driver's requests.
void OnOpen(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    Mount &m = MountOf(req);
    int error = m.chip->Open(m.device, fi->flags);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->fh = static_cast<uint64_t>(fi->flags);  // ioctls are checked against the access mode
    fuse_reply_open(req, fi);
}

void OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info *)
{
    Mount &m = MountOf(req);
    std::vector<uint8_t> data(size);
    ssize_t count = m.chip->Read(m.device, static_cast<uint64_t>(offset), size, data.data());
    if (count < 0)
        fuse_reply_err(req, static_cast<int>(-count));
    else
        fuse_reply_buf(req, reinterpret_cast<const char *>(data.data()), static_cast<size_t>(count));
}

void OnWrite(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t offset, fuse_file_info *)
{
    Mount &m = MountOf(req);
    ssize_t count = m.chip->Write(m.device, static_cast<uint64_t>(offset),
                                  reinterpret_cast<const uint8_t *>(buf), size);
    if (count < 0)
        fuse_reply_err(req, static_cast<int>(-count));
    else
        fuse_reply_write(req, static_cast<size_t>(count));
}

void OnIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *, fuse_file_info *fi, unsigned,
             const void *in, size_t inSize, size_t outSize)
{
    // A 32-bit program on this 64-bit kernel comes flagged FUSE_IOCTL_COMPAT.
    // Every record the flash takes is made of fixed-size fields, without a
    // pointer or a long, so its number and its bytes are the same for it:
    // it gets the same answer.
    Mount &m = MountOf(req);
    std::vector<uint8_t> out(outSize);
    int error = m.chip->Ioctl(m.device, static_cast<int>(fi->fh), cmd, in, inSize, out.data(), outSize);
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_ioctl(req, 0, out.data(), outSize);
}

void OnNothing(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

void OnFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

fuse_lowlevel_ops Operations()
{
    fuse_lowlevel_ops ops{};
    ops.getattr = OnGetattr;
    ops.setattr = OnSetattr;
    ops.open = OnOpen;
    ops.read = OnRead;
    ops.write = OnWrite;
    ops.ioctl = OnIoctl;
    ops.flush = OnNothing;
    ops.release = OnNothing;
    ops.fsync = OnFsync;
    return ops;
}

bool LoadConfig(const char *path, flashsim::sim::SimConfig *config)
{
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "flashsim: cannot read %s\n", path);
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    if (!flashsim::sim::ParseConfig(text, config, &error)) {
        fprintf(stderr, "flashsim: %s: %s\n", path, error.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: flashsim CONFIG\n");
        return kExitBadConfig;
    }
    flashsim::sim::SimConfig config;
    if (!LoadConfig(argv[1], &config))
        return kExitBadConfig;
    UniqueFd signals = fusesim::StopSignals();
    std::string error;
    std::unique_ptr<Chip> chip = Chip::Create(config, &error);
    if (!chip || !signals) {
        fprintf(stderr, "flashsim: %s\n", chip ? "signalfd failed" : error.c_str());
        return kExitBadConfig;
    }
    fuse_lowlevel_ops ops = Operations();
    std::vector<std::unique_ptr<Mount>> mounts;
    std::vector<fusesim::MountedFile *> files;
    for (size_t i = 0; i < chip->DeviceCount(); ++i) {
        mounts.push_back(std::make_unique<Mount>());
        Mount &m = *mounts.back();
        m.chip = chip.get();
        m.device = static_cast<int>(i);
        if (!m.file.Mount("flashsim", chip->Path(m.device), ops, &m))
            return kExitNoMount;
        files.push_back(&m.file);
    }
    fusesim::Serve("flashsim", files, signals.get());
    return 0;
}
