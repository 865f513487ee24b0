// The files that the high-availability package leaves in "/tmp", where any
// user can put a file or a link of their own at the same name first: they
// count only when they are regular files that root owns.
#pragma once

#include "lib/unique.h"

// The file open for reading when the name itself (a link is not followed)
// is a regular file owned by root; otherwise none, with errno telling why
// (EPERM for a file that root does not own or that is not regular).
UniqueFile HAOpenRootFile(const char *path);
// A stream in the mode on the descriptor, which it then owns; none (the
// descriptor closed) when there is no descriptor or fdopen fails.
UniqueFile HAFileStream(UniqueFd fd, const char *mode);
