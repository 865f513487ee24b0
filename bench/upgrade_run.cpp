// A whole upgrade of a simulated boot-disk machine, run inside the machine
// sandbox with -x so that the system archive is unpacked onto the volume:
//
// 1. the tool's wall time against the work no upgrade can avoid, measured in
//    the same run on the same machine (the same "xz -cd" of the same archive,
//    the same copies, mounts and checksums, those of the backup's record
//    among them), plus the waits the tool makes by
//    design: the five-second pause before the boot images are verified and
//    the remainder of the once-a-second poll that notices the end of xz; and,
//    apart from the child programs and the waits, the processor time of the
//    tool's own process against that of the process doing the unavoidable
//    work, which the whole-second poll in both totals cannot resolve;
// 2. the tool's own peak memory for a small and a large archive, which must
//    not grow with the archive.
//
// It measures and prints; it asserts nothing about time.
#include <fcntl.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/cksum/cksum.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/boot_medium.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t{1} << 20;

// The data volume. The sandbox keeps every writable file in memory (there is
// no writable disk inside it), so the volume is a tmpfs: the unpacked archive
// takes its full size in RAM, and a size is only run when MemAvailable leaves
// room for it (see EnoughMemory). The size limit is a ceiling, not a
// reservation.
constexpr const char *kVolume = "/volume1";
constexpr size_t kVolumeLimit = size_t{6} << 30;
const std::string kPatch = bootmedium::kPatchDir;
const std::string kArchives = std::string(kVolume) + "/.bench-archives";
const std::string kTar = std::string(kVolume) + "/TovaUpgrade.tar";
const std::string kToolOutput = "/tmp/bench-updater.out";

// The one fixed sleep of the boot-medium step: the pause between installing
// the boot images and verifying them, once on a run whose first verification
// passes. (The progress file's lock retries sleep only while someone else
// holds it, which nobody does here.)
constexpr double kVerifyPauseSeconds = 5.0;

double Seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Throws unless the program exits with status 0.
void RunOk(const std::string &exe, const std::vector<std::string> &argv)
{
    const sandbox::RunResult result = sandbox::Run(exe, argv);
    if (result.status != 0)
        throw std::runtime_error(exe + " exited with " + std::to_string(result.status) + ": " + result.err);
}

// ---- The archive ----------------------------------------------------------

// 64 KiB blocks: seven of every eight are lines of text drawn from a small
// vocabulary with counters in them, which xz compresses quickly and well but
// must really decode; the eighth is pseudo-random bytes, which it stores.
constexpr size_t kBlock = 64 * 1024;

uint64_t Next(uint64_t &state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

void FillBlock(uint64_t index, std::string &block)
{
    static const char *const kWords[] = {"usr", "lib", "share", "bin", "etc", "modules", "locale", "python3",
                                         "firmware", "include", "doc", "man", "systemd", "network", "volume",
                                         "package"};
    // Odd, so never the one state xorshift cannot leave.
    uint64_t state = (0x9E3779B97F4A7C15ULL ^ (index * 0xD1B54A32D192ED03ULL)) | 1;
    block.clear();
    if (index % 8 == 7) {
        while (block.size() < kBlock) {
            const uint64_t word = Next(state);
            block.append(reinterpret_cast<const char *>(&word), sizeof(word));
        }
        block.resize(kBlock);
        return;
    }
    char line[160];
    while (block.size() < kBlock) {
        const uint64_t r = Next(state);
        const int n = snprintf(line, sizeof(line), "./%s/%s/%s/%05llu.%s 0%o %llu\n", kWords[r & 15],
                               kWords[(r >> 4) & 15], kWords[(r >> 8) & 15],
                               static_cast<unsigned long long>((r >> 12) % 100000), kWords[(r >> 30) & 15],
                               0644 + static_cast<unsigned>((r >> 34) & 0111),
                               static_cast<unsigned long long>((r >> 40) % 10000000));
        block.append(line, static_cast<size_t>(n));
    }
    block.resize(kBlock);
}

struct Archive {
    size_t tarBytes;
    std::string path;  // the xz stream, on the volume so that it can be linked into the patch
    size_t xzBytes;
};

// Generates the unpacked archive and pipes it into xz, so that the tar itself
// never sits in memory beside the stream.
Archive MakeArchive(size_t mib)
{
    fs::create_directories(kArchives);
    Archive archive{mib * kMiB, kArchives + "/hda1-" + std::to_string(mib) + ".xz", 0};
    const std::string command = "/usr/bin/xz -1 -T0 -c > '" + archive.path + "'";
    FILE *xz = popen(command.c_str(), "w");
    if (xz == nullptr)
        throw std::runtime_error("cannot start " + command);
    std::string block;
    for (uint64_t index = 0; index < archive.tarBytes / kBlock; ++index) {
        FillBlock(index, block);
        if (fwrite(block.data(), 1, block.size(), xz) != block.size())
            break;
    }
    if (pclose(xz) != 0)
        throw std::runtime_error("xz failed to compress the archive");
    archive.xzBytes = fs::file_size(archive.path);
    return archive;
}

// MemAvailable less what the machine will hold in RAM for this size: the
// unpacked archive on the volume and the stream beside it, with a margin.
bool EnoughMemory(size_t tarBytes)
{
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line))
        if (line.rfind("MemAvailable:", 0) == 0)
            return std::strtoull(line.c_str() + 13, nullptr, 10) * 1024 > tarBytes * 3 / 2 + 1024 * kMiB;
    return false;
}

