// A temporary file beside a target, named after it, that takes the target's
// place by rename, so that readers see either the old or the new file whole.
#pragma once

#include <sys/stat.h>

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

    // Creates "<target>.XXXXXX" and opens a stream on it; false (errno set)
    // when either fails.
    bool Create(const char *target);
    FILE *Stream() const { return stream_.get(); }

    // Flushes and syncs the new bytes, gives the file the owner, group and
    // permission bits of `like` (owner first: chown clears set-id bits), and
    // closes it. False when any of these fails.
    bool Finish(const struct stat &like);

    // False (errno set) when the rename fails.
    bool MoveOver(const char *target);

private:
    std::string name_;
    UniqueFile stream_;
};
