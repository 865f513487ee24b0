/*
 * Implements the shared system helpers: errno-based errors, whole reads and writes, mkdir -p,
 * TAB-field escaping, listing inherited descriptors, locked record appends and mapping the virtual
 * clock file. AppendRecord builds the whole escaped line before locking, so each record lands in
 * one write. MapVirtualClock maps the shared file once per process and hands every caller the same
 * pointer.
 */
#include "tests/sandbox/sandbox_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tests/sandbox/vclock.h"

namespace sandbox {

std::runtime_error SysError(const std::string &what)
{
    // errno is read here, so this must be built before any other call can change it.
    return std::runtime_error(what + ": " + strerror(errno));
}

std::string ReadAll(int fd)
{
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried; only a real error throws.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw SysError("read");
        if (n == 0)
            return data;
        data.append(buffer, static_cast<size_t>(n));
    }
}

void WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw SysError("write");
        data.remove_prefix(static_cast<size_t>(n));
    }
}

void MakeDirs(const std::string &path, mode_t mode)
{
    // For "/a/b", mkdir runs on "/a", then "/a/b"; starting at 1 skips the root "/".
    for (size_t end = 1; end <= path.size(); ++end) {
        if (end != path.size() && path[end] != '/')
            continue;
        std::string prefix = path.substr(0, end);
        // EEXIST is accepted even for a non-directory, so a later component then fails with
        // ENOTDIR.
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
            throw SysError("mkdir " + prefix);
    }
}

std::string EscapeField(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string UnescapeField(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as is.
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        char next = field[++i];
        // "\\\\" yields one backslash because next is itself; any other unknown escape yields just
        // the character after the backslash.
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    }
    return out;
}

int ExitCode(int wait_status)
{
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

std::vector<std::string> InheritedDescriptors()
{
    std::vector<std::string> found;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        throw SysError("open /proc/self/fd");
    while (const dirent *entry = readdir(dir)) {
        char *end;
        const long fd = strtol(entry->d_name, &end, 10);
        // Skips ".", "..", stdin to stderr and the descriptor opendir holds on /proc/self/fd.
        if (*end != '\0' || end == entry->d_name || fd <= STDERR_FILENO || fd == dirfd(dir))
            continue;
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink writes no terminating NUL, so length bounds the string; on failure "?" is
        // recorded.
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        found.push_back(std::to_string(fd) + "=" +
                        (length < 0 ? std::string("?") : std::string(target, static_cast<size_t>(length))));
    }
    closedir(dir);
    return found;
}

void AppendRecord(const char *log_path, const std::string &path, const std::vector<std::string> &fields)
{
    std::string line = EscapeField(path);
    for (const std::string &field : fields) {
        line += '\t';
        line += EscapeField(field);
    }
    line += '\n';
    // The lock ends when log closes at the end of this function, after the write.
    UniqueFd log(open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!log)
        throw SysError(std::string("open ") + log_path);
    if (flock(log.get(), LOCK_EX) != 0)
        throw SysError(std::string("lock ") + log_path);
    WriteAll(log.get(), line);
}

namespace {

VirtualClockShared *MapVirtualClockFile()
{
    UniqueFd fd(open(kVirtualClockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    struct stat st;
    constexpr off_t size = sizeof(VirtualClockShared);
    // The file is only ever grown, never shrunk, so values already there survive; a fresh file
    // starts as zeros.
    if (!fd || fstat(fd.get(), &st) != 0 || (st.st_size < size && ftruncate(fd.get(), size) != 0))
        throw SysError(std::string("open ") + kVirtualClockFile);
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED)
        throw SysError(std::string("map ") + kVirtualClockFile);
    return static_cast<VirtualClockShared *>(map);
}

}  // namespace

VirtualClockShared *MapVirtualClock()
{
    // Initialized once, thread-safely; if the mapping throws, the next call tries again.
    static VirtualClockShared *const clock = MapVirtualClockFile();
    return clock;
}

}  // namespace sandbox
