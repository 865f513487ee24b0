#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/sz_hash_layout.h"
#include "lib/tlibc.h"

namespace {

constexpr int32_t kFirstBuckets = 31;
constexpr int32_t kMinArena = 512;
// Positions are 32-bit offsets, so a block may not outgrow them.
constexpr int64_t kMaxBlockBytes = INT32_MAX;

struct BlockFree {
    void operator()(SzHash *hash) const { std::free(hash); }
};
using UniqueHash = std::unique_ptr<SzHash, BlockFree>;

// Sum of the key's bytes read as little-endian 32-bit words (the last one
// padded with zeros), whatever the host's byte order: the bucket order, and
// so the order of written files, is the same on every machine.
uint32_t KeySum(const char *key)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(key);
    const size_t length = std::strlen(key);
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4 && i + k < length; ++k)
            word |= static_cast<uint32_t>(bytes[i + k]) << (8 * k);
        sum += word;
    }
    return sum;
}

int32_t HomeBucket(const SzHash *hash, const char *key)
{
    return static_cast<int32_t>(KeySum(key) % static_cast<uint32_t>(hash->bucketCount));
}

bool IsLive(const SzHashBucket &bucket)
{
    return bucket.key != 0;
}

bool IsEmpty(const SzHashBucket &bucket)
{
    return bucket.key == 0 && bucket.value == 0;
}

bool HoldsKey(SzHash *hash, const SzHashBucket &bucket, const char *key)
{
    return IsLive(bucket) && std::strcmp(SzHashText(hash, bucket.key), key) == 0;
}

// The bucket that holds the key live, or -1. Probing visits every other
// bucket once, wrapping after the last.
int32_t FindLive(SzHash *hash, const char *key)
{
    SzHashBucket *buckets = SzHashBuckets(hash);
    const int32_t n = hash->bucketCount;
    const int32_t home = HomeBucket(hash, key);
    for (int32_t step = 0; step < n; ++step) {
        const int32_t at = (home + step) % n;
        if (HoldsKey(hash, buckets[at], key))
            return at;
        if (IsEmpty(buckets[at]))
            return -1;
    }
    return -1;
}

// The bucket a write of the key goes to: the one holding it, else the first
// unkeyed bucket on its probe path (a removed home bucket is passed over).
int32_t ChooseBucket(SzHash *hash, const char *key)
{
    SzHashBucket *buckets = SzHashBuckets(hash);
    const int32_t n = hash->bucketCount;
    const int32_t home = HomeBucket(hash, key);
    if (HoldsKey(hash, buckets[home], key) || IsEmpty(buckets[home]))
        return home;
    int32_t firstFree = -1;
    for (int32_t step = 1; step < n; ++step) {
        const int32_t at = (home + step) % n;
        if (HoldsKey(hash, buckets[at], key))
            return at;
        if (!IsLive(buckets[at]) && firstFree < 0)
            firstFree = at;
        if (IsEmpty(buckets[at]))
            break;
    }
    return firstFree;
}

// Copies text and its NUL to the arena's write position; its offset.
uint32_t ArenaCopy(SzHash *hash, const char *text, size_t length)
{
    const uint32_t at = hash->arenaPos;
    std::memcpy(SzHashText(hash, at), text, length + 1);
    hash->arenaPos += static_cast<uint32_t>(length + 1);
    hash->arenaFree -= static_cast<int32_t>(length + 1);
    return at;
}

void StorePair(SzHash *hash, int32_t at, const char *key, const char *value)
{
    SzHashBucket &bucket = SzHashBuckets(hash)[at];
    bucket.key = ArenaCopy(hash, key, std::strlen(key));
    bucket.value = ArenaCopy(hash, value, std::strlen(value));
    hash->pairCount += 1;
}

