// Reads a stream line by line, each line whole however long, line feed
// included when present.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

class LineReader {
public:
    explicit LineReader(FILE *stream) : stream_(stream) {}
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader() { std::free(line_); }

    // False at the end of the stream or on a read error (see Failed).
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
    bool Failed() const { return std::ferror(stream_) != 0; }

private:
    FILE *stream_;
    char *line_ = nullptr;
    size_t capacity_ = 0;
    ssize_t length_ = -1;
};
