// Owners of a list or a table that the functions they are passed to may
// replace by a larger block: the owner always frees the current one.
#pragma once

#include "lib/tlibc.h"

struct OwnedSzList {
    SzList *list;
    explicit OwnedSzList(int size) : list(TLIBCSzListAlloc(size)) {}
    OwnedSzList(const OwnedSzList &) = delete;
    OwnedSzList &operator=(const OwnedSzList &) = delete;
    ~OwnedSzList() { TLIBCSzListFree(list); }
};

struct OwnedSzHash {
    SzHash *hash;
    explicit OwnedSzHash(int arenaSize) : hash(TLIBCSzHashAlloc(arenaSize)) {}
    OwnedSzHash(const OwnedSzHash &) = delete;
    OwnedSzHash &operator=(const OwnedSzHash &) = delete;
    ~OwnedSzHash() { TLIBCSzHashFree(hash); }
};
