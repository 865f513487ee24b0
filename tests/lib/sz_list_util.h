// Small helpers for tests that fill or read a SzList.
#pragma once

#include <string>
#include <vector>

#include "lib/tlibc.h"

// Owns a list for the length of a test; functions that may move the block
// take &list.p.
struct OwnedList {
    explicit OwnedList(int size = 0) : p(TLIBCSzListAlloc(size)) {}
    OwnedList(const OwnedList &) = delete;
    OwnedList &operator=(const OwnedList &) = delete;
    ~OwnedList() { TLIBCSzListFree(p); }
    SzList *p;
};

inline std::vector<std::string> Contents(SzList *list)
{
    std::vector<std::string> items;
    for (int i = 0; i < list->count; ++i)
        items.emplace_back(TLIBCSzListGet(list, i));
    return items;
}

using Strings = std::vector<std::string>;
