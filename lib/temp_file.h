// A temporary file beside a target, named after it, that takes the target's
// place by rename, so that readers see either the old or the new file whole;
// and the whole replacement of a file by the bytes of another built on it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "lib/unique.h"

class TempFileBeside {
public:
    TempFileBeside() = default;
    TempFileBeside(const TempFileBeside &) = delete;
    TempFileBeside &operator=(const TempFileBeside &) = delete;
    // Removes the file unless it was moved over the target.
    ~TempFileBeside();

    // Creates "<target>.XXXXXX" exclusively, mode 0600, and opens a stream
    // on it; false (errno set) when either fails. The file is locked (flock)
    // while it stands under that name. Where only root writes in target's
    // directory, root's own regular files of such names that no writer
    // holds, left by writes cut off before their rename, are removed first.
    bool Create(const char *target);
    FILE *Stream() const { return stream_.get(); }

    // Flushes and syncs the new bytes, gives the file the owner, group and
    // permission bits of `like` (owner first: chown clears set-id bits), and
    // closes it. False when any of these fails.
    bool Finish(const struct stat &like);

    // Renames the file over target, then syncs target's directory. False
    // (errno set) when the rename fails. Once renamed the change is made:
    // a directory that cannot be synced is logged, and the answer is true.
    bool MoveOver(const char *target);

private:
    std::string name_;
    UniqueFd held_;  // holds the lock
    UniqueFile stream_;
};

// Copies the rest of `from` to `to` in writes of at most `block` bytes: a
// copy between descriptors the caller opened never passes through a name.
// False (errno set) when a read or write fails.
[[nodiscard]] bool TLIBICopyBytes(int from, int to, size_t block);

// Brings the entries of the directory that holds path to the disk, so that
// a file renamed in there is not found under its old self after a power
// cut. False (errno set) when the directory cannot be opened or synced.
[[nodiscard]] bool TLIBISyncDirOf(const char *path);

// Brings everything written to the file system that holds dir to its device.
// A mount that is detached, or whose file system another mount keeps alive,
// writes nothing out as it goes: what the caller has written there would
// stay in the cache, and a power cut would lose it. False (errno set) when
// dir cannot be opened (a link there is not followed) or the sync fails.
[[nodiscard]] bool TLIBISyncFsOf(const char *dir);

// The owner, group and permission bits that target has when it is a regular
// file (a link there is not followed), else the caller's owner and group
// with the mode `fresh`: what a file that replaces it keeps.
[[nodiscard]] struct stat TLIBIOwnerAndModeOf(const char *target, mode_t fresh);

// Replaces target whole with the rest of `from`: a new file made exclusively
// beside it gets the bytes and the owner, group and permission bits of
// `like`, reaches the disk and is renamed over target, whose directory is
// then synced. 0, or -1 with errno; a failure before the rename (no room, an
// I/O error) leaves target as it was and removes the new file. Once the
// rename is made the answer is 0: a failed directory sync is only logged.
[[nodiscard]] int TLIBIReplaceWithCopy(int from, const char *target, const struct stat &like);
