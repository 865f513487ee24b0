// The key=value readers against the readers they replaced (kept in
// key_value_reference.h) on generated files full of odd lines: comments,
// quotes, blanks and carriage returns around keys and values, NUL bytes
// inside lines, lines longer than a read, headers of every shape, repeated
// keys and sections, files without a last line feed. Every result, every
// byte of the caller's buffer, every stored pair in its order and the error
// record must be the same.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/tlibc.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/key_value_reference.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

const std::vector<std::string> kKeys = {"k", "key", "Key", "k2", "a b", "\"k\"", "#k", ";k", "[s]", "\"", "", "e"};
const std::vector<std::string> kSections = {"s", " s ", "t", "", "s]", "[s"};

// One line of a generated file, drawn from the pieces readers treat apart.
std::string RandomLine(std::mt19937 &rng)
{
    auto pick = [&rng](const std::vector<std::string> &from) {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
    };
    auto chance = [&rng](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
    static const std::vector<std::string> kHeads = {"", "", "", " ", "\t", "=", "==", "#", ";", " #", "\r", "\"", "= "};
    static const std::vector<std::string> kBlanks = {"", "", " ", "\t", " \r", "  "};
    static const std::vector<std::string> kEquals = {"=", "=", "=", "", "==", "= ="};
    static const std::vector<std::string> kValues = {"",  " ",   "v",        "\"v\"",  "\"\"",      "\" a b \"", "x=y",
                                                     "v # c", "\"v", "1", std::string("v\0w", 3), "\t\r", "a b"};
    static const std::vector<std::string> kEnds = {"\n", "\n", "\n", "\r\n", std::string("\0\n", 2), " \n"};
    if (chance(12)) {
        static const std::vector<std::string> kHeaders = {"[s]", "[s] \t", "[ s ]", "[s]x", "[t]", "[]",
                                                          "[s]]", "[[s]", "[", "[s", "[s]\r", "x[s]"};
        std::string header = pick(kHeaders);
        if (chance(5))
            header = "[" + std::string(1100, 's') + "]";  // longer than a header may be
        return header + pick(kEnds);
    }
    std::string value = pick(kValues);
    if (chance(4))
        value = std::string(std::uniform_int_distribution<size_t>(500, 90000)(rng), 'L');  // beyond a read
    std::string key = pick(kKeys);
    if (chance(20))
        key = "\"" + key + "\"";
    return pick(kHeads) + pick(kBlanks) + key + pick(kBlanks) + pick(kEquals) + pick(kBlanks) + value +
           pick(kBlanks) + pick(kEnds);
}

std::string RandomFile(unsigned seed)
{
    std::mt19937 rng(seed);
    std::string text;
    const int lines = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < lines; ++i)
        text += RandomLine(rng);
    if (!text.empty() && rng() % 4 == 0)
        text.pop_back();  // no last line feed
    return text;
}

// Everything a call left behind: its result, the error record, and what it
// filled.
struct Outcome {
    int result;
    int code;
    std::string filled;
    bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Outcome &o)
{
    std::string printable;
    for (char c : o.filled)
        printable += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out << "result " << o.result << ", code 0x" << std::hex << o.code << std::dec << ", [" << printable << "]";
}

// The pairs of a hash in bucket order, as text.
std::string Pairs(SzHash *hash)
{
    SzList *keys = TLIBCSzListAlloc(512);
    std::string text;
    if (TLIBCSzHashEnumKey(hash, &keys) < 0)
        text = "<not enumerable>";
    for (int i = 0; i < keys->count; ++i) {
        const char *key = TLIBCSzListGet(keys, i);
        const char *value = TLIBCSzHashGetValue(hash, key);
        text.append(key).append("\x1f").append(value != nullptr ? value : "<none>").append("\x1e");
    }
    TLIBCSzListFree(keys);
    return text + "#" + std::to_string(hash->pairCount);
}

std::string Items(SzList *list)
{
    std::string text;
    for (int i = 0; i < list->count; ++i)
        text += std::string(TLIBCSzListGet(list, i)) + "\x1e";
    return text;
}

template <typename Call>
Outcome Observe(Call call)
{
    MarkRecord();
    Outcome outcome{0, 0, {}};
    outcome.result = call(outcome.filled);
    outcome.code = TLIBCErrGet();
    return outcome;
}

