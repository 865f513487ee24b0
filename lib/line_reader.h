// Reads a file line by line, each line whole however long, line feed
// included when present. Lines may hold NUL bytes. The file comes in large
// blocks into one buffer in which the lines are found, so that a line costs
// neither a copy nor a system call of its own.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <string_view>

class LineReader {
public:
    // The descriptor stays the caller's; the reader reads from where it is.
    explicit LineReader(int fd) : fd_(fd) {}
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader();

    // False at the end of the file, on a read error or when memory for a
    // long line runs out: AtEnd tells the first from the others. A line cut
    // short by a read error is still given.
    bool Next()
    {
        if (terminated_)
            buffer_[end_] = covered_;
        terminated_ = false;
        start_ = end_;
        const void *feed = start_ < filled_ ? std::memchr(buffer_ + start_, '\n', filled_ - start_) : nullptr;
        if (feed == nullptr)
            return NextAfterFill();
        end_ = static_cast<size_t>(static_cast<const char *>(feed) - buffer_) + 1;
        return true;
    }
    // The next line whose bytes hold needle, the lines before it passed over
    // unseen: the buffer is searched for the needle rather than walked line
    // by line. An empty needle is in every line.
    bool NextHolding(std::string_view needle)
    {
        if (needle.empty())
            return Next();
        for (;;) {
            if (terminated_) {
                buffer_[end_] = covered_;
                terminated_ = false;
            }
            const char *from = buffer_ + end_;
            const size_t left = filled_ - end_;
            const char *hit =
                left > 0 ? static_cast<const char *>(memmem(from, left, needle.data(), needle.size())) : nullptr;
            // To the hit's line; without one, to the last line the buffer
            // holds, which may go on in what is not read yet.
            const char *limit = hit != nullptr ? hit : from + left;
            if (const void *feed = left > 0 ? memrchr(from, '\n', static_cast<size_t>(limit - from)) : nullptr)
                end_ = static_cast<size_t>(static_cast<const char *>(feed) - buffer_) + 1;
            if (!Next())
                return false;
            if (hit != nullptr || Bytes().find(needle) != std::string_view::npos)
                return true;
        }
    }
    // The line with a NUL byte after it. The caller may change its bytes
    // until the next call of Next. Bytes and Text leave the buffer as it is,
    // which spares the next line's search waiting on that write.
    char *Line() const
    {
        if (!terminated_ && buffer_ != nullptr) {
            covered_ = buffer_[end_];
            buffer_[end_] = '\0';
            terminated_ = true;
        }
        return buffer_ + start_;
    }
    size_t Size() const { return end_ - start_; }
    // The length as the int the line functions take; longer lines are cut
    // short there, never read beyond.
    int Length() const { return Size() > INT_MAX ? INT_MAX : static_cast<int>(Size()); }
    // Every byte of the line.
    std::string_view Bytes() const { return {buffer_ + start_, Size()}; }
    // The line as C text sees it: up to its first NUL byte.
    std::string_view Text() const { return {buffer_ + start_, strnlen(buffer_ + start_, Size())}; }
    bool AtEnd() const { return state_ == State::kAtEnd; }

private:
    enum class State { kReading, kAtEnd, kReadFailed, kNoMemory };

    // The line when no line feed follows the current line's start in the
    // buffer: more is read, keeping that line and making room for it.
    bool NextAfterFill();
    // Reads more after what the buffer holds; false when nothing more came.
    // `scanned` follows the bytes when the current line is moved to the
    // buffer's start.
    bool Fill(size_t &scanned);
    bool Grow();

    int fd_;
    char *buffer_ = nullptr;
    size_t capacity_ = 0;  // one byte more than a read may fill: the NUL after a line
    size_t filled_ = 0;
    size_t start_ = 0;     // the current line
    size_t end_ = 0;
    // The NUL after the current line, set when it is first asked for, and
    // the byte it covers.
    mutable char covered_ = '\0';
    mutable bool terminated_ = false;
    State state_ = State::kReading;
};
