// Marks the error record before a call, so that a test can see whether the
// call stored a code: a success never touches the record.
#pragma once

#include "lib/tlibc.h"

// A code that no library function stores.
constexpr int kUntouched = 0x7700;

inline void MarkRecord()
{
    TLIBCErrSet(kUntouched, "marker", 1);
}
