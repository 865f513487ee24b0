// Runs one operation of the high-availability client under a given command
// line, so that the priority boost sees the process it is meant for:
//   PROBE IOPRIO guard|sn|sn-refused
// Starts at nice 5, the given I/O priority and OOM score 300, and prints
// the nice value and I/O priority inside the guard (for "guard"), then
// the nice value, I/O priority and OOM score after the operation:
//   "inside=5,0 after=5,0,300"
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ha/ha.h"
#include "ha/priority_boost.h"

namespace {

constexpr int kWhoProcess = 1;

int Ioprio()
{
    return static_cast<int>(syscall(SYS_ioprio_get, kWhoProcess, 0));
}

bool WriteOomScore(int value)
{
    FILE *file = fopen("/proc/self/oom_score_adj", "w");
    if (file == nullptr)
        return false;
    const bool written = fprintf(file, "%d", value) > 0;
    return fclose(file) == 0 && written;
}

std::string OomScore()
{
    char text[16] = {};
    FILE *file = fopen("/proc/self/oom_score_adj", "r");
    if (file == nullptr || fgets(text, sizeof text, file) == nullptr)
        return "?";
    fclose(file);
    return std::to_string(atoi(text));
}

std::string Now(bool withOom)
{
    std::string text = std::to_string(getpriority(PRIO_PROCESS, 0)) + "," + std::to_string(Ioprio());
    return withOom ? text + "," + OomScore() : text;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const std::string scenario = argv[2];
    if (setpriority(PRIO_PROCESS, 0, 5) != 0 || syscall(SYS_ioprio_set, kWhoProcess, 0, atoi(argv[1])) != 0 ||
        !WriteOomScore(300))
        return 3;
    std::string inside = "-";
    if (scenario == "guard") {
        const HAPriorityBoost boost;
        inside = Now(false);
        // A change inside the operation is undone too.
        WriteOomScore(600);
    } else if (scenario == "sn") {
        char serial[36];
        (void)HAGetSN(0, serial, sizeof serial);  // the probe watches the priority, not the serial
    } else if (scenario == "sn-refused") {
        (void)HAGetSN(0, nullptr, 0);  // the probe watches the priority, not the serial
    } else {
        return 2;
    }
    printf("inside=%s after=%s\n", inside.c_str(), Now(true).c_str());
    return 0;
}
