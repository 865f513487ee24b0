#include "lib/line_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

// A file whose size is known is read whole up to this size; a larger one,
// or one that tells no size (as /proc's files do), in blocks, the first of
// this many bytes.
constexpr size_t kWholeFileMax = size_t{1} << 20;
constexpr size_t kFirstBlock = size_t{64} << 10;

size_t FirstCapacity(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return kFirstBlock;
    // The file's bytes, one more for the read that finds its end, one for
    // the NUL after the last line.
    return std::min(static_cast<size_t>(st.st_size), kWholeFileMax) + 2;
}

}  // namespace

LineReader::~LineReader()
{
    std::free(buffer_);
}

bool LineReader::Grow()
{
    const size_t capacity = capacity_ == 0 ? FirstCapacity(fd_) : capacity_ * 2;
    if (capacity <= capacity_) {
        state_ = State::kNoMemory;
        return false;
    }
    char *grown = static_cast<char *>(std::realloc(buffer_, capacity));
    if (grown == nullptr) {
        state_ = State::kNoMemory;
        return false;
    }
    buffer_ = grown;
    capacity_ = capacity;
    return true;
}

bool LineReader::Fill(size_t &scanned)
{
    if (start_ > 0) {
        std::memmove(buffer_, buffer_ + start_, filled_ - start_);
        filled_ -= start_;
        scanned -= start_;
        start_ = 0;
        end_ = 0;
    }
    if (capacity_ < filled_ + 2 && !Grow())
        return false;
    ssize_t got;
    do
        got = read(fd_, buffer_ + filled_, capacity_ - 1 - filled_);
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        state_ = got == 0 ? State::kAtEnd : State::kReadFailed;
        return false;
    }
    filled_ += static_cast<size_t>(got);
    return true;
}

bool LineReader::NextAfterFill()
{
    size_t scanned = filled_;
    while (state_ == State::kReading && Fill(scanned)) {
        if (const void *feed = std::memchr(buffer_ + scanned, '\n', filled_ - scanned)) {
            end_ = static_cast<size_t>(static_cast<const char *>(feed) - buffer_) + 1;
            return true;
        }
        scanned = filled_;
    }
    // The last line without its line feed, or what came before a read
    // error; a line for which there was no memory is not given.
    if (state_ == State::kNoMemory || start_ == filled_)
        return false;
    end_ = filled_;
    return true;
}
