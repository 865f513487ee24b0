// Keeps exceptions inside the library: a std::string or container that
// cannot allocate becomes the out-of-memory code and a failure result.
#pragma once

#include <new>
#include <source_location>

#include "lib/tlibc.h"

// Runs `body` and returns its result, or stores the out-of-memory code and
// returns `failure` when it could not allocate. The code is stored with the
// file and line of the call, like TLIBC_ERR_SET there would.
template <typename Body>
int FailOnBadAlloc(Body body, int failure = -1, std::source_location where = std::source_location::current())
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        TLIBCErrSet(TLIBC_ERR_OUT_OF_MEMORY, where.file_name(), static_cast<int>(where.line()));
        return failure;
    }
}
