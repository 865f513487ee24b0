// The letters of a disk's name as its number: a, b, ..., z, aa, ab, ...
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "disk/disk.h"

namespace {

constexpr int64_t kLetters = 26;

}  // namespace

int TOVADiskIndexGet(const char *name)
{
    if (name == nullptr)
        return -1;
    if (strncmp(name, "/dev/", 5) == 0)
        name += 5;
    if (strncmp(name, "sd", 2) == 0)
        name += 2;
    int64_t index = -1;
    for (; *name >= 'a' && *name <= 'z'; ++name) {
        // A name too long to count gets the largest index, never one that
        // wrapped round to a small one: either way it is on no port.
        index = std::min<int64_t>(index * kLetters + kLetters + (*name - 'a'), INT_MAX);
    }
    return static_cast<int>(index);
}

int TOVADiskIsSysd(const char *path)
{
    if (path == nullptr)
        return 0;
    return strstr(path, "sysd") != nullptr ? 1 : 2;
}
