#include "lib/shared_tmp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "lib/tlibc_log.h"

namespace {

// A second name of a root file (a hard link a user made in a shared
// directory) does not make the name root's doing.
bool IsRootRegular(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

// A directory of root's that no other user may add to, rename in or remove
// from: what root then finds in it is root's doing.
bool IsRootOwnDir(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

// Where a removal sets aside what it may not walk: beside the name it was
// asked to remove, in the directory that holds that name.
struct AsideSpot {
    int parent;
    const std::string &parentPath;
    const std::string &name;
};

bool SetAsideAt(int from, const std::string &what, const std::string &shown, const AsideSpot &spot,
                const struct stat &st);

// Empties the directory of root's own open at fd. Each level is reached
// through the descriptor of the one above, never by path: should anything
// be swapped for a link meanwhile, that link is refused, not followed. Only
// directories of root's own are walked, whose depth is root's own doing; a
// directory inside that others may write (where a user may have built a
// tree of any depth) is set aside whole beside the name, not walked. Another
// file system mounted inside is left alone.
bool RemoveContents(UniqueFd fd, const std::string &path, const AsideSpot &spot)
{
    struct stat self;
    if (fstat(fd.get(), &self) != 0)
        return false;
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd.get()));
    if (!dir)
        return false;
    fd.release();
    const int at = dirfd(dir.get());
    while (const dirent *entry = readdir(dir.get())) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(at, name, 0) != 0)
                return false;
            continue;
        }
        if (st.st_dev != self.st_dev) {
            errno = EBUSY;
            return false;
        }
        UniqueFd inner(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner || fstat(inner.get(), &st) != 0)
            return false;
        const std::string inside = path + "/" + name;
        if (!IsRootOwnDir(st)) {
            if (!SetAsideAt(at, name, inside, spot, st))
                return false;
            continue;
        }
        if (!RemoveContents(std::move(inner), inside, spot) || unlinkat(at, name, AT_REMOVEDIR) != 0)
            return false;
    }
    return true;
}

