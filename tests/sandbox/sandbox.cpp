// sandbox: runs one command as pid 1's child in a throwaway machine.
//
// The command gets its own mount, IPC, PID, UTS and network namespaces and a
// root made of an overlay over the host's root file system whose writable
// layer lives in memory, with private /dev, /proc, /sys, /tmp, /run and
// /var/log. It may mount, take semaphores, create device nodes and write any
// system path: none of it reaches the host, and all of it is gone when the
// command ends.
//
// --expose shows a host directory read-only under /run/sandbox/host, for build
// trees the overlay does not show (the host's /tmp is replaced, other host
// file systems are absent): host path P appears as /run/sandbox/host/P, and a
// program given by a path there runs from its view. machine_root.h tells how
// the root is made.

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/sandbox/launcher_fs.h"
#include "tests/sandbox/machine_root.h"
#include "tests/sandbox/sandbox_util.h"

#if !defined(SANDBOX_STANDIN) || !defined(SANDBOX_CKSUM) || !defined(SANDBOX_SFDISK)
#error "the build gives the paths of the stand-in programs"
#endif

extern char **environ;

namespace {

using sandbox::HostInputs;
using sandbox::kMarker;
using sandbox::OpenHost;
using sandbox::SysError;
using sandbox::UniqueFd;

constexpr int kSetupFailure = 125;
constexpr const char *kHostname = "sandbox";

struct Options {
    std::vector<std::string> fixtures;
    std::vector<std::string> exposed;
    std::string keep;
    std::vector<std::string> command;
};

[[noreturn]] void UsageError(const std::string &why)
{
    fprintf(stderr,
            "sandbox: %s\n"
            "usage: sandbox [--fixture DIR]... [--expose DIR]... [--keep DIR] -- PROGRAM [ARGS...]\n",
            why.c_str());
    exit(kSetupFailure);
}

Options ParseOptions(int argc, char **argv)
{
    Options options;
    int at = 1;
    for (; at < argc; ++at) {
        std::string arg = argv[at];
        if (arg == "--") {
            ++at;
            break;
        }
        if (arg != "--fixture" && arg != "--expose" && arg != "--keep")
            UsageError("unexpected argument " + arg);
        if (at + 1 == argc)
            UsageError(arg + " needs a directory");
        if (arg == "--fixture")
            options.fixtures.push_back(argv[++at]);
        else if (arg == "--expose")
            options.exposed.push_back(argv[++at]);
        else
            options.keep = argv[++at];
    }
    options.command.assign(argv + at, argv + argc);
    if (options.command.empty())
        UsageError("no program to run");
    return options;
}

UniqueFd OpenKeepDir(const std::string &path)
{
    sandbox::MakeDirs(path);
    UniqueFd dir = OpenHost(path, O_RDONLY | O_DIRECTORY, "keep directory");
    for (const char *name : {"upper", "syslog"}) {
        struct stat st;
        if (fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            throw std::runtime_error("keep directory " + path + " already holds " + name);
    }
    return dir;
}

// Opens the host inputs. Runs in the new mount namespace before anything is
// mounted there: the directories to expose must be mounts of this namespace
// to be bound from, and must not be shadowed yet.
HostInputs OpenHostInputs(const Options &options)
{
    HostInputs in;
    for (const std::string &dir : options.fixtures)
        in.fixtures.push_back(OpenHost(dir, O_RDONLY | O_DIRECTORY, "fixture"));
    if (!options.keep.empty())
        in.keep = OpenKeepDir(options.keep);
    in.standin = OpenHost(SANDBOX_STANDIN, O_RDONLY, "stand-in");
    in.cksum = OpenHost(SANDBOX_CKSUM, O_RDONLY, "stand-in");
    in.sfdisk = OpenHost(SANDBOX_SFDISK, O_RDONLY, "stand-in");
    for (const std::string &dir : options.exposed) {
        std::string path = std::filesystem::absolute(dir).lexically_normal();
        if (path.size() > 1 && path.back() == '/')
            path.pop_back();
        in.exposed.push_back({path, OpenHost(path, O_PATH | O_DIRECTORY, "exposed directory")});
    }

    const std::string &program = options.command[0];
    if (program.find('/') == std::string::npos)
        return in;
    std::filesystem::path path = std::filesystem::absolute(program).lexically_normal();
    in.exec_path = path.string();
    in.program = {in.exec_path, UniqueFd(open(in.exec_path.c_str(), O_PATH | O_CLOEXEC))};
    return in;
}

void BringUpLoopback()
{
    UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        throw SysError("socket for lo");
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0)
        throw SysError("get flags of lo");
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0)
        throw SysError("bring up lo");
}

