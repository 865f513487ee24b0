// The rewrite that the key=value writers share: the old file's lines go one
// by one through the caller into a temporary file beside it, the caller adds
// what is left, and the new file takes the old one's place by rename, so that
// readers see either the old or the new file whole, and the directory is
// synced, so that a power cut after the call keeps the new one (a sync that
// fails after the rename is logged: the change is made all the same).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include "lib/line_reader.h"

struct LineRewrite {
    // Writes what becomes of one line of the old file. False ends the
    // rewrite; the callee has stored the error code.
    std::function<bool(FILE *out, const LineReader &line)> line;
    // Writes what follows the old lines; endsOpen when the last of them has
    // no line feed. False as for `line`.
    std::function<bool(FILE *out, bool endsOpen)> end;
    // Told, with the rename's errno, when the new file could not take the
    // old one's place; may be empty.
    std::function<void(int error)> notMoved;
};

// Rewrites path from old, the file open for reading, or from nothing when
// old is NULL: the new file then takes the owner, group and mode of `fresh`
// instead of old's. 0, or -1 with the error code stored: the old file's
// state cannot be had (STAT_FAILED), it is a directory or the temporary file
// cannot be made (OPEN_FAILED), a line cannot be read in full or the new file
// cannot be written (WRITE_FAILED), the rename fails (RENAME_FAILED).
int TLIBIRewriteLines(const char *path, FILE *old, const struct stat &fresh, const LineRewrite &rewrite);
