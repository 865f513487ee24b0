// The structures measured here live in large heap blocks. Left alone, glibc
// hands such blocks back to the system when they are freed (by munmap above
// its mmap threshold, which moves as blocks come and go, or by trimming the
// top of the heap), so that one round pays the page faults of a fresh block
// and the next does not, and two runs of the same program differ by half.
// A long-running caller sees the steady state, which is what is measured:
// freed blocks stay in the heap, and each benchmark warms up first.
#pragma once

#include <malloc.h>

// The largest threshold glibc takes (32 MiB on 64-bit machines); blocks
// above it are still mapped afresh each time, in every round alike.
inline constexpr int kSteadyMmapThreshold = static_cast<int>(4 * 1024 * 1024 * sizeof(long));
inline constexpr double kWarmUpSeconds = 0.5;

inline bool KeepHeapSteady()
{
    return mallopt(M_MMAP_THRESHOLD, kSteadyMmapThreshold) == 1 && mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
}
