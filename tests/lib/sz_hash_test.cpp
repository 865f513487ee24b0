#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/sz_hash_layout.h"
#include "lib/tlibc.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/sz_hash_fixture.h"

namespace {

// A table owned for the length of a test, with shorthands for its calls.
struct Table : hashtest::Hash {
    int Set(const char *key, const char *value) { return TLIBCSzHashSetValue(&hash, key, value); }
    const char *Get(const char *key) const { return TLIBCSzHashGetValue(hash, key); }
    const SzHashBucket &Bucket(int at) const { return SzHashBuckets(hash)[at]; }
};

TEST(SzHash, NewTableLayout)
{
    struct Case {
        int asked;
        int32_t arena;
    } cases[] = {{0, 512}, {-5, 512}, {512, 512}, {1000, 1000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        SzHash *hash = TLIBCSzHashAlloc(c.asked);
        ASSERT_NE(hash, nullptr);
        EXPECT_EQ(hash->arenaSize, c.arena);
        EXPECT_EQ(hash->arenaFree, c.arena);
        EXPECT_EQ(hash->bucketCount, 31);
        EXPECT_EQ(hash->pairCount, 0);
        EXPECT_EQ(hash->arenaPos, 20u + 8u * 31u);
        for (int i = 0; i < 31; ++i)
            EXPECT_TRUE(SzHashBuckets(hash)[i].key == 0 && SzHashBuckets(hash)[i].value == 0) << i;
        TLIBCSzHashFree(hash);
    }
}

TEST(SzHash, BlockBeyondThirtyTwoBitOffsetsIsOutOfMemory)
{
    MarkRecord();
    EXPECT_EQ(TLIBCSzHashAlloc(INT_MAX), nullptr);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_OUT_OF_MEMORY);
}

// The home bucket is the sum of little-endian 32-bit words of unsigned bytes,
// modulo the bucket count.
TEST(SzHash, HomeBuckets)
{
    struct Case {
        const char *key;
        int bucket;
    } cases[] = {
        {"", 0},
        {"a", 4},
        {"ab", 13},
        {"abcd", 13},
        {"dcba", 5},
        {"abcde", 21},                  // a padded second word
        {"\xff", 7},                    // unsigned byte
        {"\xff\xff\xff\xff\xff", 6},    // the sum wraps at 2^32
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        Table t;
        EXPECT_EQ(t.Set(c.key, "v"), c.bucket);
        EXPECT_STREQ(t.Get(c.key), "v");
    }
}

TEST(SzHash, CollisionsProbeOnwardAndWrap)
{
    Table t;
    EXPECT_EQ(t.Set("ab", "1"), 13);
    EXPECT_EQ(t.Set("abcd", "2"), 14);
    EXPECT_EQ(t.Set("=", "3"), 30);
    EXPECT_EQ(t.Set("\\", "4"), 0);  // home 30 taken: wraps to the first bucket
    EXPECT_EQ(t.Set("", "5"), 1);     // home 0 taken by the wrapped key
    EXPECT_EQ(t.Set("abcd", "two"), 14);
    EXPECT_STREQ(t.Get("ab"), "1");
    EXPECT_STREQ(t.Get("abcd"), "two");
    EXPECT_STREQ(t.Get("\\"), "4");
    EXPECT_STREQ(t.Get(""), "5");
    EXPECT_EQ(t.Get("dcba"), nullptr);
    EXPECT_EQ(t.hash->pairCount, 5);
}

TEST(SzHash, RemovedBucketKeepsValueAndProbePath)
{
    Table t;
    ASSERT_EQ(t.Set("ab", "first"), 13);
    ASSERT_EQ(t.Set("abcd", "second"), 14);
    const int32_t freeBefore = t.hash->arenaFree;

    MarkRecord();
    const char *removed = TLIBCSzHashRemoveKey(t.hash, "ab");
    ASSERT_NE(removed, nullptr);
    EXPECT_STREQ(removed, "first");
    EXPECT_EQ(t.Bucket(13).key, 0u);
    EXPECT_EQ(removed, SzHashText(t.hash, t.Bucket(13).value));
    EXPECT_EQ(t.hash->pairCount, 1);
    EXPECT_EQ(t.hash->arenaFree, freeBefore);  // nothing given back

    EXPECT_EQ(t.Get("ab"), nullptr);
    EXPECT_EQ(TLIBCSzHashRemoveKey(t.hash, "ab"), nullptr);
    EXPECT_STREQ(t.Get("abcd"), "second");  // found through the removed bucket
    EXPECT_EQ(TLIBCErrGet(), kUntouched);

    // The removed home bucket is passed over: the key lands after "abcd".
    EXPECT_EQ(t.Set("ab", "again"), 15);
    EXPECT_EQ(t.Bucket(13).key, 0u);
    EXPECT_STREQ(t.Get("ab"), "again");
}

TEST(SzHash, ArenaAccountingOfSetsAndRemovals)
{
    Table t;
    const uint32_t arena = 20 + 8 * 31;
    ASSERT_EQ(t.Set("ab", "xyz"), 13);
    EXPECT_EQ(t.hash->arenaFree, 512 - 7);
    EXPECT_EQ(t.hash->arenaPos, arena + 7);
    EXPECT_EQ(t.Bucket(13).key, arena);
    EXPECT_EQ(t.Bucket(13).value, arena + 3);

    // A value not longer than the old one is written over it.
    EXPECT_EQ(t.Set("ab", "q"), 13);
    EXPECT_EQ(t.Bucket(13).value, arena + 3);
    EXPECT_EQ(t.hash->arenaFree, 512 - 7);

    // A longer one gets a new copy; the old bytes stay behind.
    EXPECT_EQ(t.Set("ab", "longer"), 13);
    EXPECT_EQ(t.Bucket(13).value, arena + 7);
    EXPECT_EQ(t.hash->arenaFree, 512 - 14);
    EXPECT_EQ(t.hash->arenaPos, arena + 14);
    EXPECT_STREQ(t.Get("ab"), "longer");
    EXPECT_EQ(t.hash->pairCount, 1);
}

// A value may be taken from the table it is written back into, including
// when the write rebuilds the block or overlaps the old value.
TEST(SzHash, ValueTakenFromSameTableSurvivesTheWrite)
{
    Table t;
    char key[16];
    for (int i = 0; i < 24; ++i) {
        snprintf(key, sizeof key, "k%02d", i);
        ASSERT_GE(t.Set(key, key), 0);
    }
    SzHash *before = t.hash;
    ASSERT_GE(t.Set("new", t.Get("k05")), 0);  // 25th key: grows
    EXPECT_NE(t.hash, before);
    EXPECT_STREQ(t.Get("new"), "k05");

    ASSERT_GE(t.Set(t.Get("k07"), "by value"), 0);  // a key taken from the table
    EXPECT_STREQ(t.Get("k07"), "by value");

    ASSERT_GE(t.Set("k09", t.Get("k09") + 1), 0);  // overlapping, shorter
    EXPECT_STREQ(t.Get("k09"), "09");

    Table small;
    ASSERT_GE(small.Set("a", std::string(500, 'x').c_str()), 0);
    before = small.hash;
    const std::string longer = std::string(small.Get("a")) + "!";
    ASSERT_GE(small.Set("a", small.Get("a")), 0);  // same length: in place
    ASSERT_GE(small.Set("b", small.Get("a")), 0);  // arena exhausted: rebuilt
    EXPECT_NE(small.hash, before);
    EXPECT_EQ(std::string(small.Get("b")), std::string(500, 'x'));
    ASSERT_GE(small.Set("a", longer.c_str()), 0);
    EXPECT_EQ(std::string(small.Get("a")), longer);
}

// The bucket count after each new key: it grows to 4n - 5 when fewer than a
// quarter of the buckets would stay free of live pairs.
TEST(SzHash, BucketGrowthSequence)
{
    Table t;
    char key[16];
    for (int i = 1; i <= 400; ++i) {
        snprintf(key, sizeof key, "%03d", i);
        ASSERT_GE(t.Set(key, "v"), 0) << i;
        const int32_t expected = i <= 24 ? 31 : i <= 90 ? 119 : i <= 354 ? 471 : 1879;
        ASSERT_EQ(t.hash->bucketCount, expected) << "after key " << i;
        ASSERT_EQ(t.hash->pairCount, i);
    }
    for (int i = 1; i <= 400; ++i) {
        snprintf(key, sizeof key, "%03d", i);
        EXPECT_STREQ(t.Get(key), "v") << key;
    }
}

TEST(SzHash, GrowthKeepsArenaAndDropsDeadBytes)
{
    Table t;
    char key[16];
    for (int i = 0; i < 24; ++i) {
        snprintf(key, sizeof key, "k%02d", i);
        ASSERT_GE(t.Set(key, "v"), 0);
    }
    ASSERT_NE(TLIBCSzHashRemoveKey(t.hash, "k00"), nullptr);
    // Removed buckets count as free: 23 live of 31 does not grow.
    ASSERT_GE(t.Set("k24", "v"), 0);
    EXPECT_EQ(t.hash->bucketCount, 31);
    EXPECT_EQ(t.hash->arenaFree, 512 - 25 * 6);

    SzHash *before = t.hash;
    ASSERT_GE(t.Set("k25", "v"), 0);  // 24 live: grows
    EXPECT_NE(t.hash, before);
    EXPECT_EQ(t.hash->bucketCount, 119);
    EXPECT_EQ(t.hash->arenaSize, 512);
    EXPECT_EQ(t.hash->arenaFree, 512 - 25 * 6);  // k00's bytes are gone
    EXPECT_EQ(t.hash->arenaPos, 20u + 8u * 119u + 25u * 6u);
    EXPECT_EQ(t.Get("k00"), nullptr);
    EXPECT_STREQ(t.Get("k25"), "v");
}

// A pair of 503 bytes leaves 9 free. A need of 9 rebuilds the arena to
// 512 + (31 - 1) x 512 / 1 + 9; a need of 8 fits.
TEST(SzHash, ArenaFullRebuildsWhenFreeEqualsNeed)
{
    struct Case {
        const char *value;
        bool rebuilt;
        int32_t arenaSize;
        int32_t arenaFree;
    } cases[] = {
        {"123456", true, 15881, 15881 - 503 - 9},
        {"12345", false, 512, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Table t;
        ASSERT_EQ(t.Set("a", std::string(500, 'x').c_str()), 4);
        ASSERT_EQ(t.hash->arenaFree, 9);
        SzHash *before = t.hash;
        ASSERT_EQ(t.Set("b", c.value), 5);
        EXPECT_EQ(t.hash != before, c.rebuilt);
        EXPECT_EQ(t.hash->bucketCount, 31);
        EXPECT_EQ(t.hash->arenaSize, c.arenaSize);
        EXPECT_EQ(t.hash->arenaFree, c.arenaFree);
        EXPECT_EQ(t.Get("a"), std::string(500, 'x'));
        EXPECT_STREQ(t.Get("b"), c.value);
    }
}

TEST(SzHash, NullArgumentsFailWithoutCode)
{
    Table t;
    SzHash *none = nullptr;
    MarkRecord();
    EXPECT_EQ(TLIBCSzHashSetValue(nullptr, "k", "v"), -1);
    EXPECT_EQ(TLIBCSzHashSetValue(&none, "k", "v"), -1);
    EXPECT_EQ(t.Set(nullptr, "v"), -1);
    EXPECT_EQ(t.Set("k", nullptr), -1);
    EXPECT_EQ(TLIBCSzHashGetValue(nullptr, "k"), nullptr);
    EXPECT_EQ(t.Get(nullptr), nullptr);
    EXPECT_EQ(TLIBCSzHashRemoveKey(nullptr, "k"), nullptr);
    EXPECT_EQ(TLIBCSzHashRemoveKey(t.hash, nullptr), nullptr);
    EXPECT_EQ(TLIBCSzHashEnumKey(nullptr, nullptr), -1);
    TLIBCSzHashFree(nullptr);
    EXPECT_EQ(TLIBCErrGet(), kUntouched);
    EXPECT_EQ(t.hash->pairCount, 0);
}

TEST(SzHash, EnumKeyWalksLiveBucketsInOrder)
{
    Table t;
    OwnedList keys{"kept"};
    EXPECT_EQ(TLIBCSzHashEnumKey(t.hash, &keys.p), 0);  // empty table: list untouched
    EXPECT_EQ(keys.p->count, 1);

    for (const char *key : {"ab", "a", "dcba", "", "abcd"})
        ASSERT_GE(t.Set(key, "v"), 0);
    ASSERT_NE(TLIBCSzHashRemoveKey(t.hash, "abcd"), nullptr);
    EXPECT_EQ(TLIBCSzHashEnumKey(t.hash, nullptr), 4);
    EXPECT_EQ(TLIBCSzHashEnumKey(t.hash, &keys.p), 4);
    EXPECT_EQ(Contents(keys.p), (Strings{"kept", "", "a", "dcba", "ab"}));
}

}  // namespace