// The caller's buffer of one size, every byte of it set to a mark before a
// call. One buffer of each size serves every call, its allocation just as
// long as a fresh one's, so that a write past its end is still caught: a
// fresh one of a hundred thousand bytes for each of the many questions would
// cost the sanitizers' allocator new pages each time. Only the bytes before
// the trailing marks the last call left need marking again.
struct MarkedBuffer {
    std::string bytes;
    size_t unmarked;  // where the trailing marks begin
};

MarkedBuffer &Marked(int size)
{
    static std::map<int, MarkedBuffer> buffers;
    auto found = buffers.find(size);
    if (found == buffers.end())
        found = buffers.emplace(size, MarkedBuffer{std::string(static_cast<size_t>(size), '\x7f'), 0}).first;
    MarkedBuffer &buffer = found->second;
    std::memset(buffer.bytes.data(), '\x7f', buffer.unmarked);
    buffer.unmarked = buffer.bytes.size();  // until Filled has looked
    return buffer;
}

// What a call left in the buffer: its bytes up to the last one that is not
// the mark, then how many marks follow, which tells every byte apart without
// a copy of the whole buffer.
std::string Filled(MarkedBuffer &buffer)
{
    static const std::string kMarks(4096, '\x7f');
    const char *bytes = buffer.bytes.data();
    size_t end = buffer.bytes.size();
    while (end > 0) {
        const size_t block = std::min(end, kMarks.size());
        if (std::memcmp(bytes + end - block, kMarks.data(), block) != 0)
            break;
        end -= block;
    }
    while (end > 0 && bytes[end - 1] == '\x7f')
        --end;
    buffer.unmarked = end;
    const std::string marks = "<" + std::to_string(buffer.bytes.size() - end) + " marks>";
    std::string filled;
    filled.reserve(end + marks.size());
    return filled.append(bytes, end).append(marks);
}

Outcome GetValue(int (*get)(const char *, const char *, char *, int, int), const char *path, const std::string &key,
                 int size, int flags)
{
    return Observe([&](std::string &filled) {
        MarkedBuffer &buf = Marked(size);
        const int result = get(path, key.c_str(), size > 0 ? buf.bytes.data() : nullptr, size, flags);
        filled = Filled(buf);
        return result;
    });
}

// A success leaves behind the code of any line of the section that did not
// split, as the former reader did: the record is compared on success too.
Outcome SectionValue(int (*get)(const char *, const char *, const char *, char *, int), const char *path,
                     const std::string &section, const std::string &key, int size)
{
    return Observe([&](std::string &filled) {
        MarkedBuffer &buf = Marked(size);
        const int result = get(path, section.c_str(), key.c_str(), buf.bytes.data(), size);
        filled = Filled(buf);
        return result;
    });
}

template <typename Read>
Outcome IntoHash(Read read)
{
    return Observe([&](std::string &filled) {
        SzHash *hash = TLIBCSzHashAlloc(64);
        EXPECT_GE(TLIBCSzHashSetValue(&hash, "before", "kept"), 0);
        const int result = read(&hash);
        filled = Pairs(hash);
        TLIBCSzHashFree(hash);
        return result;
    });
}

