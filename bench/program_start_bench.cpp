// Starting a program and waiting for it: TLIBCExecv (standard streams on
// "/dev/null") against the C library's posix_spawn with the same
// preparation, and against the fork and exec of the same steps, from a
// caller that holds 0, 64 and 512 MiB of written memory. Each iteration is
// timed by the processor time of the caller and its children together, as
// the start's cost falls on both sides; prints the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/times_reporter.h"
#include "lib/tlibc.h"

extern char **environ;

namespace {

constexpr const char *kProgram = "/bin/true";
char *const kArgv[] = {const_cast<char *>("true"), nullptr};
constexpr int kMiB[] = {0, 64, 512};

// Memory the caller holds, every page written, as a long-running tool's
// would be.
std::vector<char> gHeld;

void Hold(size_t mib)
{
    gHeld.assign(mib << 20, 1);
    benchmark::DoNotOptimize(gHeld.data());
}

double ProcessorSeconds()
{
    double seconds = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        seconds += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                   (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return seconds;
}

// Runs start() once an iteration; start answers the program's exit status.
template <typename Start>
void Measure(benchmark::State &state, Start start)
{
    Hold(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        const double before = ProcessorSeconds();
        if (start() != 0)
            state.SkipWithError("the program did not end with 0");
        state.SetIterationTime(ProcessorSeconds() - before);
    }
    gHeld.clear();
    gHeld.shrink_to_fit();
}

int Waited(pid_t pid)
{
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_Execv(benchmark::State &state)
{
    Measure(state, [] { return TLIBCExecv(kProgram, kArgv, 1); });
}

void BM_PosixSpawn(benchmark::State &state)
{
    Measure(state, [] {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd <= 2; ++fd)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
        pid_t pid = -1;
        const int failed = posix_spawn(&pid, kProgram, &actions, nullptr, kArgv, environ);
        posix_spawn_file_actions_destroy(&actions);
        return failed != 0 ? -1 : Waited(pid);
    });
}

void BM_ForkExec(benchmark::State &state)
{
    Measure(state, [] {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            for (int fd = 0; fd <= 2; ++fd)
                dup2(null, fd);
            execv(kProgram, kArgv);
            _exit(255);
        }
        return Waited(pid);
    });
}

void Sizes(benchmark::internal::Benchmark *benchmark)
{
    for (int mib : kMiB)
        benchmark->Arg(mib);
    benchmark->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Execv)->Apply(Sizes);
BENCHMARK(BM_PosixSpawn)->Apply(Sizes);
BENCHMARK(BM_ForkExec)->Apply(Sizes);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    TimesReporter reporter(true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (int mib : kMiB) {
        const std::string suffix = "/" + std::to_string(mib) + "/manual_time";
        const std::string held = std::to_string(mib) + " MiB held";
        reporter.PrintRatio(("TLIBCExecv / posix_spawn, " + held).c_str(), "BM_Execv" + suffix,
                            "BM_PosixSpawn" + suffix);
        reporter.PrintRatio(("TLIBCExecv / fork and exec, " + held).c_str(), "BM_Execv" + suffix,
                            "BM_ForkExec" + suffix);
    }
    return 0;
}
