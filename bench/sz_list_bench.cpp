// Sorted insertion into a SzList against std::set<std::string>, the same
// strings in the same order, 1k, 4k, 16k and 64k of them, measured in one run
// with the heap in its steady state (steady_heap.h); prints the time ratio
// for each count. The list inserts into a sorted array, moving the items
// after each new one, so the ratio grows with the count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/steady_heap.h"
#include "lib/tlibc.h"

namespace {

constexpr int kCounts[] = {1024, 4096, 16384, 65536};
constexpr int kStrings = 65536;  // the largest count

// Distinct path-like names of varied length, in a fixed pseudo-random order
// (distinct, so that the set and the list end up holding the same items).
const std::vector<std::string> &Names()
{
    static const std::vector<std::string> names = [] {
        std::mt19937 rng(2024);
        std::uniform_int_distribution<int> letter('a', 'z');
        std::uniform_int_distribution<int> length(4, 24);
        std::vector<std::string> out;
        std::set<std::string> seen;
        while (out.size() < static_cast<size_t>(kStrings)) {
            std::string s = "/volume1/";
            for (int n = length(rng); n > 0; --n)
                s += static_cast<char>(letter(rng));
            if (seen.insert(s).second)
                out.push_back(s);
        }
        return out;
    }();
    return names;
}

// The first count names.
void SzListSortedInsert(benchmark::State &state)
{
    const std::vector<std::string> &names = Names();
    const auto count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        SzList *list = TLIBCSzListAlloc(512);
        TLIBCSzListSort(list, TLIBC_SORT_STRCMP);
        for (size_t i = 0; i < count; ++i) {
            if (TLIBCSzListPush(&list, names[i].c_str()) < 0)
                state.SkipWithError("list not grown");
        }
        benchmark::DoNotOptimize(list->count);
        TLIBCSzListFree(list);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void StdSetInsert(benchmark::State &state)
{
    const std::vector<std::string> &names = Names();
    const auto count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::set<std::string> set;
        for (size_t i = 0; i < count; ++i)
            set.insert(names[i]);
        benchmark::DoNotOptimize(set.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Counts(benchmark::internal::Benchmark *benchmark)
{
    for (int count : kCounts)
        benchmark->Arg(count);
}
BENCHMARK(SzListSortedInsert)->Apply(Counts)->MinWarmUpTime(kWarmUpSeconds);
BENCHMARK(StdSetInsert)->Apply(Counts)->MinWarmUpTime(kWarmUpSeconds);

// A run's name without the options it ran with ("/min_warmup_time:0.5").
std::string NameWithoutOptions(const std::string &name)
{
    return name.substr(0, name.find("/min_"));
}

// Keeps the console output and remembers each run's time per iteration.
// The processor time of the process (its system calls included), not the
// wall clock, which on a shared machine also counts the time others hold
// the processor.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            times_[NameWithoutOptions(run.benchmark_name())] = run.GetAdjustedCPUTime();
    }
    double Time(const std::string &name) const
    {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!KeepHeapSteady())
        std::printf("note: the heap could not be kept steady; the ratio may vary from run to run\n");
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("SzList / std::set sorted insert time ratio (steady heap):\n");
    for (int count : kCounts) {
        const std::string arg = std::to_string(count);
        const double list = reporter.Time("SzListSortedInsert/" + arg);
        const double set = reporter.Time("StdSetInsert/" + arg);
        if (list > 0 && set > 0)
            std::printf("  %6d names: %.2f\n", count, list / set);
    }
    return 0;
}