// ---- The machine ----------------------------------------------------------

// A boot-disk machine as the whole-run tests set it up: the running system's
// version files, the boot partition on loop-backed ext2 at "/dev/tovaboot2",
// a system partition at "/dev/sda1" for the recovery copy, and the patch with
// its images, packages and the archive under test.
class Machine {
public:
    Machine(const Archive &archive, const std::string &updater)
    {
        Clean();
        sandbox::WriteFile("/initrd", "");
        sandbox::WriteFile("/etc/sandbox/sfdisk/sda.1",
                           "/dev/sda1   2048   4982527   4980480  fd  Linux raid autodetect\n");
        sandbox::WriteFile("/etc/sandbox/sfdisk/sda.3",
                           "/dev/sda3   9437184   109437183   100000000  fd  Linux raid autodetect\n");
        sandbox::WriteProcKernel("tova_dyn_module", "1");
        sandbox::WriteProcKernel("tova_install_flag", "0");
        sandbox::InstallStandin(bootmedium::kDump);
        boot_ = std::make_unique<sandbox::LoopExt2>("/dev/tovaboot2", bootmedium::kPartitionSize,
                                                    bootmedium::OldMedium());
        system_ = std::make_unique<sandbox::LoopExt2>("/dev/sda1", 64 * kMiB);
        bootmedium::WritePatch();
        // A patch lists every file it carries; the recovery copy takes the
        // lines of the files it copies.
        std::string sums = sandbox::ReadFile(kPatch + "/checksum.tova");
        for (const char *name : {"VERSION", "rd.bin", "updater", "sas_fw_upgrade_tool/tool"})
            sums += bootmedium::ChecksumLine(name, name);
        sandbox::WriteFile(kPatch + "/checksum.tova", sums);
        // The progress follows the unpacked size only when the patch states it.
        sandbox::WriteFile(kPatch + "/VERSION",
                           "unique=\"hlx_model_a2\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"0\"\n"
                           "productversion=\"7.0\"\nbuildnumber=\"8000\"\nextractsize=\"" +
                               std::to_string(archive.tarBytes / 1024) +
                               "\"\npackageextractsize=\"1\"\nindexdbextractsize=\"1\"\n"
                               "tovahdpackimgextractsize=\"1\"\n");
        sandbox::WriteFile(kPatch + "/packages/VendorTools.spk", "a package\n");
        sandbox::WriteFile(kPatch + "/indexdb.txz", "index database\n");
        sandbox::WriteFile(kPatch + "/tovahdpack_img.txz", "hdpack images\n");
        sandbox::WriteFile(kPatch + "/sas_fw_upgrade_tool/tool", "new firmware tool\n");
        sandbox::WriteFile(kPatch + "/b@ckup/mtd_RedBoot", "flash dump");
        fs::create_hard_link(archive.path, kPatch + "/hda1.tgz");
        fs::copy_file(updater, kPatch + "/updater");
        fs::permissions(kPatch + "/updater", fs::perms(0755));
    }
    ~Machine() { Clean(); }
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

private:
    // What a previous run left on the volume, the archives excepted.
    static void Clean()
    {
        for (const auto &entry : fs::directory_iterator(kVolume))
            if (entry.path() != kArchives)
                fs::remove_all(entry.path());
        fs::remove_all("/tmp/oldmedium");
    }

