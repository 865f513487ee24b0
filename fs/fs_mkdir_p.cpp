// Creating a directory together with every missing parent.
#include "fs/fs.h"
#include "fs/fs_log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// mode -1: directories are made with this, under the process umask.
constexpr mode_t kDefaultMode = 0777;

struct CStringDeleter {
    void operator()(char *text) const { free(text); }
};
using UniqueCString = std::unique_ptr<char, CStringDeleter>;

// Clears the umask for an exact mode and puts it back on every way out,
// leaving errno as the work left it.
class UmaskOverride {
public:
    explicit UmaskOverride(bool active) : active_(active), saved_(active ? umask(0) : 0) {}
    UmaskOverride(const UmaskOverride &) = delete;
    UmaskOverride &operator=(const UmaskOverride &) = delete;
    ~UmaskOverride()
    {
        if (active_)
            umask(saved_);
    }

private:
    bool active_;
    mode_t saved_;
};

struct Owner {
    bool change;
    uid_t uid;
    gid_t gid;
};

Owner OwnerOf(int uid, int gid)
{
    if (uid == -1 && gid == -1)
        return {false, 0, 0};
    return {true, uid == -1 ? geteuid() : static_cast<uid_t>(uid), gid == -1 ? getegid() : static_cast<gid_t>(gid)};
}

// Makes the directory `prefix` when it is not one yet; `last` tells the
// final component from an inner one.
int MakeOne(const char *prefix, bool last, bool replaceNonDir, mode_t mode, const Owner &owner)
{
    struct stat st;
    if (stat(prefix, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        if (!replaceNonDir) {
            errno = last ? EEXIST : ENOTDIR;
            TLIBC_ERR_SET(last ? TLIBC_ERR_ALREADY_EXISTS : TLIBC_ERR_NOT_DIRECTORY);
            return -1;
        }
        unlink(prefix);
    }
    if (mkdir(prefix, mode) != 0) {
        // Someone else made it meanwhile: as good as made here.
        if (errno == EEXIST && stat(prefix, &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        TLIBC_ERR_SET(TLIBC_ERR_MKDIR_FAILED);
        return -1;
    }
    if (owner.change) {
        // The directory stands whether or not its owner could be set.
        [[maybe_unused]] int ignored = chown(prefix, owner.uid, owner.gid);
    }
    return 0;
}

}  // namespace

int TOVAFSMkdirP(const char *path, char **failedAt, int replaceNonDir, int uid, int gid, int mode)
{
    if (path == nullptr) {
        FS_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (*path == '\0') {
        FS_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueCString copy(strdup(path));
    if (!copy) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    UmaskOverride umaskOverride(mode != -1);
    const mode_t dirMode = mode == -1 ? kDefaultMode : static_cast<mode_t>(mode);
    const Owner owner = OwnerOf(uid, gid);

    char *prefix = copy.get();
    size_t at = prefix[0] == '/' ? 1 : 0;
    int result = 0;
    for (;; at++) {
        if (prefix[at] != '/' && prefix[at] != '\0')
            continue;
        const bool last = prefix[at] == '\0' || (prefix[at + 1] == '\0');
        const char separator = prefix[at];
        prefix[at] = '\0';
        result = MakeOne(prefix, last, replaceNonDir != 0, dirMode, owner);
        prefix[at] = separator;
        if (result != 0 || last)
            break;
    }
    if (failedAt != nullptr)
        *failedAt = const_cast<char *>(path) + at;
    return result;
}
