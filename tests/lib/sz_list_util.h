// Small helpers for tests that fill or read a SzList.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "lib/tlibc.h"

// Owns a list for the length of a test, empty or holding the given items in
// that order; functions that may move the block take &list.p.
struct OwnedList {
    explicit OwnedList(int size = 0) : p(TLIBCSzListAlloc(size)) {}
    OwnedList(std::initializer_list<const char *> items) : OwnedList()
    {
        for (const char *item : items)
            EXPECT_GE(TLIBCSzListPush(&p, item), 0);
    }
    OwnedList(const OwnedList &) = delete;
    OwnedList &operator=(const OwnedList &) = delete;
    ~OwnedList() { TLIBCSzListFree(p); }
    SzList *p;
};

using Strings = std::vector<std::string>;

// The first `count` items, all of them by default; "(null)" stands for an
// index that holds no item.
inline Strings Contents(SzList *list, int count = -1)
{
    Strings items;
    for (int i = 0; i < (count < 0 ? list->count : count); ++i) {
        const char *item = TLIBCSzListGet(list, i);
        items.emplace_back(item != nullptr ? item : "(null)");
    }
    return items;
}
