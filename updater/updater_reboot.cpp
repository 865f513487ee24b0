// The tool standing in for "/sbin/reboot": started under that name it has
// the board power the machine on again a minute or two from now, and powers
// it off instead of rebooting it. Swapping the binaries in and out must
// never leave the machine without a reboot that works.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "external/external.h"
#include "lib/temp_file.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "updater/updater.h"

namespace {

constexpr const char *kReboot = "/sbin/reboot";
constexpr const char *kPoweroff = "/sbin/poweroff";
constexpr const char *kHalt = "/sbin/halt";
constexpr const char *kProgLn = "/bin/ln";
constexpr const char *kEventDaemonPidFile = "/var/run/zelkd.pid";
constexpr const char *kEventDaemon = "zelkd";
constexpr int kEventDaemonWaits = 5;  // of a second each
constexpr unsigned kAfterKill = 3;    // seconds
constexpr uint8_t kEveryDay = 0x7f;
constexpr size_t kCopyBlock = 1 << 20;

std::string Backup()
{
    return std::string(kReboot) + ".bak";
}

// poweroff and halt: the messages of each when replaced and when restored.
struct Companion {
    const char *path;
    const char *removeOriginal;
    const char *createNew;
    const char *removeReplaced;
    const char *restore;
};
constexpr Companion kCompanions[] = {
    {kPoweroff, "failed to remove original poweroff.", "failed to create new poweroff.",
     "failed to remove replaced poweroff.", "failed to restore poweroff."},
    {kHalt, "failed to remove original halt.", "failed to create new halt.", "failed to remove replaced halt.",
     "failed to restore halt."},
};

// A new, unused name in the directory of path, for a file that is renamed
// over path once it is whole; empty when none can be made.
std::string NameBeside(const char *path)
{
    std::string name = std::string(path) + ".XXXXXX";
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    return fd ? name : std::string();
}

// True when both names lead to one file, neither followed: the same file
// under two names, as a swap leaves it between linking the backup and
// renaming the tool over the name.
bool SameFile(const char *path, const char *other)
{
    struct stat st, otherSt;
    return lstat(path, &st) == 0 && lstat(other, &otherSt) == 0 && st.st_dev == otherSt.st_dev &&
           st.st_ino == otherSt.st_ino;
}

// What the replacement has done so far. Unless it is kept, what it put at
// the machine's names is taken back in reverse order and every file it made
// is removed, so that a swap that fails halfway leaves the machine's own
// programs where they were. No step leaves a name empty: a kill between two
// of them leaves every program in place, and the next call finds its way.
class Swap {
public:
    Swap() = default;
    Swap(const Swap &) = delete;
    Swap &operator=(const Swap &) = delete;
    ~Swap()
    {
        if (kept_) {
            for (const auto &[aside, path] : asides_)
                unlink(aside.c_str());
            return;
        }
        for (const std::string &made : made_)
            unlink(made.c_str());
        // A program still at its name is the one kept aside: the rename
        // does nothing then, and the second name goes.
        for (auto kept = asides_.rbegin(); kept != asides_.rend(); ++kept) {
            if (rename(kept->first.c_str(), kept->second.c_str()) == 0)
                unlink(kept->first.c_str());
        }
    }

