#include "tests/fusesim/user_mount.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace fusesim {

namespace {

// The type of what is mounted on: the root's must stay the mount point's.
mode_t gRootType = S_IFDIR;

// The root, empty, the user's own.
void GetAttr(fuse_req_t request, fuse_ino_t inode, fuse_file_info *)
{
    struct stat st {};
    st.st_ino = inode;
    st.st_mode = gRootType | (gRootType == S_IFDIR ? 0755 : 0644);
    st.st_nlink = gRootType == S_IFDIR ? 2 : 1;
    st.st_uid = UserMount::kUser;
    st.st_gid = UserMount::kUser;
    fuse_reply_attr(request, &st, 1.0);
}

// Makes what is mounted on and mounts there; the session, or none.
fuse_session *Mount(const std::string &path, UserMount::Kind kind)
{
    struct stat st {};
    if (kind == UserMount::Kind::kFile) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return nullptr;
        close(fd);
    } else if (mkdir(path.c_str(), 0755) != 0) {
        // A remounting user mounts again on their own directory still
        // there, and waits for anyone else's to go.
        if (kind != UserMount::Kind::kRemounting || errno != EEXIST || lstat(path.c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_uid != UserMount::kUser)
            return nullptr;
    }
    fuse_lowlevel_ops ops{};
    ops.getattr = GetAttr;
    const char *argv[] = {"usermount", "-o", "fsname=usermount,subtype=usermount", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    fuse_session *session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (session != nullptr && fuse_session_mount(session, path.c_str()) != 0) {
        fuse_session_destroy(session);
        session = nullptr;
    }
    return session;
}

// A remounting user's mounters besides the first, which keep trying while
// the name is mounted: one of them may land its mount at any moment after
// the last one is gone.
constexpr int kExtraMounters = 3;

// Mounts again and again, as soon as the name is the user's to mount on.
[[noreturn]] void Remount(const std::string &path)
{
    for (;;) {
        fuse_session *session = Mount(path, UserMount::Kind::kRemounting);
        if (session == nullptr) {
            usleep(1000);
            continue;
        }
        fuse_session_loop(session);
        fuse_session_unmount(session);
        fuse_session_destroy(session);
    }
}

// As the user: makes the directory or file, mounts on it, says so on ready
// and serves until the mount is gone; a remounting user then starts again,
// with more mounters of theirs, as soon as the name is theirs to mount on.
[[noreturn]] void Serve(const std::string &path, UserMount::Kind kind, int ready)
{
    if (setgroups(0, nullptr) != 0 || setresgid(UserMount::kUser, UserMount::kUser, UserMount::kUser) != 0 ||
        setresuid(UserMount::kUser, UserMount::kUser, UserMount::kUser) != 0)
        _exit(1);
    gRootType = kind == UserMount::Kind::kFile ? S_IFREG : S_IFDIR;
    fuse_session *session = Mount(path, kind);
    if (session == nullptr || write(ready, "r", 1) != 1)
        _exit(1);
    close(ready);
    if (kind != UserMount::Kind::kRemounting) {
        fuse_session_loop(session);
        _exit(0);
    }
    // The mounters that find the name taken say so on every try.
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet < 0 || dup2(quiet, STDERR_FILENO) < 0)
        _exit(1);
    for (int mounter = 0; mounter < kExtraMounters; ++mounter) {
        const pid_t child = fork();
        if (child == 0) {
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
                _exit(1);
            Remount(path);
        }
    }
    fuse_session_loop(session);
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    Remount(path);
}

}  // namespace

UserMount::UserMount(std::string path, Kind kind) : path_(std::move(path)), kind_(kind)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    server_ = fork();
    if (server_ == 0)
        Serve(path_, kind_, ready[1]);
    close(ready[1]);
    char byte = 0;
    mounted_ = server_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!mounted_)
        ADD_FAILURE() << "the user could not mount at " << path_;
}

UserMount::~UserMount()
{
    if (server_ <= 0)
        return;
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
}

}  // namespace fusesim