// The regular file `name` names in the directory open at `at` (or the
// working directory), open for reading, only root's when rootOnly. Nothing
// but a regular file is ever opened: a device may act on an open, and a FIFO
// would hang it (the open is non-blocking for one swapped in meanwhile).
// Root's file must have no other name: any user may give a root file
// elsewhere a second name here, and its bytes are not this name's.
UniqueFd OpenRegularAt(int at, const char *name, bool rootOnly)
{
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return UniqueFd();
    UniqueFd fd;
    if (S_ISREG(st.st_mode))
        fd.reset(openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    else
        errno = EINVAL;
    if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        errno = EINVAL;
        fd.reset();
    }
    if (fd && rootOnly && !IsRootRegular(st)) {
        errno = EPERM;
        fd.reset();
    }
    if (fd)
        fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

UniqueFd OpenRegular(const char *path, bool rootOnly)
{
    return OpenRegularAt(AT_FDCWD, path, rootOnly);
}

// The directory that holds the name and the name in it; false for a path
// that names no entry ("/", "").
bool SplitPath(const char *path, std::string &parent, std::string &name)
{
    std::string whole(path);
    while (whole.size() > 1 && whole.back() == '/')
        whole.pop_back();
    const size_t slash = whole.rfind('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    return !name.empty() && name != "." && name != "..";
}

// A directory in which no user but root may rename an entry of root's: its
// own, and either closed to others' writes or sticky.
bool OnlyRootRenamesIn(const struct stat &parent)
{
    return parent.st_uid == 0 && ((parent.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (parent.st_mode & S_ISVTX) != 0);
}

// Tries this many fresh names before a set-aside gives up.
constexpr int kAsideAttempts = 16;

// A name beside `name` with a random tail; empty when no random bytes came.
std::string AsideName(const std::string &name)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return std::string();
    std::string aside = name + ".set-aside.";
    for (unsigned char byte : random)
        aside += kLetters[byte % (sizeof kLetters - 1)];
    return aside;
}

// What the log calls the entry.
const char *KindOf(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (S_ISLNK(st.st_mode))
        return "a link";
    return S_ISREG(st.st_mode) ? "a file" : "an entry";
}

// Renames `what` in the directory open at `from` (`shown` in the log) to a
// new name beside the spot's name, never over anything (RENAME_NOREPLACE).
// One rename, whatever it holds and however deep: nothing of it is removed,
// walked or opened.
bool SetAsideAt(int from, const std::string &what, const std::string &shown, const AsideSpot &spot,
                const struct stat &st)
{
    const bool rootsOwn = IsRootOwnDir(st);
    for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
        const std::string aside = AsideName(spot.name);
        if (aside.empty())
            break;
        if (renameat2(from, what.c_str(), spot.parent, aside.c_str(), RENAME_NOREPLACE) == 0) {
            if (rootsOwn)
                TLIBC_LOG(LOG_WARNING,
                          "%s: a directory of root's (mode %04o) where other users may rename entries, "
                          "set aside as %s rather than removed",
                          shown.c_str(), static_cast<unsigned>(st.st_mode & 07777), aside.c_str());
            else
                TLIBC_LOG(LOG_WARNING, "%s: %s of uid %u (mode %04o), set aside as %s rather than removed",
                          shown.c_str(), KindOf(st), static_cast<unsigned>(st.st_uid),
                          static_cast<unsigned>(st.st_mode & 07777), aside.c_str());
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    const int error = errno;
    TLIBC_LOG(LOG_ERR, "%s: cannot set aside %s of uid %u: %m", shown.c_str(), KindOf(st),
              static_cast<unsigned>(st.st_uid));
    errno = error;
    return false;
}

int DetachOthersMount(const char *path);

// Removes whatever stands at the name, without following a link, after
// another user's mount at the name itself is detached. Root removes only
// what is its own where no other user may rename it there: a file or link
// of root's, and a directory of root's own in a parent where only root
// renames. Everything else (another user's file, link or directory, a tree
// of any depth or with mounts inside, a directory of root's that others may
// write or rename) is set aside in one rename: it may hold another user's
// data, and walking it would be the user's to make endless. What is checked
// is what the descriptors hold, not what a name later finds.
bool RemoveEntry(const char *path)
{
    std::string parentPath;
    std::string name;
    if (!SplitPath(path, parentPath, name)) {
        errno = EINVAL;
        return false;
    }
    if (DetachOthersMount(path) < 0)
        return false;
    const UniqueFd parent(open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!parent || fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    const AsideSpot spot{parent.get(), parentPath, name};
    const std::string shown = parentPath == "/" ? "/" + name : parentPath + "/" + name;
    if (!S_ISDIR(st.st_mode) && st.st_uid == 0)
        return unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT;
    struct stat above;
    if (fstat(parent.get(), &above) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || !IsRootOwnDir(st) || !OnlyRootRenamesIn(above))
        return SetAsideAt(parent.get(), name, shown, spot, st);
    UniqueFd dir(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || fstat(dir.get(), &st) != 0)
        return false;
    if (!IsRootOwnDir(st))
        return SetAsideAt(parent.get(), name, shown, spot, st);
    return RemoveContents(std::move(dir), shown, spot) && unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

// The directories above path, made where missing the way "mkdir -p" makes
// them: through links, with the mode the umask leaves of 0777.
bool MakeParents(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (mkdir(path.substr(0, slash).c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// The mount that the name lies on, by the id the kernel shows for a
// descriptor of it, and whether the name is known to be no directory. The
// descriptor only names the place: nothing is asked of the file system, so a
// FUSE mount that lets no other user in answers too, where lstat meets
// EACCES (and so does fstat: its type is not known then).
bool MountIdOf(const char *path, int flags, uint64_t *id, bool *notDirectory)
{
    const UniqueFd fd(open(path, O_PATH | O_CLOEXEC | flags));
    if (!fd)
        return false;
    struct stat st;
    *notDirectory = fstat(fd.get(), &st) == 0 && !S_ISDIR(st.st_mode);
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd.get()));
    std::string key;
    while (info >> key) {
        if (key == "mnt_id:")
            return static_cast<bool>(info >> *id);
        info.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    errno = ENOENT;
    return false;
}

// The id of the mount whose top is the name itself, when one is: a link
// there is not followed, and a directory on its parent's mount is none. The
// root is its own parent.
std::optional<uint64_t> MountedAt(const char *path)
{
    uint64_t self = 0;
    uint64_t parent = 0;
    bool notDirectory = false;
    bool ignored = false;
    if (!MountIdOf(path, O_NOFOLLOW, &self, &notDirectory) || notDirectory)
        return std::nullopt;
    // The parent by the name's own text: ".." below a mount that lets root
    // not in would not be looked up.
    std::string parentPath;
    std::string name;
    if (!SplitPath(path, parentPath, name))
        return parentPath == "/" && name.empty() ? std::optional<uint64_t>(self) : std::nullopt;
    if (!MountIdOf(parentPath.c_str(), 0, &parent, &ignored) || parent == self)
        return std::nullopt;
    return self;
}

// Whose the mount of that id is: the user of a FUSE mount ("user_id=" among
// its options, which fusermount3 sets to the real uid of whoever mounts and
// lets no one choose), root for every other kind, which only root mounts.
// False when no such mount is there.
bool MountOwner(uint64_t id, uid_t *owner)
{
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        if (std::strtoull(line.c_str(), nullptr, 10) != id)
            continue;
        // "ID PARENT DEV ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER":
        // the fields' own blanks are escaped.
        const size_t tags = line.find(" - ");
        if (tags == std::string::npos)
            return false;
        const size_t typeEnd = line.find(' ', tags + 3);
        const size_t sourceEnd = typeEnd == std::string::npos ? typeEnd : line.find(' ', typeEnd + 1);
        if (sourceEnd == std::string::npos)
            return false;
        const std::string type = line.substr(tags + 3, typeEnd - tags - 3);
        const std::string super = "," + line.substr(sourceEnd + 1) + ",";
        *owner = 0;
        const size_t user = super.find(",user_id=");
        if ((type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0) && user != std::string::npos)
            *owner = static_cast<uid_t>(std::strtoul(super.c_str() + user + 9, nullptr, 10));
        return true;
    }
    return false;
}

// Another user's file system mounted at the name (a FUSE mount of theirs,
// which may not even let root look inside) is no directory of root's and
// not root's to empty: it is detached. 1 when it was (or went meanwhile),
// 0 when no other user's mount is there, -1 with errno.
int DetachOthersMount(const char *path)
{
    const std::optional<uint64_t> id = MountedAt(path);
    uid_t owner = 0;
    if (!id || !MountOwner(*id, &owner) || owner == 0)
        return 0;
    if (umount2(path, MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
        return errno == EINVAL ? 1 : -1;
    TLIBC_LOG(LOG_ERR, "detached the mount of uid %u at %s", static_cast<unsigned>(owner), path);
    return 1;
}

// More than a handful stacked at one name is no leftover of a run.
constexpr int kMaxStackedMounts = 16;

// Takes away every mount at exactly the name, one after the other, with
// flags to umount2. As TLIBISharedTmpUnmount.
int UnmountAll(const char *path, int flags)
{
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    int unmounted = 0;
    for (; MountedAt(path); ++unmounted) {
        if (unmounted == kMaxStackedMounts) {
            errno = EBUSY;
            return -1;
        }
        if (umount2(path, flags | UMOUNT_NOFOLLOW) != 0)
            return -1;
    }
    return unmounted > 0 ? 1 : 0;
}

// A user who keeps putting a directory of their own back at the name delays
// the make by this long, and at least this many tries, before it gives up.
constexpr int kMakeAttempts = 5;
constexpr long long kMakeRetryNanos = 2'000'000'000;

long long MonotonicNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// How a removal or make fails when the owner of what stands at the name
// changes it meanwhile: the next try finds what is there now. A user who
// mounts their file system at the name again as soon as root detached it
// makes a look there meet EACCES (root may not look inside) and a rename
// EBUSY (a mount point stays where it is).
bool ChangedMeanwhile(int error)
{
    return error == ENOENT || error == ENOTEMPTY || error == EEXIST || error == EISDIR || error == ELOOP ||
           error == ENOTDIR || error == EACCES || error == EBUSY;
}

// True when a file system that root mounted stands at the name: no user
// takes it away, so no retry sees anything else there.
bool RootMountAt(const char *path)
{
    const std::optional<uint64_t> id = MountedAt(path);
    uid_t owner = 0;
    return id && MountOwner(*id, &owner) && owner == 0;
}

// The directory at the name itself, open, when it is root's own.
UniqueFd OpenRootOwnDir(const char *path)
{
    UniqueFd dir(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (dir && (fstat(dir.get(), &st) != 0 || !IsRootOwnDir(st))) {
        errno = EEXIST;
        dir.reset();
    }
    return dir;
}

// Whether the make keeps a directory of root's own found at the name.
enum class Found { kKept, kReplaced };

// As TLIBISharedTmpMakeOwnDir; with Found::kReplaced, what stood at the
// name before the call goes as TLIBISharedTmpRemove takes it, root's own
// directory too, and only the one made here is handed out.
UniqueFd MakeOwnDir(const char *path, mode_t mode, Found found)
{
    if (path == nullptr || *path == '\0' || (mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EINVAL;
        return UniqueFd();
    }
    if (!MakeParents(path))
        return UniqueFd();
    bool keep = found == Found::kKept;
    const long long giveUp = MonotonicNanos() + kMakeRetryNanos;
    for (int attempt = 0; attempt < kMakeAttempts || MonotonicNanos() < giveUp; ++attempt) {
        if (const int detached = DetachOthersMount(path); detached != 0) {
            if (detached < 0 && !ChangedMeanwhile(errno))
                return UniqueFd();
            continue;
        }
        struct stat st;
        if (lstat(path, &st) != 0) {
            // EACCES: a user's file system mounted there again, which the
            // next try detaches.
            if (errno == EACCES)
                continue;
            if (errno != ENOENT)
                return UniqueFd();
        } else {
            if (keep && IsRootOwnDir(st)) {
                // The name may have changed hands since the look: only
                // what the open itself finds is handed out.
                if (UniqueFd dir = OpenRootOwnDir(path))
                    return dir;
                continue;
            }
            // What root mounted there is not this name's to empty or move.
            if (S_ISDIR(st.st_mode) && RootMountAt(path)) {
                errno = EBUSY;
                return UniqueFd();
            }
            if (!RemoveEntry(path)) {
                if (!ChangedMeanwhile(errno))
                    return UniqueFd();
                continue;
            }
            // Whatever stands there from now on is root's own only if made
            // here.
            keep = true;
        }
        // mkdir does not follow a link someone put back at the name meanwhile,
        // and fails on whatever else they put there: the loop looks again.
        if (mkdir(path, mode) == 0)
            keep = true;
        else if (!ChangedMeanwhile(errno))
            return UniqueFd();
    }
    errno = EEXIST;
    return UniqueFd();
}

}  // namespace

bool TLIBISharedTmpIsRootOwned(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && IsRootRegular(st);
}

int TLIBISharedTmpRemove(const char *path)
{
    return RemoveEntry(path) ? 0 : -1;
}

bool TLIBISharedTmpOnlyRootRenames(const char *path)
{
    std::string parentPath;
    std::string name;
    struct stat parent;
    return path != nullptr && SplitPath(path, parentPath, name) && stat(parentPath.c_str(), &parent) == 0 &&
           S_ISDIR(parent.st_mode) && OnlyRootRenamesIn(parent);
}

UniqueFd TLIBISharedTmpCreate(const char *path, mode_t mode)
{
    const long long giveUp = MonotonicNanos() + kMakeRetryNanos;
    for (int attempt = 0; attempt < kMakeAttempts || MonotonicNanos() < giveUp; ++attempt) {
        if (!RemoveEntry(path)) {
            if (!ChangedMeanwhile(errno))
                return UniqueFd();
            continue;
        }
        // Exclusive: should anything take the name again in between, this
        // fails rather than writing into it, and the loop looks again.
        UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

UniqueFd TLIBISharedTmpOpen(const char *path)
{
    return OpenRegular(path, true);
}

UniqueFd TLIBISharedTmpOpenRegular(const char *path)
{
    return OpenRegular(path, false);
}

UniqueFd TLIBIOpenBeneath(const char *dir, const char *name, mode_t type)
{
    if (dir == nullptr || name == nullptr || (type != S_IFREG && type != S_IFDIR)) {
        errno = EINVAL;
        return UniqueFd();
    }
    UniqueFd at(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string path(name);
    size_t start = 0;
    for (size_t slash; at && (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string component = path.substr(start, slash - start);
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            errno = EPERM;
            return UniqueFd();
        }
        // O_DIRECTORY: a FIFO on the way fails the open instead of hanging it.
        at.reset(openat(at.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    const std::string last = path.substr(start);
    if (!at)
        return UniqueFd();
    if (last.empty() || last == "." || last == "..") {
        errno = EINVAL;
        return UniqueFd();
    }
    if (type == S_IFDIR)
        return UniqueFd(openat(at.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return OpenRegularAt(at.get(), last.c_str(), false);
}

UniqueFd TLIBISharedTmpMakeOwnDir(const char *path, mode_t mode)
{
    return MakeOwnDir(path, mode, Found::kKept);
}

UniqueFd TLIBISharedTmpMakeNewDir(const char *path, mode_t mode)
{
    return MakeOwnDir(path, mode, Found::kReplaced);
}

int TLIBISharedTmpMakeDir(const char *path, mode_t mode)
{
    return TLIBISharedTmpMakeOwnDir(path, mode) ? 0 : -1;
}

bool TLIBISharedTmpIsMountPoint(const char *path)
{
    return path != nullptr && MountedAt(path);
}

int TLIBISharedTmpUnmount(const char *path)
{
    return UnmountAll(path, 0);
}

int TLIBISharedTmpDetach(const char *path)
{
    return UnmountAll(path, MNT_DETACH);
}