    // Gives what stands at path a second name beside it, removed once the
    // swap is kept, from which an undo puts it back.
    bool KeepAside(const char *path)
    {
        const std::string aside = NameBeside(path);
        if (aside.empty() || unlink(aside.c_str()) != 0)
            return false;
        if (linkat(AT_FDCWD, path, AT_FDCWD, aside.c_str(), 0) != 0)
            return false;
        asides_.emplace_back(aside, path);
        return true;
    }
    // A name of the swap's own, at which nothing of the machine stood.
    void Made(std::string path) { made_.push_back(std::move(path)); }
    void Keep() { kept_ = true; }

private:
    std::vector<std::pair<std::string, std::string>> asides_;  // the second name, the machine's
    std::vector<std::string> made_;
    bool kept_ = false;
};

// Puts a copy of the reboot binary (in its backup) at the companion's name:
// made whole beside it, then renamed over it. 0 or the failing result.
int ReplaceCompanion(Swap &swap, const Companion &companion)
{
    if (!swap.KeepAside(companion.path)) {
        UPDT_LOG("%s", companion.removeOriginal);
        return -1;
    }
    const std::string copy = NameBeside(companion.path);
    if (copy.empty()) {
        UPDT_LOG("%s", companion.createNew);
        return -1;
    }
    swap.Made(copy);
    const std::string backup = Backup();
    const int status = TLIBCExec(UPDT_PROG_CP, "-af", backup.c_str(), copy.c_str(), nullptr);
    if (status != 0) {
        UPDT_LOG("%s", companion.createNew);
        return status;
    }
    if (rename(copy.c_str(), companion.path) != 0) {
        UPDT_LOG("%s", companion.createNew);
        return -1;
    }
    return 0;
}

// A copy of the running program, whole and on the disk, under a new name
// beside the reboot binary; empty when it cannot be made. Only the bytes
// come from the file it was started from (the name it was started by may be
// relative, or now name another file): that file may be a user's, in a
// patch the user unpacked, and root runs the copy at the next restart.
std::string CopyOfSelf(Swap &swap)
{
    std::string copy = std::string(kReboot) + ".XXXXXX";
    UniqueFd to(mkostemp(copy.data(), O_CLOEXEC));
    if (!to)
        return std::string();
    swap.Made(copy);
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    UniqueFd from(open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (!from || !TLIBICopyBytes(from.get(), to.get(), kCopyBlock) || fchown(to.get(), 0, 0) != 0 ||
        fchmod(to.get(), 0755) != 0 || fsync(to.get()) != 0)
        return std::string();
    return copy;
}

// Puts the running program in the place of the reboot binary by one rename
// of a whole copy over it.
int InstallSelfAsReboot(Swap &swap)
{
    const std::string copy = CopyOfSelf(swap);
    if (copy.empty() || rename(copy.c_str(), kReboot) != 0) {
        UPDT_LOG("failed to create new reboot.");
        return -1;
    }
    return 0;
}

// True when nothing stands at the name: removing it first would have failed
// there, and the rename over it must fail as that removal did.
bool NothingAt(const char *path)
{
    struct stat st;
    return lstat(path, &st) != 0;
}

// True when the name is a mount point: nothing takes what stands there away.
// A kernel that cannot tell answers false.
bool IsMountRoot(const char *path)
{
    struct statx st {};
    return statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, 0, &st) == 0 &&
           (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// True when a rename over the name failed for what stands at that name or
// for its directory: the errors that removing it first would have met. A
// busy mount point may be either end.
bool ReplacedRefused(int error, const char *path)
{
    switch (error) {
    case EISDIR:
    case ENOTEMPTY:
    case EEXIST:
    case EROFS:
    case EACCES:
    case EPERM:
        return true;
    case EBUSY:
        return IsMountRoot(path);
    default:
        return false;
    }
}

// Points the companion at the reboot binary again: the link is made under a
// new name beside it and renamed over it, so the companion is never missing.
// 0 or the failing result.
int RelinkCompanion(const Companion &companion)
{
    // Only the name is wanted, free: "ln" makes the link there. A directory
    // that takes no new name would have refused the removal too.
    if (NothingAt(companion.path)) {
        UPDT_LOG("%s", companion.removeReplaced);
        return -1;
    }
    const std::string fresh = NameBeside(companion.path);
    if (fresh.empty() || unlink(fresh.c_str()) != 0) {
        UPDT_LOG("%s", companion.removeReplaced);
        return -1;
    }
    if (const int status = TLIBCExec(kProgLn, "-s", kReboot, fresh.c_str(), nullptr); status != 0) {
        unlink(fresh.c_str());
        UPDT_LOG("%s", companion.restore);
        return status;
    }
    if (rename(fresh.c_str(), companion.path) != 0) {
        unlink(fresh.c_str());
        UPDT_LOG("%s", companion.removeReplaced);
        return -1;
    }
    return 0;
}

// The C library's own wrappers of these two lack C linkage in some releases.
int OpenProcess(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool SignalProcess(int process, int signal)
{
    return syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0) == 0;
}

// The event daemon that its pid file names, held by a process descriptor:
// a signal through it reaches that very process or none, never a later one
// that was given the same number.
class EventDaemon {
public:
    EventDaemon()
    {
        const int pid = TLIBCFileReadUInt(kEventDaemonPidFile);
        if (pid <= 0)
            return;
        UniqueFd process(OpenProcess(pid));
        if (!process)
            return;
        // The name is read while the descriptor holds the process; when the
        // process still lives afterwards, the name was its own.
        const bool named = NameOf(pid) == kEventDaemon;
        if (named && SignalProcess(process.get(), 0))
            process_ = std::move(process);
    }

    bool Lives() const { return process_ && SignalProcess(process_.get(), 0); }
    void Kill() const { SignalProcess(process_.get(), SIGKILL); }

private:
    static std::string NameOf(int pid)
    {
        const std::string path = "/proc/" + std::to_string(pid) + "/comm";
        UniqueFile file(fopen(path.c_str(), "re"));
        char name[32] = "";
        if (!file || fgets(name, sizeof name, file.get()) == nullptr)
            return "";
        name[strcspn(name, "\n")] = '\0';
        return name;
    }

    UniqueFd process_;
};

// The event daemon is given five seconds to end by itself, then killed.
void StopEventDaemon()
{
    const EventDaemon daemon;
    for (int left = kEventDaemonWaits; left > 0 && daemon.Lives(); --left) {
        UPDT_LOG("Waiting for zelkd terminatation --- %d", left);
        sleep(1);
    }
    if (!daemon.Lives())
        return;
    UPDT_LOG("Send SIGKILL to Zelkd");
    daemon.Kill();
    sleep(kAfterKill);
}

struct ClockTime {
    int seconds;
    int minutes;
    int hours;
};

// The time of day: the board's own on a network install, else the local
// time. false when it cannot be had (logged).
bool TimeNow(bool networkInstall, ClockTime *now)
{
    if (networkInstall) {
        UniqueFd bios(TOVABiosOpen());
        if (!bios) {
            UPDT_LOG("Failed to get device.");
            return false;
        }
        TOVA_BIOS_TIME time{};
        if (ioctl(bios.get(), TOVA_BIOS_TIME_GET, &time) < 0) {
            UPDT_LOG("Failed to get current time.");
            return false;
        }
        *now = {time.seconds, time.minutes, time.hours};
        return true;
    }
    tzset();
    const time_t seconds = ::time(nullptr);
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr) {
        UPDT_LOG("Failed to get current time.");
        return false;
    }
    *now = {local.tm_sec, local.tm_min, local.tm_hour};
    return true;
}

}  // namespace

int UPDTReplaceRebootBinaries()
{
    Swap swap;
    const std::string backup = Backup();
    // The machine's reboot gets its backup name while it still stands at
    // its own. A backup already there is the machine's reboot saved by a
    // swap not yet undone, which this one must not lose; when it is the very
    // file at the name, a swap stopped before its end left it, and this one
    // goes on from there.
    if (linkat(AT_FDCWD, kReboot, AT_FDCWD, backup.c_str(), 0) != 0 &&
        !(errno == EEXIST && SameFile(kReboot, backup.c_str()))) {
        UPDT_LOG("failed to backup reboot binary.");
        return -1;
    }
    swap.Made(backup);
    // Outside the installer poweroff and halt lead to reboot, which is
    // about to become this tool: they keep the machine's own program.
    if (!UPDTIsNetworkInstall()) {
        for (const Companion &companion : kCompanions) {
            if (const int result = ReplaceCompanion(swap, companion); result != 0)
                return result;
        }
    }
    if (const int result = InstallSelfAsReboot(swap); result != 0)
        return result;
    swap.Keep();
    return 0;
}

int UPDTRestoreRebootBinaries()
{
    const std::string backup = Backup();
    struct stat st;
    if (lstat(backup.c_str(), &st) != 0) {
        UPDT_LOG("backup file does not exist.");
        return -1;
    }
    if (SameFile(kReboot, backup.c_str())) {
        // A swap stopped before this tool took the name: the machine's
        // reboot stands there already, and only its second name goes.
        if (unlink(backup.c_str()) != 0) {
            UPDT_LOG("failed to restore reboot binary.");
            return -1;
        }
    } else if (rename(backup.c_str(), kReboot) != 0) {
        // One rename puts the machine's reboot back in place of this tool
        // (or of nothing, where a swap of an earlier release was stopped),
        // so that no moment passes without a reboot at the name.
        const bool refused = ReplacedRefused(errno, kReboot);
        UPDT_LOG("%s", refused ? "failed to remove replaced reboot." : "failed to restore reboot binary.");
        return -1;
    }
    if (UPDTIsNetworkInstall())
        return 0;
    for (const Companion &companion : kCompanions) {
        if (const int result = RelinkCompanion(companion); result != 0)
            return result;
    }
    return 0;
}

int UPDTRebootEntry(const char *programPath)
{
    if (programPath == nullptr) {
        UPDT_LOG("Invalid parameter.");
        return -1;
    }
    const char *slash = strrchr(programPath, '/');
    if (strcmp(slash != nullptr ? slash + 1 : programPath, "reboot") != 0)
        return 1;
    // Powered off without a power-on to come, the machine would stay off:
    // the caller must learn that nothing was done.
    if (UPDTSetNextPowerOn(nullptr) != 0)
        return -1;
    (void)TLIBCExec(kPoweroff, nullptr, nullptr, nullptr, nullptr);  // 0 either way; the power-off ends the run
    return 0;
}

int UPDTSetNextPowerOn(void * /*unused*/)
{
    StopEventDaemon();
    const bool networkInstall = UPDTIsNetworkInstall();
    ClockTime now{};
    if (!TimeNow(networkInstall, &now))
        return -1;
    // Two minutes ahead by the local clock, one by the board's, and one
    // more when the current minute is half gone.
    int minutes = now.minutes + (networkInstall ? 1 : 2);
    int hours = now.hours;
    if (now.seconds > 29)
        ++minutes;
    if (minutes > 59) {
        minutes -= 60;
        ++hours;
    }
    if (hours > 23)
        hours -= 24;
    TOVA_POWER_ON_SCHEDULE schedule{};
    schedule.count = 1;
    schedule.enabled = 1;
    schedule.entries[0] = {static_cast<uint8_t>(minutes), static_cast<uint8_t>(hours), kEveryDay};
    if (TOVAExternalAutoPowerOnSet(&schedule) != 0) {
        UPDT_LOG("Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}
