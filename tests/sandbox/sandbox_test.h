// Helpers for tests that run inside the machine sandbox (tests/sandbox/sandbox),
// and the guard that keeps such tests from ever running on the host.
//
// Functions report failures by throwing std::runtime_error with what failed on
// what and why; GoogleTest turns that into a failure of the running test.
#pragma once

#include <sys/types.h>
#include <syslog.h>  // the LOG_* values that SyslogLine holds

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sandbox {

// True in the machine sandbox: euid 0, the sandbox's marker /dev/.tova-sandbox
// is there, and /dev is a plain tmpfs (not the host's devtmpfs).
bool Inside();
// Prints "refusing to run outside the machine sandbox" to stderr and exits
// with status 125 unless Inside().
void RequireInside();

// How long a test waits for something to get ready (a simulator, a helper, a
// daemon, a file another process writes): long enough that only a hung
// process fails it, however loaded the machine.
inline constexpr std::chrono::seconds kReadyLimit{120};

// Polls ready() until it holds; false when kReadyLimit has passed, or as soon
// as the process awaited (when above 0) has ended, a child of the caller left
// unreaped or any other.
bool AwaitReady(const std::function<bool()> &ready, pid_t awaited = 0);
// True once process pid has ended; a child stays unreaped.
bool Ended(pid_t pid);

// Files. WriteFile creates missing parent directories and replaces a symlink
// at path rather than writing through it, so writing /bin/X never changes
// /usr/bin/X. Exists is true for any entry, a dangling symlink included.
std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &bytes, mode_t mode = 0644);
bool Exists(const std::string &path);
// True while something is mounted at path (as the mount table spells it).
bool IsMounted(const std::string &path);

// What the command changed on the machine's root file system so far, from the
// root's change layer (/tmp, /run, /var/log and /dev are file systems of their
// own and never show): each entry by its path in the machine ("/etc/x"), with
// a description that changes whenever the entry does:
//   "file MODE UID:GID SIZE CONTENTS"  the bytes quoted as EscapeField writes
//                                      them when short, else a digest of them
//   "dir MODE UID:GID"                 " opaque" follows when it was removed
//                                      and made again, hiding what was beneath
//   "link UID:GID -> TARGET"
//   "whiteout"                         removed
//   "other MODE UID:GID"               MODE with its type bits
// A directory is listed as well when something beneath it changed; its times
// and size, which change along, are not part of its description.
std::map<std::string, std::string> RootChanges();

// One message of the machine's system log. facility and priority are the
// <syslog.h> values (facility LOG_DAEMON, priority LOG_ERR...); tag is the
// ident without its "[pid]", empty when the message had none.
struct SyslogLine {
    int facility;
    int priority;
    std::string tag;
    std::string message;
};
// Every message captured so far, in arrival order, including every message
// sent to /dev/log before the call. A newline inside a message comes back as
// a newline (the capture file stores it as the two characters "\n").
std::vector<SyslogLine> Syslog();
// True if some message of Syslog() is exactly message.
bool SyslogHas(const std::string &message);
// Syslog() as text, one "facility.priority tag: message" per line, for
// failure messages.
std::string SyslogText();

// Puts the recording stand-in at path (replacing what is there, a symlink
// included): each run appends its call to the record and prints stdout_text,
// then exits with exit_status.
void InstallStandin(const std::string &path, int exit_status = 0,
                    const std::string &stdout_text = "");
// Makes the stand-in at path (installed with InstallStandin) answer the calls
// whose first argument is first_argument (which holds no '/') with this exit
// status and output instead, as one program answers each question its own way.
void SetStandinReply(const std::string &path, const std::string &first_argument, int exit_status,
                     const std::string &stdout_text);
// Makes each later call of the stand-in at path also write bytes to file
// once the virtual clock has moved on by delay from the call, as a peer that
// answers a request after a while: no program on the virtual clock sees that
// moment pass before the file is there. "%p" in file stands for the process
// number of the stand-in's caller.
void SetStandinWritesLater(const std::string &path, std::chrono::nanoseconds delay, const std::string &file,
                           const std::string &bytes);
// The calls of all stand-ins so far, in order: each is the path the stand-in
// was started by, then its arguments. The record is /run/sandbox/calls.log;
// removing it starts a new one.
std::vector<std::vector<std::string>> StandinCalls();
// For each run of a stand-in (the recording stand-ins and the sandbox's
// cksum), in order: the path it was started by, then one
// "<fd>=<target>" for every descriptor it found open beyond its standard
// streams. The record is /run/sandbox/descriptors.log.
std::vector<std::vector<std::string>> StandinDescriptors();

struct RunResult {
    int status;  // exit status, or 128 + signal; 127 when exe could not be started
    std::string out, err;
};
// Runs exe with argv (argv[0] included, and may differ from exe), feeding it
// stdin_text, and waits for it. environment holds "NAME=value" entries that
// the program gets beside (or in place of) the caller's own.
RunResult Run(const std::string &exe, const std::vector<std::string> &argv,
              const std::string &stdin_text = "", const std::vector<std::string> &environment = {});

