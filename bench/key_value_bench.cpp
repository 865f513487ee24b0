// Looking a key up in a configuration file of a few thousand lines, against
// a plain scan of the same bytes (read the file into memory and search it):
// one key with TLIBCFileGetKeyValue and a key set of one key with
// TLIBCFileGetKeys, each against a search for "\n<key>="; a key of the last
// section with TLIBCFileGetSectionValue, against a search for its header and
// then for the key.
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
constexpr char kWantedSection[] = "wanted";

std::string gPath;
std::string gSectionsPath;

// Comments, blank lines, quoted and plain values in groups; with sections,
// each group is one. The wanted key comes last, in the last section, so
// that every lookup goes through the whole file.
std::string ConfigText(bool sections)
{
    std::string text;
    for (int i = 0; i < kLines; ++i) {
        if (i % 20 == 0)
            text += sections ? "[group " + std::to_string(i / 20) + "]\n"
                             : "# settings group " + std::to_string(i / 20) + "\n\n";
        else if (i % 3 == 0)
            text += "setting_" + std::to_string(i) + "=\"value number " + std::to_string(i) + "\"\n";
        else
            text += "setting_" + std::to_string(i) + " = " + std::to_string(i * 7919) + "\n";
    }
    if (sections)
        text += std::string("[") + kWantedSection + "]\n";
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

// The value of the first "\n<key>=" at or after `from`; false when none.
bool FindValue(const std::string &bytes, size_t from, std::string &value)
{
    const std::string needle = std::string("\n") + kWantedKey + "=";
    size_t at = bytes.find(needle, from);
    if (at == std::string::npos)
        return false;
    at += needle.size();
    value = bytes.substr(at, bytes.find('\n', at) - at);
    return true;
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

void BM_FileGetKeys(benchmark::State &state)
{
    SzList *wanted = TLIBCSzListAlloc(512);
    if (TLIBCSzListPush(&wanted, kWantedKey) < 0)
        state.SkipWithError("no list of wanted keys");
    for (auto _ : state) {
        SzHash *hash = TLIBCSzHashAlloc(512);
        const int found = TLIBCFileGetKeys(gPath.c_str(), wanted, &hash, "=");
        benchmark::DoNotOptimize(TLIBCSzHashGetValue(hash, kWantedKey));
        TLIBCSzHashFree(hash);
        if (found != 1) {
            state.SkipWithError("key not found");
            break;
        }
    }
    TLIBCSzListFree(wanted);
}
BENCHMARK(BM_FileGetKeys);

void BM_ReadAndFind(benchmark::State &state)
{
    for (auto _ : state) {
        std::string value;
        if (!FindValue(ReadAll(gPath.c_str()), 0, value)) {
            state.SkipWithError("key not found");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadAndFind);

void BM_FileGetSectionValue(benchmark::State &state)
{
    char value[64];
    for (auto _ : state) {
        if (TLIBCFileGetSectionValue(gSectionsPath.c_str(), kWantedSection, kWantedKey, value, sizeof(value)) != 0) {
            state.SkipWithError("key not found");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_FileGetSectionValue);

void BM_ReadAndFindInSection(benchmark::State &state)
{
    const std::string header = std::string("\n[") + kWantedSection + "]\n";
    for (auto _ : state) {
        const std::string bytes = ReadAll(gSectionsPath.c_str());
        const size_t at = bytes.find(header);
        std::string value;
        if (at == std::string::npos || !FindValue(bytes, at + header.size() - 1, value)) {
            state.SkipWithError("key not found");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadAndFindInSection);

// Prints as usual and remembers each benchmark's time per iteration.
// The processor time of the process (its system calls included), not the
// wall clock, which on a shared machine also counts the time others hold
// the processor.
class TimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio(const char *what, const std::string &ours, const std::string &plain) const
    {
        auto a = times.find(ours);
        auto b = times.find(plain);
        if (a == times.end() || b == times.end() || b->second <= 0)
            printf("ratio %s: not available (run both benchmarks)\n", what);
        else
            printf("ratio %s: %.2f\n", what, a->second / b->second);
    }
    std::map<std::string, double> times;
};

bool WriteText(const std::string &path, const std::string &text)
{
    UniqueFile file(fopen(path.c_str(), "we"));
    if (!file || fwrite(text.data(), 1, text.size(), file.get()) != text.size() || fflush(file.get()) != 0) {
        perror(path.c_str());
        return false;
    }
    return true;
}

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
    gSectionsPath = std::string(dir) + "/sections.conf";
    const bool written = WriteText(gPath, ConfigText(false)) && WriteText(gSectionsPath, ConfigText(true));
    TimesReporter reporter;
    if (written)
        benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    unlink(gPath.c_str());
    unlink(gSectionsPath.c_str());
    rmdir(dir);
    if (!written)
        return 1;
    reporter.PrintRatio("TLIBCFileGetKeyValue / read and find", "BM_FileGetKeyValue", "BM_ReadAndFind");
    reporter.PrintRatio("TLIBCFileGetKeys (one key) / read and find", "BM_FileGetKeys", "BM_ReadAndFind");
    reporter.PrintRatio("TLIBCFileGetSectionValue / read and find in section", "BM_FileGetSectionValue",
                        "BM_ReadAndFindInSection");
    return 0;
}
