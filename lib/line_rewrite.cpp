#include "lib/line_rewrite.h"

#include <cerrno>

#include "lib/temp_file.h"
#include "lib/tlibc.h"

namespace {

// Every line of old through the caller; false with the error code stored.
// Nothing has read from old's stream, so its descriptor is where it began.
bool MoveLines(FILE *old, FILE *out, const LineRewrite &rewrite, bool *endsOpen)
{
    LineReader reader(fileno(old));
    while (reader.Next()) {
        if (!rewrite.line(out, reader))
            return false;
        *endsOpen = reader.Bytes().back() != '\n';
    }
    // Stopping short of the end (a read error, no memory for a long line)
    // would drop the rest of the file from the rewrite.
    if (!reader.AtEnd()) {
        TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
        return false;
    }
    return true;
}

}  // namespace

int TLIBIRewriteLines(const char *path, FILE *old, const struct stat &fresh, const LineRewrite &rewrite)
{
    struct stat like = fresh;
    if (old != nullptr) {
        if (fstat(fileno(old), &like) != 0) {
            TLIBC_ERR_SET(TLIBC_ERR_STAT_FAILED);
            return -1;
        }
        if (S_ISDIR(like.st_mode)) {
            TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
            return -1;
        }
    }
    TempFileBeside temp;
    if (!temp.Create(path)) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    bool endsOpen = false;
    if (old != nullptr && !MoveLines(old, temp.Stream(), rewrite, &endsOpen))
        return -1;
    if (!rewrite.end(temp.Stream(), endsOpen))
        return -1;
    if (!temp.Finish(like)) {
        TLIBC_ERR_SET(TLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    if (!temp.MoveOver(path)) {
        if (rewrite.notMoved)
            rewrite.notMoved(errno);
        TLIBC_ERR_SET(TLIBC_ERR_RENAME_FAILED);
        return -1;
    }
    return 0;
}