// Every reader on one file, for every key, section and way of asking.
void CompareOn(const char *path)
{
    for (const std::string &key : kKeys) {
        for (int flags : {0, static_cast<int>(TLIBC_KV_LAST_MATCH)}) {
            for (int size : {0, 1, 2, 4, 64, 100000}) {
                SCOPED_TRACE("key [" + key + "] flags " + std::to_string(flags) + " size " + std::to_string(size));
                EXPECT_EQ(GetValue(TLIBCFileGetKeyValue, path, key, size, flags),
                          GetValue(reference::FileGetKeyValue, path, key, size, flags));
            }
        }
    }
    EXPECT_EQ(IntoHash([&](SzHash **hash) { return TLIBCFileGetPair(path, hash); }),
              IntoHash([&](SzHash **hash) { return reference::FileGetPair(path, hash); }));
    for (const std::string &section : kSections) {
        SCOPED_TRACE("section [" + section + "]");
        EXPECT_EQ(IntoHash([&](SzHash **hash) { return TLIBCFileGetSection(path, section.c_str(), hash); }),
                  IntoHash([&](SzHash **hash) { return reference::FileGetSection(path, section.c_str(), hash); }));
        for (const std::string &key : kKeys) {
            for (int size : {1, 2, 64, 100000}) {
                SCOPED_TRACE("key [" + key + "] size " + std::to_string(size));
                EXPECT_EQ(SectionValue(TLIBCFileGetSectionValue, path, section, key, size),
                          SectionValue(reference::FileGetSectionValue, path, section, key, size));
            }
        }
    }
    const std::vector<std::vector<const char *>> wantedSets = {{}, {"k"}, {"k", "key", "missing"}, {"", "a b"}};
    for (const char *delimiters : {"=", ":=", " =", "=\r", ""}) {
        for (const std::vector<const char *> &wanted : wantedSets) {
            for (int sort : {0, static_cast<int>(TLIBC_SORT_STRCMP), static_cast<int>(TLIBC_SORT_CASE_UTF8)}) {
                SCOPED_TRACE(std::string("delimiters [") + delimiters + "] wanted " + std::to_string(wanted.size()) +
                             " sorted " + std::to_string(sort));
                auto getKeys = [&](auto read) {
                    return IntoHash([&](SzHash **hash) {
                        SzList *keys = TLIBCSzListAlloc(512);
                        TLIBCSzListSort(keys, sort);
                        for (const char *k : wanted)
                            EXPECT_GE(TLIBCSzListPush(&keys, k), 0);
                        const int result = read(path, wanted.empty() ? nullptr : keys, hash, delimiters);
                        TLIBCSzListFree(keys);
                        return result;
                    });
                };
                EXPECT_EQ(getKeys(TLIBCFileGetKeys), getKeys(reference::FileGetKeys));
            }
        }
    }
    auto enumerate = [&](int (*read)(const char *, SzList **)) {
        return Observe([&](std::string &filled) {
            SzList *list = TLIBCSzListAlloc(512);
            EXPECT_GE(TLIBCSzListPush(&list, "before"), 0);
            const int result = read(path, &list);
            filled = Items(list);
            TLIBCSzListFree(list);
            return result;
        });
    };
    EXPECT_EQ(enumerate(TLIBCFileEnumSection), enumerate(reference::FileEnumSection));
}

// The generated files come in groups of ten seeds, each group a test of its
// own: the readers' buffer for a file of some hundred kilobytes is a mapping
// of its own under the sanitizers, made and faulted in anew on every call,
// which on a busy machine costs far more than the comparison itself.
class GeneratedFiles : public testing::TestWithParam<unsigned> {
public:
    static constexpr unsigned kSeeds = 150;
    static constexpr unsigned kGroup = 10;
    static_assert(kSeeds % kGroup == 0);
};

TEST_P(GeneratedFiles, ReadAsTheFormerReadersDid)
{
    for (unsigned seed = GetParam(); seed < GetParam() + kGroup; ++seed) {
        const std::string text = RandomFile(seed);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(text.size()) + " bytes");
        sandbox::WriteFile("/tmp/generated.conf", text);
        const reference::ReadFrom copy("/tmp/generated.conf", text);
        CompareOn("/tmp/generated.conf");
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(KeyValueReaders, GeneratedFiles,
                         testing::Range(1u, GeneratedFiles::kSeeds + 1, GeneratedFiles::kGroup),
                         [](const testing::TestParamInfo<unsigned> &info) {
                             return "seeds_" + std::to_string(info.param) + "_to_" +
                                    std::to_string(info.param + GeneratedFiles::kGroup - 1);
                         });

// Files larger than the reader takes whole, whose lines cross the ends of
// its reads, and a file that tells no size.
TEST(KeyValueReaders, ReadLargeFilesAndFilesWithoutSizeAsTheFormerReadersDid)
{
    std::mt19937 rng(7);
    std::string large;
    while (large.size() < (size_t{3} << 20))
        large += RandomLine(rng);
    large += "k=last\n[s]\nk=in section\n";
    sandbox::WriteFile("/tmp/large.conf", large);
    char value[16];
    ASSERT_EQ(TLIBCFileGetKeyValue("/tmp/large.conf", "k", value, sizeof value, TLIBC_KV_LAST_MATCH), 11);
    EXPECT_STREQ(value, "in section");
    CompareOn("/tmp/large.conf");
    CompareOn("/proc/self/mounts");
}

// Paths the readers cannot read as files.
TEST(KeyValueReaders, FailAsTheFormerReadersDid)
{
    ASSERT_EQ(mkdir("/tmp/a directory", 0755), 0);
    for (const char *path : {"/tmp/missing.conf", "/tmp/a directory", "/proc/self/mem"}) {
        SCOPED_TRACE(path);
        CompareOn(path);
    }
}

}  // namespace
