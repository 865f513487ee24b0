// The disk layer's owner of a pipe from a drive tool: closed and waited for
// on every path out of the reader.
#pragma once

#include <cstdio>
#include <memory>

#include "lib/tlibc.h"

struct TOVADiskPipeCloser {
    void operator()(FILE *stream) const { (void)TLIBCPclose(stream); }  // only the output is wanted
};
using TOVADiskPipe = std::unique_ptr<FILE, TOVADiskPipeCloser>;
