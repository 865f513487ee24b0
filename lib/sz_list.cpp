// SzList: strings kept in one heap block. The header is followed by the item
// table (32-bit offsets from the block's start) growing upward; the strings
// are stored downward from the block's end. All positions are offsets so that
// the block's accounting is that of the 32-bit machine on every host.
#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/tlibc.h"
#include "lib/tlibc_log.h"

namespace {

constexpr int32_t kMinSize = 512;
constexpr int32_t kHeader = sizeof(SzList);
constexpr int32_t kItem = sizeof(uint32_t);
constexpr int32_t kMaxSize = INT32_MAX;
static_assert(kHeader == 6 * 4, "the header is six 32-bit words");

enum class Order { Bytes, Case };

char *Base(SzList *list)
{
    return reinterpret_cast<char *>(list);
}

uint32_t *Items(SzList *list)
{
    return reinterpret_cast<uint32_t *>(Base(list) + kHeader);
}

char *At(SzList *list, int index)
{
    return Base(list) + Items(list)[index];
}

bool IsGap(SzList *list, int index)
{
    return Items(list)[index] == list->marker;
}

bool IsSorted(int mode)
{
    return mode == TLIBC_SORT_STRCMP || mode == TLIBC_SORT_CASE_UTF8;
}

Order OrderOf(int mode)
{
    return mode == TLIBC_SORT_CASE_UTF8 ? Order::Case : Order::Bytes;
}

// <0, 0, >0; in case order -2 on a comparison error.
int Compare(Order order, const char *a, const char *b)
{
    if (order == Order::Case)
        return TLIBCUnicodeUtf8StrCaseCmp(a, b);
    int c = std::strcmp(a, b);  // compares bytes as unsigned
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

struct SearchResult {
    bool found;
    int position;  // the equal item, or where str would keep the order
};

SearchResult Search(SzList *list, const char *str, Order order)
{
    int low = 0;
    int high = list->count - 1;
    while (low <= high) {
        int middle = low + (high - low) / 2;
        int c = Compare(order, str, At(list, middle));
        if (order == Order::Case && c == -2)
            return {false, low};
        if (c < 0)
            high = middle - 1;
        else if (c > 0)
            low = middle + 1;
        else
            return {true, middle};
    }
    return {false, low};
}

int LinearFind(SzList *list, const char *str, Order order)
{
    for (int i = 0; i < list->count; ++i) {
        if (!IsGap(list, i) && Compare(order, str, At(list, i)) == 0)
            return i;
    }
    return -1;
}

// The index of str, -1 when absent: by binary search when the list is kept
// in `order`, else by walking it.
int IndexOf(SzList *list, const char *str, Order order)
{
    if (IsSorted(list->sort) && OrderOf(list->sort) == order) {
        SearchResult r = Search(list, str, order);
        return r.found ? r.position : -1;
    }
    return LinearFind(list, str, order);
}

bool Holds(SzList *list, const char *str, Order order)
{
    return IndexOf(list, str, order) >= 0;
}

// An empty list of `size` bytes (not below the minimum) in a fresh block.
SzList *NewBlock(int32_t size, int32_t sort)
{
    auto *list = static_cast<SzList *>(std::malloc(static_cast<size_t>(size)));
    if (list == nullptr)
        return nullptr;
    list->size = size;
    list->count = 0;
    list->free = size - kHeader;
    list->sort = sort;
    list->strStart = static_cast<uint32_t>(size);
    list->marker = static_cast<uint32_t>(size - 1);
    Base(list)[list->marker] = '\0';
    return list;
}

// Copies the items into a new block of newSize bytes, each string downward
// from the end in item order; removed strings are left behind. The old block
// stays valid: the caller frees it once nothing points into it any more.
SzList *Rebuild(SzList *list, int32_t newSize)
{
    SzList *grown = NewBlock(newSize, list->sort);
    if (grown == nullptr)
        return nullptr;
    uint32_t *items = Items(grown);
    for (int i = 0; i < list->count; ++i) {
        if (IsGap(list, i)) {
            items[i] = grown->marker;
            continue;
        }
        const size_t bytes = std::strlen(At(list, i)) + 1;
        grown->strStart -= static_cast<uint32_t>(bytes);
        std::memcpy(Base(grown) + grown->strStart, At(list, i), bytes);
        items[i] = grown->strStart;
    }
    grown->count = list->count;
    grown->free = static_cast<int32_t>(grown->strStart) - kHeader - kItem * list->count;
    return grown;
}

int64_t LiveStringBytes(SzList *list)
{
    int64_t bytes = 0;
    for (int i = 0; i < list->count; ++i) {
        if (!IsGap(list, i))
            bytes += static_cast<int64_t>(std::strlen(At(list, i))) + 1;
    }
    return bytes;
}

// The block after as many doublings as it takes to free `cost` bytes, or
// NULL when no block within the 32-bit size could (nothing is allocated then).
SzList *GrowFor(SzList *list, int64_t cost)
{
    const int64_t used = kHeader + int64_t{kItem} * list->count + LiveStringBytes(list);
    int64_t size = list->size;
    do {
        if (size > kMaxSize / 2) {
            TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
            return nullptr;
        }
        size *= 2;
    } while (size - used < cost);
    SzList *grown = Rebuild(list, static_cast<int32_t>(size));
    if (grown == nullptr)
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
    return grown;
}

// Stores str at index; the caller has made sure that `cost` bytes are free.
void Place(SzList *list, int index, const char *str, size_t len, int64_t cost)
{
    list->strStart -= static_cast<uint32_t>(len + 1);
    char *copy = Base(list) + list->strStart;
    std::memmove(copy, str, len);
    copy[len] = '\0';
    uint32_t *items = Items(list);
    if (index < list->count) {
        std::memmove(items + index + 1, items + index, static_cast<size_t>(list->count - index) * kItem);
        ++list->count;
    } else {
        for (int i = list->count; i < index; ++i)
            items[i] = list->marker;
        list->count = index + 1;
    }
    items[index] = list->strStart;
    list->free -= static_cast<int32_t>(cost);
}

// Drops the items for which drop(i) holds, keeping the order of the others.
template <typename Predicate>
void RemoveWhere(SzList *list, Predicate drop)
{
    uint32_t *items = Items(list);
    int kept = 0;
    for (int i = 0; i < list->count; ++i) {
        if (!drop(i))
            items[kept++] = items[i];
    }
    list->free += kItem * (list->count - kept);
    list->count = kept;
}

void RemoveGaps(SzList *list)
{
    RemoveWhere(list, [list](int i) { return IsGap(list, i); });
}

// Heap sort: in place, and it stays inside the table whatever the comparison
// answers (a case comparison that fails counts as smaller both ways round).
void SortItems(SzList *list, Order order)
{
    uint32_t *items = Items(list);
    auto less = [&](int i, int j) {
        return Compare(order, Base(list) + items[i], Base(list) + items[j]) < 0;
    };
    auto siftDown = [&](int root, int end) {
        for (int child = 2 * root + 1; child < end; child = 2 * root + 1) {
            if (child + 1 < end && less(child, child + 1))
                ++child;
            if (!less(root, child))
                return;
            std::swap(items[root], items[child]);
            root = child;
        }
    };
    const int n = list->count;
    for (int i = n / 2 - 1; i >= 0; --i)
        siftDown(i, n);
    for (int end = n - 1; end > 0; --end) {
        std::swap(items[0], items[end]);
        siftDown(0, end);
    }
}

// Pushes the items of `from` (gap items aside) that `wanted` accepts.
template <typename Wanted>
int PushWhere(SzList **into, SzList *from, Wanted wanted)
{
    for (int i = 0; i < from->count; ++i) {
        if (IsGap(from, i) || !wanted(At(from, i)))
            continue;
        if (TLIBCSzListPush(into, At(from, i)) < 0)
            return -1;
    }
    return 0;
}

bool Any(const char *)
{
    return true;
}

SzList *OrInPlace(SzList **a, SzList *b, Order order)
{
    RemoveGaps(*a);
    if (!IsSorted((*a)->sort) && IsSorted(b->sort)) {
        SzList *list = *a;
        RemoveWhere(list, [&](int i) { return Holds(b, At(list, i), order); });
        return PushWhere(a, b, Any) < 0 ? nullptr : *a;
    }
    auto missing = [&](const char *str) { return !Holds(*a, str, order); };
    return PushWhere(a, b, missing) < 0 ? nullptr : *a;
}

SzList *OrNew(SzList *a, SzList *b, Order order)
{
    const int64_t used = int64_t{a->size} - a->free + int64_t{b->size} - b->free;
    if (used > kMaxSize) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    SzList *result = TLIBCSzListAlloc(static_cast<int>(used));
    if (result == nullptr)
        return nullptr;
    int rc = 0;
    if (!IsSorted(a->sort) && IsSorted(b->sort)) {
        rc = PushWhere(&result, b, Any);
        if (rc == 0)
            rc = PushWhere(&result, a, [&](const char *str) { return !Holds(b, str, order); });
    } else {
        // Both sorted: the result keeps their order; otherwise a's items
        // come first as they stand, then b's additions.
        if (IsSorted(a->sort) && IsSorted(b->sort))
            result->sort = a->sort;
        rc = PushWhere(&result, a, Any);
        if (rc == 0)
            rc = PushWhere(&result, b, [&](const char *str) { return !Holds(result, str, order); });
    }
    if (rc < 0) {
        TLIBCSzListFree(result);
        return nullptr;
    }
    return result;
}

}  // namespace

SzList *TLIBCSzListAlloc(int size)
{
    SzList *list = NewBlock(size > kMinSize ? size : kMinSize, 0);
    if (list == nullptr)
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
    return list;
}

void TLIBCSzListFree(SzList *list)
{
    std::free(list);
}

void TLIBCSzListReset(SzList *list)
{
    if (list == nullptr)
        return;
    list->count = 0;
    list->free = list->size - kHeader;
    list->strStart = static_cast<uint32_t>(list->size);
}

SzList *TLIBCSzListExpand(SzList *list)
{
    if (list == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    if (list->size > kMaxSize / 2) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    SzList *grown = Rebuild(list, list->size * 2);
    if (grown == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    std::free(list);
    return grown;
}

int TLIBCSzListInsert(SzList **list, int index, const char *str)
{
    if (list == nullptr || *list == nullptr || str == nullptr || index < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    SzList *current = *list;
    if (IsSorted(current->sort))
        index = Search(current, str, OrderOf(current->sort)).position;
    const size_t len = std::strlen(str);
    const int64_t gaps = index > current->count ? int64_t{index} - current->count : 0;
    const int64_t cost = static_cast<int64_t>(len) + 1 + kItem + kItem * gaps;
    if (cost <= current->free) {
        Place(current, index, str, len, cost);
        return index;
    }
    SzList *grown = GrowFor(current, cost);
    if (grown == nullptr)
        return -1;
    // str may live in the old block: copy it before that block goes.
    Place(grown, index, str, len, cost);
    std::free(current);
    *list = grown;
    return index;
}

int TLIBCSzListPush(SzList **list, const char *str)
{
    if (list == nullptr || *list == nullptr || str == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return TLIBCSzListInsert(list, (*list)->count, str);
}

int TLIBCSzListUnshift(SzList **list, const char *str)
{
    if (list == nullptr || *list == nullptr || str == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return TLIBCSzListInsert(list, 0, str);
}

const char *TLIBCSzListGet(SzList *list, int index)
{
    if (list == nullptr || index < 0 || index >= list->count) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return At(list, index);
}

char *TLIBCSzListRemove(SzList *list, int index)
{
    if (list == nullptr || index < 0 || index >= list->count) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char *str = At(list, index);
    uint32_t *items = Items(list);
    std::memmove(items + index, items + index + 1, static_cast<size_t>(list->count - index - 1) * kItem);
    --list->count;
    list->free += kItem;
    return str;
}

char *TLIBCSzListShift(SzList *list)
{
    return TLIBCSzListRemove(list, 0);
}

char *TLIBCSzListPop(SzList *list)
{
    return TLIBCSzListRemove(list, list != nullptr ? list->count - 1 : 0);
}

int TLIBCSzListFind(SzList *list, const char *str)
{
    if (list == nullptr || str == nullptr || list->sort == TLIBC_SORT_CASE_UTF8) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return IndexOf(list, str, Order::Bytes);
}

int TLIBCSzListCaseFind(SzList *list, const char *str)
{
    if (list == nullptr || str == nullptr || list->sort == TLIBC_SORT_STRCMP) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return IndexOf(list, str, Order::Case);
}

void TLIBCSzListSort(SzList *list, int mode)
{
    if (list == nullptr)
        return;
    // A list that already carries a mode is only relabelled.
    if (list->sort == 0 && (mode & TLIBC_SORT_STRCMP) != 0) {
        RemoveGaps(list);
        SortItems(list, Order::Bytes);
    } else if (list->sort == 0 && (mode & TLIBC_SORT_CASE_UTF8) != 0) {
        RemoveGaps(list);
        SortItems(list, Order::Case);
    }
    list->sort = mode;
}

int TLIBCSzListDump2Str(SzList *list, const char *separator, char *buf, int size)
{
    if (list == nullptr || separator == nullptr || buf == nullptr || size <= 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        TLIBC_LOG(LOG_ERR, "Parameter error");
        return -1;
    }
    std::memset(buf, 0, static_cast<size_t>(size));
    const size_t sepLen = std::strlen(separator);
    size_t joined = 0;
    for (int i = 0; i < list->count; ++i) {
        const char *item = At(list, i);
        const size_t itemLen = std::strlen(item);
        const size_t added = itemLen + (i > 0 ? sepLen : 0);
        if (joined + added >= static_cast<size_t>(size)) {
            TLIBC_ERR_SET(TLIBC_ERR_TOO_LONG);
            return -1;
        }
        if (i > 0)
            std::memcpy(buf + joined, separator, sepLen);
        std::memcpy(buf + joined + added - itemLen, item, itemLen);
        joined += added;
    }
    return static_cast<int>(joined);
}

SzList *TLIBCSzListOr(SzList **a, SzList *b, int option)
{
    if (a == nullptr || *a == nullptr || b == nullptr ||
        (IsSorted((*a)->sort) && IsSorted(b->sort) && (*a)->sort != b->sort)) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // Items are equal as the sorted list orders them; bytes when neither is.
    const Order order = IsSorted((*a)->sort) ? OrderOf((*a)->sort)
                        : IsSorted(b->sort)  ? OrderOf(b->sort)
                                             : Order::Bytes;
    if ((option & TLIBC_SZLIST_OR_NEW) != 0)
        return OrNew(*a, b, order);
    return OrInPlace(a, b, order);
}
