// A kill point for a system call of one program: preloaded (LD_PRELOAD), it
// stops the process with SIGKILL at one of its calls of mount, umount,
// umount2, mkdir, ioctl, write, rename, renameat2, linkat, unlink, fchown,
// fchmod or fsync, before the call or right after it, as a power cut stops a
// machine between two steps. Every other call is the C library's own.
//
// The setting /run/sandbox/killcall holds TAB-separated fields on one line:
//
//   TOOL  FUNCTION  PATH  REQUEST  NTH  WHEN
//
// Only a process of the executable TOOL counts its calls (the programs it
// starts inherit the library and are left alone). A call counts when it is
// of FUNCTION on PATH: the mount point of mount and umount, the directory
// mkdir names, the file open at the descriptor of ioctl, write, fchown,
// fchmod and fsync, either name of rename, renameat2 and linkat, the name
// unlink removes; for ioctl also of REQUEST (0: any). FUNCTION "any" is each
// of them, and an empty PATH any path, so that the NTH of every such call is
// each moment of a run in turn.
// The NTH call that counts (from 1) is the kill point; WHEN is "before" (the
// call is not made) or "after" (the call is made, and the process dies
// before it sees the answer), or "fail": the process lives on, and the call
// is not made but answers -1 with errno EIO, as a device that failed it.

#include <dlfcn.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Setting {
    bool active = false;
    char function[16] = {};
    char path[PATH_MAX] = {};
    unsigned long request = 0;
    long nth = 0;
    bool after = false;
    bool fail = false;
    long seen = 0;
};

Setting gSetting;
bool gRead = false;

// Reads the setting once, on the first call that may count. Without the
// file, or in another program, nothing counts.
void ReadSetting()
{
    if (gRead)
        return;
    gRead = true;
    FILE *in = fopen("/run/sandbox/killcall", "re");
    if (in == nullptr)
        return;
    char line[3 * PATH_MAX];
    const bool got = fgets(line, sizeof line, in) != nullptr;
    fclose(in);
    if (!got)
        return;
    line[strcspn(line, "\n")] = '\0';
    char *fields[6];
    char *rest = line;
    for (char *&field : fields) {
        field = strsep(&rest, "\t");
        if (field == nullptr)
            return;
    }
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length < 0)
        return;
    self[length] = '\0';
    if (strcmp(self, fields[0]) != 0)
        return;
    snprintf(gSetting.function, sizeof gSetting.function, "%s", fields[1]);
    snprintf(gSetting.path, sizeof gSetting.path, "%s", fields[2]);
    gSetting.request = strtoul(fields[3], nullptr, 0);
    gSetting.nth = strtol(fields[4], nullptr, 10);
    gSetting.after = strcmp(fields[5], "after") == 0;
    gSetting.fail = strcmp(fields[5], "fail") == 0;
    gSetting.active = true;
}

bool OnPath(const char *path)
{
    return gSetting.path[0] == '\0' || (path != nullptr && strcmp(path, gSetting.path) == 0);
}

bool OnDescriptor(int fd)
{
    if (gSetting.path[0] == '\0')
        return true;
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0)
        return false;
    target[length] = '\0';
    return OnPath(target);
}

// True when calls of function count.
bool Counts(const char *function)
{
    return strcmp(gSetting.function, "any") == 0 || strcmp(function, gSetting.function) == 0;
}

// True when this call is the kill point; counts it.
bool IsKillPoint(const char *function, bool onPath, unsigned long request = 0)
{
    ReadSetting();
    if (!gSetting.active || !Counts(function) || !onPath ||
        (gSetting.request != 0 && request != gSetting.request))
        return false;
    return ++gSetting.seen == gSetting.nth;
}

[[noreturn]] void Die()
{
    kill(getpid(), SIGKILL);
    for (;;)
        pause();
}

// As in vclock.cpp: with 64-bit time on a 32-bit C library the headers name
// ioctl after the library's 64-bit-time entry point, the definition below
// too, and the next one is found by that name.
#ifdef __USE_TIME_BITS64
constexpr const char *kIoctlName = "__ioctl_time64";
#else
constexpr const char *kIoctlName = "ioctl";
#endif

