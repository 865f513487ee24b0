// The cost of matching a pattern from a drive database or an action file
// (TOVARegexMatch): processor time and peak memory of the costliest shapes
// of pattern, up to 4 KB on a text of 4 KB, against a drive family's key on
// a model name, a plain pattern on the same 4 KB text and alternatives
// written in UTF-8 on a 4 KB text that holds their bytes, with their ratios;
// and, measured in the same run, the same calls made straight to the C
// library's regcomp and regexec, each in a child under a cap of 10 s and
// 2 GB that reports where it stopped.
//
// Each call runs in a child of its own, forked afresh: its peak of resident
// memory is reset before the call (/proc/self/clear_refs) and read after it,
// and the call is repeated until it has taken a fifth of a second of
// processor time, which the child reports per call.
#include <regex.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "disk/disk.h"

namespace {

constexpr double kMeasuredSeconds = 0.2;
constexpr rlim_t kLibraryCpuSeconds = 10;
constexpr rlim_t kLibraryMemoryGrowth = 2UL << 30;

struct Shape {
    const char *name;
    std::string pattern;
    int flags;
    std::string text;
};

// Processor time per call and peak resident growth of one call; a child
// killed at its cap leaves seconds at -1 and says why in `stopped`.
struct Cost {
    double seconds = -1;
    double peakMb = -1;
    std::string stopped;
};

std::string Repeated(const std::string &piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

std::string MixedText()
{
    std::mt19937 bits(1);
    std::string text;
    for (int i = 0; i < 4096; ++i)
        text += (bits() & 1) != 0 ? 'a' : 'b';
    return text;
}

// 4 KB of 'a' and the two bytes of a UTF-8 letter: its first byte, which
// begins the UTF-8 alternatives below, half of them, and never their match.
std::string Utf8Text()
{
    std::mt19937 bits(2);
    std::string text;
    for (int i = 0; i < 4096; ++i)
        text += "a\xc3\xa8\xc3"[bits() & 3];
    return text;
}

long StatusKb(const char *key)
{
    std::ifstream status("/proc/self/status");
    const size_t length = strlen(key);
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, length, key) == 0 && line[length] == ':')
            return std::stol(line.substr(length + 1));
    }
    return -1;
}

double ProcessSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int LibraryMatch(const char *text, const char *pattern, int flags)
{
    regex_t regex;
    if (regcomp(&regex, pattern, flags) != 0)
        return 0;
    regmatch_t match{};
    const int answer = regexec(&regex, text, 1, &match, 0) == 0 ? 1 : 0;
    regfree(&regex);
    return answer;
}

// In the child: the cost of `call`, as "seconds peak-kilobytes".
void MeasureHere(const std::function<int()> &call, int reportFd, bool capped)
{
    if (capped) {
        const rlimit cpu{kLibraryCpuSeconds, kLibraryCpuSeconds};
        const rlim_t space = static_cast<rlim_t>(StatusKb("VmSize")) * 1024 + kLibraryMemoryGrowth;
        const rlimit memory{space, space};
        if (setrlimit(RLIMIT_CPU, &cpu) != 0 || setrlimit(RLIMIT_AS, &memory) != 0)
            _exit(2);
    }
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKb("VmHWM");
    const double start = ProcessSeconds();
    (void)call();  // the answer is the tests' business; here only its cost
    const long peakKb = StatusKb("VmHWM") - before;
    int calls = 1;
    while (ProcessSeconds() - start < kMeasuredSeconds) {
        (void)call();
        ++calls;
    }
    char line[64];
    const int length = snprintf(line, sizeof line, "%.9f %ld", (ProcessSeconds() - start) / calls, peakKb);
    _exit(write(reportFd, line, static_cast<size_t>(length)) == length ? 0 : 1);
}

Cost Measure(const std::function<int()> &call, bool capped)
{
    int ends[2];
    if (pipe(ends) != 0)
        return {-1, -1, "no pipe"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        MeasureHere(call, ends[1], capped);
    }
    close(ends[1]);
    char line[64] = {};
    const ssize_t got = read(ends[0], line, sizeof line - 1);
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Cost cost;
    long peakKb = -1;
    if (got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && sscanf(line, "%lf %ld", &cost.seconds, &peakKb) == 2) {
        cost.peakMb = static_cast<double>(peakKb) / 1024;
        return cost;
    }
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL))
        cost.stopped = "over 10 s";
    else
        cost.stopped = "over 2 GB";
    return cost;
}

