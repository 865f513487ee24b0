// Keeps exceptions inside the library: a std::string or container that
// cannot allocate becomes the out-of-memory code and a failure result.
#pragma once

#include <new>

#include "lib/tlibc.h"

template <typename Body>
int FailOnBadAlloc(Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        TLIBC_ERR_SET(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
}
