/*
 * Mounts low-level FUSE sessions on device paths for simulators and serves them.
 * MountedFile::Mount checks or creates the file to mount on, then creates and mounts a session;
 * the destructor undoes this in reverse: unmount, destroy the session, free the request buffer,
 * remove a file it created. StopSignals turns SIGTERM and SIGINT into a readable descriptor, which
 * Serve polls alongside every session's descriptor in one thread. Files must be mounted before
 * Serve, which reads their sessions' descriptors.
 */
#include "tests/fusesim/fusesim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fusesim {

// Makes each prefix ending before a '/' but never the last component: "/dev/sim/a" makes "/dev"
// and "/dev/sim". Searching from index 1 skips the leading slash.
bool MakeParents(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

MountedFile::~MountedFile()
{
    // A session can exist without a mount when fuse_session_mount failed, so mounted_ decides
    // whether to unmount.
    if (mounted_)
        fuse_session_unmount(session_);
    if (session_ != nullptr)
        fuse_session_destroy(session_);
    // buffer_.mem is allocated by fuse_session_receive_buf; free(nullptr) does nothing when no
    // request was ever read.
    free(buffer_.mem);
    // Only a file this object created is removed; an empty file that was already there stays.
    if (!created_.empty())
        unlink(created_.c_str());
}

bool MountedFile::Mount(const char *program, const std::string &path, const fuse_lowlevel_ops &ops,
                        void *userdata)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        // Refuses directories, devices and files with contents.
        if (!S_ISREG(st.st_mode) || st.st_size != 0) {
            fprintf(stderr, "%s: refusing to mount over %s: not an empty regular file\n", program, path.c_str());
            return false;
        }
    } else {
        UniqueFd file;
        // With O_EXCL, a file that appears between stat and open makes the open fail rather than
        // being taken over. When MakeParents fails, file stays empty and errno comes from that
        // mkdir.
        if (MakeParents(path))
            file.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file) {
            fprintf(stderr, "%s: cannot create %s: %s\n", program, path.c_str(), strerror(errno));
            return false;
        }
        // Set right after creation, so the destructor removes the file even if the mount below
        // fails.
        created_ = path;
    }
    std::string options = std::string("allow_other,default_permissions,fsname=") + program;
    const char *argv[] = {program, "-o", options.c_str(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    session_ = fuse_session_new(&args, &ops, sizeof ops, userdata);
    fuse_opt_free_args(&args);
    if (session_ == nullptr || fuse_session_mount(session_, path.c_str()) != 0) {
        fprintf(stderr, "%s: cannot mount %s\n", program, path.c_str());
        return false;
    }
    mounted_ = true;
    return true;
}

UniqueFd StopSignals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // The signals are blocked first, so they queue for the signalfd instead of ending the process
    // by default.
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    return UniqueFd(signalfd(-1, &stop, SFD_CLOEXEC));
}

void Serve(const char *program, const std::vector<MountedFile *> &files, int signals)
{
    printf("ready\n");
    fflush(stdout);
    // fds[0] is the signal descriptor; fds[i + 1] belongs to files[i].
    std::vector<pollfd> fds{{signals, POLLIN, 0}};
    for (MountedFile *f : files)
        fds.push_back({fuse_session_fd(f->session_), POLLIN, 0});
    size_t live = files.size();
    while (live > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "%s: poll: %s\n", program, strerror(errno));
            return;
        }
        // Any event on the signal descriptor ends serving; the signal itself is never read.
        if (fds[0].revents != 0)
            return;
        for (size_t i = 0; i < files.size(); ++i) {
            // A descriptor of -1 marks a session already gone; poll ignores negative descriptors.
            if (fds[i + 1].fd < 0 || fds[i + 1].revents == 0)
                continue;
            MountedFile &f = *files[i];
            int got = fuse_session_receive_buf(f.session_, &f.buffer_);
            // Interrupted or spurious reads are retried on the next poll.
            if (got == -EINTR || got == -EAGAIN)
                continue;
            if (got <= 0) {  // unmounted from outside
                fds[i + 1].fd = -1;
                --live;
                continue;
            }
            // Dispatches the request to the ops given to Mount.
            fuse_session_process_buf(f.session_, &f.buffer_);
        }
    }
}

}  // namespace fusesim
