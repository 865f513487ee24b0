/*
 * Copies and creates files inside a machine tree whose paths are resolved against a root
 * descriptor with openat2 RESOLVE_IN_ROOT, so that symlinks met on the way stay inside that tree.
 * CopyTree starts a recursive walk in CopyTreeAt. Each non-directory goes to ReplaceEntry, which
 * removes what is at the destination, recreates the entry and then sets its owner and mode. Each
 * directory goes to EnterDir, which reuses an existing directory (possibly reached through a
 * symlink) or makes one, and the walk descends with both descriptors. Failures throw SysError
 * naming the path, except extended attributes, which are copied best effort.
 */
#include "tests/sandbox/launcher_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace sandbox {

namespace {

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

std::string Join(const std::string &dir, const std::string &name)
{
    return dir.empty() ? name : dir + "/" + name;
}

std::vector<std::string> ListDir(int dir, const std::string &where)
{
    // fdopendir takes ownership of the descriptor and closedir closes it, so a fresh descriptor
    // for "." leaves the caller's dir open and its offset untouched.
    UniqueFd copy(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy)
        throw SysError("open " + where);
    UniqueDir listing(fdopendir(copy.get()));
    if (!listing)
        throw SysError("list " + where);
    // From here closedir owns the descriptor; keeping it in copy as well would close it twice.
    copy.release();
    std::vector<std::string> names;
    while (dirent *entry = readdir(listing.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

// Of overlayfs's own attributes only the opaque mark means something outside
// the overlay (the directory replaced the host's); the others are bookkeeping
// about layers that are gone.
bool WorthCopying(const std::string &name)
{
    // rfind at position 0 is a prefix test: "trusted.overlay.origin" is dropped, while
    // "trusted.overlay.opaque" and "user.x" are kept.
    return name.rfind("trusted.overlay.", 0) != 0 || name == "trusted.overlay.opaque";
}

// Best effort: a destination file system without some attribute namespace
// still gets the files.
void CopyXattrs(int from, int to)
{
    ssize_t size = flistxattr(from, nullptr, 0);
    // Zero means there are no attributes; a negative size, such as on a file system without xattr
    // support, also skips the copy.
    if (size <= 0)
        return;
    std::string names(static_cast<size_t>(size), '\0');
    size = flistxattr(from, names.data(), names.size());
    if (size <= 0)
        return;
    names.resize(static_cast<size_t>(size));
    // The list holds NUL-terminated names back to back; for "a\0bc\0", at takes 0, then 2, then 5,
    // which ends the loop.
    for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const char *name = names.c_str() + at;
        if (!WorthCopying(name))
            continue;
        // fgetxattr fails on a value longer than this buffer, so such an attribute is skipped, and
        // a failing fsetxattr is ignored.
        char value[65536];
        ssize_t length = fgetxattr(from, name, value, sizeof value);
        if (length >= 0)
            fsetxattr(to, name, value, static_cast<size_t>(length), 0);
    }
}

void CopyData(int from, int to, const std::string &where)
{
    off_t offset = 0;
    for (;;) {
        // sendfile with an explicit offset reads from 0 whatever the file's own offset is, and
        // leaves that offset alone; it moves at most 1 GiB per call until it returns 0 at end of
        // file.
        ssize_t n = sendfile(to, from, &offset, 1 << 30);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw SysError("copy to " + where);
        if (n == 0)
            return;
    }
}

void SetOwnerAndMode(int dir, const std::string &name, const struct stat &st,
                     const std::string &where)
{
    // Owner first: chown drops set-id bits that chmod then restores.
    if (fchownat(dir, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
        throw SysError("chown " + where);
    // fchmodat with flags 0 would follow a symlink and change its target, so links keep the mode
    // they were created with.
    if (!S_ISLNK(st.st_mode) && fchmodat(dir, name.c_str(), st.st_mode & 07777, 0) != 0)
        throw SysError("chmod " + where);
}

// Replaces dst_dir/name with a copy of the non-directory src_dir/name.
void ReplaceEntry(int src_dir, int dst_dir, const std::string &name, const struct stat &st,
                  const std::string &where)
{
    if (S_ISSOCK(st.st_mode))
        return;  // a socket means nothing without its server
    // Unlinking first lets the O_EXCL create below succeed; a directory in the way makes unlinkat
    // fail with an error other than ENOENT, so this throws.
    if (unlinkat(dst_dir, name.c_str(), 0) != 0 && errno != ENOENT)
        throw SysError("replace " + where);
    if (S_ISREG(st.st_mode)) {
        UniqueFd in(openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in)
            throw SysError("open " + where);
        // The copy stays 0600 until SetOwnerAndMode gives it the source's owner and mode.
        UniqueFd out(openat(dst_dir, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out)
            throw SysError("create " + where);
        CopyData(in.get(), out.get(), where);
        CopyXattrs(in.get(), out.get());
    } else if (S_ISLNK(st.st_mode)) {
        // A symlink's st_size is its target length; readlinkat writes no terminator, so the string
        // is cut to the byte count it returns.
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t length = readlinkat(src_dir, name.c_str(), target.data(), target.size());
        if (length < 0)
            throw SysError("readlink " + where);
        target.resize(static_cast<size_t>(length));
        if (symlinkat(target.c_str(), dst_dir, name.c_str()) != 0)
            throw SysError("symlink " + where);
    } else if (mknodat(dst_dir, name.c_str(), st.st_mode, st.st_rdev) != 0) {
        throw SysError("mknod " + where);
    }
    SetOwnerAndMode(dst_dir, name, st, where);
}

// Opens dst_dir/name as a directory, following symlinks inside dst_root, or
// puts a new directory there.
UniqueFd EnterDir(int dst_root, int dst_dir, const std::string &rel, const std::string &name,
                  const struct stat &st)
{
    // Resolving the whole rel path from dst_root follows a link such as lib -> usr/lib inside the
    // tree, so entries merge into the real directory.
    UniqueFd existing = OpenInRoot(dst_root, rel, O_RDONLY | O_DIRECTORY);
    if (existing)
        return existing;
    // ENOENT means nothing is there; ENOTDIR means a non-directory is in the way, and it is
    // replaced below.
    if (errno != ENOENT && errno != ENOTDIR)
        throw SysError("open /" + rel);
    if (unlinkat(dst_dir, name.c_str(), 0) != 0 && errno != ENOENT)
        throw SysError("replace /" + rel);
    if (mkdirat(dst_dir, name.c_str(), 0700) != 0)
        throw SysError("mkdir /" + rel);
    SetOwnerAndMode(dst_dir, name, st, "/" + rel);
    UniqueFd made(openat(dst_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made)
        throw SysError("open /" + rel);
    return made;
}

void CopyTreeAt(int src_dir, int dst_root, const std::string &rel, int dst_dir)
{
    // rel is the path below the destination root, "" at the top, so Join gives "etc", then
    // "etc/ssh".
    for (const std::string &name : ListDir(src_dir, "/" + rel)) {
        std::string child = Join(rel, name);
        struct stat st;
        if (fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throw SysError("stat source of /" + child);
        if (!S_ISDIR(st.st_mode)) {
            ReplaceEntry(src_dir, dst_dir, name, st, "/" + child);
            continue;
        }
        UniqueFd src(openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!src)
            throw SysError("open source of /" + child);
        UniqueFd dst = EnterDir(dst_root, dst_dir, child, name, st);
        // Merged existing directories also receive the source's attributes, such as the opaque
        // mark.
        CopyXattrs(src.get(), dst.get());
        CopyTreeAt(src.get(), dst_root, child, dst.get());
    }
}

}  // namespace

UniqueFd OpenInRoot(int root, const std::string &path, int flags)
{
    open_how how{};
    how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
    // RESOLVE_IN_ROOT treats root as "/" for absolute paths, ".." and symlinks, and
    // RESOLVE_NO_MAGICLINKS refuses links like those under /proc/self/fd.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // openat2 rejects an empty name, so an empty path means root itself.
    const char *name = path.empty() ? "." : path.c_str();
    return UniqueFd(static_cast<int>(syscall(SYS_openat2, root, name, &how, sizeof how)));
}

UniqueFd MakeDirsInRoot(int root, const std::string &path, mode_t mode)
{
    UniqueFd dir = OpenInRoot(root, ".", O_PATH | O_DIRECTORY);
    std::string walked;
    // For "run/sandbox", walked becomes "/run", then "/run/sandbox"; each prefix is resolved from
    // root afresh, so symlinked components are followed inside it.
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".")
            continue;
        walked += "/" + name;
        UniqueFd next = OpenInRoot(root, walked, O_PATH | O_DIRECTORY);
        if (!next && errno == ENOENT) {
            // EEXIST is tolerated, and the reopen below decides whether a usable directory is now
            // there.
            if (mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST)
                throw SysError("mkdir " + walked);
            next = OpenInRoot(root, walked, O_PATH | O_DIRECTORY);
        }
        if (!next)
            throw SysError("open " + walked);
        dir = std::move(next);
    }
    return dir;
}

std::string FdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

void MountIn(int root, const std::string &path, const char *fstype, unsigned long flags,
             const std::string &options)
{
    UniqueFd target = OpenInRoot(root, path, O_PATH | O_DIRECTORY);
    if (!target)
        throw SysError("open mount point /" + path);
    // The /proc/self/fd path makes the kernel mount on the directory already resolved inside root
    // instead of resolving path again on the host; fstype also serves as the source name.
    if (mount(fstype, FdPath(target.get()).c_str(), fstype, flags, options.c_str()) != 0)
        throw SysError(std::string("mount ") + fstype + " on /" + path);
}

void WriteFileAt(int dir, const std::string &name, std::string_view contents, mode_t mode)
{
    UniqueFd out(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!out)
        throw SysError("create " + name);
    WriteAll(out.get(), contents);
}

void CopyFileAt(int from, int dir, const std::string &name, mode_t mode)
{
    // Unlinking makes dir/name a new inode, so hard links to the old file are left unchanged and
    // the new file gets mode instead of the old one.
    if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
        throw SysError("replace " + name);
    UniqueFd out(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!out)
        throw SysError("create " + name);
    CopyData(from, out.get(), name);
}

void CopyTree(int src_dir, int dst_root)
{
    UniqueFd top = OpenInRoot(dst_root, ".", O_RDONLY | O_DIRECTORY);
    if (!top)
        throw SysError("open copy destination");
    // An empty rel stands for the destination root itself in error messages and in EnterDir
    // lookups.
    CopyTreeAt(src_dir, dst_root, "", top.get());
}

}  // namespace sandbox
