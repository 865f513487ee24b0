// Keeps exceptions inside the library: a std::string or container that
// cannot allocate becomes the out-of-memory code and a failure result.
#pragma once

#include <new>

#include "lib/tlibc.h"

// Runs `body` and returns its result, or stores the out-of-memory code and
// returns `failure` when it could not allocate. The code is stored with the
// file and line of the call, like TLIBC_ERR_SET there would. The builtins
// rather than std::source_location: clang before 15 cannot build that one
// with this standard library.
template <typename Body>
int FailOnBadAlloc(Body body, int failure = -1, const char *file = __builtin_FILE(), int line = __builtin_LINE())
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        TLIBCErrSet(TLIBC_ERR_OUT_OF_MEMORY, file, line);
        return failure;
    }
}
