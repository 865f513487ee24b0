// SzHash against std::unordered_map<std::string, std::string>: filling a table
// with 1,000, 30,000 and 300,000 pairs, then looking every key up, with the
// heap in its steady state (steady_heap.h). Three shapes of key: random
// ones, and two shaped like the keys the system stores ("setting_%d",
// "/volume1/share%d/file%d"); each benchmark's name says which.
#include <benchmark/benchmark.h>

#include <algorithm>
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

constexpr int kSizes[] = {1000, 30000, 300000};

struct Shape {
    const char *name;
    const char *pattern;  // what the keys look like, for the output
    std::string (*key)(int i, uint64_t random);
};

std::string Text(const char *format, unsigned long long a, unsigned long long b = 0)
{
    char text[64];
    snprintf(text, sizeof text, format, a, b);
    return text;
}

const Shape kShapes[] = {
    {"random", "key_%016llx", [](int, uint64_t random) { return Text("key_%016llx", random); }},
    {"settings", "setting_%d", [](int i, uint64_t) { return Text("setting_%llu", i); }},
    {"paths", "/volume1/share%d/file%d",
     [](int i, uint64_t) { return Text("/volume1/share%llu/file%llu", i / 1000, i % 1000); }},
};

// The first count keys of the shape; fixed, so that every run measures the
// same table.
std::vector<std::string> Keys(const Shape &shape, int count)
{
    std::vector<std::string> made;
    uint64_t state = 0x2545F4914F6CDD1DULL;
    for (int i = 0; i < count; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        made.push_back(shape.key(i, state));
    }
    return made;
}

SzHash *FilledHash(const std::vector<std::string> &keys)
{
    SzHash *hash = TLIBCSzHashAlloc(0);
    for (const std::string &key : keys) {
        // A hash short of keys would measure something else.
        if (TLIBCSzHashSetValue(&hash, key.c_str(), key.c_str() + 4) < 0)
            abort();
    }
    return hash;
}

std::unordered_map<std::string, std::string> FilledMap(const std::vector<std::string> &keys)
{
    std::unordered_map<std::string, std::string> map;
    for (const std::string &key : keys)
        map[key] = key.substr(4);
    return map;
}

void SzHashSet(benchmark::State &state, const std::vector<std::string> &keys)
{
    for (auto _ : state) {
        SzHash *hash = FilledHash(keys);
        benchmark::DoNotOptimize(hash->pairCount);
        TLIBCSzHashFree(hash);
    }
}

void UnorderedMapSet(benchmark::State &state, const std::vector<std::string> &keys)
{
    for (auto _ : state) {
        auto map = FilledMap(keys);
        benchmark::DoNotOptimize(map.size());
    }
}

void SzHashLookup(benchmark::State &state, const std::vector<std::string> &keys)
{
    SzHash *hash = FilledHash(keys);
    for (auto _ : state) {
        for (const std::string &key : keys)
            benchmark::DoNotOptimize(TLIBCSzHashGetValue(hash, key.c_str()));
    }
    TLIBCSzHashFree(hash);
}

void UnorderedMapLookup(benchmark::State &state, const std::vector<std::string> &keys)
{
    const auto map = FilledMap(keys);
    for (auto _ : state) {
        for (const std::string &key : keys)
            benchmark::DoNotOptimize(map.find(key));
    }
}

std::string Name(const char *what, const Shape &shape, int size)
{
    return std::string(what) + "/" + shape.name + "/" + std::to_string(size);
}

// Every benchmark of every shape and size; the keys live as long as the program.
void Register()
{
    static std::vector<std::vector<std::string>> keySets;
    keySets.reserve(std::size(kShapes) * std::size(kSizes));
    using Function = void (*)(benchmark::State &, const std::vector<std::string> &);
    const std::pair<const char *, Function> functions[] = {{"SzHashSet", SzHashSet},
                                                           {"UnorderedMapSet", UnorderedMapSet},
                                                           {"SzHashLookup", SzHashLookup},
                                                           {"UnorderedMapLookup", UnorderedMapLookup}};
    for (const Shape &shape : kShapes) {
        for (int size : kSizes) {
            const std::vector<std::string> &keys = keySets.emplace_back(Keys(shape, size));
            for (const auto &[what, function] : functions) {
                benchmark::RegisterBenchmark(Name(what, shape, size).c_str(), function, keys)
                    ->Unit(benchmark::kMillisecond)
                    ->MinWarmUpTime(kWarmUpSeconds);
            }
        }
    }
}

// A run's name without the options it ran with ("/min_warmup_time:0.5").
std::string NameWithoutOptions(const std::string &name)
{
    return name.substr(0, name.find("/min_"));
}

// Keeps each benchmark's time per iteration so the two can be compared.
// The processor time of the process (its system calls included), not the
// wall clock, which on a shared machine also counts the time others hold
// the processor.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            times_[NameWithoutOptions(run.benchmark_name())] = run.GetAdjustedCPUTime();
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
    Register();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nSzHash / std::unordered_map time, steady heap (0: not run)\n");
    std::printf("%-10s %-26s %8s %8s %8s\n", "keys", "shaped", "pairs", "set", "lookup");
    double worstSet = 0, worstLookup = 0;
    for (const Shape &shape : kShapes) {
        for (int size : kSizes) {
            const double set = reporter.Ratio(Name("SzHashSet", shape, size), Name("UnorderedMapSet", shape, size));
            const double lookup =
                reporter.Ratio(Name("SzHashLookup", shape, size), Name("UnorderedMapLookup", shape, size));
            std::printf("%-10s %-26s %8d %8.2f %8.2f\n", shape.name, shape.pattern, size, set, lookup);
            if (&shape != &kShapes[0]) {
                worstSet = std::max(worstSet, set);
                worstLookup = std::max(worstLookup, lookup);
            }
        }
    }
    std::printf("\nKeys shaped like the system's are SzHash's worst case, up to %.0f times std::unordered_map's time\n"
                "to fill and %.0f times to look up here: its hash, the sum of the key's 32-bit words, puts keys\n"
                "that differ in a few digits into a narrow band of buckets, and linear probing walks that band.\n"
                "The hash and the probing decide the order of the pairs that the key=value writers store, so\n"
                "they stay as they are.\n",
                worstSet, worstLookup);
    return 0;
}
