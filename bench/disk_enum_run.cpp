// The disk enumeration on machines of 16 to 240 disks, with and without
// expansion units of 13 disks each, and the list of the disks the system can
// be installed on beside the plain enumeration of the same dual-head machine;
// then, on machines of 2 to 16 units, the enumeration of the units against
// the file reads it makes, and the per-drive actions of the units' disks.
//
// Each machine is built in a child of its own (the port bitmaps and the
// machine's flags are read once per process) over a fresh /sys, from the
// tests' sysfs builder, unit fixtures, drive simulator and hardware-control
// simulator. A call is timed in processor time (this process's; the
// hardware-control simulator's own is not counted) and in wall time, and the
// median of the rounds is reported.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "ebox/ebox.h"
#include "lib/sz_owner.h"
#include "tests/biossim/biossim_test_helper.h"
#include "tests/disk/disk_machine.h"
#include "tests/ebox/ebox_fixture.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

constexpr int kRounds = 5;
constexpr int kUnitDisks = 13;     // the head and 12 more
constexpr int kFirstChipHost = 100;  // above the internal disks' hosts

struct Machine {
    int internal;  // sda, sdb, ...: the internal bays
    int units;     // heads on the eSATA ports after them, each with 12 disks more
    bool dualHead;
    int Disks() const { return internal + units * kUnitDisks; }
};

// Processor and wall time of one call, in milliseconds.
struct Times {
    double cpu = 0;
    double wall = 0;
};

// What one machine measured; count is what the enumeration answered.
struct Result {
    int count = 0;
    Times enumeration;
    Times installable;
    int installableCount = 0;
};

double CpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double WallMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The median of `rounds` calls of work (after one to warm up).
Times Median(const std::function<void()> &work, int rounds = kRounds)
{
    work();
    std::vector<double> cpu, wall;
    for (int i = 0; i < rounds; ++i) {
        const double c = CpuMs(), w = WallMs();
        work();
        cpu.push_back(CpuMs() - c);
        wall.push_back(WallMs() - w);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    return {cpu[rounds / 2], wall[rounds / 2]};
}

std::string SdName(int index)
{
    std::string letters;
    for (int i = index + 1; i > 0; i = (i - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('a' + (i - 1) % 26));
    return "sd" + letters;
}

std::string Hex(uint64_t mask)
{
    char text[32];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(mask));
    return text;
}

// Gives a unit disk that the unit fixture made what a record reads: size,
// block size, model, and its "device" link.
void CompleteUnitDisk(const std::string &name)
{
    char *real = realpath(("/sys/block/" + name).c_str(), nullptr);
    if (real == nullptr)
        throw std::runtime_error("no /sys/block/" + name);
    const std::string dir = real;
    free(real);
    if (symlink("../..", (dir + "/device").c_str()) != 0)
        throw std::runtime_error("cannot link " + dir + "/device");
    sandbox::WriteFile(dir + "/../../model", "Model " + name + "\n");
    sandbox::WriteFile(dir + "/size", "7814037168\n");
    sandbox::WriteFile(dir + "/queue/logical_block_size", "4096\n");
}

void Build(const Machine &machine, drivesim::Simulator *drives)
{
    if (machine.internal > 64 || (machine.units > 0 && machine.internal + machine.units > 26))
        throw std::runtime_error("the port bitmaps cannot describe this machine");
    uint64_t internalMask = 0, esataMask = 0;
    for (int i = 0; i < machine.internal; ++i)
        internalMask |= uint64_t{1} << i;
    for (int u = 0; u < machine.units; ++u)
        esataMask |= uint64_t{1} << (machine.internal + u);
    // One USB port past the others: a USB mask of 0 is read again on every call.
    sandbox::WriteFile(diskmachine::kConf, "internalportcfg=" + Hex(internalMask) + "\nesataportcfg=" + Hex(esataMask) +
                                               "\nusbportcfg=" + Hex(uint64_t{1} << 63) + "\n" +
                                               (machine.dualHead ? "support_dual_head=\"yes\"\n" : ""));
    for (int i = 0; i < machine.internal; ++i) {
        const std::string name = SdName(i);
        diskmachine::AddDisk(name, i, 7814037168);
        drives->Add("/dev/" + name, diskmachine::AtaDrive("S" + name, 38));
    }
    for (int u = 0; u < machine.units; ++u) {
        const std::string head = SdName(machine.internal + u);
        std::vector<std::string> names{head};
        std::string list = "/dev/" + head;
        for (int d = 1; d < kUnitDisks; ++d) {
            names.push_back(head + static_cast<char>('a' + d - 1));
            list += ",/dev/" + names.back();
        }
        eboxfix::AddChip({.host = kFirstChipHost + u, .devices = list});
        for (const std::string &name : names) {
            CompleteUnitDisk(name);
            drives->Add("/dev/" + name, diskmachine::AtaDrive("S" + name, 38));
        }
    }
}

int EnumerateAll()
{
    TOVADiskInfoList *list = nullptr;
    const int count = DiskInfoEnum(nullptr, &list);
    TOVADiskInfoListFree(list);
    return count;
}

int ListInstallable()
{
    OwnedSzList names(1024);
    if (names.list == nullptr || TOVADiskEnumSystemInstallable(&names.list) != 0)
        return -1;
    return names.list->count;
}

// Gives this process, which must be a fresh one, a fresh /sys with the
// machine on it, and measures it there.
template <typename Answer>
Answer MeasureHere(const Machine &machine, Answer (*measure)(const Machine &))
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/sys", "tmpfs", 0, nullptr) != 0)
        throw std::runtime_error(std::string("cannot give the machine a fresh /sys: ") + strerror(errno));
    unlink("/tmp/.dualhead");
    unlink("/tmp/.not.dualhead");
    biossim::BiosSim bios(eboxfix::Support(machine.units > 0 ? 1 : 0));
    drivesim::Simulator drives;
    Build(machine, &drives);
    if (machine.units > 0 && TOVAEBoxIsSupported() != 1)
        throw std::runtime_error("the hardware-control simulator does not support units");
    return measure(machine);
}

