// Sets up mounts for the tests and undoes each one in its destructor. FUSE_USE_VERSION 31 must be
// defined before fuse.h is included, to select that libfuse API. Mount calls mount(2) directly;
// FuseMount forks a child that serves an empty FUSE file system with fixed statfs numbers;
// MountTable bind-mounts a written text file over this process's /proc/<pid>/mounts. Each
// constructor first calls sandbox::RequireInside, then makes the mount point's missing
// directories, and throws std::runtime_error carrying the errno text when a step fails. Each
// destructor unmounts with MNT_DETACH, so the mount goes even while something still uses it.
#define FUSE_USE_VERSION 31

#include "tests/fs/mount_fixture.h"

#include <fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/sandbox/sandbox_test.h"

namespace fsfixture {

namespace {

// Reads errno when it is called, so it must run right after the failing call, before anything else
// can change errno.
std::runtime_error SysError(const std::string &what)
{
    return std::runtime_error(what + ": " + strerror(errno));
}

// Makes every prefix that ends just before a '/', then the whole path: "/a/b" gives "/a", then
// "/a/b". Starting at 1 skips the empty prefix before the leading slash. EEXIST is accepted, so
// parts already there are fine.
void MakeDirs(const std::string &path)
{
    for (size_t at = 1; at <= path.size(); at++) {
        if (at == path.size() || path[at] == '/') {
            std::string prefix = path.substr(0, at);
            if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
                throw SysError("mkdir " + prefix);
        }
    }
}

// Only the root exists; every other path answers ENOENT, so the file system is empty.
int FuseGetattr(const char *path, struct stat *st, fuse_file_info *)
{
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    *st = {};
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
}

// Answers the header's constants, so a test can compare what it reads through statfs with
// kFuseBlocks and the others.
int FuseStatfs(const char *, struct statvfs *st)
{
    *st = {};
    st->f_bsize = kFuseBlockSize;
    st->f_frsize = kFuseBlockSize;
    st->f_blocks = kFuseBlocks;
    st->f_bfree = kFuseBlocksAvail;
    st->f_bavail = kFuseBlocksAvail;
    st->f_files = kFuseFiles;
    st->f_ffree = kFuseFilesFree;
    st->f_namemax = 255;
    return 0;
}

// The child's whole life: mount, tell the parent, serve until killed.
[[noreturn]] void Serve(const std::string &mount_point, const std::string &options, int ready)
{
    // Zero-initialised, so every operation not set here stays null.
    fuse_operations ops{};
    ops.getattr = FuseGetattr;
    ops.statfs = FuseStatfs;
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    // argv[0], then "-o" and the options, so that fsname, subtype and blkdev reach the mount.
    if (fuse_opt_add_arg(&args, "fuse_fixture") != 0 || fuse_opt_add_arg(&args, "-o") != 0 ||
        fuse_opt_add_arg(&args, options.c_str()) != 0)
        _exit(1);
    fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    // Any failure exits before writing to ready; the parent's read then returns 0 once the child's
    // write end closes.
    if (fs == nullptr || fuse_mount(fs, mount_point.c_str()) != 0)
        _exit(1);
    // The byte is written only after the mount succeeded; the constructor waits for it.
    char byte = 1;
    if (write(ready, &byte, 1) != 1)
        _exit(1);
    close(ready);
    // Serves until the destructor kills this process with SIGKILL, so _exit(0) is reached only if
    // the loop returns.
    fuse_loop(fs);
    _exit(0);
}

}  // namespace

Mount::Mount(const std::string &source, const std::string &target, const std::string &type,
             unsigned long flags, const std::string &options)
    : target_(target)
{
    sandbox::RequireInside();
    MakeDirs(target);
    // Empty options are passed as null data, not as an empty string.
    if (mount(source.c_str(), target.c_str(), type.c_str(), flags, options.empty() ? nullptr : options.c_str()) != 0)
        throw SysError("mount " + type + " " + source + " on " + target);
}

Mount::~Mount()
{
    umount2(target_.c_str(), MNT_DETACH);
}

FuseMount::FuseMount(const std::string &mount_point, const std::string &subtype, const std::string &source,
                     bool block_device)
    : mount_point_(mount_point)
{
    sandbox::RequireInside();
    MakeDirs(mount_point);
    std::string options = "fsname=" + source + ",subtype=" + subtype;
    if (block_device)
        options += ",blkdev";
    int ready[2];
    if (pipe(ready) != 0)
        throw SysError("pipe");
    server_ = fork();
    if (server_ < 0)
        throw SysError("fork");
    if (server_ == 0) {
        close(ready[0]);
        Serve(mount_point, options, ready[1]);
    }
    // The parent must close its write end; otherwise read would block forever when the child dies
    // without writing.
    close(ready[1]);
    char byte = 0;
    ssize_t got = read(ready[0], &byte, 1);
    close(ready[0]);
    // Reaps the child that failed to mount, so no zombie is left behind.
    if (got != 1) {
        waitpid(server_, nullptr, 0);
        server_ = -1;
        throw std::runtime_error("FUSE mount of " + subtype + " on " + mount_point + " failed");
    }
}

FuseMount::~FuseMount()
{
    umount2(mount_point_.c_str(), MNT_DETACH);
    // server_ is above 0 only in a parent whose fork succeeded and whose child reported the mount.
    if (server_ > 0) {
        kill(server_, SIGKILL);
        waitpid(server_, nullptr, 0);
    }
}

// Binding a file over /proc/<pid>/mounts makes this process read the text as its mount table, for
// as long as the bind lasts.
MountTable::MountTable(const std::string &text)
    : target_("/proc/" + std::to_string(getpid()) + "/mounts")
{
    const std::string file = "/run/fsfixture/mounts";
    sandbox::WriteFile(file, text);
    if (mount(file.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw SysError("bind " + file + " over " + target_);
}

MountTable::~MountTable()
{
    umount2(target_.c_str(), MNT_DETACH);
}

}  // namespace fsfixture
