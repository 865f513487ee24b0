// Small process utilities: finding processes by name in the kernel's
// process table, testing and signalling a process through its pid file, and
// read, write and line read tried again when a signal interrupted them.
#include "lib/tlibc.h"

#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/shared_tmp.h"
#include "lib/sz_owner.h"
#include "lib/tlibc_log.h"
#include "lib/unique.h"

namespace {

constexpr char kContainerMark[] = "docker";
// Only the start of a command line or status line is searched.
constexpr size_t kMatchBytes = 256;
// The longest process number the kernel hands out has seven digits.
constexpr size_t kPidDigits = 7;
constexpr int kIoAttempts = 3;
// The listing of /proc starts in a list of this size, which grows as needed.
constexpr int kProcListSize = 256;

// Whether the first line of a process's cgroup file names the container.
bool FirstCgroupLineHasMark(unsigned pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/cgroup";
    UniqueFile file(fopen(path.c_str(), "re"));
    char line[kMatchBytes];
    if (!file || fgets(line, sizeof line, file.get()) == nullptr)
        return false;
    return strstr(line, kContainerMark) != nullptr;
}

enum class Search { Found, NotFound, Unreadable };

// Looks for `name` in the first 255 bytes of a /proc file of the process,
// reading the NUL bytes between the arguments of a command line as blanks.
Search SearchProcFile(unsigned pid, const char *leaf, const char *name)
{
    char path[24];
    snprintf(path, sizeof path, "/proc/%u/%s", pid, leaf);
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return Search::Unreadable;
    }
    char text[kMatchBytes] = {};
    ssize_t got = read(fd.get(), text, sizeof text);
    if (got < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_READ_FAILED);
        return Search::Unreadable;
    }
    text[kMatchBytes - 1] = '\0';
    for (ssize_t i = 0; i + 1 < got; i++) {
        if (text[i] == '\0')
            text[i] = ' ';
    }
    return strstr(text, name) != nullptr ? Search::Found : Search::NotFound;
}

// A process that ended while it was looked at simply does not match.
bool ProcessMatches(unsigned pid, const char *name)
{
    Search found = SearchProcFile(pid, "cmdline", name);
    if (found == Search::NotFound)
        found = SearchProcFile(pid, "stat", name);
    return found == Search::Found;
}

// The process number of a /proc entry, 0 when the entry is not a process.
unsigned EntryPid(const char *entry)
{
    char digits[kPidDigits + 1] = {};
    strncpy(digits, entry, kPidDigits);
    errno = 0;
    unsigned long value = strtoul(digits, nullptr, 10);
    if (errno == ERANGE || errno == EINVAL)
        return 0;
    return static_cast<unsigned>(value);
}

// The pid file's number as the format "%u" reads it on a 32-bit system:
// blanks skipped, an optional sign, decimal digits, and a value beyond 32
// bits saturating instead of wrapping into a small (and wrong) number.
// 0 when there are no digits.
uint32_t ScanUnsigned(FILE *file)
{
    int c;
    do {
        c = fgetc(file);
    } while (c != EOF && isspace(c));
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = fgetc(file);
    }
    uint64_t magnitude = 0;
    bool overflow = false;
    bool digits = false;
    for (; c != EOF && isdigit(c); c = fgetc(file)) {
        digits = true;
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
        if (magnitude > UINT32_MAX) {
            overflow = true;
            magnitude = UINT32_MAX;
        }
    }
    if (!digits)
        return 0;
    if (overflow)
        return UINT32_MAX;
    uint32_t value = static_cast<uint32_t>(magnitude);
    return negative ? 0u - value : value;
}

// Runs `call` up to three times while it fails with EINTR. The caller's
// errno is put back afterwards, so the failure's own errno is not seen.
template <typename Call, typename Result>
Result Retried(Call call, Result failure)
{
    int savedErrno = errno;
    Result result = failure;
    for (int attempt = 0; attempt < kIoAttempts; attempt++) {
        errno = 0;
        result = call();
        if (!(result == failure && errno == EINTR))
            break;
    }
    errno = savedErrno;
    return result;
}

}  // namespace

int TLIBCProcPs(const char *name, pid_t *pids, int max)
{
    if (name == nullptr || (pids != nullptr && max < 1)) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        TLIBC_LOG(LOG_ERR, "Bad parameters");
        return -1;
    }
    OwnedSzList entries(kProcListSize);
    if (entries.list == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        TLIBC_LOG(LOG_ERR, "Fail to allocate list");
        return -1;
    }
    int total = TLIBCFileEnumDir("/proc", nullptr, &entries.list, TLIBC_ENUM_DIRS);
    if (total < 0) {
        TLIBC_LOG(LOG_ERR, "Fail to enum /proc");
        return -1;
    }
    const bool inContainer = FirstCgroupLineHasMark(1);
    int found = 0;
    for (int i = 0; i < total; i++) {
        const char *entry = TLIBCSzListGet(entries.list, i);
        unsigned pid = entry != nullptr ? EntryPid(entry) : 0;
        if (pid == 0 || !ProcessMatches(pid, name))
            continue;
        if (inContainer && !FirstCgroupLineHasMark(pid))
            continue;
        if (pids == nullptr)
            return 1;
        pids[found++] = static_cast<pid_t>(pid);
        if (found == max)
            break;
    }
    return found;
}

int TLIBCProcIsProcAlive(const char *name)
{
    if (name == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    return TLIBCProcPs(name, nullptr, 0) > 0 ? 1 : 0;
}

int TLIBCProcIsAlive(pid_t pid)
{
    // kill() with 0 or a negative number addresses process groups, and
    // such a call succeeds on any running system.
    if (pid <= 0)
        return 0;
    return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}

int TLIBCFileReadUInt(const char *path)
{
    if (path == nullptr)
        return -1;
    // Only a regular file at the name is a pid file: a FIFO there would hold
    // the read until someone writes to it, and a device may act on an open.
    UniqueFd fd = TLIBISharedTmpOpenRegular(path);
    if (!fd)
        return -1;
    UniqueFile file(fdopen(fd.get(), "r"));
    if (!file)
        return -1;
    fd.release();  // the stream owns the descriptor now
    return static_cast<int>(ScanUnsigned(file.get()));
}

int TLIBCProcSignalByPidFile(const char *path, int signal)
{
    if (path == nullptr || signal < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int pid = TLIBCFileReadUInt(path);
    if (pid <= 0) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if (kill(pid, signal) != 0) {
        TLIBC_ERR_SET(TLIBC_ERR_SYSCALL_FAILED);
        return -1;
    }
    return 0;
}

int TLIBCProcIsAliveByPidFile(const char *path)
{
    return TLIBCProcSignalByPidFile(path, 0) == 0 ? 1 : 0;
}

char *TLIBCProcFgets(char *buf, int size, FILE *stream)
{
    if (buf == nullptr || size <= 0 || stream == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return Retried([&] { return fgets(buf, size, stream); }, static_cast<char *>(nullptr));
}

ssize_t TLIBCProcRead(int fd, void *buf, size_t length)
{
    if (buf == nullptr || length == 0 || fd < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return Retried([&] { return read(fd, buf, length); }, static_cast<ssize_t>(-1));
}

ssize_t TLIBCProcWrite(int fd, const void *buf, size_t length)
{
    if (buf == nullptr || length == 0 || fd < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return Retried([&] { return write(fd, buf, length); }, static_cast<ssize_t>(-1));
}