// Measures in a child of its own, the answer passed back through a pipe.
template <typename Answer>
Answer MeasureApart(const Machine &machine, Answer (*measure)(const Machine &))
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        throw std::runtime_error("pipe");
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        close(pipeFds[0]);
        int status = 0;
        try {
            const Answer answer = MeasureHere(machine, measure);
            status = write(pipeFds[1], &answer, sizeof answer) == static_cast<ssize_t>(sizeof answer) ? 0 : 1;
        } catch (const std::exception &e) {
            fprintf(stderr, "disk_enum_bench: %s\n", e.what());
            status = 1;
        }
        fflush(nullptr);
        _exit(status);
    }
    close(pipeFds[1]);
    Answer answer;
    const ssize_t got = read(pipeFds[0], &answer, sizeof answer);
    close(pipeFds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof answer) || status != 0)
        throw std::runtime_error("the measurement of a machine failed");
    return answer;
}

Result MeasureEnumeration(const Machine &machine)
{
    Result result;
    result.count = EnumerateAll();
    result.enumeration = Median([] { EnumerateAll(); });
    if (machine.dualHead) {
        result.installableCount = ListInstallable();
        result.installable = Median([] { ListInstallable(); });
    }
    return result;
}

Result MeasureApart(const Machine &machine)
{
    const Result result = MeasureApart(machine, MeasureEnumeration);
    if (result.count != machine.Disks())
        fprintf(stderr, "note: %d of the machine's %d disks were enumerated\n", result.count, machine.Disks());
    return result;
}

// ---- The units' enumeration and the per-drive actions of their disks ----------

constexpr int kEnumerationsPerRound = 100;
constexpr int kActionEntries = 16;  // entries with an "eunit" for the lookup of one disk
constexpr int kAllDiskEntries = 2;  // for the lookup of every unit disk
constexpr int kAllDiskRounds = 3;

// What one machine of units measured; times per call.
struct UnitsResult {
    Times enumeration;    // TOVAEBoxHostEnum and the freeing of its list
    Times floor;          // the same file reads, plainly
    double faults = 0;    // minor page faults per enumeration
    int infoOpens = 0;    // opens of the chips' info files per enumeration
    Times oneDisk;        // the actions of one unit disk, kActionEntries entries with an "eunit"
    Times everyDisk;      // the actions of each unit disk in turn, kAllDiskEntries such entries
    int unitDisks = 0;
};

int EnumerateUnits()
{
    TOVAEBoxHost *list = nullptr;
    const int count = TOVAEBoxHostEnum(&list);
    TOVAEBoxHostListFree(list);
    return count;
}

