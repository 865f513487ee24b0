// Host records and handles, cleared without writing their path buffers
// whole, and the spares that keep their memory from one enumeration to the
// next.
#include <cstddef>
#include <cstring>
#include <new>

#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

namespace {

static_assert(offsetof(TOVAEBoxHandle, infoPath) + TOVA_EBOX_PATH_SIZE == offsetof(TOVAEBoxHandle, host),
              "the handle's paths stand before all its other fields");
static_assert(offsetof(TOVAEBoxHost, hostPath) + TOVA_EBOX_PATH_SIZE == offsetof(TOVAEBoxHost, host),
              "the record's path stands between its ids and its numbers");

// More than the records of the largest machine's enumeration (a host record
// and a unit record per unit); past this a block goes back to the heap.
constexpr int kSpareMost = 64;

// The blocks of one size kept by a thread. Trivially destructible, so that
// its storage outlives the thread's other objects: a list freed by one of
// their destructors after Drain goes straight back to the heap.
struct Spares {
    void *blocks[kSpareMost];
    int count;
    bool drained;

    void *Take(size_t size)
    {
        return count > 0 ? blocks[--count] : ::operator new(size, std::nothrow);
    }
    void Give(void *block)
    {
        if (block == nullptr)
            return;
        if (drained || count == kSpareMost)
            ::operator delete(block);
        else
            blocks[count++] = block;
    }
    void Drain()
    {
        while (count > 0)
            ::operator delete(blocks[--count]);
        drained = true;
    }
};

thread_local Spares gHosts{};
thread_local Spares gHandles{};

// Gives the spares back to the heap when the thread ends.
struct SparesDrain {
    SparesDrain() = default;
    SparesDrain(const SparesDrain &) = delete;
    SparesDrain &operator=(const SparesDrain &) = delete;
    ~SparesDrain()
    {
        gHosts.Drain();
        gHandles.Drain();
    }
};

void HostClear(TOVAEBoxHost *host)
{
    memset(host, 0, offsetof(TOVAEBoxHost, hostPath));
    host->hostPath[0] = '\0';
    memset(reinterpret_cast<char *>(host) + offsetof(TOVAEBoxHost, host), 0,
           offsetof(TOVAEBoxHost, handle) - offsetof(TOVAEBoxHost, host));
    TOVAIEBoxHandleClear(&host->handle);
    host->next = nullptr;
}

// Made at the first use of the spares, a take or a give. What the thread's other objects
// give back as they end reaches the heap whether they end before the drain
// (into the spares it then empties) or after it (past them).
void Keep()
{
    thread_local const SparesDrain drain;
}

}  // namespace

void TOVAIEBoxHandleClear(TOVAEBoxHandle *handle)
{
    handle->gpioPath[0] = '\0';
    handle->infoPath[0] = '\0';
    memset(reinterpret_cast<char *>(handle) + offsetof(TOVAEBoxHandle, host), 0,
           sizeof *handle - offsetof(TOVAEBoxHandle, host));
}

TOVAEBoxHost *TOVAIEBoxHostNew()
{
    Keep();
    void *block = gHosts.Take(sizeof(TOVAEBoxHost));
    if (block == nullptr)
        return nullptr;
    auto *host = new (block) TOVAEBoxHost;
    HostClear(host);
    return host;
}

void TOVAIEBoxHostDelete(TOVAEBoxHost *host)
{
    // A thread may free what another made: its spares too go back at its end.
    Keep();
    gHosts.Give(host);
}

TOVAEBoxHandle *TOVAIEBoxHandleNew()
{
    Keep();
    void *block = gHandles.Take(sizeof(TOVAEBoxHandle));
    if (block == nullptr)
        return nullptr;
    auto *handle = new (block) TOVAEBoxHandle;
    TOVAIEBoxHandleClear(handle);
    return handle;
}

void TOVAIEBoxHandleDelete(TOVAEBoxHandle *handle)
{
    Keep();
    gHandles.Give(handle);
}
