// The priority boost of the storage web services: nice value, I/O priority
// and OOM adjustment, raised around an operation and put back after it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ha/ha.h"
#include "ha/ha_log.h"
#include "ha/priority_boost.h"
#include "lib/unique.h"

namespace {

constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2 << kIoprioClassShift;

// The processes of the storage web services, by the start of their
// command line.
constexpr std::string_view kBoostedPrograms[] = {"tovascgi_TOVA.Storage.CGI.", "tovascgi_TOVA.Core.Storage."};
constexpr int kCmdlineSize = 1024;

// What an operation runs with under the boost: nice -15, real-time I/O
// class at level 0, and an OOM adjustment that spares the process.
constexpr int kBoostNice = -15;
constexpr int kBoostIoprio = 8192;
constexpr int kBoostOomScoreAdj = -900;
constexpr int kBoostOomAdj = -13;

constexpr const char *kOomScoreAdjFile = "/proc/self/oom_score_adj";
constexpr const char *kOomAdjFile = "/proc/self/oom_adj";

bool ReadDecimal(const char *path, int *value)
{
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    char text[16] = {};
    if (!fd || TLIBCProcRead(fd.get(), text, sizeof text - 1) <= 0)
        return false;
    char *end = nullptr;
    const long read = strtol(text, &end, 10);
    if (end == text || read < INT_MIN || read > INT_MAX)
        return false;
    *value = static_cast<int>(read);
    return true;
}

bool WriteDecimal(const char *path, int value)
{
    UniqueFd fd(open(path, O_WRONLY | O_CLOEXEC));
    char text[16];
    const int length = snprintf(text, sizeof text, "%d", value);
    return fd && TLIBCProcWrite(fd.get(), text, static_cast<size_t>(length)) > 0;
}

}  // namespace

int HACheckIfChangePriority()
{
    if (HAIsRunning() != 1)
        return 0;
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/cmdline", getpid());
    UniqueFile file(fopen(path, "re"));
    if (!file) {
        HA_ERR("Failed to open %s", path);
        return 0;
    }
    char cmdline[kCmdlineSize] = {};
    if (TLIBCProcFgets(cmdline, sizeof cmdline, file.get()) == nullptr) {
        HA_ERR("Failed to get cmdline");
        return 0;
    }
    for (std::string_view program : kBoostedPrograms) {
        if (std::string_view(cmdline).starts_with(program))
            return 1;
    }
    return 0;
}

int HAGetPriority(int *nice, int *ioprio, int *oomScoreAdj, int *oomAdj)
{
    if (nice == nullptr || ioprio == nullptr || oomScoreAdj == nullptr || oomAdj == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    *nice = getpriority(PRIO_PROCESS, 0);
    *ioprio = static_cast<int>(syscall(SYS_ioprio_get, kIoprioWhoProcess, 0));
    if (ReadDecimal(kOomScoreAdjFile, oomScoreAdj) || ReadDecimal(kOomAdjFile, oomAdj))
        return 1;
    TLIBC_ERR_SET(TLIBC_ERR_READ_FAILED);
    return 0;
}

void HASetPriority(int nice, int ioprio, int oomScoreAdj, int oomAdj)
{
    setpriority(PRIO_PROCESS, 0, nice);
    // The kernel takes no level without a class, so a level alone gets the
    // best-effort class. The plain 0 stays: it is the class that follows
    // the nice value, which every process starts with and which a boost
    // must leave it with again.
    if (ioprio != 0 && (ioprio >> kIoprioClassShift) == 0)
        ioprio += kIoprioClassBestEffort;
    syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, ioprio);
    if (oomScoreAdj == INT_MIN)
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
    else if (WriteDecimal(kOomScoreAdjFile, oomScoreAdj))
        return;
    if (oomAdj == INT_MIN)
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
    else if (WriteDecimal(kOomAdjFile, oomAdj))
        return;
    TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
}

HAPriorityBoost::HAPriorityBoost()
{
    if (HACheckIfChangePriority() == 1 && HAGetPriority(&nice_, &ioprio_, &oomScoreAdj_, &oomAdj_) == 1) {
        HASetPriority(kBoostNice, kBoostIoprio, kBoostOomScoreAdj, kBoostOomAdj);
        on_ = true;
    }
}

HAPriorityBoost::~HAPriorityBoost()
{
    if (on_)
        HASetPriority(nice_, ioprio_, oomScoreAdj_, oomAdj_);
}