// The environment (for Run) that gives a program and its children the
// virtual clock (vclock.cpp): their timed waits cost a thousandth of their
// length, and their clocks still see all of it pass. Sanitized programs
// accept it too.
std::vector<std::string> VirtualClockEnvironment();
// How far the virtual clock runs ahead of the real one: the sum of the waits
// that programs with it did not make.
std::chrono::nanoseconds VirtualClockAhead();
// Sets that sum, so that the programs' clocks tell a later date (one after
// 2038, say) from then on.
void SetVirtualClockAhead(std::chrono::nanoseconds ahead);
// Makes the programs' time of day read exactly `at` now and move on only by
// their waits from then on, so that a program sees the very second a test
// chose, however long it takes to start.
void PinVirtualClock(std::chrono::system_clock::time_point at);

// The tasks (threads) in a timed wait on the virtual clocks now.
std::vector<pid_t> VirtualClockWaiters();

// Holds the virtual clocks at the moment `at` (a VirtualClockAhead value): a
// wait that would take them past it stands there until the hold is let go,
// so that a test acts at that moment before any program sees it pass.
class VirtualClockHold {
public:
    explicit VirtualClockHold(std::chrono::nanoseconds at);
    ~VirtualClockHold();
    VirtualClockHold(const VirtualClockHold &) = delete;
    VirtualClockHold &operator=(const VirtualClockHold &) = delete;

    // True once a wait stands at the moment.
    bool Reached() const;
    // Waits until Reached(); false as AwaitReady is.
    bool AwaitReached(pid_t awaited = 0) const;

private:
    int64_t at_;
};

// A fresh ext2 file system on a loop device, reachable as the block device
// node device_path (e.g. "/dev/tovaboot2", "/dev/sda1"), so that the code
// under test mounts a real file system from that path. populate_from_dir, if
// given, becomes its contents. fs_type "ext4" makes a journalled one, as a
// data volume is in the field. The device detaches once nothing holds it:
// when this object is gone and nothing has it mounted.
class LoopExt2 {
public:
    LoopExt2(const std::string &device_path, size_t size_bytes,
             const std::string &populate_from_dir = "", const std::string &fs_type = "ext2");
    ~LoopExt2();
    LoopExt2(const LoopExt2 &) = delete;
    LoopExt2 &operator=(const LoopExt2 &) = delete;

    const std::string &image_path() const { return image_; }
    const std::string &device_path() const { return device_; }

private:
    std::string device_;
    std::string image_;
    int fd_ = -1;
};

// A tmpfs of size_bytes (rounded up to whole pages) mounted at mount_point,
// which is created if missing, so free-space rules meet an exact limit.
// Unmounted when the object goes.
class TmpfsVolume {
public:
    TmpfsVolume(const std::string &mount_point, uint64_t size_bytes);
    ~TmpfsVolume();
    TmpfsVolume(const TmpfsVolume &) = delete;
    TmpfsVolume &operator=(const TmpfsVolume &) = delete;

private:
    std::string mount_point_;
};

// A real rsync daemon (Debian's rsync) on 127.0.0.1 at port, in the sandbox's
// own network namespace, serving one writable module rooted at root_dir to
// user with password, by its secrets file (mode 0600). Ready to take
// connections once constructed; stopped when the object goes. Its own log is
// log_path(), kept out of the system log.
class RsyncDaemon {
public:
    RsyncDaemon(const std::string &module, const std::string &root_dir, const std::string &user,
                const std::string &password, int port);
    ~RsyncDaemon();
    RsyncDaemon(const RsyncDaemon &) = delete;
    RsyncDaemon &operator=(const RsyncDaemon &) = delete;

    std::string log_path() const;

private:
    void Stop();
    pid_t pid_ = -1;
};

// ---- Kill points: a power cut between two steps of the program under test

// What a program's kill point does at its call (killpoint.cpp tells more).
enum class KillWhen {
    Before,  // the tool dies; the program does not run
    After,   // the program runs to its end, then the tool dies
    Torn,    // the first half of the copy's source lands at its target, then the tool dies
    Fail,    // the program does not run and exits with status 1; the tool goes on
};

// Puts a kill point at the program path (the real program moves aside and
// answers every other call): the nth call of it that a process of the
// executable tool makes, itself or through a process it started, with
// argument among its arguments when that is not empty, does as when says.
// Setting it again at the same path moves the point and counts anew.
void SetKillPoint(const std::string &path, const std::string &tool, int nth, KillWhen when,
                  const std::string &argument = "");
// The program at path runs for every call again.
void ClearKillPoint(const std::string &path);

// A kill point at a system call: the nth call of function ("mount",
// "umount", "mkdir", "ioctl" or "write") on path (the mount point, the
// directory made, or the file open at the descriptor) that a process of the
// executable tool makes, for ioctl of
// request when that is not 0, kills the process with SIGKILL before the call
// or after it.
struct KillCall {
    std::string tool;
    std::string function;
    std::string path;
    unsigned long request = 0;
    int nth = 1;
    bool after = true;
    // Instead of a kill, the call fails with EIO and the process goes on.
    bool fail = false;
};
// Sets the call's kill point; it holds for programs run with
// KillCallEnvironment.
void SetKillCall(const KillCall &call);
void ClearKillCall();
// VirtualClockEnvironment with the library that kills at the call preloaded.
std::vector<std::string> KillCallEnvironment();

// Writes /proc/sys/kernel/<name>, a writable tmpfs in the sandbox where tests
// put the machine's own "tova_*" entries.
void WriteProcKernel(const std::string &name, const std::string &value);

}  // namespace sandbox
