/*
 * Helpers for tests that run inside the machine sandbox. They detect the sandbox, wait on
 * conditions with a backoff, read and write files, and run programs with piped standard streams.
 * They also drive the shared virtual clock, read the captured syslog, set the replies of the
 * kStandin program, and list the entries of the root's change layer. State is shared with other
 * processes only through files under /run/sandbox and /dev: the syslog capture and its catcher's
 * pid, the calls and descriptors logs, the per-program status, stdout and later files, and the
 * mapped clock. Functions that change the machine or read its captures call RequireInside first,
 * which checks once per process and exits with 125 when outside.
 */
#include "tests/sandbox/sandbox_test.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/sandbox/preload.h"
#include "tests/sandbox/sandbox_util.h"
#include "tests/sandbox/vclock.h"

namespace sandbox {

namespace {

// Inside accepts the machine only if this path is a regular file.
constexpr const char *kMarker = "/dev/.tova-sandbox";
constexpr const char *kSyslogCapture = "/run/sandbox/syslog";
constexpr const char *kCallsLog = "/run/sandbox/calls.log";
constexpr const char *kStandin = "/usr/lib/sandbox/standin";
// Lines carrying this tag are dropped from what Syslog returns.
constexpr const char *kSentinelTag = "sandbox-syslog-sentinel";
// Holds the catcher's pid as decimal text; Syslog reads it so its wait ends early if the catcher
// has exited.
constexpr const char *kSyslogCatcherPid = "/run/sandbox/syslog.pid";
// The writable layer that RootChanges walks; an entry's path relative to this directory, with a
// leading "/", is the machine path it changes.
constexpr const char *kChanges = "/run/sandbox/changes";
// Longer files are described by a digest of their bytes.
constexpr size_t kShownBytes = 64;

// Gives "/" for a path with no slash or only a leading one. For example, "/etc" gives "/" and
// "a/b" gives "a". A trailing slash is not stripped, so "/a/b/" gives "/a/b".
std::string DirName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// The file system type of the topmost mount on mount_point, from mountinfo:
// "ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE ...".
std::string MountType(const std::string &mount_point)
{
    std::istringstream info(ReadFile("/proc/self/mountinfo"));
    std::string type;
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        fields >> id >> parent >> device >> root >> point;
        if (point != mount_point)
            continue;
        // The optional fields vary in number, so words are skipped up to the "-" separator; the
        // word after it is the type. Every matching line overwrites type, so the last matching
        // line in the file decides the result.
        while (fields >> field && field != "-") {
        }
        fields >> type;
    }
    return type;
}

// FNV-1a, 64 bits: enough to tell two versions of a file apart.
std::string Digest(const std::string &bytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[32];
    // %016llx pads to 16 hex digits, so the text is always 24 characters and fits the 32-byte
    // buffer.
    snprintf(text, sizeof text, "fnv1a64:%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// "MODE UID:GID", the mode in octal.
std::string ModeOwner(const struct stat &st, mode_t mode_bits)
{
    // For example, mode_bits 07777 on a root-owned 0644 file gives "0644 0:0".
    char text[64];
    snprintf(text, sizeof text, "%04o %u:%u", st.st_mode & mode_bits, st.st_uid, st.st_gid);
    return text;
}

// An entry of the change layer, as RootChanges describes it.
std::string DescribeChange(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        throw SysError("lstat " + path);
    // Overlay whiteouts are character devices numbered 0:0; each marks a lower entry as deleted in
    // the machine.
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0))
        return "whiteout";
    if (S_ISDIR(st.st_mode)) {
        char opaque[2] = {};
        // An opaque directory hides the lower directory's entries; only one byte of the attribute
        // is read and compared with 'y'.
        bool hides = getxattr(path.c_str(), "trusted.overlay.opaque", opaque, 1) == 1 && opaque[0] == 'y';
        return "dir " + ModeOwner(st, 07777) + (hides ? " opaque" : "");
    }
    if (S_ISLNK(st.st_mode))
        return "link " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " -> " +
               std::filesystem::read_symlink(path).string();
    // Other types show every mode bit, type bits included, so a FIFO and a socket read
    // differently.
    if (!S_ISREG(st.st_mode))
        return "other " + ModeOwner(st, ~mode_t{0});
    // Files up to kShownBytes bytes are quoted and escaped. Longer ones show their size and
    // digest, so a 100-byte file gives its size followed by "fnv1a64:..." in place of its bytes.
    std::string bytes = ReadFile(path);
    return "file " + ModeOwner(st, 07777) + " " + std::to_string(bytes.size()) + " " +
           (bytes.size() > kShownBytes ? Digest(bytes) : "\"" + EscapeField(bytes) + "\"");
}

// getline drops each '\n'. A last line without one is kept, and a trailing newline adds no empty
// line.
std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace

// Four checks, cheapest first: effective uid 0, a regular marker file, /dev reported as tmpfs by
// statfs, and tmpfs named as /dev's type in mountinfo. Any failure, including unreadable
// mountinfo, gives false.
bool Inside()
{
    if (geteuid() != 0)
        return false;
    struct stat marker;
    if (lstat(kMarker, &marker) != 0 || !S_ISREG(marker.st_mode))
        return false;
    struct statfs dev;
    if (statfs("/dev", &dev) != 0 || dev.f_type != TMPFS_MAGIC)
        return false;
    // devtmpfs reports the tmpfs magic too; only the mount table tells them apart.
    try {
        return MountType("/dev") == "tmpfs";
    } catch (const std::exception &) {
        return false;
    }
}

// WNOWAIT leaves an ended child unreaped so its status can still be collected. With WNOHANG, a
// running child gives 0 with si_pid left 0, hence the comparison. For a process that is not a
// child, waitid fails with ECHILD, and kill(pid, 0) failing with ESRCH means the process is gone.
bool Ended(pid_t pid)
{
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == pid;
    return errno == ECHILD && kill(pid, 0) != 0 && errno == ESRCH;
}

// Polls with a pause that starts at 100 µs and doubles up to a 10 ms cap: 100, 200, 400 … 6400,
// then 10000. It stops once the awaited process ends or kReadyLimit passes, then checks ready once
// more, so a condition met just as the process exits still counts. An awaited value of 0 or less
// waits on time alone.
bool AwaitReady(const std::function<bool()> &ready, pid_t awaited)
{
    auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    auto pause = std::chrono::microseconds(100);
    while (!ready()) {
        if ((awaited > 0 && Ended(awaited)) || std::chrono::steady_clock::now() > deadline)
            return ready();
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    return true;
}

void RequireInside()
{
    // The static local runs Inside only on the first call, and its result lasts for the whole
    // process; outside the sandbox, every call exits with 125.
    static const bool inside = Inside();
    if (inside)
        return;
    fprintf(stderr, "refusing to run outside the machine sandbox\n");
    exit(125);
}

std::string ReadFile(const std::string &path)
{
    UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        throw SysError("open " + path);
    try {
        return ReadAll(in.get());
    } catch (const std::exception &e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

// Missing parent directories are made first. A symlink at path is removed, so the file is created
// there and the link is not followed. fchmod sets the mode exactly even if the file already
// existed or the umask would clear bits; open's mode applies only to a new file, and the umask
// masks it.
void WriteFile(const std::string &path, const std::string &bytes, mode_t mode)
{
    MakeDirs(DirName(path));
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && unlink(path.c_str()) != 0)
        throw SysError("replace symlink " + path);
    UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!out)
        throw SysError("open " + path);
    if (fchmod(out.get(), mode) != 0)
        throw SysError("chmod " + path);
    try {
        WriteAll(out.get(), bytes);
    } catch (const std::exception &e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

// Uses lstat, so a dangling symlink counts as existing.
bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool IsMounted(const std::string &path)
{
    // The spaces on both sides keep "/run" from matching a line for "/run/sandbox".
    return ReadFile("/proc/self/mounts").find(" " + path + " ") != std::string::npos;
}

namespace {

// Blocks SIGPIPE in this thread while a child's stdin is written, so a child
// that stops reading early cannot kill the test.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &saved_);
    }
    // If SIGPIPE arrived while blocked and was not blocked beforehand, a zero-timeout sigtimedwait
    // takes it off the pending set, so restoring the mask does not deliver it. If it was blocked
    // beforehand, it is left pending as it was found.
    ~SigpipeBlock()
    {
        sigset_t pending, pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        timespec none{};
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) &&
            !sigismember(&saved_, SIGPIPE))
            sigtimedwait(&pipe, nullptr, &none);
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    const sigset_t &saved() const { return saved_; }

private:
    sigset_t saved_;
};

struct Pipe {
    UniqueFd read, write;
};

Pipe MakePipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw SysError("pipe");
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Feeds input to `in` and collects `out` and `err` until both close.
void Exchange(UniqueFd &in, UniqueFd &out, UniqueFd &err, std::string_view input, RunResult &result)
{
    // With no input, stdin is closed at once so the child sees end of file. A closed UniqueFd
    // hands -1 to poll, which ignores negative descriptors, so finished streams drop out of the
    // poll set.
    if (input.empty())
        in.reset();
    while (out || err) {
        pollfd fds[] = {{in.get(), POLLOUT, 0}, {out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw SysError("poll child pipes");
        }
        if (fds[0].revents != 0) {
            // A partial write sends the rest on later rounds. A failed write, such as EPIPE with
            // SIGPIPE blocked, closes stdin and drops the unsent input.
            ssize_t n = write(in.get(), input.data(), input.size());
            if (n > 0)
                input.remove_prefix(static_cast<size_t>(n));
            if (n < 0 || input.empty())
                in.reset();
        }
        UniqueFd *sources[] = {&out, &err};
        std::string *sinks[] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            // A read of 0 at end of file, or a failed read, closes that source. The loop ends once
            // both outputs are closed, whether or not stdin is.
            if (fds[i + 1].revents == 0)
                continue;
            char buffer[65536];
            ssize_t n = read(sources[i]->get(), buffer, sizeof buffer);
            if (n > 0)
                sinks[i]->append(buffer, static_cast<size_t>(n));
            else
                sources[i]->reset();
        }
    }
}

}  // namespace

namespace {

std::string NameOf(const std::string &entry)
{
    return entry.substr(0, entry.find('='));
}

// The caller's environment with the entries of extra added or replacing
// those of the same name.
std::vector<std::string> MergedEnvironment(const std::vector<std::string> &extra)
{
    std::vector<std::string> merged;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        bool replaced = false;
        // Names are the text before the first '='. For example, an extra "LD_PRELOAD=x" drops the
        // caller's LD_PRELOAD, and the new entry is appended at the end.
        for (const std::string &e : extra)
            replaced = replaced || NameOf(e) == NameOf(*entry);
        if (!replaced)
            merged.push_back(*entry);
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

// The pointers point into the strings' buffers, so the strings must outlive the array and stay
// unchanged; the trailing nullptr ends it, as execve requires.
std::vector<char *> Pointers(const std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (const std::string &s : strings)
        pointers.push_back(const_cast<char *>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

// argv goes to the program as given, so argv[0] is the caller's choice, and environment entries
// replace the caller's entries of the same name. The result holds the collected stdout and stderr
// and ExitCode of the wait status.
RunResult Run(const std::string &exe, const std::vector<std::string> &argv,
              const std::string &stdin_text, const std::vector<std::string> &environment)
{
    std::vector<char *> args = Pointers(argv);
    std::vector<std::string> env = MergedEnvironment(environment);
    std::vector<char *> envp = Pointers(env);
    Pipe in = MakePipe(), out = MakePipe(), err = MakePipe();
    SigpipeBlock block;
    pid_t pid = fork();
    if (pid < 0)
        throw SysError("fork for " + exe);
    if (pid == 0) {
        // The child restores the mask from before the block, so the program starts without SIGPIPE
        // blocked unless the caller had blocked it.
        pthread_sigmask(SIG_SETMASK, &block.saved(), nullptr);
        // Only the standard streams, as on a machine: whatever else the test
        // runner holds would otherwise show up as the program's own.
        if (dup2(in.read.get(), 0) < 0 || dup2(out.write.get(), 1) < 0 || dup2(err.write.get(), 2) < 0 ||
            close_range(3, ~0U, 0) != 0)
            _exit(127);
        execve(exe.c_str(), args.data(), envp.data());
        dprintf(2, "exec %s: %s\n", exe.c_str(), strerror(errno));
        _exit(127);
    }
    // The parent drops the child's ends; with out.write still open here, out.read would never
    // reach end of file and Exchange would wait forever.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    RunResult result{};
    Exchange(in.write, out.read, err.read, stdin_text, result);
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw SysError("wait for " + exe);
    }
    result.status = ExitCode(status);
    return result;
}

namespace {

// EEXIST is tolerated, so repeated calls reuse the link already there and leave it as it is.
void LinkOnce(const std::string &target, const std::string &link)
{
    if (symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST)
        throw SysError("link " + link);
}

}  // namespace

// With SANDBOX_VCLOCK_LIB, makes one link per loader directory and returns a path containing $LIB,
// which each dynamic loader expands itself; for example, "vclock" gives
// /run/sandbox/vclock-lib/$LIB/libvclock.so. Otherwise it makes the single link
// /run/sandbox/lib<name>.so.
std::string PreloadName(const std::string &name, const char *library, [[maybe_unused]] const char *hostLibrary)
{
#ifdef SANDBOX_VCLOCK_LIB
    // The tests' programs run under an emulator beside the host's own: each
    // dynamic loader spells $LIB with its own architecture's directory.
    const std::string dir = "/run/sandbox/" + name + "-lib/";
    for (const auto &[lib, path] :
         {std::pair{SANDBOX_VCLOCK_LIB, library}, std::pair{SANDBOX_HOST_VCLOCK_LIB, hostLibrary}}) {
        MakeDirs(dir + lib);
        LinkOnce(path, dir + lib + "/lib" + name + ".so");
    }
    return dir + "$LIB/lib" + name + ".so";
#else
    const std::string link = "/run/sandbox/lib" + name + ".so";
    LinkOnce(library, link);
    return link;
#endif
}

namespace {

std::string VirtualClockPreload()
{
#ifdef SANDBOX_HOST_VCLOCK
    return PreloadName("vclock", SANDBOX_VCLOCK, SANDBOX_HOST_VCLOCK);
#else
    return PreloadName("vclock", SANDBOX_VCLOCK, nullptr);
#endif
}

}  // namespace

std::vector<std::string> VirtualClockEnvironment()
{
    std::string preload = VirtualClockPreload();
    // The clock's library goes before any preloads already set, and the ASAN option is appended
    // after any existing ones.
    if (const char *others = getenv("LD_PRELOAD"))
        preload += std::string(":") + others;
    // A sanitized program wants its runtime first among the libraries; the
    // clock's library uses no memory of its own that the sanitizers watch.
    std::string asan = "verify_asan_link_order=0";
    if (const char *options = getenv("ASAN_OPTIONS"))
        asan = std::string(options) + ":" + asan;
    return {"LD_PRELOAD=" + preload, "ASAN_OPTIONS=" + asan};
}

// The counter is a native 8-byte integer at offset 0. A missing file means 0; a file that cannot
// be opened for another reason, or holds fewer than 8 bytes, throws.
std::chrono::nanoseconds VirtualClockAhead()
{
    UniqueFd in(open(kVirtualClockFile, O_RDONLY | O_CLOEXEC));
    if (!in && errno == ENOENT)
        return std::chrono::nanoseconds(0);  // no program has used it yet
    int64_t ahead = 0;
    if (!in || pread(in.get(), &ahead, sizeof ahead, 0) != sizeof ahead)
        throw SysError(std::string("read ") + kVirtualClockFile);
    return std::chrono::nanoseconds(ahead);
}

// Only the first 8 bytes are written and the file is not truncated; the 0666 mode of a new file is
// still subject to the umask.
void SetVirtualClockAhead(std::chrono::nanoseconds ahead)
{
    // The programs map the counter's 8 bytes; they are made here if none has yet.
    UniqueFd out(open(kVirtualClockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    const int64_t nanos = ahead.count();
    if (!out || pwrite(out.get(), &nanos, sizeof nanos, 0) != sizeof nanos)
        throw SysError(std::string("write ") + kVirtualClockFile);
}

// pinned receives the wanted time less the current ahead value; for example, at 1000 ns with ahead
// 300 stores 700.
void PinVirtualClock(std::chrono::system_clock::time_point at)
{
    VirtualClockShared *clock = MapVirtualClock();
    const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    __atomic_store_n(&clock->pinned, nanos - __atomic_load_n(&clock->ahead, __ATOMIC_SEQ_CST), __ATOMIC_SEQ_CST);
}

// Slots with a positive tid are in use; zero and negative values are skipped.
std::vector<pid_t> VirtualClockWaiters()
{
    std::vector<pid_t> tids;
    for (VirtualClockWaiter &slot : MapVirtualClock()->waiters) {
        const int64_t tid = __atomic_load_n(&slot.tid, __ATOMIC_SEQ_CST);
        if (tid > 0)
            tids.push_back(static_cast<pid_t>(tid));
    }
    return tids;
}

// waiting is cleared and holder set before hold is stored last, all sequentially consistent.
VirtualClockHold::VirtualClockHold(std::chrono::nanoseconds at) : at_(at.count())
{
    VirtualClockShared *clock = MapVirtualClock();
    __atomic_store_n(&clock->waiting, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&clock->holder, getpid(), __ATOMIC_SEQ_CST);
    __atomic_store_n(&clock->hold, at_, __ATOMIC_SEQ_CST);
}

VirtualClockHold::~VirtualClockHold()
{
    VirtualClockShared *clock = MapVirtualClock();
    int64_t hold = at_;
    // The compare-exchange clears hold only if it still holds this object's at_, so a newer hold
    // set since then keeps its hold, waiting and holder.
    if (__atomic_compare_exchange_n(&clock->hold, &hold, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        __atomic_store_n(&clock->waiting, 0, __ATOMIC_SEQ_CST);
        __atomic_store_n(&clock->holder, 0, __ATOMIC_SEQ_CST);
    }
}

// True once waiting equals at_; the constructor set waiting to 0 beforehand.
bool VirtualClockHold::Reached() const
{
    return __atomic_load_n(&MapVirtualClock()->waiting, __ATOMIC_SEQ_CST) == at_;
}

bool VirtualClockHold::AwaitReached(pid_t awaited) const
{
    return AwaitReady([&] { return Reached(); }, awaited);
}

namespace {

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE", every part but MESSAGE optional.
SyslogLine ParseSyslogLine(std::string_view line)
{
    // Without a "<PRI>" prefix the line counts as LOG_USER and LOG_NOTICE. For example, "<15>"
    // gives facility 15 & LOG_FACMASK = 8 (LOG_USER) and priority 15 & LOG_PRIMASK = 7
    // (LOG_DEBUG).
    SyslogLine parsed{LOG_USER, LOG_NOTICE, "", ""};
    if (line.size() > 2 && line[0] == '<') {
        size_t close = line.find('>');
        if (close != std::string_view::npos && close > 1) {
            int pri = atoi(std::string(line.substr(1, close - 1)).c_str());
            parsed.facility = pri & LOG_FACMASK;
            parsed.priority = pri & LOG_PRIMASK;
            line.remove_prefix(close + 1);
        }
    }
    // The stamp "Mmm dd hh:mm:ss " is 16 characters, recognised by its spaces and colons at
    // offsets 3, 6, 9, 12 and 15.
    bool stamped = line.size() >= 16 && line[3] == ' ' && line[6] == ' ' && line[9] == ':' &&
                   line[12] == ':' && line[15] == ' ';
    if (stamped)
        line.remove_prefix(16);
    size_t colon = line.find(": ");
    // A tag is the text before the first ": " when it has no space in it, with any "[PID]" cut
    // off; "cron[42]: job" gives tag "cron" and message "job".
    if (colon != std::string_view::npos && colon > 0 &&
        line.substr(0, colon).find(' ') == std::string_view::npos) {
        std::string_view tag = line.substr(0, colon);
        size_t bracket = tag.find('[');
        parsed.tag = tag.substr(0, bracket);
        line.remove_prefix(colon + 2);
    }
    // Turns each two-character sequence "\n" written by the catcher back into a newline.
    for (size_t i = 0; i < line.size(); ++i) {
        bool escaped_newline = line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n';
        parsed.message += escaped_newline ? '\n' : line[i];
        i += escaped_newline ? 1 : 0;
    }
    return parsed;
}

void SendSentinel(const std::string &id)
{
    UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        throw SysError("socket for /dev/log");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    // Priority 15 is user.debug; the tag lets Syslog tell the sentinel apart from other lines and
    // drop it.
    std::string datagram = "<15>" + std::string(kSentinelTag) + ": " + id;
    if (sendto(sock.get(), datagram.data(), datagram.size(), 0,
               reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
        throw SysError("send to /dev/log");
}

}  // namespace

std::vector<SyslogLine> Syslog()
{
    RequireInside();
    // The pid, a per-process call count and the steady clock together keep ids distinct across
    // calls and processes.
    static int calls = 0;
    std::string id = std::to_string(getpid()) + "." + std::to_string(++calls) + "." +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    SendSentinel(id);
    // Datagrams are written in the order they were sent: once the sentinel is
    // in the file, so is everything sent before it.
    std::vector<SyslogLine> lines;
    auto sentinelIn = [&] {
        lines.clear();
        for (const std::string &raw : SplitLines(ReadFile(kSyslogCapture))) {
            SyslogLine line = ParseSyslogLine(raw);
            if (line.tag != kSentinelTag)
                lines.push_back(line);
            else if (line.message == id)
                return true;
        }
        return false;
    };
    // The catcher's pid ends the wait early if the catcher has ended; std::stoi throws if the pid
    // file holds no number.
    if (!AwaitReady(sentinelIn, std::stoi(ReadFile(kSyslogCatcherPid))))
        throw std::runtime_error("the syslog capture did not show its sentinel");
    return lines;
}

bool SyslogHas(const std::string &message)
{
    for (const SyslogLine &line : Syslog())
        if (line.message == message)
            return true;
    return false;
}

// facility >> 3 gives the facility's number, so a line sent as "<15>" prints as "1.7 TAG:
// MESSAGE".
std::string SyslogText()
{
    std::string text;
    for (const SyslogLine &line : Syslog())
        text += std::to_string(line.facility >> 3) + "." + std::to_string(line.priority) + " " +
                line.tag + ": " + line.message + "\n";
    return text;
}

// The per-program files are named by appending the absolute path, so /usr/bin/foo gets
// /run/sandbox/status/usr/bin/foo. With empty text the stdout file is removed, so an earlier reply
// does not linger.
void InstallStandin(const std::string &path, int exit_status, const std::string &stdout_text)
{
    RequireInside();
    if (exit_status < 0 || exit_status > 255)
        throw std::runtime_error("stand-in " + path + ": exit status " +
                                 std::to_string(exit_status) + " is not in 0..255");
    // A new file takes the name: the old one may still run (a stand-in's
    // process in the background), and a running program cannot be written.
    const std::string fresh = path + ".standin";
    WriteFile(fresh, ReadFile(kStandin), 0755);
    if (rename(fresh.c_str(), path.c_str()) != 0)
        throw SysError("rename " + fresh);
    WriteFile("/run/sandbox/status" + path, std::to_string(exit_status) + "\n");
    std::string out = "/run/sandbox/stdout" + path;
    if (!stdout_text.empty())
        WriteFile(out, stdout_text);
    else if (unlink(out.c_str()) != 0 && errno != ENOENT)
        throw SysError("remove " + out);
}

// The reply files for one first argument are named path@argument. Refusing a slash keeps the
// argument to one file name, and the stdout file is written even when empty.
void SetStandinReply(const std::string &path, const std::string &first_argument, int exit_status,
                     const std::string &stdout_text)
{
    RequireInside();
    if (first_argument.empty() || first_argument.find('/') != std::string::npos)
        throw std::runtime_error("stand-in " + path + ": no reply for the argument " + first_argument);
    if (exit_status < 0 || exit_status > 255)
        throw std::runtime_error("stand-in " + path + ": exit status " +
                                 std::to_string(exit_status) + " is not in 0..255");
    WriteFile("/run/sandbox/status" + path + "@" + first_argument, std::to_string(exit_status) + "\n");
    WriteFile("/run/sandbox/stdout" + path + "@" + first_argument, stdout_text);
}

void SetStandinWritesLater(const std::string &path, std::chrono::nanoseconds delay, const std::string &file,
                           const std::string &bytes)
{
    RequireInside();
    if (file.find('\n') != std::string::npos)
        throw std::runtime_error("stand-in " + path + ": a file name with a line end");
    // The file holds the delay in nanoseconds, then the target file name, each on its own line,
    // then the bytes; the ban on line ends keeps those two header lines apart.
    WriteFile("/run/sandbox/later" + path, std::to_string(delay.count()) + "\n" + file + "\n" + bytes);
}

namespace {

// The records of a stand-in log: each a TAB-separated line of fields.
std::vector<std::vector<std::string>> StandinRecords(const char *path)
{
    std::vector<std::vector<std::string>> records;
    UniqueFd log(open(path, O_RDONLY | O_CLOEXEC));
    // A missing log counts as no records.
    if (!log && errno == ENOENT)
        return records;  // a test may remove the record to start afresh
    if (!log)
        throw SysError(std::string("open ") + path);
    // The shared lock is held while the whole log is read and is released when the descriptor
    // closes at return.
    if (flock(log.get(), LOCK_SH) != 0)
        throw SysError(std::string("lock ") + path);
    for (const std::string &line : SplitLines(ReadAll(log.get()))) {
        std::vector<std::string> record;
        // A line without a tab gives one field, and "a\t\tb" gives three fields with an empty
        // middle one.
        for (size_t start = 0;;) {
            size_t tab = line.find('\t', start);
            record.push_back(UnescapeField(line.substr(start, tab - start)));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        records.push_back(record);
    }
    return records;
}

}  // namespace

std::vector<std::vector<std::string>> StandinCalls()
{
    return StandinRecords(kCallsLog);
}

std::vector<std::vector<std::string>> StandinDescriptors()
{
    return StandinRecords(kDescriptorsLog);
}

// Keys are machine paths, so a layer entry etc/hosts becomes "/etc/hosts"; the default options of
// recursive_directory_iterator do not descend through directory symlinks.
std::map<std::string, std::string> RootChanges()
{
    RequireInside();
    std::map<std::string, std::string> changes;
    // Links in the layer are listed, never followed.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(kChanges)) {
        changes["/" + entry.path().lexically_relative(kChanges).string()] =
            DescribeChange(entry.path());
    }
    return changes;
}

void WriteProcKernel(const std::string &name, const std::string &value)
{
    RequireInside();
    // The value is written as given, with no newline added.
    WriteFile("/proc/sys/kernel/" + name, value);
}

}  // namespace sandbox
