// A flock held by another process, for tests of code that must wait for a
// lock or give up on it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

// Holds a flock on a file from another process until the object goes away.
class OtherProcessLock {
public:
    OtherProcessLock(const char *path, int operation)
    {
        int report[2], control[2];
        if (pipe(report) != 0 || pipe(control) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            close(control[1]);
            int fd = open(path, O_RDONLY | O_CREAT, 0644);
            char held = fd >= 0 && flock(fd, operation | LOCK_NB) == 0 ? 1 : 0;
            (void)!write(report[1], &held, 1);
            char command;
            while (read(control[0], &command, 1) == 1) {
                // Asked to let go a little later, while the parent is busy
                // retrying.
                usleep(200 * 1000);
                flock(fd, LOCK_UN);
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
    pid_t pid_ = -1;
    int control_ = -1;
    bool holds_ = false;
};