void IsolateNamespaces()
{
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET) != 0)
        throw SysError("unshare namespaces");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw SysError("make mounts private");
    if (sethostname(kHostname, strlen(kHostname)) != 0)
        throw SysError("set hostname");
    BringUpLoopback();
}

std::string RandomToken()
{
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes)
        throw SysError("getrandom");
    std::string token;
    for (unsigned char byte : bytes) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", byte);
        token += hex;
    }
    return token;
}

// A process this one started, killed and reaped if still running when the
// owner goes away.
class Child {
public:
    explicit Child(pid_t pid = -1) : pid_(pid) {}
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_t pid() const { return pid_; }
    void Reaped() { pid_ = -1; }

private:
    pid_t pid_;
};

// One datagram as one line: the trailing newline dropped, inner ones escaped.
std::string SyslogLine(const char *data, size_t size)
{
    std::string_view message(data, size);
    while (!message.empty() && message.back() == '\0')
        message.remove_suffix(1);
    if (!message.empty() && message.back() == '\n')
        message.remove_suffix(1);
    std::string line;
    for (char c : message) {
        if (c == '\n')
            line += "\\n";
        else
            line += c;
    }
    return line + "\n";
}

[[noreturn]] void RunCatcher(int sock, int stop)
{
    UniqueFd out(open("/run/sandbox/syslog", O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!out) {
        perror("sandbox: open /run/sandbox/syslog");
        _exit(1);
    }
    std::vector<char> buffer(1 << 18);
    try {
        for (;;) {
            pollfd fds[] = {{sock, POLLIN, 0}, {stop, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                throw SysError("poll /dev/log");
            ssize_t n;
            while ((n = recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT)) >= 0)
                sandbox::WriteAll(out.get(), SyslogLine(buffer.data(), static_cast<size_t>(n)));
            if (fds[1].revents != 0)
                _exit(0);  // the command has ended and everything it sent is written
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "sandbox: syslog catcher: %s\n", e.what());
        _exit(1);
    }
}

// The machine's /dev/log: a process that writes every datagram sent there to
// /run/sandbox/syslog as it arrives.
class SyslogCatcher {
public:
    SyslogCatcher()
    {
        UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!sock)
            throw SysError("socket for /dev/log");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, "/dev/log");
        if (bind(sock.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            throw SysError("bind /dev/log");
        chmod("/dev/log", 0666);
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw SysError("pipe");
        UniqueFd stop_read(ends[0]);
        stop_.reset(ends[1]);
        pid_t pid = fork();
        if (pid < 0)
            throw SysError("fork syslog catcher");
        if (pid == 0) {
            stop_.reset();
            RunCatcher(sock.get(), stop_read.get());
        }
        child_ = std::make_unique<Child>(pid);
        // Tests that wait for the capture stop waiting once the catcher is gone.
        UniqueFd record(open("/run/sandbox/syslog.pid", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!record)
            throw SysError("create /run/sandbox/syslog.pid");
        sandbox::WriteAll(record.get(), std::to_string(pid) + "\n");
    }
    pid_t pid() const { return child_->pid(); }
    void Reaped() { child_->Reaped(); }
    // Lets the catcher write what is still queued, then waits for it.
    void Stop()
    {
        stop_.reset();
        if (child_->pid() > 0 && waitpid(child_->pid(), nullptr, 0) == child_->pid())
            child_->Reaped();
    }

private:
    UniqueFd stop_;
    std::unique_ptr<Child> child_;
};

bool MarkerMatches(const std::string &token)
{
    UniqueFd marker(open(kMarker, O_RDONLY | O_CLOEXEC));
    try {
        return marker && sandbox::ReadAll(marker.get()) == token;
    } catch (const std::exception &) {
        return false;
    }
}

// exec_path: the program's path inside, empty to search PATH; it is also the
// program's argv[0], so that a script finds itself.
[[noreturn]] void ExecCommand(const Options &options, const std::string &exec_path,
                              const std::string &token, mode_t caller_umask)
{
    umask(caller_umask);
    if (!MarkerMatches(token)) {
        fprintf(stderr, "sandbox: refusing to run %s: %s is not this sandbox's\n",
                options.command[0].c_str(), kMarker);
        _exit(kSetupFailure);
    }
    std::vector<char *> argv;
    for (const std::string &arg : options.command)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    if (exec_path.empty()) {
        execvp(argv[0], argv.data());
    } else {
        argv[0] = const_cast<char *>(exec_path.c_str());
        execve(exec_path.c_str(), argv.data(), environ);
    }
    int code = errno == ENOENT ? 127 : 126;
    fprintf(stderr, "sandbox: exec %s: %s\n", options.command[0].c_str(), strerror(errno));
    _exit(code);
}

// Waits for the command as the namespace's init: reaps every orphan too.
int WaitForCommand(pid_t command, SyslogCatcher &catcher)
{
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0)
            throw SysError("wait for the command");
        if (pid == catcher.pid()) {
            catcher.Reaped();
            fprintf(stderr, "sandbox: the syslog catcher ended early\n");
        }
        if (pid == command)
            return sandbox::ExitCode(status);
    }
}

void KillTheRest()
{
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
}

void SaveKeep(int keep, int stage)
{
    UniqueFd upper(openat(stage, "upper", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!upper)
        throw SysError("open the command's layer");
    if (mkdirat(keep, "upper", 0755) != 0)
        throw SysError("mkdir keep/upper");
    UniqueFd saved(openat(keep, "upper", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!saved)
        throw SysError("open keep/upper");
    sandbox::CopyTree(upper.get(), saved.get());
    UniqueFd log(open("/run/sandbox/syslog", O_RDONLY | O_CLOEXEC));
    if (!log)
        throw SysError("open /run/sandbox/syslog");
    sandbox::CopyFileAt(log.get(), keep, "syslog", 0644);
}

int RunMachine(const Options &options, const HostInputs &in, mode_t caller_umask)
{
    std::string token = RandomToken();
    std::string exec_path = sandbox::AssembleRoot(in, token);
    UniqueFd stage = OpenHost(sandbox::kStage, O_PATH | O_DIRECTORY, "stage");
    sandbox::EnterRoot();

    SyslogCatcher catcher;
    pid_t pid = fork();
    if (pid < 0)
        throw SysError("fork the command");
    if (pid == 0)
        ExecCommand(options, exec_path, token, caller_umask);
    Child command(pid);
    int code = WaitForCommand(pid, catcher);
    command.Reaped();
    catcher.Stop();
    KillTheRest();
    if (in.keep)
        SaveKeep(in.keep.get(), stage.get());
    return code;
}

// pid 1 of the new PID namespace. Its death, for any reason, ends every
// process of the machine.
int RunInit(const Options &options, int parent_alive)
{
    try {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            throw SysError("prctl PR_SET_PDEATHSIG");
        pollfd parent{parent_alive, POLLIN, 0};
        if (poll(&parent, 1, 0) != 0)
            return kSetupFailure;  // the launcher died before we could follow it
        mode_t caller_umask = umask(0);
        IsolateNamespaces();
        HostInputs in = OpenHostInputs(options);
        return RunMachine(options, in, caller_umask);
    } catch (const std::exception &e) {
        fprintf(stderr, "sandbox: %s\n", e.what());
        return kSetupFailure;
    }
}

// Starts init in a new PID namespace. The launcher itself goes back to its own
// namespace for later children: the sanitizers' leak check starts one at exit,
// and a namespace whose init is gone takes no more.
pid_t StartInit(const Options &options)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw SysError("pipe");
    UniqueFd alive_read(ends[0]), alive_write(ends[1]);
    UniqueFd own_pids(open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC));
    if (!own_pids)
        throw SysError("open /proc/self/ns/pid");
    if (unshare(CLONE_NEWPID) != 0)
        throw SysError("unshare PID namespace");
    pid_t init = fork();
    if (init < 0)
        throw SysError("fork init");
    if (init == 0) {
        alive_write.reset();
        exit(RunInit(options, alive_read.get()));
    }
    if (setns(own_pids.get(), CLONE_NEWPID) != 0)
        perror("sandbox: return to the host PID namespace");
    alive_write.release();  // held until the launcher ends, so init sees it go
    return init;
}

}  // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        fprintf(stderr, "sandbox: must run as root (euid 0), not euid %u\n", geteuid());
        return kSetupFailure;
    }
    Options options = ParseOptions(argc, argv);
    try {
        pid_t init = StartInit(options);
        int status;
        while (waitpid(init, &status, 0) < 0) {
            if (errno != EINTR)
                throw SysError("wait for init");
        }
        return sandbox::ExitCode(status);
    } catch (const std::exception &e) {
        fprintf(stderr, "sandbox: %s\n", e.what());
        return kSetupFailure;
    }
}
