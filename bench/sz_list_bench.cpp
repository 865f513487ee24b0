// Sorted insertion into a SzList against std::set<std::string>, the same
// strings in the same order, measured in one run with the heap in its steady
// state (steady_heap.h); prints the time ratio.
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

constexpr int kStrings = 4096;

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

void SzListSortedInsert(benchmark::State &state)
{
    const std::vector<std::string> &names = Names();
    for (auto _ : state) {
        SzList *list = TLIBCSzListAlloc(512);
        TLIBCSzListSort(list, TLIBC_SORT_STRCMP);
        for (const std::string &name : names) {
            if (TLIBCSzListPush(&list, name.c_str()) < 0)
                state.SkipWithError("list not grown");
        }
        benchmark::DoNotOptimize(list->count);
        TLIBCSzListFree(list);
    }
    state.SetItemsProcessed(state.iterations() * kStrings);
}
BENCHMARK(SzListSortedInsert)->MinWarmUpTime(kWarmUpSeconds);

void StdSetInsert(benchmark::State &state)
{
    const std::vector<std::string> &names = Names();
    for (auto _ : state) {
        std::set<std::string> set;
        for (const std::string &name : names)
            set.insert(name);
        benchmark::DoNotOptimize(set.size());
    }
    state.SetItemsProcessed(state.iterations() * kStrings);
}
BENCHMARK(StdSetInsert)->MinWarmUpTime(kWarmUpSeconds);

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
            times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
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
    const double list = reporter.Time("SzListSortedInsert");
    const double set = reporter.Time("StdSetInsert");
    if (list > 0 && set > 0)
        std::printf("SzList/std::set sorted insert time ratio (steady heap): %.2f\n", list / set);
    return 0;
}
