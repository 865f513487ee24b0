// Key=value files: the input's first line is the key asked for, the rest the
// file. The readers must agree with each other, and a key the writer set
// must read back.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tlibc.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

constexpr const char *kFile = "/tmp/fuzz/settings.conf";
constexpr const char *kRewritten = "/tmp/fuzz/rewritten.conf";
constexpr const char *kSetValue = "fz";

// A key written as it is read: no blanks, quotes, '=' or comment mark.
bool PlainKey(const std::string &key)
{
    if (key.empty())
        return false;
    for (const char c : key) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-')
            return false;
    }
    return true;
}

// A line that begins with '=' keeps no key text for the writer to repeat,
// and a NUL byte ends a line early for some readers and not others.
bool RewriteReadsBack(const std::string &content)
{
    if (content.find('\0') != std::string::npos)
        return false;
    for (const std::string &line : fuzz::Lines(content)) {
        if (line[0] == '=')
            return false;
    }
    return true;
}

// One reading mode: the measure, a buffer of exactly that size and one byte
// too small must tell the same story.
int ReadAgrees(const std::string &key, int flags, std::string *value)
{
    const int needed = TLIBCFileGetKeyValue(kFile, key.c_str(), nullptr, 0, flags);
    FUZZ_CHECK(needed >= -1);
    if (needed <= 0)
        return needed;
    std::vector<char> buf(static_cast<size_t>(needed) + 1, 'x');
    FUZZ_CHECK(TLIBCFileGetKeyValue(kFile, key.c_str(), buf.data(), needed, flags) == needed);
    FUZZ_CHECK(strlen(buf.data()) + 1 == static_cast<size_t>(needed));
    *value = buf.data();
    if (needed > 1 && flags == 0) {
        std::vector<char> small(static_cast<size_t>(needed) - 1, 'x');
        FUZZ_CHECK(TLIBCFileGetKeyValue(kFile, key.c_str(), small.data(), needed - 1, flags) == -1);
    }
    return needed;
}

}  // namespace

void fuzz::Prepare() {}

void fuzz::Test(std::string_view input)
{
    std::string content;
    const std::string key = fuzz::FirstLine(std::string(input), &content);
    fuzz::Write(kFile, content);

    std::string first;
    const int firstResult = ReadAgrees(key, 0, &first);
    std::string last;
    ReadAgrees(key, TLIBC_KV_LAST_MATCH, &last);
    // The checker reads the first match into 512 bytes.
    if (firstResult > 0 && firstResult <= 512)
        FUZZ_CHECK(TLIBCFileCheckKeyValue(kFile, key.c_str(), first.c_str(), 0) == 1);
    if (firstResult == 0)
        FUZZ_CHECK(TLIBCFileCheckKeyValue(kFile, key.c_str(), "", 7) == 7);

    for (const std::string &line : fuzz::Lines(content)) {
        std::vector<char> copy(line.begin(), line.end());
        copy.push_back('\0');
        const int match = TLIBCFileLineKeyMatch(copy.data(), key.c_str());
        FUZZ_CHECK(match == 0 || match == 1);
    }

    fuzz::Write(kRewritten, content);
    // A key holding '=' would be written as another key, and is refused.
    const bool writable = strchr(key.c_str(), '=') == nullptr;
    FUZZ_CHECK(TLIBCFileSetKeyValue(kRewritten, key.c_str(), kSetValue, nullptr) == (writable ? 1 : -1));
    if (PlainKey(key) && RewriteReadsBack(content)) {
        char value[8] = "";
        FUZZ_CHECK(TLIBCFileGetKeyValue(kRewritten, key.c_str(), value, sizeof value, TLIBC_KV_LAST_MATCH) ==
                   static_cast<int>(strlen(kSetValue)) + 1);
        FUZZ_CHECK(strcmp(value, kSetValue) == 0);
    }
}
