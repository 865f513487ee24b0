// A lock held by another process, for tests of code that must wait for a
// lock or give up on it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

// Holds a lock from another process until the object goes, for two minutes
// at most: code that waited for it without a limit then ends its test rather
// than hangs it.
class OtherProcessLock {
public:
    // take() runs in the other process and answers whether it holds the
    // lock; letGo() runs there for each LetGoSoon().
    OtherProcessLock(const std::function<bool()> &take, const std::function<void()> &letGo)
    {
        int report[2], control[2];
        if (pipe(report) != 0 || pipe(control) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            close(control[1]);
            char held = take() ? 1 : 0;
            (void)!write(report[1], &held, 1);
            pollfd asked{control[0], POLLIN, 0};
            char command;
            while (poll(&asked, 1, kGiveUpMillis) == 1 && read(control[0], &command, 1) == 1) {
                // Asked to let go a little later, while the parent is busy
                // retrying.
                usleep(200 * 1000);
                letGo();
            }
            _exit(0);
        }
        close(report[1]);
        close(control[0]);
        control_ = control[1];
        char held = 0;
        holds_ = read(report[0], &held, 1) == 1 && held == 1;
        close(report[0]);
    }
    // A flock on the file at path.
    OtherProcessLock(const char *path, int operation) : OtherProcessLock(std::make_shared<int>(-1), path, operation) {}
    OtherProcessLock(const OtherProcessLock &) = delete;
    OtherProcessLock &operator=(const OtherProcessLock &) = delete;
    ~OtherProcessLock()
    {
        close(control_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }

    bool holds() const { return holds_; }
    void LetGoSoon() { (void)!write(control_, "g", 1); }

private:
    static constexpr int kGiveUpMillis = 120 * 1000;

    OtherProcessLock(const std::shared_ptr<int> &fd, const char *path, int operation)
        : OtherProcessLock(
              [=] {
                  *fd = open(path, O_RDONLY | O_CREAT, 0644);
                  return *fd >= 0 && flock(*fd, operation | LOCK_NB) == 0;
              },
              [=] { flock(*fd, LOCK_UN); })
    {
    }

    pid_t pid_ = -1;
    int control_ = -1;
    bool holds_ = false;
};
