// A real rsync daemon for tests in the machine sandbox: the peer that a
// program under test sends files to. The sandbox has a network namespace of
// its own, so the daemon's port on 127.0.0.1 is this test's alone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/sandbox/sandbox_test.h"
#include "tests/sandbox/sandbox_util.h"

namespace sandbox {

namespace {

constexpr const char *kRsync = "/usr/bin/rsync";
// Every daemon's secrets file, configuration and log are written in this one directory.
constexpr const char *kDir = "/run/sandbox/rsyncd";

bool Listening(int port)
{
    UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sock && connect(sock.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

}  // namespace

// Writes a secrets file holding the single line "user:password" and a configuration with one
// writable module that runs as root and admits only that user. It then forks the daemon and waits
// until the port accepts connections, the daemon exits, or the ready limit passes.
RsyncDaemon::RsyncDaemon(const std::string &module, const std::string &root_dir, const std::string &user,
                         const std::string &password, int port)
{
    RequireInside();
    MakeDirs(root_dir);
    const std::string dir = kDir;
    const std::string secrets = dir + "/secrets";
    // rsync refuses a secrets file that others may read.
    WriteFile(secrets, user + ":" + password + "\n", 0600);
    WriteFile(dir + "/rsyncd.conf",
              "use chroot = yes\n"
              "log file = " + log_path() + "\n"
              "[" + module + "]\n"
              "    path = " + root_dir + "\n"
              "    read only = no\n"
              "    uid = root\n"
              "    gid = root\n"
              "    auth users = " + user + "\n"
              "    secrets file = " + secrets + "\n"
              "    strict modes = yes\n");
    const std::string config = "--config=" + dir + "/rsyncd.conf";
    const std::string portOption = "--port=" + std::to_string(port);
    pid_ = fork();
    if (pid_ < 0)
        throw SysError("fork for the rsync daemon");
    if (pid_ == 0) {
        // The daemon's three standard streams go to /dev/null; if /dev/null cannot be opened they
        // stay as inherited.
        UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        for (int fd = 0; fd < 3 && null; ++fd)
            dup2(null.get(), fd);
        // --no-detach keeps the daemon in this very child, so pid_ is the process to wait for and
        // to signal.
        execl(kRsync, "rsync", "--daemon", "--no-detach", config.c_str(), "--address=127.0.0.1",
              portOption.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl fails; 127 is the usual status for a program that could not be
        // run.
        _exit(127);
    }
    // Passing pid_ ends the wait at once if the daemon exits early, for example on a configuration
    // it rejects.
    if (!AwaitReady([port] { return Listening(port); }, pid_)) {
        std::string log;
        try {
            log = ReadFile(log_path());
        } catch (const std::exception &) {
        }
        // A constructor that throws gets no destructor call, so the child must be stopped here.
        Stop();
        throw std::runtime_error("the rsync daemon does not listen on port " + std::to_string(port) + ": " + log);
    }
}

RsyncDaemon::~RsyncDaemon()
{
    Stop();
}

// After the wait, pid_ is set to -1, so a second Stop, or the destructor after an explicit Stop,
// does nothing.
void RsyncDaemon::Stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string RsyncDaemon::log_path() const
{
    return std::string(kDir) + "/rsyncd.log";
}

}  // namespace sandbox
