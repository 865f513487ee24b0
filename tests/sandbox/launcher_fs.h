// File-system steps of the sandbox launcher. Paths inside the machine being
// assembled are resolved against its root directory descriptor, the way a
// process chrooted there would resolve them, so that a symlink such as
// /lib -> usr/lib or /etc/mtab -> /proc/self/mounts never leads out to the
// host.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "tests/sandbox/sandbox_util.h"

namespace sandbox {

// Opens path inside the tree rooted at root (openat2 RESOLVE_IN_ROOT). Returns
// an empty descriptor with errno set when that fails.
UniqueFd OpenInRoot(int root, const std::string &path, int flags);

// Opens directory path inside root, creating the missing parts. Throws.
UniqueFd MakeDirsInRoot(int root, const std::string &path, mode_t mode = 0755);

// "/proc/self/fd/N": a path naming what fd refers to, for calls that only take
// paths (mount(2) follows it to the very directory that fd was resolved to).
std::string FdPath(int fd);

// Mounts fstype at path inside root. Throws "mount FSTYPE on /PATH: why".
void MountIn(int root, const std::string &path, const char *fstype, unsigned long flags,
             const std::string &options);

// Creates dir/name with mode and contents; fails if it exists. Throws.
void WriteFileAt(int dir, const std::string &name, std::string_view contents, mode_t mode);

// Copies the whole of the regular file from (from its start, whatever its
// offset) into dir/name, replacing what is there. Throws.
void CopyFileAt(int from, int dir, const std::string &name, mode_t mode);

// Copies the entries of src_dir into the tree rooted at dst_root, keeping
// modes, owners, symlinks, device nodes (overlay whiteouts included) and
// extended attributes. Existing directories are merged into, following
// symlinks inside dst_root; anything else at a destination is replaced.
void CopyTree(int src_dir, int dst_root);

}  // namespace sandbox
