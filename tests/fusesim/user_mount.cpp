#include "tests/fusesim/user_mount.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace fusesim {

namespace {

// The root directory, empty, the user's own.
void GetAttr(fuse_req_t request, fuse_ino_t inode, fuse_file_info *)
{
    struct stat st {};
    st.st_ino = inode;
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
    st.st_uid = UserMount::kUser;
    st.st_gid = UserMount::kUser;
    fuse_reply_attr(request, &st, 1.0);
}

// As the user: makes the directory, mounts on it, says so on ready and
// serves until the mount is gone.
[[noreturn]] void Serve(const std::string &path, int ready)
{
    if (setgroups(0, nullptr) != 0 || setresgid(UserMount::kUser, UserMount::kUser, UserMount::kUser) != 0 ||
        setresuid(UserMount::kUser, UserMount::kUser, UserMount::kUser) != 0 || mkdir(path.c_str(), 0755) != 0)
        _exit(1);
    fuse_lowlevel_ops ops{};
    ops.getattr = GetAttr;
    const char *argv[] = {"usermount", "-o", "fsname=usermount,subtype=usermount", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    fuse_session *session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (session == nullptr || fuse_session_mount(session, path.c_str()) != 0)
        _exit(1);
    if (write(ready, "r", 1) != 1)
        _exit(1);
    close(ready);
    fuse_session_loop(session);
    _exit(0);
}

}  // namespace

UserMount::UserMount(std::string path) : path_(std::move(path))
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    server_ = fork();
    if (server_ == 0)
        Serve(path_, ready[1]);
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
