// Where the parts of an SzHash block lie, for the functions that walk its
// buckets. Offsets are from the block's start; 0 marks an unset key or value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/tlibc.h"

static_assert(sizeof(SzHash) == 20, "the header is five 32-bit words");
static_assert(sizeof(SzHashBucket) == 8, "a bucket is two 32-bit offsets");

inline SzHashBucket *SzHashBuckets(SzHash *hash)
{
    return reinterpret_cast<SzHashBucket *>(reinterpret_cast<unsigned char *>(hash) + sizeof(SzHash));
}

inline char *SzHashText(SzHash *hash, uint32_t offset)
{
    return reinterpret_cast<char *>(hash) + offset;
}

// Offset of the first arena byte of a table with `buckets` buckets.
inline uint32_t SzHashArenaStart(int32_t buckets)
{
    return static_cast<uint32_t>(sizeof(SzHash) + sizeof(SzHashBucket) * static_cast<size_t>(buckets));
}