std::string Figures(const Cost &cost)
{
    if (cost.seconds < 0)
        return cost.stopped;
    char text[64];
    snprintf(text, sizeof text, "%10.3f ms %8.1f MB", cost.seconds * 1e3, cost.peakMb);
    return text;
}

}  // namespace

int main()
{
    const std::string mixed = MixedText();
    const std::string as(4096, 'a');
    const Shape plain[] = {
        {"drive key on a model", "^ST[0-9]{4}VN", REG_EXTENDED | REG_ICASE, "ST4000VN008-2DR166"},
        {"plain pattern on 4 KB", "b{5}a{5}c|ST[0-9]{4}VN", REG_EXTENDED, mixed},
        {"UTF-8 alternatives on 4 KB", "\xc3\xa9t\xc3\xa9|\xc3\xa9quipe", REG_EXTENDED, Utf8Text()},
    };
    const Shape costly[] = {
        {"(a?){255} x4", Repeated("(a?){255}", 4), REG_EXTENDED, "aaaa"},
        {"(a?){255} x20 folded", Repeated("(a?){255}", 20), REG_EXTENDED | REG_ICASE, "aaaa"},
        {".{0,255} x40", Repeated(".{0,255}", 40), REG_EXTENDED, as},
        {"a{0,999} to 4 KB", Repeated("a{0,999}", 512), REG_EXTENDED, as},
        {"[ab]*a[ab]{20}c", "[ab]*a[ab]{20}c", REG_EXTENDED, mixed},
        {"[ab]*a[ab]{12}c| to 4 KB", Repeated("[ab]*a[ab]{12}c|", 256), REG_EXTENDED, mixed},
        {"(.*a.{30}c)| to 4 KB", Repeated("(.*a.{30}c)|", 340), REG_EXTENDED | REG_ICASE, mixed},
        {"(a*)*\\1c back-reference", "(a*)*\\1c", REG_EXTENDED, as},
        {"(.)* x800, a thread per byte", Repeated("(.)*", 800), REG_EXTENDED, mixed},
        {"(a|b)* x680 then x", Repeated("(a|b)*", 680) + "x", REG_EXTENDED, mixed},
    };
    printf("%-32s %6s  %-26s %-26s\n", "shape", "bytes", "TOVARegexMatch", "C library");
    auto row = [&](const Shape &shape) {
        const Cost cost = Measure(
            [&] { return TOVARegexMatch(shape.text.c_str(), shape.pattern.c_str(), shape.flags, 0, 0); }, false);
        const Cost library =
            Measure([&] { return LibraryMatch(shape.text.c_str(), shape.pattern.c_str(), shape.flags); }, true);
        printf("%-32s %6zu  %-26s %-26s\n", shape.name, shape.pattern.size(), Figures(cost).c_str(),
               Figures(library).c_str());
        return std::make_pair(cost, library);
    };
    const auto key = row(plain[0]);
    const auto onText = row(plain[1]);
    const auto utf8 = row(plain[2]);
    Cost worst;
    Cost largest;
    for (const Shape &shape : costly) {
        const Cost cost = row(shape).first;
        if (cost.seconds > worst.seconds)
            worst = cost;
        if (cost.peakMb > largest.peakMb)
            largest = cost;
    }
    printf("\nratio TOVARegexMatch / C library, drive key on a model: %.2f\n",
           key.first.seconds / key.second.seconds);
    printf("ratio TOVARegexMatch / C library, plain pattern on 4 KB: %.2f\n",
           onText.first.seconds / onText.second.seconds);
    printf("ratio TOVARegexMatch / C library, UTF-8 alternatives on 4 KB: %.2f\n",
           utf8.first.seconds / utf8.second.seconds);
    printf("ratio costliest shape / plain pattern on 4 KB, processor time: %.1f (%.3f ms)\n",
           worst.seconds / onText.first.seconds, worst.seconds * 1e3);
    // A growth too small for the resident size to show counts as its unit.
    printf("ratio largest shape / plain pattern on 4 KB, peak memory: %.1f (%.1f MB against %.1f MB, "
           "below 0.1 MB counted as 0.1 MB)\n",
           largest.peakMb / std::max(onText.first.peakMb, 0.1), largest.peakMb, onText.first.peakMb);
    return 0;
}
