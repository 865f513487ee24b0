// The device of the system partition on machines of each configuration.
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "disk/disk.h"
#include "lib/tlibc.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

// Each case rewrites this defaults file before the forked child asks for the system device.
constexpr const char *kDefaults = "/etc.defaults/tovainfo.conf";

// This holds the call's return value and the text the child's buffer held after the call.
struct Answer {
    int result;
    std::string device;
};

// The configuration flags are kept for the life of a process, so each
// machine is asked in a process of its own.
Answer AskFreshProcess(const char *defaults, int size)
{
    // Removing the file first means a null `defaults` truly leaves no file.
    unlink(kDefaults);
    if (defaults != nullptr)
        sandbox::WriteFile(kDefaults, defaults);
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        throw std::runtime_error("pipe");
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        char buf[64];
        // Filling the buffer with '#' lets an untouched or unterminated buffer show up in the
        // reply.
        memset(buf, '#', sizeof buf);
        buf[sizeof buf - 1] = '\0';
        int result = TOVADiskSysDevicePathGet(buf, size);
        // The reply is "result text", for example "0 /dev/md0".
        std::string reply = std::to_string(result) + " " + buf;
        // The child exits with 0 only if the whole reply was written. _exit skips the parent's
        // atexit handlers and stdio flushing in the child.
        _exit(write(pipeFds[1], reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) ? 0 : 1);
    }
    // The parent closes its own write end, so that the read loop sees end of file once the child
    // exits.
    close(pipeFds[1]);
    std::string reply;
    char chunk[128];
    for (ssize_t got; (got = read(pipeFds[0], chunk, sizeof chunk)) > 0;)
        reply.append(chunk, static_cast<size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    // The reply is split at its first blank: "0 /dev/md0" becomes {0, "/dev/md0"}. A reply with no
    // blank gives -99 and the raw text.
    size_t blank = reply.find(' ');
    if (blank == std::string::npos)
        return {-99, reply};
    return {std::stoi(reply.substr(0, blank)), reply.substr(blank + 1)};
}

TEST(DiskSysDevicePathGet, FromTheMachinesConfiguration)
{
    struct Case {
        const char *defaults;  // NULL: no defaults file
        const char *device;
    } cases[] = {
        {"supportraid=yes\nvesk_hlx=yes\n", "/dev/md0"},
        {"supportraid=YES\n", "/dev/md0"},
        {"supportraid=no\nvesk_hlx=yes\n", "/dev/sda5"},
        {"vesk_hlx=YES\n", "/dev/sda1"},
        {"unique=\"tova_x86\"\n", "/dev/sda1"},
        {nullptr, "/dev/sda1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.defaults ? c.defaults : "(no file)");
        Answer answer = AskFreshProcess(c.defaults, 32);
        EXPECT_EQ(answer.result, 0);
        EXPECT_EQ(answer.device, c.device);
    }
}

TEST(DiskSysDevicePathGet, CutToTheBuffer)
{
    struct Case {
        const char *defaults;
        int size;
        const char *device;
    } cases[] = {
        {nullptr, 6, "/dev/"},
        {"vesk_hlx=yes\n", 9, "/dev/sda"},
        {"supportraid=yes\n", 1, ""},
        {"supportraid=yes\n", 9, "/dev/md0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        Answer answer = AskFreshProcess(c.defaults, c.size);
        EXPECT_EQ(answer.result, 0);
        EXPECT_EQ(answer.device, c.device);
    }
}

TEST(DiskSysDevicePathGet, NoBuffer)
{
    char buf[16] = "untouched";
    // A size of zero or below is rejected without writing to the buffer.
    for (int size : {0, -1, -100}) {
        SCOPED_TRACE(size);
        MarkRecord();
        EXPECT_EQ(TOVADiskSysDevicePathGet(buf, size), -1);
        EXPECT_STREQ(buf, "untouched");
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    }
    // A null buffer is also rejected, and the rejection is logged with its source file.
    EXPECT_EQ(TOVADiskSysDevicePathGet(nullptr, 16), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(disk/disk_sys_device\.cpp:\d+ out put szDevPath can not be NULL and path length )"
                                  R"(can't be zero)"))
        << sandbox::SyslogText();
}

}  // namespace
