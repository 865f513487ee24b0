// The disk enumeration on machines of 16 to 240 disks, with and without
// expansion units of 13 disks each, and the list of the disks the system can
// be installed on beside the plain enumeration of the same dual-head machine.
//
// Each machine is built in a child of its own (the port bitmaps and the
// machine's flags are read once per process) over a fresh /sys, from the
// tests' sysfs builder, unit fixtures, drive simulator and hardware-control
// simulator. A call is timed in processor time (this process's; the
// hardware-control simulator's own is not counted) and in wall time, and the
// median of the rounds is reported.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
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

// The median of kRounds calls of work (after one to warm up).
Times Median(const std::function<void()> &work)
{
    work();
    std::vector<double> cpu, wall;
    for (int i = 0; i < kRounds; ++i) {
        const double c = CpuMs(), w = WallMs();
        work();
        cpu.push_back(CpuMs() - c);
        wall.push_back(WallMs() - w);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    return {cpu[kRounds / 2], wall[kRounds / 2]};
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

// Builds and measures the machine in this process, which must be a fresh one.
Result Measure(const Machine &machine)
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
    Result result;
    result.count = EnumerateAll();
    result.enumeration = Median([] { EnumerateAll(); });
    if (machine.dualHead) {
        result.installableCount = ListInstallable();
        result.installable = Median([] { ListInstallable(); });
    }
    return result;
}

// Measure in a child of its own, the result passed back through a pipe.
Result MeasureApart(const Machine &machine)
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
            const Result result = Measure(machine);
            status = write(pipeFds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result) ? 0 : 1;
        } catch (const std::exception &e) {
            fprintf(stderr, "disk_enum_bench: %s\n", e.what());
            status = 1;
        }
        fflush(nullptr);
        _exit(status);
    }
    close(pipeFds[1]);
    Result result;
    const ssize_t got = read(pipeFds[0], &result, sizeof result);
    close(pipeFds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof result) || status != 0)
        throw std::runtime_error("the measurement of a machine failed");
    if (result.count != machine.Disks())
        fprintf(stderr, "note: %d of the machine's %d disks were enumerated\n", result.count, machine.Disks());
    return result;
}

void Row(const char *what, const Machine &machine, const Result &result)
{
    printf("%-28s %5d %7d %10.2f %10.2f %12.1f\n", what, machine.Disks(), machine.units, result.enumeration.cpu,
           result.enumeration.wall, result.enumeration.cpu * 1000 / machine.Disks());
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
    } catch (const std::exception &e) {
        fprintf(stderr, "disk_enum_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
