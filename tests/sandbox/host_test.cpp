// The machine sandbox seen from the host: it leaves the host alone, passes the
// command's status and log back, hides the host's disks, and refuses whoever
// must not use it. Runs on the host and starts the launcher as a child.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "lib/unique.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using ::testing::HasSubstr;

// Runs the launcher with args as root.
sandbox::RunResult Launch(const std::vector<std::string> &args)
{
    // The launcher's path serves both as the program Run starts and as argv[0], and the caller's
    // arguments follow it in their order.
    std::vector<std::string> argv{SANDBOX_LAUNCHER};
    argv.insert(argv.end(), args.begin(), args.end());
    return sandbox::Run(SANDBOX_LAUNCHER, argv);
}

sandbox::RunResult LaunchShell(const std::string &script)
{
    // "--" ends the launcher's own options, so the rest is the command; the whole script goes to
    // /bin/sh as one argument. For example, LaunchShell("exit 3") runs {launcher, "--", "/bin/sh",
    // "-c", "exit 3"}.
    return Launch({"--", "/bin/sh", "-c", script});
}

// A host directory under /tmp, removed with its contents at the end.
class HostTempDir {
public:
    HostTempDir()
    {
        // mkdtemp fills in the six X's in place, so the template must be a writable array and not
        // a string literal.
        char templ[] = "/tmp/sandbox-selftest-XXXXXX";
        // Throwing here means no object is made, so the destructor never runs remove_all on an
        // empty path_.
        if (mkdtemp(templ) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    // remove_all takes the directory and everything the launcher wrote under it, such as a --keep
    // directory.
    ~HostTempDir() { std::filesystem::remove_all(path_); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

TEST(Host, WritesInsideLeaveTheHostAloneAndKeepSavesThem)
{
    // The host's state before the run, compared after it: the command removes /etc/hostname and
    // /etc/apt and creates the two probe paths.
    std::string hostname = sandbox::ReadFile("/etc/hostname");
    ASSERT_FALSE(sandbox::Exists("/etc/tova-selftest-probe"));
    ASSERT_FALSE(sandbox::Exists("/var/tmp/tova-selftest"));
    ASSERT_TRUE(sandbox::Exists("/etc/apt/sources.list.d"));
    // The launcher is given keep/kept, a path that does not exist yet, and leaves the command's
    // changes there; the directory goes away with this object.
    HostTempDir keep;

    // The steps are joined by &&, so any failing step gives a nonzero status, and the ASSERT on
    // the next line stops the test before the host is checked.
    sandbox::RunResult run = Launch({"--keep", keep.path() + "/kept", "--", "/bin/sh", "-c",
                                     "echo probe > /etc/tova-selftest-probe && rm /etc/hostname &&"
                                     " rm -r /etc/apt && mkdir /etc/apt &&"
                                     " mkdir /var/tmp/tova-selftest && echo scratch > /tmp/scratch"});
    ASSERT_EQ(run.status, 0) << run.err;
    // On the host, none of the command's writes or removals show.
    EXPECT_FALSE(sandbox::Exists("/etc/tova-selftest-probe"));
    EXPECT_FALSE(sandbox::Exists("/var/tmp/tova-selftest"));
    EXPECT_EQ(sandbox::ReadFile("/etc/hostname"), hostname);
    EXPECT_TRUE(sandbox::Exists("/etc/apt/sources.list.d"));

    // The kept upper layer holds the changes in overlay form: new files as they are, removed
    // entries as whiteouts, and replaced directories marked opaque.
    std::string upper = keep.path() + "/kept/upper";
    EXPECT_EQ(sandbox::ReadFile(upper + "/etc/tova-selftest-probe"), "probe\n");
    struct stat whiteout;
    // lstat looks at the entry itself, which is the whiteout, and does not follow it.
    ASSERT_EQ(lstat((upper + "/etc/hostname").c_str(), &whiteout), 0);
    EXPECT_TRUE(S_ISCHR(whiteout.st_mode) && whiteout.st_rdev == makedev(0, 0))
        << "a removed file shows as an overlay whiteout";
    // The buffer has room for one byte. With a size of 1, getxattr fails on any longer value, so
    // an answer of 1 means the value is exactly one byte long.
    char opaque[2] = {};
    EXPECT_EQ(getxattr((upper + "/etc/apt").c_str(), "trusted.overlay.opaque", opaque, 1), 1);
    EXPECT_EQ(opaque[0], 'y') << "a replaced directory is marked opaque";
    // The directory was made again after rm -r, so its upper copy is empty, and the opaque mark
    // hides the lower layer's sources.list.d.
    EXPECT_FALSE(sandbox::Exists(upper + "/etc/apt/sources.list.d"));
    EXPECT_TRUE(sandbox::Exists(upper + "/var/tmp/tova-selftest"));
    // Only the command's own changes: no private tmpfs, no set-up layer.
    EXPECT_FALSE(sandbox::Exists(upper + "/tmp"));
    // The command never touched /bin or /usr, so nothing of them was copied up.
    EXPECT_FALSE(sandbox::Exists(upper + "/bin"));
    EXPECT_FALSE(sandbox::Exists(upper + "/usr"));
}

// Where the machine shows a host path.
std::string View(const std::string &host_path)
{
    // The view is SANDBOX_HOST_VIEW with the host path appended. For example, host /tmp/x shows at
    // SANDBOX_HOST_VIEW + "/tmp/x".
    return SANDBOX_HOST_VIEW + host_path;
}

TEST(Host, HostDirectoriesAreShownReadOnlyOutsideTheMachinesOwnFiles)
{
    HostTempDir build;  // under the host's /tmp, which the machine replaces
    sandbox::WriteFile(build.path() + "/data", "built\n");
    // Mode 0755 so the file runs as a program; the script prints $0, the path it was started by.
    sandbox::WriteFile(build.path() + "/bin/tool", "#!/bin/sh\necho run from $0\n", 0755);

    // The script reads data through the view, lists the machine's /tmp, then tries to write
    // through the view. The trailing slash on the exposed path is part of what is tested.
    sandbox::RunResult exposed = Launch({"--expose", build.path() + "/", "--", "/bin/sh", "-c",
                                         "cat " + View(build.path()) + "/data; ls -A /tmp;"
                                         " echo x > " + View(build.path()) + "/data"});
    // The write is the script's last command, so its failure alone gives the nonzero status. An
    // output of only "built\n" shows that cat worked and that ls -A /tmp printed nothing.
    EXPECT_NE(exposed.status, 0);
    EXPECT_EQ(exposed.out, "built\n") << "the machine's /tmp holds nothing of the host";
    EXPECT_THAT(exposed.err, HasSubstr("Read-only file system"));
    // The refused write left the host's file as it was.
    EXPECT_EQ(sandbox::ReadFile(build.path() + "/data"), "built\n");

    // A program given by its host path runs from the view, exposed or not,
    // and nothing else of its directory comes along.
    std::string tool = build.path() + "/bin/tool";
    // Two runs, one with the build directory exposed and one with nothing exposed. In both, $0
    // shows the tool at its view path.
    for (const std::vector<std::string> &expose : {std::vector<std::string>{"--expose", build.path()},
                                                   std::vector<std::string>{}}) {
        std::vector<std::string> args = expose;
        args.insert(args.end(), {"--", tool});
        sandbox::RunResult program = Launch(args);
        EXPECT_EQ(program.status, 0) << program.err;
        EXPECT_EQ(program.out, "run from " + View(tool) + "\n");
    }
    // Inside, the script checks that its own path exists and that its sibling data and the host
    // path do not. touch then needs a writable /tmp, so status 0 only if every check held.
    sandbox::WriteFile(build.path() + "/probe.sh",
                       "#!/bin/sh\ntest -e $0 && ! test -e " + View(build.path()) + "/data && ! test -e " +
                           build.path() + " && touch /tmp/x\n",
                       0755);
    // Nothing is exposed: only the program file comes into the view, which the script checks.
    sandbox::RunResult alone = Launch({"--", build.path() + "/probe.sh"});
    EXPECT_EQ(alone.status, 0) << alone.err;

    // A program of the root runs where it is.
    sandbox::RunResult root = Launch({"--expose", "/usr/bin", "--", "/usr/bin/sh", "-c", "echo $0"});
    // With /usr/bin exposed, the shell is started from its view path; without it (next run) it
    // runs from the machine's own /usr/bin.
    EXPECT_EQ(root.out, View("/usr/bin") + "/sh\n") << "inside the exposed directory, from its view";
    sandbox::RunResult plain = Launch({"--", "/usr/bin/sh", "-c", "echo $0"});
    EXPECT_EQ(plain.out, "/usr/bin/sh\n");
}

TEST(Host, ExitStatusPassesThrough)
{
    // Expected statuses: 128 plus the signal for a command killed by a signal, 127 for a program
    // not found, and 125 for the launcher's own refusals. The last case has no "--" before the
    // command.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--", "/bin/sh", "-c", "exit 0"}, 0},
        {{"--", "/bin/sh", "-c", "exit 3"}, 3},
        {{"--", "/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
        {{"--", "/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"--", "/no/such/program"}, 127},
        {{"--fixture", "/no/such/fixture", "--", "/bin/true"}, 125},
        {{"/bin/true"}, 125},
    };
    for (const Case &c : cases) {
        // Each failure prints the case's arguments, which shows which case failed.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        sandbox::RunResult run = Launch(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
    }
}

TEST(Host, SyslogOfTheCommandIsSaved)
{
    HostTempDir keep;
    // logger sends one message tagged t, and the launcher writes the command's syslog into the
    // keep directory.
    sandbox::RunResult run =
        Launch({"--keep", keep.path(), "--", "/usr/bin/logger", "-t", "t", "hello"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string log = sandbox::ReadFile(keep.path() + "/syslog");
    // regex_match must cover the whole file, so the log holds just this one line. <13> is facility
    // user (1) times 8 plus notice (5). The day is space-padded, and the tag may carry a [pid].
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(<13>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} t(\[[0-9]+\])?: hello\n)")))
        << log;
}

TEST(Host, GuardedTestBinaryRefusesToRunOnTheHost)
{
#ifdef SANDBOX_CROSS_HOST_LOADER
    // A cross build's test binary names its loader as the sandbox shows it.
    sandbox::RunResult run =
        sandbox::Run(SANDBOX_CROSS_HOST_LOADER, {SANDBOX_CROSS_HOST_LOADER, "--library-path",
                                                 SANDBOX_CROSS_HOST_LIBRARY_PATH, SANDBOX_INSIDE_TEST});
#else
    // Started straight on the host, with no launcher, the inside test binary must refuse: status
    // 125, that exact message, and no output.
    sandbox::RunResult run = sandbox::Run(SANDBOX_INSIDE_TEST, {SANDBOX_INSIDE_TEST});
#endif
    EXPECT_EQ(run.status, 125);
    EXPECT_EQ(run.err, "refusing to run outside the machine sandbox\n");
    EXPECT_EQ(run.out, "");
}

TEST(Host, LauncherRefusesNonRoot)
{
    // Opened while still root: the checkout may lie where user nobody cannot
    // go, such as under /root.
    UniqueFd launcher(open(SANDBOX_LAUNCHER, O_PATH | O_CLOEXEC));
    // The descriptor is needed because after the uid drops, the child may not be able to reach the
    // launcher by its path.
    ASSERT_TRUE(launcher) << SANDBOX_LAUNCHER;
    // A pipe for the child's standard error, so the parent can read the launcher's message.
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err[1], 2);
        // The groups and gid are dropped first: once setresuid leaves root, setgroups and
        // setresgid would be refused. The exit codes 99 and 98 cannot be mistaken for the
        // launcher's 125.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(99);
        const char *argv[] = {"sandbox", "--", "/bin/true", nullptr};
        // fexecve runs the file through the descriptor opened as root, so no path lookup is made
        // as user nobody.
        fexecve(launcher.get(), const_cast<char *const *>(argv), environ);
        _exit(98);
    }
    // The parent closes its write end so that read sees end-of-file once the child and launcher
    // are gone; left open, the loop would block for ever.
    close(err[1]);
    std::string message;
    char buffer[4096];
    // The loop reads until end-of-file or an error; either ends it.
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<size_t>(n));
    close(err[0]);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 125) << message;
    EXPECT_THAT(message, HasSubstr("must run as root"));
}

TEST(Host, BinAndUsrBinAreDistinctInside)
{
    sandbox::RunResult run = LaunchShell(
        "test -d /bin && ! test -L /bin && rm /bin/ls && cp /usr/lib/sandbox/standin /bin/ls &&"
        " /bin/ls x && /usr/bin/ls -d / && cat /run/sandbox/calls.log");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "/\n/bin/ls\tx\n");
}

TEST(Host, HostBlockDevicesAreAbsentInside)
{
    // The host's block devices, by name, to look for inside.
    std::vector<std::string> disks;
    for (const auto &entry : std::filesystem::directory_iterator("/dev"))
        if (entry.is_block_file())
            disks.push_back(entry.path().filename());
    // With no block device on the host, the check below would pass without testing anything.
    ASSERT_FALSE(disks.empty()) << "the host shows no block device to hide";

    // Nothing may follow the "--" marker, because find lists no block device.
    sandbox::RunResult run = LaunchShell("ls -A /dev; echo --; find /dev -type b");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::EndsWith("\n--\n")) << "a block device inside";
    // The trailing newline limits each match to a whole listed name, so a host "sda" does not
    // match a listed "sda1".
    for (const std::string &disk : disks)
        EXPECT_THAT(run.out, ::testing::Not(HasSubstr(disk + "\n")));
}

TEST(Host, CksumStandinMatchesTheHostCksum)
{
    for (const char *file : {"/etc/os-release", "/usr/bin/ls", "/etc/hostname"}) {
        sandbox::RunResult host = sandbox::Run("/usr/bin/cksum", {"cksum", file});
        ASSERT_EQ(host.status, 0) << host.err;
        // Inside, the command takes "-o 3" the way the platform passes it. The host's cksum above
        // gets no options.
        sandbox::RunResult inside = Launch({"--", "/usr/bin/cksum", "-o", "3", file});
        EXPECT_EQ(inside.status, 0) << inside.err;
        // The outputs are compared byte for byte, file name included.
        EXPECT_EQ(inside.out, host.out);
    }
}

}  // namespace
