// Looking a key up in a configuration file of a few thousand lines with
// TLIBCFileGetKeyValue, against a plain scan of the same bytes: read the
// file into memory and search it for "\n<key>=".
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr int kLines = 4000;
constexpr char kWantedKey[] = "wanted_key";
constexpr char kWantedValue[] = "found it";

std::string gPath;

// Comments, blank lines, quoted and plain values; the wanted key comes last,
// so that both lookups go through the whole file.
std::string ConfigText()
{
    std::string text;
    for (int i = 0; i < kLines; ++i) {
        if (i % 20 == 0)
            text += "# settings group " + std::to_string(i / 20) + "\n\n";
        else if (i % 3 == 0)
            text += "setting_" + std::to_string(i) + "=\"value number " + std::to_string(i) + "\"\n";
        else
            text += "setting_" + std::to_string(i) + " = " + std::to_string(i * 7919) + "\n";
    }
    return text + kWantedKey + "=\"" + kWantedValue + "\"\n";
}

std::string ReadAll(const char *path)
{
    std::string bytes;
    UniqueFile file(fopen(path, "re"));
    if (!file)
        return bytes;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), file.get())) > 0)
        bytes.append(chunk, n);
    return bytes;
}

void BM_FileGetKeyValue(benchmark::State &state)
{
    char value[64];
    for (auto _ : state) {
        int found = TLIBCFileGetKeyValue(gPath.c_str(), kWantedKey, value, sizeof(value), 0);
        if (found <= 0) {
            state.SkipWithError("key not found");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_FileGetKeyValue);

void BM_ReadAndFind(benchmark::State &state)
{
    const std::string needle = std::string("\n") + kWantedKey + "=";
    for (auto _ : state) {
        std::string bytes = ReadAll(gPath.c_str());
        size_t at = bytes.find(needle);
        if (at == std::string::npos) {
            state.SkipWithError("key not found");
            break;
        }
        at += needle.size();
        std::string value = bytes.substr(at, bytes.find('\n', at) - at);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadAndFind);

// Prints as usual and remembers each benchmark's time per iteration.
class TimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    char dir[] = "/tmp/key_value_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    gPath = std::string(dir) + "/tovainfo.conf";
    {
        UniqueFile file(fopen(gPath.c_str(), "we"));
        std::string text = ConfigText();
        if (!file || fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
            perror(gPath.c_str());
            return 1;
        }
    }
    TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    unlink(gPath.c_str());
    rmdir(dir);

    auto ours = reporter.times.find("BM_FileGetKeyValue");
    auto plain = reporter.times.find("BM_ReadAndFind");
    if (ours == reporter.times.end() || plain == reporter.times.end() || plain->second <= 0) {
        printf("ratio: not available (run both benchmarks)\n");
        return 0;
    }
    printf("ratio TLIBCFileGetKeyValue / read and find: %.2f\n", ours->second / plain->second);
    return 0;
}