// The hosts' info files and how often one enumeration opens each, seen by
// inotify while it runs. The closes are watched too: inotify folds an event
// into the same one just before it, and a close stands between two opens.
std::map<std::string, int> InfoFileOpens()
{
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("inotify");
    std::map<int, std::string> watched;
    std::map<std::string, int> opens;
    if (DIR *dir = opendir(TOVA_EBOX_HOST_DIR)) {
        while (const dirent *entry = readdir(dir)) {
            const std::string info = std::string(TOVA_EBOX_HOST_DIR) + entry->d_name + "/" + TOVA_EBOX_INFO_FILE;
            const int wd = access(info.c_str(), F_OK) == 0 ? inotify_add_watch(fd, info.c_str(), IN_OPEN | IN_CLOSE) : -1;
            if (wd >= 0) {
                watched[wd] = info;
                opens[info] = 0;
            }
        }
        closedir(dir);
    }
    (void)EnumerateUnits();  // its answer is the measurement's, not this count's
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        for (char *at = buf; at < buf + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(at)->len) {
            const auto *event = reinterpret_cast<inotify_event *>(at);
            if ((event->mask & IN_OPEN) != 0)
                ++opens[watched[event->wd]];
        }
    }
    close(fd);
    return opens;
}

// What an enumeration cannot do without: the host directory scanned in
// order, the unit sequence looked for, and each info file read whole as
// often as the enumeration opens it.
void ReadsFloor(const std::map<std::string, int> &opens)
{
    dirent **entries = nullptr;
    const int count = scandir(TOVA_EBOX_HOST_DIR, &entries, nullptr, alphasort);
    for (int i = 0; i < count; ++i)
        free(entries[i]);
    free(entries);
    const int sequence = open(TOVA_EBOX_UNIT_SEQ_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (sequence >= 0)
        close(sequence);
    char bytes[4096];
    for (const auto &[path, times] : opens) {
        for (int i = 0; i < times; ++i) {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            while (read(fd, bytes, sizeof bytes) > 0) {
            }
            close(fd);
        }
    }
}

long MinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The action table: entries for every disk, each with an "eunit" that no
// unit's name holds, so that each asks for the disk's unit and none applies.
void WriteActions(int entries)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<disk_control>\n";
    for (int i = 0; i < entries; ++i)
        xml += "  <disk model=\"ALL\" eunit=\"rack" + std::to_string(i) + "\">DUMMY</disk>\n";
    sandbox::WriteFile(TOVA_DISK_ACTION_FILE, xml + "</disk_control>\n");
}

bool ActionsOf(const std::string &path)
{
    int mask = -1;
    DISK_ACTION_LIST *list = nullptr;
    const int result = TOVADiskConfigDiskActionGet(path.c_str(), &mask, &list);
    TOVADiskActionListFree(&list);
    return result == 0 && mask == 0;
}

UnitsResult MeasureUnits(const Machine &machine)
{
    UnitsResult result;
    if (EnumerateUnits() != machine.units)
        throw std::runtime_error("the enumeration did not find every unit");
    result.enumeration = Median([] {
        for (int i = 0; i < kEnumerationsPerRound; ++i)
            (void)EnumerateUnits();  // checked above
    });
    const long faults = MinorFaults();
    for (int i = 0; i < kEnumerationsPerRound; ++i)
        (void)EnumerateUnits();
    result.faults = static_cast<double>(MinorFaults() - faults) / kEnumerationsPerRound;
    const std::map<std::string, int> opens = InfoFileOpens();
    for (const auto &[path, times] : opens)
        result.infoOpens += times;
    result.floor = Median([&opens] {
        for (int i = 0; i < kEnumerationsPerRound; ++i)
            ReadsFloor(opens);
    });
    for (Times *times : {&result.enumeration, &result.floor}) {
        times->cpu /= kEnumerationsPerRound;
        times->wall /= kEnumerationsPerRound;
    }

    sandbox::WriteFile("/etc.defaults/VERSION", "majorversion=7\nbuildnumber=8000\n");
    std::vector<std::string> disks;
    for (int u = 0; u < machine.units; ++u) {
        const std::string head = SdName(machine.internal + u);
        disks.push_back("/dev/" + head);
        for (int d = 1; d < kUnitDisks; ++d)
            disks.push_back("/dev/" + head + static_cast<char>('a' + d - 1));
    }
    result.unitDisks = static_cast<int>(disks.size());
    WriteActions(kActionEntries);
    const std::string last = disks.back();
    if (!ActionsOf(last))
        throw std::runtime_error("no actions for " + last);
    result.oneDisk = Median([&last] { (void)ActionsOf(last); });
    WriteActions(kAllDiskEntries);
    result.everyDisk = Median(
        [&disks] {
            for (const std::string &disk : disks)
                (void)ActionsOf(disk);  // the one disk above showed that they answer
        },
        kAllDiskRounds);
    return result;
}

void Row(const char *what, const Machine &machine, const Result &result)
{
    printf("%-28s %5d %7d %10.2f %10.2f %12.1f\n", what, machine.Disks(), machine.units, result.enumeration.cpu,
           result.enumeration.wall, result.enumeration.cpu * 1000 / machine.Disks());
}

