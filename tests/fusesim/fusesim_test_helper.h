// The tests' side of a FUSE device simulator: starting its program inside
// the sandbox and stopping it again, with what it said on stderr for the
// failures a test records.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace fusesim {

class Process {
public:
    // what: the simulator as failures name it ("the flash simulator").
    Process(std::string what, std::string stderrPath);
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    // Stop() is the owner's: only it knows which mounts to detach.
    ~Process() = default;

    // Runs program, named argv0, with the configuration file config as its
    // argument, its stderr in stderrPath and its stdout on stdoutFd (on
    // /dev/null when it is below 0). False when fork fails.
    bool Start(const char *program, const char *argv0, const char *config, int stdoutFd = -1);
    pid_t pid() const { return pid_; }
    bool Running() const { return pid_ > 0; }
    // Ends it at once, as when it did not come up.
    void Kill();
    // Ends it with SIGTERM, or SIGKILL when it does not go within
    // sandbox::kReadyLimit. Unless it then ended with status 0, calls
    // detach, since a simulator that died leaves mounts whose every access
    // fails, and records a test failure with what it said on stderr.
    void Stop(const std::function<void()> &detach);
    // What it said on stderr; never throws, as it serves destructors.
    std::string Errors() const;

private:
    std::string what_;
    std::string stderrPath_;
    pid_t pid_ = -1;
};

}  // namespace fusesim
