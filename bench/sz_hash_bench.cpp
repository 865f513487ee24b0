// SzHash against std::unordered_map<std::string, std::string>: filling a table
// with a few hundred thousand pairs, then looking every key up, with the heap
// in its steady state (steady_heap.h).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/steady_heap.h"
#include "lib/tlibc.h"

namespace {

constexpr int kPairs = 300000;

// Fixed pseudo-random keys, so that every run measures the same table.
const std::vector<std::string> &Keys()
{
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> made;
        uint64_t state = 0x2545F4914F6CDD1DULL;
        char text[32];
        for (int i = 0; i < kPairs; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            snprintf(text, sizeof text, "key_%016llx", static_cast<unsigned long long>(state));
            made.emplace_back(text);
        }
        return made;
    }();
    return keys;
}

SzHash *FilledHash()
{
    SzHash *hash = TLIBCSzHashAlloc(0);
    for (const std::string &key : Keys()) {
        // A hash short of keys would measure something else.
        if (TLIBCSzHashSetValue(&hash, key.c_str(), key.c_str() + 4) < 0)
            abort();
    }
    return hash;
}

std::unordered_map<std::string, std::string> FilledMap()
{
    std::unordered_map<std::string, std::string> map;
    for (const std::string &key : Keys())
        map[key] = key.substr(4);
    return map;
}

void SzHashSet(benchmark::State &state)
{
    for (auto _ : state) {
        SzHash *hash = FilledHash();
        benchmark::DoNotOptimize(hash->pairCount);
        TLIBCSzHashFree(hash);
    }
}

void UnorderedMapSet(benchmark::State &state)
{
    for (auto _ : state) {
        auto map = FilledMap();
        benchmark::DoNotOptimize(map.size());
    }
}

void SzHashLookup(benchmark::State &state)
{
    SzHash *hash = FilledHash();
    for (auto _ : state) {
        for (const std::string &key : Keys())
            benchmark::DoNotOptimize(TLIBCSzHashGetValue(hash, key.c_str()));
    }
    TLIBCSzHashFree(hash);
}

void UnorderedMapLookup(benchmark::State &state)
{
    const auto map = FilledMap();
    for (auto _ : state) {
        for (const std::string &key : Keys())
            benchmark::DoNotOptimize(map.find(key));
    }
}

BENCHMARK(SzHashSet)->Unit(benchmark::kMillisecond)->MinWarmUpTime(kWarmUpSeconds);
BENCHMARK(UnorderedMapSet)->Unit(benchmark::kMillisecond)->MinWarmUpTime(kWarmUpSeconds);
BENCHMARK(SzHashLookup)->Unit(benchmark::kMillisecond)->MinWarmUpTime(kWarmUpSeconds);
BENCHMARK(UnorderedMapLookup)->Unit(benchmark::kMillisecond)->MinWarmUpTime(kWarmUpSeconds);

// Keeps each benchmark's time per iteration so the two can be compared.
// The processor time of the process (its system calls included), not the
// wall clock, which on a shared machine also counts the time others hold
// the processor.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    double Ratio(const std::string &ours, const std::string &theirs) const
    {
        const auto a = times_.find(ours);
        const auto b = times_.find(theirs);
        return a == times_.end() || b == times_.end() || b->second == 0 ? 0 : a->second / b->second;
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!KeepHeapSteady())
        std::printf("note: the heap could not be kept steady; the ratios may vary from run to run\n");
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("SzHash / std::unordered_map time, %d pairs, steady heap: set %.2f, lookup %.2f\n", kPairs,
                reporter.Ratio("SzHashSet", "UnorderedMapSet"), reporter.Ratio("SzHashLookup", "UnorderedMapLookup"));
    return 0;
}
