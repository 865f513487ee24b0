#include "lib/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace {

constexpr size_t kCopyBlock = 64 * 1024;

}  // namespace

TempFileBeside::~TempFileBeside()
{
    // What failed is told by errno, not by the clean-up after it.
    const int error = errno;
    stream_.reset();
    if (!name_.empty())
        unlink(name_.c_str());
    errno = error;
}

bool TempFileBeside::Create(const char *target)
{
    std::string name = std::string(target) + ".XXXXXX";
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd)
        return false;
    name_ = std::move(name);
    stream_.reset(fdopen(fd.get(), "w"));
    if (!stream_)
        return false;
    fd.release();
    return true;
}

bool TempFileBeside::Finish(const struct stat &like)
{
    FILE *stream = stream_.release();
    const int fd = fileno(stream);
    // Owner and mode before the sync, which then takes them to the disk with
    // the bytes: set after it, a cut could leave the new file in place with
    // the temporary file's.
    const bool done = std::fflush(stream) == 0 && fchown(fd, like.st_uid, like.st_gid) == 0 &&
                      fchmod(fd, like.st_mode & 07777) == 0 && fsync(fd) == 0;
    const bool closed = std::fclose(stream) == 0;
    return done && closed;
}

bool TempFileBeside::MoveOver(const char *target)
{
    if (std::rename(name_.c_str(), target) != 0)
        return false;
    name_.clear();
    return true;
}

bool TLIBICopyBytes(int from, int to, size_t block)
{
    if (block == 0) {
        errno = EINVAL;
        return false;
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[block]);
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    for (;;) {
        const ssize_t got = read(from, buffer.get(), block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(to, buffer.get() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                if (put == 0)
                    errno = EIO;
                return false;
            }
            done += put;
        }
    }
}

bool TLIBISyncDirOf(const char *path)
{
    const std::string name(path);
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    const UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0;
}

bool TLIBISyncFsOf(const char *dir)
{
    const UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd && syncfs(fd.get()) == 0;
}

struct stat TLIBIOwnerAndModeOf(const char *target, mode_t fresh)
{
    struct stat st {};
    if (lstat(target, &st) == 0 && S_ISREG(st.st_mode))
        return st;
    st = {};
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_mode = S_IFREG | (fresh & 07777);
    return st;
}

int TLIBIReplaceWithCopy(int from, const char *target, const struct stat &like)
{
    TempFileBeside copy;
    // Straight to the descriptor: the stream has nothing buffered.
    if (!copy.Create(target) || !TLIBICopyBytes(from, fileno(copy.Stream()), kCopyBlock) || !copy.Finish(like) ||
        !copy.MoveOver(target))
        return -1;
    return TLIBISyncDirOf(target) ? 0 : -1;
}
