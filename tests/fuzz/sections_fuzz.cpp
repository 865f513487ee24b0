// Files with sections and key sets: the input's first line names the
// section asked for, its second line the key, the rest is the file. The
// list of headers must be the lines the header test accepts.
#include <cstring>
#include <string>
#include <vector>

#include "lib/sz_owner.h"
#include "lib/tlibc.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

constexpr const char *kFile = "/tmp/fuzz/sections.conf";
constexpr const char *kRewritten = "/tmp/fuzz/rewritten.conf";
constexpr size_t kLongestHeader = 1023;  // line feed included

// What the section lister must answer: the number of header lines, or -1
// for a header too long for its buffer.
int ExpectedHeaders(const std::vector<std::string> &lines)
{
    int headers = 0;
    for (const std::string &line : lines) {
        if (TLIBILineIsSection(line.c_str(), static_cast<int>(line.size())) != 1)
            continue;
        if (line.size() > kLongestHeader)
            return -1;
        ++headers;
    }
    return headers;
}

void ReadLines(const std::vector<std::string> &lines, const std::string &section)
{
    for (const std::string &line : lines) {
        const int length = static_cast<int>(line.size());
        const int header = TLIBILineIsSection(line.c_str(), length);
        FUZZ_CHECK(header == 0 || header == 1);
        const char *nameStart = nullptr;
        int nameLength = -1;
        if (TLIBILineSectionParse(line.c_str(), length, &nameStart, &nameLength) == 1) {
            FUZZ_CHECK(nameStart >= line.c_str() && nameLength >= 0);
            FUZZ_CHECK(nameStart + nameLength <= line.c_str() + line.size());
        }
        char name[64];
        if (TLIBILineSectionGet(line.c_str(), length, name, sizeof name) == 1)
            FUZZ_CHECK(strlen(name) < sizeof name);
        // A header for exactly this name is a header.
        if (TLIBCFileMatchSection(line.c_str(), length, section.c_str()) == 1)
            FUZZ_CHECK(header == 1);
    }
}

void ReadPairs(const std::string &section, const std::string &key)
{
    OwnedSzHash inSection(1024);
    const int pairs = TLIBCFileGetSection(kFile, section.c_str(), &inSection.hash);
    char value[32];
    const int read = TLIBCFileGetSectionValue(kFile, section.c_str(), key.c_str(), value, sizeof value);
    if (read == 0)
        FUZZ_CHECK(pairs > 0 && strlen(value) < sizeof value);

    OwnedSzHash all(1024);
    (void)TLIBCFileGetPair(kFile, &all.hash);  // any answer will do; the fuzzer looks for faults

    OwnedSzHash wanted(1024);
    OwnedSzList keys(512);
    (void)TLIBCSzListPush(&keys.list, section.c_str());  // any answer will do; the fuzzer looks for faults
    (void)TLIBCSzListPush(&keys.list, key.c_str());  // any answer will do; the fuzzer looks for faults
    const int found = TLIBCFileGetKeys(kFile, keys.list, &wanted.hash, "=:");
    FUZZ_CHECK(found <= 2);
    OwnedSzHash every(1024);
    (void)TLIBCFileGetKeys(kFile, nullptr, &every.hash, "=");  // any answer will do; the fuzzer looks for faults
}

void Rewrite(const std::string &content, const std::string &section, const std::string &key)
{
    fuzz::Write(kRewritten, content);
    OwnedSzHash set(512);
    OwnedSzHash remove(512);
    (void)TLIBCSzHashSetValue(&set.hash, key.c_str(), "fz");  // any answer will do; the fuzzer looks for faults
    (void)TLIBCSzHashSetValue(&remove.hash, section.c_str(), "");  // any answer will do; the fuzzer looks for faults
    // A key holding '=' would be written as another key, and is refused.
    const bool writable = strchr(key.c_str(), '=') == nullptr;
    const int changed = TLIBCFileSetKeys(kRewritten, set.hash, remove.hash, nullptr);
    FUZZ_CHECK(writable ? changed >= 0 : changed == -1);
}

}  // namespace

void fuzz::Prepare() {}

void fuzz::Test(std::string_view input)
{
    std::string rest;
    const std::string section = fuzz::FirstLine(std::string(input), &rest);
    std::string content;
    const std::string key = fuzz::FirstLine(rest, &content);
    fuzz::Write(kFile, content);
    const std::vector<std::string> lines = fuzz::Lines(content);

    OwnedSzList headers(512);
    const int listed = TLIBCFileEnumSection(kFile, &headers.list);
    if (content.find('\0') == std::string::npos)
        FUZZ_CHECK(listed == ExpectedHeaders(lines));

    ReadLines(lines, section);
    ReadPairs(section, key);
    Rewrite(content, section, key);
}
