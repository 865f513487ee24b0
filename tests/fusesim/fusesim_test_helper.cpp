/*
 * Runs a simulator program as a child process and ends it. Start forks and execs it with stderr in
 * a file and stdout on a given descriptor or /dev/null; Kill ends it at once; Stop sends SIGTERM
 * and falls back to SIGKILL. pid_ is the only state: Kill and Stop set it to -1, so a second call
 * does nothing. Errors reads the stderr file back for failure messages.
 */
#include "tests/fusesim/fusesim_test_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "tests/sandbox/sandbox_test.h"

namespace fusesim {

Process::Process(std::string what, std::string stderrPath)
    : what_(std::move(what)), stderrPath_(std::move(stderrPath))
{
}

bool Process::Start(const char *program, const char *argv0, const char *config, int stdoutFd)
{
    pid_ = fork();
    if (pid_ == 0) {
        // Opened in the child, so each start truncates the old log; O_CLOEXEC closes the originals
        // at exec while the dup2 copies stay.
        int err = open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int out = stdoutFd >= 0 ? stdoutFd : open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (err < 0 || out < 0 || dup2(err, STDERR_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0)
            _exit(127);
        execl(program, argv0, config, static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid_ > 0;
}

void Process::Kill()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

void Process::Stop(const std::function<void()> &detach)
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Polls without blocking until waitpid reports the child or an error; both count as ended.
    bool ended = sandbox::AwaitReady([&] { return waitpid(pid_, &status, WNOHANG) != 0; });
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // A child killed here, or one that ended by signal or with nonzero status, counts as unclean.
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        detach();
        ADD_FAILURE() << what_ << " did not end cleanly (wait status " << status << "): " << Errors();
    }
}

std::string Process::Errors() const
{
    std::ifstream in(stderrPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace fusesim
