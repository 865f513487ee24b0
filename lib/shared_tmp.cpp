#include "lib/shared_tmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool IsRootRegular(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == 0;
}

}  // namespace

bool TLIBISharedTmpIsRootOwned(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && IsRootRegular(st);
}

UniqueFd TLIBISharedTmpCreate(const char *path, mode_t mode)
{
    if (unlink(path) != 0 && errno != ENOENT)
        return UniqueFd();
    // Exclusive: should anything take the name again in between, this fails
    // rather than writing into it.
    return UniqueFd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

UniqueFd TLIBISharedTmpOpen(const char *path)
{
    UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !IsRootRegular(st))
        return UniqueFd();
    // Non-blocking only so that a FIFO planted there cannot hang the open.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}