// The units' enumeration at 2 to 16 units against its floor, and the
// per-drive actions at 2 and 16 units.
void UnitsReport()
{
    printf("\nUnits' enumeration (TOVAEBoxHostEnum and its free), per call, median of %d rounds of %d\n\n", kRounds,
           kEnumerationsPerRound);
    printf("%6s %12s %12s %12s %10s %12s %12s\n", "units", "enum cpu us", "enum wall us", "floor cpu us",
           "enum/floor", "info opens", "page faults");
    const int counts[] = {2, 4, 8, 16};
    UnitsResult results[4];
    for (int i = 0; i < 4; ++i) {
        const Machine machine{2, counts[i], false};
        results[i] = MeasureApart(machine, MeasureUnits);
        const UnitsResult &r = results[i];
        printf("%6d %12.1f %12.1f %12.1f %10.2f %12d %12.1f\n", counts[i], r.enumeration.cpu * 1000,
               r.enumeration.wall * 1000, r.floor.cpu * 1000, r.enumeration.cpu / r.floor.cpu, r.infoOpens,
               r.faults);
        fflush(stdout);
    }
    const UnitsResult &two = results[0], &sixteen = results[3];
    printf("\ngrowth 16:2 units   enumeration %.2f, floor %.2f (linear: 8.00)\n",
           sixteen.enumeration.cpu / two.enumeration.cpu, sixteen.floor.cpu / two.floor.cpu);
    printf("\nPer-drive actions (TOVADiskConfigDiskActionGet), entries with an \"eunit\" none matches\n\n");
    printf("  one unit disk, %d entries:      2 units %9.2f ms cpu, 16 units %9.2f ms cpu, ratio %.2f "
           "(at most the units': 8.00)\n",
           kActionEntries, two.oneDisk.cpu, sixteen.oneDisk.cpu, sixteen.oneDisk.cpu / two.oneDisk.cpu);
    printf("  every unit disk, %d entries:     2 units %9.2f ms cpu (%d disks), 16 units %9.2f ms cpu (%d disks), "
           "ratio %.2f (disks x units: 64.00)\n",
           kAllDiskEntries, two.everyDisk.cpu, two.unitDisks, sixteen.everyDisk.cpu, sixteen.unitDisks,
           sixteen.everyDisk.cpu / two.everyDisk.cpu);
}

}  // namespace

int main()
{
    sandbox::RequireInside();
    try {
        printf("Disk enumeration (DiskInfoEnum, every container), median of %d, processor and wall time\n\n", kRounds);
        printf("%-28s %5s %7s %10s %10s %12s\n", "machine", "disks", "units", "cpu ms", "wall ms", "cpu us/disk");
        const Machine internal16{16, 0, false}, internal60{60, 0, false};
        const Machine units16{3, 1, false}, units60{8, 4, false}, units240{6, 18, false};
        const Result i16 = MeasureApart(internal16), i60 = MeasureApart(internal60);
        Row("internal only", internal16, i16);
        Row("internal only", internal60, i60);
        printf("%-28s %5d %7s %10s (the internal port bitmap covers 64 disks)\n", "internal only", 240, "-", "-");
        const Result u16 = MeasureApart(units16), u60 = MeasureApart(units60), u240 = MeasureApart(units240);
        Row("with units", units16, u16);
        Row("with units", units60, u60);
        Row("with units", units240, u240);
        printf("\nratio 60:16 internal only  %.2f (linear: %.2f)\n", i60.enumeration.cpu / i16.enumeration.cpu,
               60.0 / 16);
        printf("ratio 240:60 with units    %.2f (linear: 4.00; goal at most 4.5)\n",
               u240.enumeration.cpu / u60.enumeration.cpu);

        const Machine dual216{8, 16, true};
        const Result d = MeasureApart(dual216);
        printf("\nDual-head machine of %d disks in %d units (%d internal)\n", dual216.Disks(), dual216.units,
               dual216.internal);
        printf("  plain enumeration           %10.2f ms cpu %10.2f ms wall (%d disks)\n", d.enumeration.cpu,
               d.enumeration.wall, d.count);
        printf("  installable-disk list       %10.2f ms cpu %10.2f ms wall (%d disks)\n", d.installable.cpu,
               d.installable.wall, d.installableCount);
        printf("  ratio list / enumeration    %10.2f (goal: at most 3)\n", d.installable.cpu / d.enumeration.cpu);

        UnitsReport();
    } catch (const std::exception &e) {
        fprintf(stderr, "disk_enum_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
