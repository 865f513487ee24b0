// A small owner and view for tests that fill or read an SzHash.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "lib/sz_hash_layout.h"
#include "lib/tlibc.h"
#include "tests/lib/sz_list_util.h"

namespace hashtest {

// A table filled with the given pairs, in that order.
struct Hash {
    SzHash *hash = TLIBCSzHashAlloc(0);
    Hash() = default;
    Hash(std::initializer_list<std::pair<const char *, const char *>> pairs) { SetAll(pairs); }
    template <typename PairRange>
    void SetAll(const PairRange &pairs)
    {
        for (const auto &[key, value] : pairs)
            EXPECT_GE(TLIBCSzHashSetValue(&hash, key, value), 0);
    }
    Hash(const Hash &) = delete;
    Hash &operator=(const Hash &) = delete;
    ~Hash() { TLIBCSzHashFree(hash); }

    // The live pairs, whatever their buckets.
    std::map<std::string, std::string> Pairs() const
    {
        std::map<std::string, std::string> pairs;
        const SzHashBucket *buckets = SzHashBuckets(hash);
        for (int i = 0; i < hash->bucketCount; ++i) {
            if (buckets[i].key != 0)
                pairs[SzHashText(hash, buckets[i].key)] = SzHashText(hash, buckets[i].value);
        }
        return pairs;
    }
};

using Pairs = std::map<std::string, std::string>;

}  // namespace hashtest
