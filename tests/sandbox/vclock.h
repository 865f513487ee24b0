// The virtual clock that tests/sandbox/vclock.cpp, preloaded, gives the
// programs a test runs in the machine sandbox.
#pragma once

#include <cstdint>

namespace sandbox {

// What every process with the library shares, in one file; all starts at 0.
inline constexpr const char *kVirtualClockFile = "/run/sandbox/vclock";

// A timed wait in progress. Waits end in the order of their deadlines, and
// only while no other task of the machine is running.
struct VirtualClockWaiter {
    int64_t tid;       // the waiting task (thread); 0: a free slot
    int64_t deadline;  // the value of `ahead` at which its wait times out
    // 1 while the waiter looks whether it may end: it runs, but does no work
    // of its program, so others do not count it as busy.
    int64_t checking;
};

// Waits beyond this many at once are not seen by the others: they cannot
// hold the others back.
inline constexpr int kVirtualClockWaiters = 64;

struct VirtualClockShared {
    // How many nanoseconds the virtual clocks run ahead of the real ones.
    int64_t ahead;
    // When not 0, no wait moves `ahead` past this value: a wait that would
    // goes as far as it, sets `waiting` to it and waits for real until the process
    // that set the hold gives it back (0) or has ended; a semaphore wait goes
    // on waiting for its semaphore there, and ends when it is given. So a process that
    // must act at a virtual moment acts before any program's clock passes it.
    int64_t hold;
    // The hold at which a wait stands: a wait that read the hold just before
    // a holder set another does not tell the new one reached.
    int64_t waiting;
    int64_t holder;   // the process that set the hold
    // When not 0, the time of day stands at this moment (nanoseconds since
    // the epoch) plus `ahead`: only the waits move it on, so a program reads
    // exactly the moment a test chose, however long it took to get there.
    int64_t pinned;
    VirtualClockWaiter waiters[kVirtualClockWaiters];
};

}  // namespace sandbox
