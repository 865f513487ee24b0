// System V semaphore sets that root processes share with the other programs
// of the system under a fixed key and an open mode. Any user may make a set
// under such a key first, at any value, and a set at 0 would keep every
// taker waiting; so a set is used only when root made it.
//
// Any user may also operate on root's set: take it without undo and end, or
// keep a set-user-id program waiting after the take, write any value into it
// in a loop, or fill the system with sets of their own so that no other can
// be made. Nothing a user can make, hold, fill or write into can tell root's
// takers apart, so they are kept apart by what only root can hold: an
// advisory lock (flock) on a file per key in a directory only root can write
// (kRootSemLockDir). Root's takers hold that lock first, then the shared set
// as the peers that use the set alone do, and that lock alone when the set
// cannot be had or operated on. Peers that use the shared set alone work as
// before; a hold of theirs, like a user's, is taken over after the limit.
#pragma once

#include <sys/types.h>

#include <ctime>

// The id of the set of one semaphore under key into *semid: the set root
// made, or one made now (exclusively, with mode and the value freeValue) in
// place of a missing set or of one another user made, which is removed
// first. Of root processes here at once, the one whose make comes second
// finds the other's set, and both share it. A user who keeps making the set
// anew delays the get by two seconds at most. 1 with the id, or 0; 1 with -1
// when an existing set could not be opened (errno tells why).
[[nodiscard]] int TLIBIRootSemGet(key_t key, int mode, int freeValue, int *semid);

// Where root's own locks lie, one file "sem_0x%08x" per key of a shared
// set, holding the pid of the process that holds it. Made 0700 (its parent
// 0755) where missing; refused when it or a directory above it is not root's
// or is writable by others.
constexpr const char *kRootSemLockDir = "/run/tovasdk/rootsem";

// Takes root's own lock of key, waiting up to limit, then semaphore 0 of
// semid, the set under key that TLIBIRootSemGet gave with the free value 1
// (one holder), with SEM_UNDO. A hold of the set whose process has ended is
// recovered at once, a value above 1 put back, and a hold by any other
// process taken over once the limit has passed; each is logged. The lock is
// held until TLIBIRootSemGive or the end of the process, never by a child.
// 1 held. With no set (semid < 0), or one that cannot be operated on, the
// take holds by root's own lock alone: 1 as well, the set's error logged and
// put in *setError (when given; else 0 there). 0 not held: errno EAGAIN when
// another root taker held root's own lock all the limit (logged with its
// pid), else the error that kept root's own lock from being taken.
[[nodiscard]] int TLIBIRootSemTake(key_t key, int semid, const timespec &limit, int *setError = nullptr);

// Gives semaphore 0 of semid back (+1, SEM_UNDO; a value a user raised to
// the largest is put back to 1), then root's own lock of key when this
// process holds it, whatever happened to the set. A take of this process
// that held by root's own lock alone, or took another set than semid, gets
// only that lock back: no set is given (logged when semid names one), and
// the answer is 0 with EINVAL, as for no set. Else 1, or 0 when the set's
// give failed (errno; with semid < 0, EINVAL).
[[nodiscard]] int TLIBIRootSemGive(key_t key, int semid);
