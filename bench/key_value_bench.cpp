// Looking a key up in a configuration file of a few thousand lines, against
// the scan a careful C programmer writes for it: the file read whole with
// one read, each line found with memchr and the key compared at its start.
// One key with TLIBCFileGetKeyValue and a key set of one key with
// TLIBCFileGetKeys, each against that scan; a key of the last section with
// TLIBCFileGetSectionValue, against the same scan that first looks for the
// section's header line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench/times_reporter.h"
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

// The file's bytes in one allocation, read with as few reads as it takes;
// the length in *length, null when it cannot be read.
char *ReadWhole(const char *path, size_t *length)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    char *bytes = static_cast<char *>(malloc(static_cast<size_t>(st.st_size) + 1));
    size_t got = 0;
    while (bytes != nullptr && got < static_cast<size_t>(st.st_size)) {
        const ssize_t n = read(fd, bytes + got, static_cast<size_t>(st.st_size) - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    *length = got;
    return bytes;
}

// The value of the first line "<key>=" (in the section when one is named,
// after its "[section]" line) into value, its quotes taken off; false when
// there is none.
bool CarefulScan(const char *path, const char *section, const char *key, char *value, size_t size)
{
    size_t length = 0;
    char *bytes = ReadWhole(path, &length);
    if (bytes == nullptr)
        return false;
    const size_t keyLength = strlen(key);
    const size_t sectionLength = section != nullptr ? strlen(section) : 0;
    bool inSection = section == nullptr;
    bool found = false;
    for (const char *line = bytes, *end = bytes + length; line < end && !found;) {
        const char *feed = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char *stop = feed != nullptr ? feed : end;
        const size_t lineLength = static_cast<size_t>(stop - line);
        if (section != nullptr && line[0] == '[') {
            inSection = lineLength == sectionLength + 2 && memcmp(line + 1, section, sectionLength) == 0 &&
                        line[sectionLength + 1] == ']';
        } else if (inSection && lineLength > keyLength && memcmp(line, key, keyLength) == 0 &&
                   line[keyLength] == '=') {
            const char *first = line + keyLength + 1;
            const char *last = stop;
            if (last - first >= 2 && *first == '"' && last[-1] == '"') {
                ++first;
                --last;
            }
            const size_t valueLength = static_cast<size_t>(last - first);
            if (valueLength < size) {
                memcpy(value, first, valueLength);
                value[valueLength] = '\0';
                found = true;
            }
        }
        line = stop + 1;
    }
    free(bytes);
    return found;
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

void BM_CarefulScan(benchmark::State &state)
{
    char value[64];
    for (auto _ : state) {
        if (!CarefulScan(gPath.c_str(), nullptr, kWantedKey, value, sizeof value)) {
            state.SkipWithError("key not found");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_CarefulScan);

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

void BM_CarefulScanInSection(benchmark::State &state)
{
    char value[64];
    for (auto _ : state) {
        if (!CarefulScan(gSectionsPath.c_str(), kWantedSection, kWantedKey, value, sizeof value)) {
            state.SkipWithError("key not found");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_CarefulScanInSection);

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
    reporter.PrintRatio("TLIBCFileGetKeyValue / careful scan", "BM_FileGetKeyValue", "BM_CarefulScan");
    reporter.PrintRatio("TLIBCFileGetKeys (one key) / careful scan", "BM_FileGetKeys", "BM_CarefulScan");
    reporter.PrintRatio("TLIBCFileGetSectionValue / careful scan in section", "BM_FileGetSectionValue",
                        "BM_CarefulScanInSection");
    return 0;
}
