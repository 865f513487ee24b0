#include "tests/sandbox/machine_root.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/sandbox/launcher_fs.h"

namespace sandbox {

namespace {

// Views of the layers while they are put together, on the stage.
constexpr const char *kSetupView = "/tmp/setup-view";
constexpr const char *kRootView = "/tmp/root";

// Private file systems of the machine, mounted on the set-up view so fixtures
// can fill them, then moved onto the final root. /proc carries the tmpfs over
// /proc/sys/kernel along.
constexpr const char *kMachineMounts[] = {"proc", "sys", "dev", "tmp", "run", "var/log"};

// The few kernel settings that libc and common tools read, copied into the
// writable /proc/sys/kernel; the machine's own entries are added by tests.
constexpr const char *kKernelEntries[] = {
    "hostname", "domainname", "ostype", "osrelease", "version",
    "ngroups_max", "pid_max", "threads-max", "cap_last_cap", "overflowuid", "overflowgid",
    "sem", "shmmax", "shmall", "shmmni", "msgmax", "msgmnb", "msgmni",
};

void MakeStage()
{
    if (mount("tmpfs", kStage, "tmpfs", 0, "mode=0700") != 0)
        throw SysError(std::string("mount tmpfs on ") + kStage);
    // The overlay's root directory takes its mode from its top layer.
    struct stat root;
    if (stat("/", &root) != 0)
        throw SysError("stat /");
    for (const char *name : {"setup", "upper", "work1", "work2", "setup-view", "root"}) {
        std::string path = std::string(kStage) + "/" + name;
        if (mkdir(path.c_str(), root.st_mode & 07777) != 0)
            throw SysError("mkdir " + path);
    }
}

// Makes /NAME, a symlink into /usr on a merged-/usr host, a directory of
// symlinks to each program there, so a stand-in can take /bin/X while
// /usr/bin/X stays the real program: the machine we emulate has both.
void SplitMergedDir(int setup, const char *name)
{
    std::string host = std::string("/") + name;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return;
    std::error_code error;
    std::filesystem::path target = std::filesystem::canonical(host, error);
    if (error)
        return;
    if (mkdirat(setup, name, 0755) != 0)
        throw SysError("mkdir setup " + host);
    UniqueFd dir(openat(setup, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        throw SysError("open setup " + host);
    for (const auto &entry : std::filesystem::directory_iterator(target)) {
        std::string program = entry.path().filename();
        if (symlinkat(entry.path().c_str(), dir.get(), program.c_str()) != 0)
            throw SysError("symlink " + host + "/" + program);
    }
}

// Creates dir inside the set-up layer with the mode and owner of the host's
// same directory, which it covers.
UniqueFd MakeSetupDirs(int setup, const std::string &dir)
{
    UniqueFd at(openat(setup, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked;
    for (const auto &part : std::filesystem::path(dir)) {
        walked += "/" + part.string();
        struct stat host {};
        if (stat(walked.c_str(), &host) != 0)
            host.st_mode = 0755;
        if (mkdirat(at.get(), part.c_str(), host.st_mode & 07777) != 0 && errno != EEXIST)
            throw SysError("mkdir setup " + walked);
        fchownat(at.get(), part.c_str(), host.st_uid, host.st_gid, AT_SYMLINK_NOFOLLOW);
        at.reset(openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!at)
            throw SysError("open setup " + walked);
    }
    return at;
}

void PopulateSetupLayer(const HostInputs &in)
{
    UniqueFd setup = OpenHost(std::string(kStage) + "/setup", O_PATH | O_DIRECTORY, "set-up layer");
    SplitMergedDir(setup.get(), "bin");
    SplitMergedDir(setup.get(), "sbin");
    struct Standin {
        int from;
        const char *dir, *name;
    } standins[] = {
        {in.standin.get(), "usr/lib/sandbox", "standin"},
        {in.cksum.get(), "usr/bin", "cksum"},
        {in.sfdisk.get(), "sbin", "sfdisk"},
    };
    for (const Standin &s : standins)
        CopyFileAt(s.from, MakeSetupDirs(setup.get(), s.dir).get(), s.name, 0755);
}

void MountOverlay(const std::string &lower, const std::string &upper, const std::string &work,
                  const char *target)
{
    std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work +
                          ",index=off";
    if (mount("overlay", target, "overlay", 0, options.c_str()) != 0)
        throw SysError(std::string("mount overlay on ") + target);
}

std::vector<std::pair<std::string, std::string>> ReadKernelEntries()
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (const char *name : kKernelEntries) {
        UniqueFd in(open((std::string("/proc/sys/kernel/") + name).c_str(), O_RDONLY | O_CLOEXEC));
        if (in)
            entries.emplace_back(name, ReadAll(in.get()));
    }
    return entries;
}

void PopulateDev(int root, const std::string &token)
{
    UniqueFd dev = OpenInRoot(root, "dev", O_PATH | O_DIRECTORY);
    if (!dev)
        throw SysError("open /dev");
    struct Node {
        const char *name;
        mode_t mode;
        unsigned major, minor;
    } nodes[] = {
        {"null", 0666, 1, 3},   {"zero", 0666, 1, 5},    {"full", 0666, 1, 7},
        {"random", 0666, 1, 8}, {"urandom", 0666, 1, 9}, {"tty", 0666, 5, 0},
        {"loop-control", 0660, 10, 237}, {"fuse", 0666, 10, 229},
    };
    for (const Node &n : nodes)
        if (mknodat(dev.get(), n.name, S_IFCHR | n.mode, makedev(n.major, n.minor)) != 0)
            throw SysError(std::string("mknod /dev/") + n.name);
    const char *links[][2] = {{"fd", "/proc/self/fd"},
                              {"stdin", "/proc/self/fd/0"},
                              {"stdout", "/proc/self/fd/1"},
                              {"stderr", "/proc/self/fd/2"}};
    for (const auto &[name, target] : links)
        if (symlinkat(target, dev.get(), name) != 0)
            throw SysError(std::string("symlink /dev/") + name);
    if (mkdirat(dev.get(), "shm", 01777) != 0)
        throw SysError("mkdir /dev/shm");
    WriteFileAt(dev.get(), kMarker + strlen("/dev/"), token, 0444);
}

void PopulateRun(int root)
{
    UniqueFd run = MakeDirsInRoot(root, "run/sandbox");
    for (const char *dir : {"status", "stdout"})
        if (mkdirat(run.get(), dir, 0755) != 0)
            throw SysError(std::string("mkdir /run/sandbox/") + dir);
    WriteFileAt(run.get(), "syslog", "", 0644);
    WriteFileAt(run.get(), "calls.log", "", 0666);
    MakeDirsInRoot(root, "run/lock", 01777);
}

// Mounts the machine's private file systems on the set-up view.
void MountMachineFileSystems(int root, const std::string &token)
{
    auto kernel = ReadKernelEntries();
    MountIn(root, "proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
    MountIn(root, "proc/sys/kernel", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755");
    UniqueFd kernel_dir = OpenInRoot(root, "proc/sys/kernel", O_PATH | O_DIRECTORY);
    for (const auto &[name, value] : kernel)
        WriteFileAt(kernel_dir.get(), name, value, 0644);
    MountIn(root, "sys", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755");
    MountIn(root, "dev", "tmpfs", MS_NOSUID, "mode=0755");
    PopulateDev(root, token);
    MountIn(root, "tmp", "tmpfs", 0, "mode=1777");
    MountIn(root, "run", "tmpfs", 0, "mode=0755");
    PopulateRun(root);
    MountIn(root, "var/log", "tmpfs", 0, "mode=0755");
}

void MoveMachineFileSystems(int from_root, int to_root)
{
    for (const char *path : kMachineMounts) {
        UniqueFd from = OpenInRoot(from_root, path, O_PATH | O_DIRECTORY);
        UniqueFd to = OpenInRoot(to_root, path, O_PATH | O_DIRECTORY);
        if (!from || !to)
            throw SysError(std::string("open /") + path);
        if (move_mount(from.get(), "", to.get(), "",
                       MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
            throw SysError(std::string("move mount of /") + path);
    }
}

// Binds the host's exposed.fd, read-only, onto target_dir/name (or onto
// target_dir itself when name is empty).
void BindReadOnly(const Exposed &exposed, int target_dir, const std::string &name)
{
    UniqueFd tree(open_tree(exposed.fd.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    if (!tree)
        throw SysError("bind " + exposed.path);
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    if (mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) != 0)
        throw SysError("make " + exposed.path + " read-only");
    unsigned flags = MOVE_MOUNT_F_EMPTY_PATH | (name.empty() ? MOVE_MOUNT_T_EMPTY_PATH : 0);
    if (move_mount(tree.get(), "", target_dir, name.c_str(), flags) != 0)
        throw SysError("mount " + exposed.path);
}

std::string ViewOf(const std::string &host_path)
{
    return kHostView + host_path;
}

bool IsUnder(const std::string &path, const std::string &dir)
{
    return path == dir || path.rfind(dir == "/" ? dir : dir + "/", 0) == 0;
}

// Shows the --expose directories, and the program itself when it is in
// none of them and the root lacks it (a build tree under the host's /tmp, or
// on another host file system). Answers the program's path inside.
std::string ExposeHostPaths(int root, const HostInputs &in)
{
    for (const Exposed &dir : in.exposed)
        BindReadOnly(dir, MakeDirsInRoot(root, ViewOf(dir.path)).get(), "");
    if (in.exec_path.empty())
        return in.exec_path;
    for (const Exposed &dir : in.exposed)
        if (IsUnder(in.exec_path, dir.path))
            return ViewOf(in.exec_path);
    if (!in.program.fd || OpenInRoot(root, in.exec_path, O_PATH) || errno != ENOENT)
        return in.exec_path;
    std::filesystem::path view(ViewOf(in.exec_path));
    UniqueFd dir = MakeDirsInRoot(root, view.parent_path());
    WriteFileAt(dir.get(), view.filename(), "", 0);
    BindReadOnly(in.program, dir.get(), view.filename());
    return view;
}

}  // namespace

UniqueFd OpenHost(const std::string &path, int flags, const char *what)
{
    UniqueFd fd(open(path.c_str(), flags | O_CLOEXEC));
    if (!fd)
        throw SysError(std::string(what) + " " + path);
    return fd;
}

// Builds the machine's root at kRootView. The set-up layer is written through
// its own overlay view, so the command's layer starts empty and --keep saves
// only what the command did.
std::string AssembleRoot(const HostInputs &in, const std::string &token)
{
    std::string stage = kStage;
    MakeStage();
    PopulateSetupLayer(in);
    MountOverlay("/", stage + "/setup", stage + "/work1", kSetupView);
    UniqueFd view = OpenHost(kSetupView, O_PATH | O_DIRECTORY, "set-up view");
    MountMachineFileSystems(view.get(), token);
    for (const UniqueFd &fixture : in.fixtures)
        CopyTree(fixture.get(), view.get());

    MountOverlay(stage + "/setup:/", stage + "/upper", stage + "/work2", kRootView);
    UniqueFd root = OpenHost(kRootView, O_PATH | O_DIRECTORY, "root");
    MoveMachineFileSystems(view.get(), root.get());
    // The command's layer, read-only, for tests that ask what it changed.
    Exposed changes{"/run/sandbox/changes",
                    OpenHost(stage + "/upper", O_PATH | O_DIRECTORY, "command layer")};
    BindReadOnly(changes, MakeDirsInRoot(root.get(), "run/sandbox/changes").get(), "");
    view.reset();
    if (umount2(kSetupView, 0) != 0)
        throw SysError(std::string("unmount ") + kSetupView);
    return ExposeHostPaths(root.get(), in);
}

void EnterRoot()
{
    if (chdir(kRootView) != 0)
        throw SysError(std::string("chdir ") + kRootView);
    if (syscall(SYS_pivot_root, ".", ".") != 0)
        throw SysError("pivot_root");
    if (umount2(".", MNT_DETACH) != 0)
        throw SysError("detach host mounts");
    if (chdir("/") != 0)
        throw SysError("chdir /");
}

}  // namespace sandbox