    std::unique_ptr<sandbox::LoopExt2> boot_;
    std::unique_ptr<sandbox::LoopExt2> system_;
};

// ---- The tool -------------------------------------------------------------

struct ToolRun {
    int status;
    double seconds;
    long peakKB;        // -1 unless measured
    double cpuSeconds;  // the tool's own processor time, its children's not counted; -1 when unknown
};

// The tool's own peak memory. wait4's rusage and RUSAGE_CHILDREN both fold in
// the largest descendant the tool has reaped (xz, the shell, cp), so they
// would report xz's dictionary rather than the tool. Instead the tool starts
// traced with PTRACE_O_TRACEEXIT: the kernel stops it in its exit while its
// memory still exists, and VmHWM of /proc/<pid>/status is then the peak
// resident size of that one process. Its children are not traced. The
// decompressing child the tool forks is its copy only until it starts the
// shell, and only waits for it.
long PeakKB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The processor time of the process itself, without its children's: the
// scheduler's nanoseconds on the processor, or the coarser ticks of user and
// system time where the kernel keeps no such count.
double OwnCpuSeconds(pid_t pid)
{
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long nanoseconds = 0;
    if (schedstat >> nanoseconds)
        return static_cast<double>(nanoseconds) / 1e9;
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (number == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Follows the traced tool to its end, passing its signals on.
int FollowTraced(pid_t pid, long &peakKB, double &cpuSeconds)
{
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        throw std::runtime_error("the traced tool did not stop at its start");
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) != 0)
        throw std::runtime_error(std::string("ptrace: ") + strerror(errno));
    int signal = 0;
    for (;;) {
        ptrace(PTRACE_CONT, pid, nullptr, signal);
        if (waitpid(pid, &status, 0) != pid)
            throw std::runtime_error(std::string("wait for the tool: ") + strerror(errno));
        if (!WIFSTOPPED(status))
            return status;
        signal = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            peakKB = PeakKB(pid);
            cpuSeconds = OwnCpuSeconds(pid);
        }
        else
            signal = WSTOPSIG(status);
    }
}