SzHash *NewBlock(int64_t buckets, int64_t arena)
{
    const int64_t bytes = static_cast<int64_t>(sizeof(SzHash)) + static_cast<int64_t>(sizeof(SzHashBucket)) * buckets + arena;
    void *block = bytes <= kMaxBlockBytes ? std::calloc(1, static_cast<size_t>(bytes)) : nullptr;
    if (block == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    auto *hash = static_cast<SzHash *>(block);
    hash->arenaSize = static_cast<int32_t>(arena);
    hash->arenaFree = static_cast<int32_t>(arena);
    hash->bucketCount = static_cast<int32_t>(buckets);
    hash->arenaPos = SzHashArenaStart(hash->bucketCount);
    return hash;
}

// A new block holding the live pairs of the old one in its bucket order; the
// old block is left to the caller, who may still be reading from it.
SzHash *Rebuild(SzHash *old, int64_t buckets, int64_t arena)
{
    SzHash *fresh = NewBlock(buckets, arena);
    if (fresh == nullptr)
        return nullptr;
    SzHashBucket *oldBuckets = SzHashBuckets(old);
    for (int32_t i = 0; i < old->bucketCount; ++i) {
        if (!IsLive(oldBuckets[i]))
            continue;
        const char *key = SzHashText(old, oldBuckets[i].key);
        StorePair(fresh, ChooseBucket(fresh, key), key, SzHashText(old, oldBuckets[i].value));
    }
    return fresh;
}

// Makes the arena hold `need` more bytes and keeps a quarter of the buckets
// free of live pairs. The table itself when nothing had to change, a rebuilt
// one otherwise, NULL when memory is short.
SzHash *MakeRoom(SzHash *hash, int64_t need)
{
    const int32_t n = hash->bucketCount;
    const int32_t pairs = hash->pairCount;
    // Single precision, as the growth rule has always been computed.
    const bool grow = static_cast<float>(n - pairs) / static_cast<float>(n) < 0.25f;
    const int64_t buckets = grow ? 4 * static_cast<int64_t>(n) - 5 : n;
    if (hash->arenaFree <= need) {
        const int64_t average =
            pairs == 0 ? need : static_cast<int64_t>(static_cast<float>(hash->arenaSize) / static_cast<float>(pairs));
        return Rebuild(hash, buckets, hash->arenaSize + (n - pairs) * average + need);
    }
    if (grow)
        return Rebuild(hash, buckets, hash->arenaSize);
    return hash;
}

}  // namespace

SzHash *TLIBCSzHashAlloc(int arenaSize)
{
    return NewBlock(kFirstBuckets, arenaSize > kMinArena ? arenaSize : kMinArena);
}

void TLIBCSzHashFree(SzHash *hash)
{
    std::free(hash);
}

int TLIBCSzHashSetValue(SzHash **hash, const char *key, const char *value)
{
    if (hash == nullptr || *hash == nullptr || key == nullptr || value == nullptr)
        return -1;
    SzHash *table = *hash;
    int32_t at = ChooseBucket(table, key);
    if (at < 0)
        return -1;
    const size_t valueLength = std::strlen(value);
    const bool live = IsLive(SzHashBuckets(table)[at]);
    if (live) {
        char *old = SzHashText(table, SzHashBuckets(table)[at].value);
        if (valueLength <= std::strlen(old)) {
            std::memmove(old, value, valueLength + 1);  // the value may lie inside the old one
            return at;
        }
    }
    const int64_t need = static_cast<int64_t>(valueLength) + 1 + (live ? 0 : static_cast<int64_t>(std::strlen(key)) + 1);
    // key and value may point into the old block: it is released only after
    // they were copied into the new one.
    UniqueHash rebuilt;
    if (SzHash *room = MakeRoom(table, need); room == nullptr)
        return -1;
    else if (room != table) {
        rebuilt.reset(room);
        at = ChooseBucket(room, key);
        if (at < 0)
            return -1;
    }
    SzHash *target = rebuilt ? rebuilt.get() : table;
    if (live)
        SzHashBuckets(target)[at].value = ArenaCopy(target, value, valueLength);
    else
        StorePair(target, at, key, value);
    if (rebuilt) {
        *hash = rebuilt.release();
        std::free(table);
    }
    return at;
}

const char *TLIBCSzHashGetValue(SzHash *hash, const char *key)
{
    if (hash == nullptr || key == nullptr)
        return nullptr;
    const int32_t at = FindLive(hash, key);
    return at < 0 ? nullptr : SzHashText(hash, SzHashBuckets(hash)[at].value);
}

const char *TLIBCSzHashRemoveKey(SzHash *hash, const char *key)
{
    if (hash == nullptr || key == nullptr)
        return nullptr;
    const int32_t at = FindLive(hash, key);
    if (at < 0)
        return nullptr;
    SzHashBucket &bucket = SzHashBuckets(hash)[at];
    bucket.key = 0;  // the value stays set: the bucket now reads as removed
    hash->pairCount -= 1;
    return SzHashText(hash, bucket.value);
}

int TLIBCSzHashEnumKey(SzHash *hash, SzList **list)
{
    if (hash == nullptr)
        return -1;
    if (hash->pairCount == 0)
        return 0;
    SzHashBucket *buckets = SzHashBuckets(hash);
    int count = 0;
    for (int32_t i = 0; i < hash->bucketCount; ++i) {
        if (!IsLive(buckets[i]))
            continue;
        if (list != nullptr && TLIBCSzListPush(list, SzHashText(hash, buckets[i].key)) < 0)
            return -1;
        ++count;
    }
    return count;
}
