// Small owners and views for tests that fill or read an SzHash or SzList.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/sz_hash_layout.h"
#include "lib/tlibc.h"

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
            TLIBCSzHashSetValue(&hash, key, value);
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

struct List {
    SzList *list = TLIBCSzListAlloc(0);
    List() = default;
    List(std::initializer_list<const char *> items)
    {
        for (const char *item : items)
            TLIBCSzListPush(&list, item);
    }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    ~List() { TLIBCSzListFree(list); }

    std::vector<std::string> Items() const
    {
        std::vector<std::string> items;
        for (int i = 0; i < list->count; ++i)
            items.emplace_back(TLIBCSzListGet(list, i));
        return items;
    }
};

using Pairs = std::map<std::string, std::string>;
using Items = std::vector<std::string>;

}  // namespace hashtest
