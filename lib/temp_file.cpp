#include "lib/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

TempFileBeside::~TempFileBeside()
{
    stream_.reset();
    if (!name_.empty())
        unlink(name_.c_str());
}

bool TempFileBeside::Create(const char *target)
{
    std::string name = std::string(target) + ".XXXXXX";
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd)
        return false;
    name_ = std::move(name);
    stream_.reset(fdopen(fd.get(), "w"));
    if (!stream_)
        return false;
    fd.release();
    return true;
}

bool TempFileBeside::Finish(const struct stat &like)
{
    FILE *stream = stream_.release();
    const int fd = fileno(stream);
    const bool done = std::fflush(stream) == 0 && fsync(fd) == 0 && fchown(fd, like.st_uid, like.st_gid) == 0 &&
                      fchmod(fd, like.st_mode & 07777) == 0;
    const bool closed = std::fclose(stream) == 0;
    return done && closed;
}

bool TempFileBeside::MoveOver(const char *target)
{
    if (std::rename(name_.c_str(), target) != 0)
        return false;
    name_.clear();
    return true;
}
