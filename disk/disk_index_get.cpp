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
        // A name this long is on no port: the count stops at the largest
        // index rather than wrapping round to a small one.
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
