// Owners for the handles the core library and its callers open, so that every
// path out of a function releases what it took.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// As in lib/tlibc.h, which this header does without.
int TLIBCPclose(FILE *stream);

// A stream of TLIBCPopen: closed and its program waited for on every path.
// For readers that want only the output; one that wants the exit status
// takes the stream back with release() and closes it itself.
struct PipeCloser {
    void operator()(FILE *stream) const { (void)TLIBCPclose(stream); }  // only the output was wanted
};
using UniquePipe = std::unique_ptr<FILE, PipeCloser>;

// Runs an action when its scope ends, on every path out of it: for what is
// given back by a call rather than held by an owner (a name in /tmp, a mount).
template <typename Action>
class ScopeExit {
public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;
    ~ScopeExit() { action_(); }

private:
    Action action_;
};
