// System V semaphore sets that root processes share with the other programs
// of the system under a fixed key and an open mode. Any user may make a set
// under such a key first, at any value, and a set at 0 would keep every
// taker waiting; so a set is used only when root made it.
#pragma once

#include <sys/types.h>

// The id of the set of one semaphore under key into *semid: the set root
// made, or one made now (exclusively, with mode and the value freeValue) in
// place of a missing set or of one another user made, which is removed
// first. Of root processes here at once, the one whose make comes second
// finds the other's set, and both share it. 1 with the id, or 0; 1 with -1
// when an existing set could not be opened (errno tells why).
[[nodiscard]] int TLIBIRootSemGet(key_t key, int mode, int freeValue, int *semid);
