#include "ha/shared_file.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "lib/shared_tmp.h"

UniqueFile HAOpenRootFile(const char *path)
{
    errno = 0;
    UniqueFd fd = TLIBISharedTmpOpen(path);
    if (!fd) {
        // The open succeeded, but what it found is not to be trusted.
        if (errno == 0)
            errno = EPERM;
        return UniqueFile();
    }
    return HAFileStream(std::move(fd), "r");
}

UniqueFile HAFileStream(UniqueFd fd, const char *mode)
{
    if (!fd)
        return UniqueFile();
    UniqueFile file(fdopen(fd.get(), mode));
    if (file)
        fd.release();
    return file;
}
