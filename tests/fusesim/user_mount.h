// A local user who is not root mounts a file system of their own at a name
// of root's in the shared "/tmp", as a stock system lets any user: a
// set-user-id fusermount3 and "/dev/fuse" open to all. The user makes the
// directory (or file) there and mounts an empty FUSE file system on it
// without allow_other, so that no other user, root included, may look
// inside.
#pragma once

#include <sys/types.h>

#include <string>

namespace fusesim {

class UserMount {
public:
    // The user that mounts.
    static constexpr uid_t kUser = 65534;

    enum class Kind {
        kDirectory,
        kFile,
        // A directory, made and mounted again as soon as the mount is gone
        // (detached), for as long as the object lives.
        kRemounting,
    };

    // Mounted once the constructor returns; a failure is recorded as a test
    // failure, with mounted() false.
    explicit UserMount(std::string path, Kind kind = Kind::kDirectory);
    // Ends the user's file system server; a mount still there answers every
    // access with an error from then on.
    ~UserMount();
    UserMount(const UserMount &) = delete;
    UserMount &operator=(const UserMount &) = delete;

    bool mounted() const { return mounted_; }

private:
    std::string path_;
    Kind kind_;
    pid_t server_ = -1;
    bool mounted_ = false;
};

}  // namespace fusesim