template <typename Function>
Function Next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Runs the real call around the kill point.
template <typename Call>
auto Around(bool killPoint, Call call)
{
    if (killPoint && gSetting.fail) {
        errno = EIO;
        return decltype(call())(-1);
    }
    if (killPoint && !gSetting.after)
        Die();
    auto result = call();
    if (killPoint)
        Die();
    return result;
}

}  // namespace

extern "C" {

int mount(const char *source, const char *target, const char *type, unsigned long flags, const void *data)
{
    static const auto next = Next<int (*)(const char *, const char *, const char *, unsigned long, const void *)>("mount");
    const bool point = IsKillPoint("mount", OnPath(target));
    return Around(point, [&] { return next(source, target, type, flags, data); });
}

int umount(const char *target)
{
    static const auto next = Next<int (*)(const char *)>("umount");
    const bool point = IsKillPoint("umount", OnPath(target));
    return Around(point, [&] { return next(target); });
}

int umount2(const char *target, int flags)
{
    static const auto next = Next<int (*)(const char *, int)>("umount2");
    const bool point = IsKillPoint("umount", OnPath(target));
    return Around(point, [&] { return next(target, flags); });
}

int mkdir(const char *path, mode_t mode)
{
    static const auto next = Next<int (*)(const char *, mode_t)>("mkdir");
    const bool point = IsKillPoint("mkdir", OnPath(path));
    return Around(point, [&] { return next(path, mode); });
}

int ioctl(int fd, unsigned long request, ...)
{
    static const auto next = Next<int (*)(int, unsigned long, void *)>(kIoctlName);
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    ReadSetting();
    const bool point = gSetting.active && Counts("ioctl") &&
                       IsKillPoint("ioctl", OnDescriptor(fd), request);
    return Around(point, [&] { return next(fd, request, argument); });
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    static const auto next = Next<ssize_t (*)(int, const void *, size_t)>("write");
    ReadSetting();
    const bool point = gSetting.active && Counts("write") && IsKillPoint("write", OnDescriptor(fd));
    return Around(point, [&] { return next(fd, buffer, count); });
}

int rename(const char *from, const char *to)
{
    static const auto next = Next<int (*)(const char *, const char *)>("rename");
    const bool point = IsKillPoint("rename", OnPath(from) || OnPath(to));
    return Around(point, [&] { return next(from, to); });
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags)
{
    static const auto next = Next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    const bool point = IsKillPoint("renameat2", OnPath(from) || OnPath(to));
    return Around(point, [&] { return next(fromDir, from, toDir, to, flags); });
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    static const auto next = Next<int (*)(int, const char *, int, const char *, int)>("linkat");
    const bool point = IsKillPoint("linkat", OnPath(from) || OnPath(to));
    return Around(point, [&] { return next(fromDir, from, toDir, to, flags); });
}

int unlink(const char *path)
{
    static const auto next = Next<int (*)(const char *)>("unlink");
    const bool point = IsKillPoint("unlink", OnPath(path));
    return Around(point, [&] { return next(path); });
}

int fchown(int fd, uid_t owner, gid_t group)
{
    static const auto next = Next<int (*)(int, uid_t, gid_t)>("fchown");
    ReadSetting();
    const bool point = gSetting.active && Counts("fchown") && IsKillPoint("fchown", OnDescriptor(fd));
    return Around(point, [&] { return next(fd, owner, group); });
}

int fchmod(int fd, mode_t mode)
{
    static const auto next = Next<int (*)(int, mode_t)>("fchmod");
    ReadSetting();
    const bool point = gSetting.active && Counts("fchmod") && IsKillPoint("fchmod", OnDescriptor(fd));
    return Around(point, [&] { return next(fd, mode); });
}

int fsync(int fd)
{
    static const auto next = Next<int (*)(int)>("fsync");
    ReadSetting();
    const bool point = gSetting.active && Counts("fsync") && IsKillPoint("fsync", OnDescriptor(fd));
    return Around(point, [&] { return next(fd); });
}

}  // extern "C"