// Runs the tool from its patch directory as the machine's web interface
// starts it; its own streams go to a file shown when it fails. It runs traced
// so that its memory and processor time can be read at its exit; the stop
// there costs nothing the run would notice.
ToolRun RunTool()
{
    const std::string tool = kPatch + "/updater";
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        const int out = open(kToolOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(127);
        close(out);
        // A tool built with the sanitizers cannot check for leaks while
        // traced; that check is the tests' business, not this one's.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(127);
        execl(tool.c_str(), tool.c_str(), "-x", "-v", kVolume, static_cast<char *>(nullptr));
        _exit(127);
    }
    ToolRun run{-1, 0, -1, -1};
    const int status = FollowTraced(pid, run.peakKB, run.cpuSeconds);
    run.seconds = Seconds(start);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Whether a message of the system log from the index `from` on holds text.
bool LoggedSince(size_t from, const std::string &text)
{
    const std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
    for (size_t at = from; at < lines.size(); ++at)
        if (lines[at].message.find(text) != std::string::npos)
            return true;
    return false;
}

// The run must have ended well along the road the unavoidable work follows.
// Whether it made the recovery copy is returned: a build may not carry it,
// and then the unavoidable work leaves it out too.
bool CheckToolRun(const ToolRun &run, const Archive &archive, size_t logFrom)
{
    const bool unpacked = sandbox::Exists(kTar) && fs::file_size(kTar) == archive.tarBytes;
    if (run.status != 0 || !unpacked || !sandbox::Exists(std::string(kVolume) + "/checksum.tova") ||
        !LoggedSince(logFrom, "==== Finish flash update ====") ||
        LoggedSince(logFrom, "fail to back up image"))
        throw std::runtime_error("the upgrade did not end well (status " + std::to_string(run.status) + ")\n" +
                                 sandbox::ReadFile(kToolOutput) + sandbox::SyslogText());
    return LoggedSince(logFrom, "successfully backup image for System Migration");
}

// ---- The unavoidable work -------------------------------------------------

// The same work the upgrade must do, done plainly with the same programs on
// the same machine, step by step.
struct Work {
    double bootMedium = 0;  // backup (summed for its record) and install of the images, the verification's read
    double recovery = 0;    // the recovery copy on the system partition
    double unpack = 0;      // "xz -cd" into the volume, through the shell as the tool runs it
    double checksum = 0;    // cksum and the sample of the unpacked archive, and its checksum line
    double rest = 0;        // the moves of the packages, the patch's "b@ckup" removal, syncfs
    double cpu = 0;         // this process's own processor time through all of it, children not counted
    double Total() const { return bootMedium + recovery + unpack + checksum + rest; }
    // What the once-a-second poll adds: xz's end is noticed at the next whole
    // second after the child started.
    double PollWait() const { return std::ceil(unpack) - unpack; }
    double WithWaits() const { return Total() + kVerifyPauseSeconds + PollWait(); }
};

const char *const kImages[] = {"zImage", "rd.gz", "vendor"};

void MountExt2(const char *device, const char *at)
{
    fs::create_directories(at);
    if (mount(device, at, "ext2", MS_SILENT, nullptr) != 0)
        throw std::runtime_error(std::string("mount ") + device + ": " + strerror(errno));
}

// The record of a backup: each copy flushed and summed by cksum, as the
// tool sums it, and the lines written to a new file beside the copies,
// flushed and renamed over the record.
void RecordBackup(const std::string &backup)
{
    std::string lines;
    for (const char *image : kImages) {
        const std::string copy = backup + "/" + image;
        const int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
        const bool flushed = fd >= 0 && fsync(fd) == 0;
        if (fd >= 0)
            close(fd);
        const sandbox::RunResult sum = sandbox::Run("/usr/bin/cksum", {"cksum", copy});
        if (!flushed || sum.status != 0)
            throw std::runtime_error("cannot flush and sum " + copy);
        std::istringstream words(sum.out);
        std::string crc, size;
        words >> crc >> size;
        lines += crc + " " + size + " " + image + "\n";
    }
    const std::string record = backup + "/.tova_backup_done";
    const int fd = open((record + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) &&
                         fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    if (!written || rename((record + ".new").c_str(), record.c_str()) != 0)
        throw std::runtime_error("cannot write the backup record");
    const int dir = open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

// The old images are copied to the volume, with the backup's record, and the
// new ones onto the partition; after the pause the partition is mounted
// afresh and the images are read for their checksums.
double BootMedium()
{
    const Clock::time_point start = Clock::now();
    const char *mnt = bootmedium::kBootMnt;
    MountExt2("/dev/tovaboot2", mnt);
    const std::string backup = std::string(kVolume) + "/tovab@ckup";
    fs::create_directories(backup);
    for (const char *image : kImages)
        RunOk("/bin/cp", {"cp", "-f", std::string(mnt) + "/" + image, backup});
    RecordBackup(backup);
    for (const char *image : {"zImage", "rd.bin", "vendor"})
        RunOk("/bin/cp", {"cp", "-f", kPatch + "/" + image, mnt});
    umount(mnt);
    MountExt2("/dev/tovaboot2", mnt);
    for (const char *image : {"zImage", "rd.bin", "vendor"})
        RunOk("/usr/bin/cksum", {"cksum", "-o", "3", std::string(mnt) + "/" + image});
    umount(mnt);
    return Seconds(start);
}

// Whether a checksum line's path (its third field) is the file or lies
// beneath it, compared without regard to case, as the tool picks the lines.
bool LineOf(const std::string &line, const std::string &name)
{
    std::istringstream fields(line);
    std::string crc, size, path;
    if (!(fields >> crc >> size >> path))
        return false;
    if (path.rfind("./", 0) == 0)
        path.erase(0, 2);
    return path.size() >= name.size() && strncasecmp(path.c_str(), name.c_str(), name.size()) == 0 &&
           (path.size() == name.size() || path[name.size()] == '/');
}

// The patch's small files are copied to the system partition, and their
// checksum lines, picked from the patch's checksum file in this process, with
// them.
double RecoveryCopy()
{
    const Clock::time_point start = Clock::now();
    fs::create_directories("/tmpRoot");
    RunOk("/bin/mount", {"mount", "/dev/sda1", "/tmpRoot"});
    const std::string copy = "/tmpRoot/.tova/patch";
    const std::string lines = "/tmp/bench.recover";
    RunOk("/bin/mkdir", {"mkdir", "-p", "-m", "0755", copy});
    std::istringstream sums(sandbox::ReadFile(kPatch + "/checksum.tova"));
    std::vector<std::string> sumLines;
    for (std::string line; std::getline(sums, line);)
        sumLines.push_back(line);
    std::string picked;
    for (const char *name : {"VERSION", "zImage", "rd.bin", "vendor", "updater", "sas_fw_upgrade_tool"}) {
        RunOk("/bin/cp", {"cp", "-rf", kPatch + "/" + name, copy});
        for (const std::string &line : sumLines)
            if (LineOf(line, name))
                picked += line + "\n";
    }
    sandbox::WriteFile(lines, picked);
    RunOk("/bin/cp", {"cp", "-af", lines, copy + "/checksum.tova"});
    umount("/tmpRoot");
    return Seconds(start);
}

double Unpack()
{
    const Clock::time_point start = Clock::now();
    RunOk("/bin/sh", {"sh", "-c", "/usr/bin/xz -cd '" + kPatch + "/hda1.tgz' > '" + kTar + "'"});
    return Seconds(start);
}

double ChecksumLine()
{
    const Clock::time_point start = Clock::now();
    const sandbox::RunResult sum = sandbox::Run("/usr/bin/cksum", {"cksum", "-o", "3", kTar});
    int offset = -1, sample = 0, size = 0;
    if (sum.status != 0 || TOVACksumFileSample(kTar.c_str(), &offset, &sample, &size) != 0)
        throw std::runtime_error("cannot sum " + kTar);
    const int out = open((std::string(kVolume) + "/checksum.tova").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string line = sum.out.substr(0, sum.out.find('\n')) + " " + std::to_string(offset + size) + " " +
                             std::to_string(sample) + "\n";
    const bool written = out >= 0 && write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                         fsync(out) == 0;
    if (out >= 0)
        close(out);
    if (!written)
        throw std::runtime_error("cannot write the checksum line");
    return Seconds(start);
}

double Rest()
{
    const Clock::time_point start = Clock::now();
    const std::string volume = kVolume;
    RunOk("/bin/mv", {"mv", "-f", kPatch + "/packages", volume + "/TovaUpgradePackages"});
    RunOk("/bin/mv", {"mv", "-f", kPatch + "/indexdb.txz", volume + "/TovaUpgradeIndexdb.txz"});
    RunOk("/bin/mv", {"mv", "-f", kPatch + "/tovahdpack_img.txz", volume + "/TovaUpgradeTovahdpackImg.txz"});
    RunOk("/bin/mv", {"mv", "-f", kPatch + "/sas_fw_upgrade_tool", volume + "/sas_fw_upgrade_tool"});
    RunOk("/bin/rm", {"rm", "-rf", kPatch + "/b@ckup"});
    unlink((volume + "/tovab@ckup/.tova_backup_done").c_str());  // the backup is over
    const int root = open("/", O_RDONLY);
    if (root >= 0) {
        syncfs(root);
        close(root);
    }
    return Seconds(start);
}

double ProcessCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Work UnavoidableWork(bool recoveryCopy)
{
    Work work;
    const double cpuStart = ProcessCpuSeconds();
    work.bootMedium = BootMedium();
    if (recoveryCopy)
        work.recovery = RecoveryCopy();
    work.unpack = Unpack();
    work.checksum = ChecksumLine();
    work.rest = Rest();
    work.cpu = ProcessCpuSeconds() - cpuStart;
    return work;
}

// ---- Reports --------------------------------------------------------------

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

void TimeUpgrade(const std::string &updater, size_t mib, int repetitions)
{
    const Archive archive = MakeArchive(mib);
    printf("== Upgrade with -x of a %zu MiB archive (xz stream %.1f MiB), %d alternating repetitions\n", mib,
           static_cast<double>(archive.xzBytes) / kMiB, repetitions);
    printf("%4s %10s %12s | %9s %9s %9s %9s %9s %7s %7s | %9s %9s\n", "rep", "tool s", "unavoid. s", "boot",
           "recovery", "xz -cd", "checksum", "rest", "pause", "poll", "tool cpu", "unav. cpu");
    std::vector<double> tool, unavoidable, ratio, toolCpu, unavoidableCpu, cpuRatio;
    bool recoveryCopy = false;
    for (int rep = 1; rep <= repetitions; ++rep) {
        ToolRun run;
        {
            Machine machine(archive, updater);
            const size_t logFrom = sandbox::Syslog().size();
            run = RunTool();
            recoveryCopy = CheckToolRun(run, archive, logFrom);
        }
        Work work;
        {
            Machine machine(archive, updater);
            work = UnavoidableWork(recoveryCopy);
        }
        tool.push_back(run.seconds);
        unavoidable.push_back(work.WithWaits());
        ratio.push_back(run.seconds / work.WithWaits());
        toolCpu.push_back(run.cpuSeconds);
        unavoidableCpu.push_back(work.cpu);
        cpuRatio.push_back(work.cpu > 0 ? run.cpuSeconds / work.cpu : 0);
        printf("%4d %10.3f %12.3f | %9.3f %9.3f %9.3f %9.3f %9.3f %7.3f %7.3f | %9.4f %9.4f\n", rep, run.seconds,
               work.WithWaits(), work.bootMedium, work.recovery, work.unpack, work.checksum, work.rest,
               kVerifyPauseSeconds, work.PollWait(), run.cpuSeconds, work.cpu);
        fflush(stdout);
    }
    if (!recoveryCopy)
        printf("(this build makes no recovery copy: left out of the unavoidable work too)\n");
    printf("median: tool %.3f s, unavoidable %.3f s, ratio tool/unavoidable %.3f\n", Median(tool),
           Median(unavoidable), Median(ratio));
    printf("median, the processes' own processor time (children and waits not counted): tool %.4f s, "
           "unavoidable %.4f s, ratio %.3f\n\n",
           Median(toolCpu), Median(unavoidableCpu), Median(cpuRatio));
    fs::remove(archive.path);
}

void PeakMemory(const std::string &updater, const std::vector<size_t> &sizes)
{
    printf("== The tool's own peak resident memory (VmHWM at its exit), upgrade with -x\n");
    std::vector<long> peaks;
    for (size_t mib : sizes) {
        if (!EnoughMemory(mib * kMiB)) {
            printf("%6zu MiB archive: skipped, not enough free memory for the volume in RAM\n", mib);
            peaks.push_back(-1);
            continue;
        }
        const Archive archive = MakeArchive(mib);
        ToolRun run;
        {
            Machine machine(archive, updater);
            const size_t logFrom = sandbox::Syslog().size();
            run = RunTool();
            CheckToolRun(run, archive, logFrom);
        }
        fs::remove(archive.path);
        printf("%6zu MiB archive: %6ld kB  (run %.3f s)\n", mib, run.peakKB, run.seconds);
        fflush(stdout);
        peaks.push_back(run.peakKB);
    }
    if (peaks.size() >= 2 && peaks.front() > 0 && peaks.back() > 0)
        printf("ratio %zu MiB / %zu MiB: %.3f\n", sizes.back(), sizes.front(),
               static_cast<double>(peaks.back()) / static_cast<double>(peaks.front()));
}

struct Options {
    std::string updater;
    size_t mib = 256;
    int repetitions = 3;
    std::vector<size_t> memorySizes{64, 1024};
};

[[noreturn]] void Usage()
{
    fprintf(stderr, "usage: upgrade_bench UPDATER [--mib N] [--repetitions N] [--memory-mib SMALL,LARGE]\n");
    exit(2);
}

Options Parse(int argc, char **argv)
{
    if (argc < 2)
        Usage();
    Options options;
    options.updater = argv[1];
    for (int at = 2; at < argc; at += 2) {
        if (at + 1 >= argc)
            Usage();
        const std::string name = argv[at];
        const char *value = argv[at + 1];
        if (name == "--mib") {
            options.mib = std::strtoul(value, nullptr, 10);
        } else if (name == "--repetitions") {
            options.repetitions = std::atoi(value);
        } else if (name == "--memory-mib") {
            char *end;
            const size_t small = std::strtoul(value, &end, 10);
            if (*end != ',')
                Usage();
            options.memorySizes = {small, std::strtoul(end + 1, nullptr, 10)};
        } else {
            Usage();
        }
    }
    if (options.mib == 0 || options.repetitions < 1 || options.memorySizes[0] == 0 || options.memorySizes[1] == 0)
        Usage();
    return options;
}

}  // namespace

int main(int argc, char **argv)
{
    sandbox::RequireInside();
    const Options options = Parse(argc, argv);
    try {
        sandbox::TmpfsVolume volume(kVolume, kVolumeLimit);
        if (!EnoughMemory(options.mib * kMiB))
            throw std::runtime_error("not enough free memory to hold the volume in RAM");
        TimeUpgrade(options.updater, options.mib, options.repetitions);
        PeakMemory(options.updater, options.memorySizes);
    } catch (const std::exception &e) {
        fprintf(stderr, "upgrade_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
