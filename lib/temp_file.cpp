#include "lib/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "lib/tlibc_log.h"

namespace {

constexpr size_t kCopyBlock = 64 * 1024;
// What mkostemp puts in place of the template's "XXXXXX".
constexpr size_t kUniqueLength = 6;
constexpr const char *kUniqueLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The directory part and the last name of path.
std::pair<std::string, std::string> SplitPath(const char *path)
{
    const std::string name(path);
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return {".", name};
    return {slash == 0 ? "/" : name.substr(0, slash), name.substr(slash + 1)};
}

// True when entry is "<base>." followed by what mkostemp makes of "XXXXXX".
bool IsTempNameOf(const char *entry, const std::string &base)
{
    if (strncmp(entry, base.c_str(), base.size()) != 0 || entry[base.size()] != '.')
        return false;
    const char *unique = entry + base.size() + 1;
    return strlen(unique) == kUniqueLength && strspn(unique, kUniqueLetters) == kUniqueLength;
}

// Removes what writers of target cut off before their rename left beside it:
// root's own regular files of its temporary names that no live writer holds
// (a writer holds its file's flock until the rename). Only in a directory of
// root's that nobody else may write, so that nothing there is a user's or
// can change under the look; no link is followed.
void RemoveLeftovers(const char *target)
{
    const auto [dir, base] = SplitPath(target);
    const UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat dirInfo {};
    if (!dirFd || fstat(dirFd.get(), &dirInfo) != 0 || dirInfo.st_uid != 0 ||
        (dirInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return;
    const int listFd = fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
    if (listFd < 0)
        return;
    const std::unique_ptr<DIR, int (*)(DIR *)> list(fdopendir(listFd), &closedir);
    if (!list) {
        close(listFd);
        return;
    }
    while (const dirent *entry = readdir(list.get())) {
        if (!IsTempNameOf(entry->d_name, base))
            continue;
        const UniqueFd leftover(
            openat(dirFd.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat info {}, named {};
        if (!leftover || fstat(leftover.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
            flock(leftover.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Still the file under the name once its lock is held.
        if (fstatat(dirFd.get(), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != info.st_dev ||
            named.st_ino != info.st_ino)
            continue;
        if (unlinkat(dirFd.get(), entry->d_name, 0) == 0)
            TLIBC_LOG(LOG_WARNING, "%s/%s: removed, left by a write cut off before its rename", dir.c_str(),
                      entry->d_name);
    }
}

}  // namespace

TempFileBeside::~TempFileBeside()
{
    // What failed is told by errno, not by the clean-up after it.
    const int error = errno;
    stream_.reset();
    if (!name_.empty())
        unlink(name_.c_str());
    held_.reset();
    errno = error;
}

bool TempFileBeside::Create(const char *target)
{
    RemoveLeftovers(target);
    std::string name;
    UniqueFd fd;
    for (;;) {
        name = std::string(target) + ".XXXXXX";
        fd.reset(mkostemp(name.data(), O_CLOEXEC));
        if (!fd)
            return false;
        // Held until the rename or the removal, so that another writer's
        // clean-up leaves the file alone. That clean-up may have taken the
        // file between its make and the lock: then it is gone, and a new one
        // is made.
        struct stat info {};
        if (flock(fd.get(), LOCK_EX) != 0 || fstat(fd.get(), &info) != 0) {
            const int error = errno;
            unlink(name.c_str());
            errno = error;
            return false;
        }
        if (info.st_nlink > 0)
            break;
    }
    name_ = std::move(name);
    // The stream has a descriptor of its own: closing it in Finish keeps the
    // lock, which goes with the file's last descriptor.
    UniqueFd streamFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    held_ = std::move(fd);
    if (!streamFd)
        return false;
    stream_.reset(fdopen(streamFd.get(), "w"));
    if (!stream_)
        return false;
    streamFd.release();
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
    held_.reset();
    // Once renamed, the new file is what every reader sees: the change is
    // made, and callers keep what goes with it (a cache, a line taken). A
    // directory that cannot be synced leaves only its surviving a power cut
    // in doubt, which the log tells.
    if (!TLIBISyncDirOf(target))
        TLIBC_LOG(LOG_ERR, "%s: replaced, but its directory was not synced (errno %d)", target, errno);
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
    const std::string dir = SplitPath(path).first;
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
    return 0;
}
