// The simulators' side of a simulated device: a FUSE file system whose root
// is a regular file, mounted on the device's own path, and the loop that
// serves such mounts until the simulator is told to stop.
#pragma once

#include <fuse_lowlevel.h>

#include <string>
#include <vector>

#include "lib/unique.h"

namespace fusesim {

// Makes the directories above path that are missing.
bool MakeParents(const std::string &path);

// One mounted file system and the request buffer it reads into. Unmounts it
// when it goes, and removes the file it mounted on when it made that file.
class MountedFile {
public:
    MountedFile() = default;
    MountedFile(const MountedFile &) = delete;
    MountedFile &operator=(const MountedFile &) = delete;
    ~MountedFile();

    // Mounts on path, which must be an empty regular file or be missing (it
    // is made then), so that a real device or a file with contents is never
    // hidden; every request reaches ops with userdata. What fails is said on
    // stderr after "program: ".
    bool Mount(const char *program, const std::string &path, const fuse_lowlevel_ops &ops, void *userdata);

private:
    friend void Serve(const char *program, const std::vector<MountedFile *> &files, int signals);

    fuse_session *session_ = nullptr;
    bool mounted_ = false;
    std::string created_;
    fuse_buf buffer_{};
};

// Blocks SIGTERM and SIGINT and answers a descriptor that turns readable when
// one of them comes; empty when it cannot be made.
UniqueFd StopSignals();

// Prints "ready", then serves every file in this one thread, so that their
// requests never race, until a signal arrives on signals or every file has
// been unmounted from outside.
void Serve(const char *program, const std::vector<MountedFile *> &files, int signals);

}  // namespace fusesim
