// Reads a stream line by line, each line whole however long, line feed
// included when present. Lines may hold NUL bytes.
#pragma once

#include <stdio_ext.h>
#include <sys/types.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

class LineReader {
public:
    // The stream is the reader's alone: no locking per line.
    explicit LineReader(FILE *stream) : stream_(stream) { __fsetlocking(stream, FSETLOCKING_BYCALLER); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader() { std::free(line_); }

    // False at the end of the stream, on a read error or when memory for a
    // long line runs out: AtEnd tells the first from the others.
    bool Next()
    {
        length_ = getline(&line_, &capacity_, stream_);
        return length_ >= 0;
    }
    char *Line() const { return line_; }
    size_t Size() const { return static_cast<size_t>(length_); }
    // The length as the int the line functions take; longer lines are cut
    // short there, never read beyond.
    int Length() const { return length_ > INT_MAX ? INT_MAX : static_cast<int>(length_); }
    bool AtEnd() const { return std::feof(stream_) != 0; }

private:
    FILE *stream_;
    char *line_ = nullptr;
    size_t capacity_ = 0;
    ssize_t length_ = -1;
};
