// A local user who is not root and keeps taking a name of root's in the
// shared "/tmp": makes the directory there first, open to all, makes a file
// in it and removes it again, tries to move files out of it onto other names,
// and removes the directory, over and over, for as long as the object lives.
// And a user who only stays inside a directory.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tests/sandbox/sandbox_test.h"

namespace shareddir {

// A user the sandbox maps.
constexpr uid_t kOtherUser = 65534;

// Runs fn in a child as that user, with no supplementary groups: its exit
// status, or -1 when the child did not exit.
inline int AsOtherUser(const std::function<int()> &fn)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            _exit(126);
        _exit(fn());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

class KeepingUser {
public:
    // moves: each (from, to) is tried twice each time round; from lies in dir.
    explicit KeepingUser(std::string dir, std::vector<std::pair<std::string, std::string>> moves = {})
        : dir_(std::move(dir)), file_(dir_ + "/file"), moves_(std::move(moves))
    {
        void *shared =
            mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            ADD_FAILURE() << "mmap";
            return;
        }
        turns_ = new (shared) std::atomic<long>(0);
        pid_ = fork();
        if (pid_ == 0)
            Loop();
        if (pid_ < 0)
            ADD_FAILURE() << "fork";
    }
    ~KeepingUser()
    {
        if (pid_ > 0)
            (void)Stop();
        if (turns_ != nullptr)
            munmap(turns_, sizeof *turns_);
    }
    KeepingUser(const KeepingUser &) = delete;
    KeepingUser &operator=(const KeepingUser &) = delete;

    // Waits until the user has gone through the whole loop `turns` more
    // times: what root holds meanwhile, the user has tried. False when it
    // did not.
    bool AwaitTurns(long turns) const
    {
        const long until = turns_->load() + turns;
        return sandbox::AwaitReady([&] { return turns_->load() >= until; }, pid_);
    }

    // Ends the loop: true when it was still running then.
    bool Stop()
    {
        kill(pid_, SIGKILL);
        int status = 0;
        const bool reaped = waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

private:
    [[noreturn]] void Loop() const
    {
        if (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            _exit(1);
        for (;;) {
            if (mkdir(dir_.c_str(), 0777) == 0)
                (void)chmod(dir_.c_str(), 0777);
            Move();
            const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0)
                close(fd);
            Move();
            (void)unlink(file_.c_str());
            (void)rmdir(dir_.c_str());
            turns_->fetch_add(1);
        }
    }

    void Move() const
    {
        for (const auto &[from, to] : moves_)
            (void)rename(from.c_str(), to.c_str());
    }

    std::string dir_;
    std::string file_;
    std::vector<std::pair<std::string, std::string>> moves_;
    std::atomic<long> *turns_ = nullptr;  // shared with the user's process
    pid_t pid_ = -1;
};

// A user whose working directory lies in dir, for as long as the object
// lives: a plain unmount of what dir lies on is busy meanwhile.
class WorkingUser {
public:
    explicit WorkingUser(const std::string &dir)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            if (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                setresuid(kOtherUser, kOtherUser, kOtherUser) != 0 || chdir(dir.c_str()) != 0 ||
                write(ready[1], "r", 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char byte = 0;
        if (pid_ < 0 || read(ready[0], &byte, 1) != 1)
            ADD_FAILURE() << "the user did not get into " << dir;
        close(ready[0]);
    }
    ~WorkingUser()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    WorkingUser(const WorkingUser &) = delete;
    WorkingUser &operator=(const WorkingUser &) = delete;

    // Its working directory, as root sees it.
    std::string Cwd() const { return "/proc/" + std::to_string(pid_) + "/cwd"; }

private:
    pid_t pid_ = -1;
};

// The process's descriptors while the object lives: as many as a service
// gets by default, fewer than the levels of a tree a user may build.
class ServiceDescriptors {
public:
    static constexpr rlim_t kLimit = 1024;

    ServiceDescriptors()
    {
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &was_), 0);
        rlimit now = was_;
        now.rlim_cur = kLimit;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &now), 0);
    }
    ~ServiceDescriptors() { setrlimit(RLIMIT_NOFILE, &was_); }
    ServiceDescriptors(const ServiceDescriptors &) = delete;
    ServiceDescriptors &operator=(const ServiceDescriptors &) = delete;

private:
    rlimit was_{};
};

// True when path itself is a directory of root's that no other user may
// write.
inline bool IsRootOwnDir(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace shareddir
