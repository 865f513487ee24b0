// Small system helpers shared by the sandbox launcher, its stand-ins and the
// test helper library.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace sandbox {

// Owns a file descriptor and closes it when it goes out of scope.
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

// "what: <strerror(errno)>", built right after the call that failed.
std::runtime_error SysError(const std::string &what);

// Reads until end of file. Throws on error.
std::string ReadAll(int fd);
// Writes all of data, carrying on after short writes. Throws on error.
void WriteAll(int fd, std::string_view data);

// Creates every missing directory of path, like mkdir -p. Throws on error.
void MakeDirs(const std::string &path, mode_t mode = 0755);

// Escapes backslash, TAB and newline so that any value fits in one field of a
// TAB-separated line; UnescapeField reverses it.
std::string EscapeField(std::string_view value);
std::string UnescapeField(std::string_view field);

// The exit status of a wait status, or 128 plus the signal that ended it, as a
// shell reports it.
int ExitCode(int wait_status);

}  // namespace sandbox
