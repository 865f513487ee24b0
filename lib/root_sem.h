// System V semaphore sets that root processes share with the other programs
// of the system under a fixed key and an open mode. Any user may make a set
// under such a key first, at any value, and a set at 0 would keep every
// taker waiting; so a set is used only when root made it.
//
// Any user may also operate on root's set: take it without undo and end, so
// that nobody ever gives it back, or write any value into it. Root's takers
// therefore take it through TLIBIRootSemTake, which recovers a hold that no
// live process keeps, takes over a user's hold after the limit, and keeps
// root's takers apart by a second set, of the same key with kRootSemOwnBit
// flipped, that only root may touch. Peers that use the shared set alone work as
// before.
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

// The bit whose flip turns the key of a shared set into the key of root's
// own set beside it, and back: the two keys never meet.
constexpr key_t kRootSemOwnBit = 0x40000000;

// Takes semaphore 0 of semid, the set under key that TLIBIRootSemGet gave
// with the free value 1 (one holder), with SEM_UNDO, waiting up to limit. A
// hold whose process has ended is recovered, a value above 1 put back, and a
// hold by a live process of another user taken over once the limit has
// passed; each is logged. 1 held; 0 not (errno EAGAIN when a live root process held it all
// the limit, which is logged with its pid; else the error that stopped it).
[[nodiscard]] int TLIBIRootSemTake(key_t key, int semid, const timespec &limit);

// Gives semaphore 0 of semid back (+1, SEM_UNDO), and with it root's own set
// when this process holds that. 1, or 0 when the give failed (errno).
[[nodiscard]] int TLIBIRootSemGive(key_t key, int semid);
