// A reader that watches a file's name while a writer replaces the file, as
// a program of the machine would read it at any moment: each look opens the
// name and takes the size of what it opened. A look that finds nothing
// there, or a file of a size that no whole version has, saw the file
// missing or partial.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/unique.h"

class NameWatcher {
public:
    // Watches path from a thread of its own; wholeSizes are the sizes of
    // the versions a reader may find.
    NameWatcher(std::string path, std::set<off_t> wholeSizes)
        : path_(std::move(path)), wholeSizes_(std::move(wholeSizes)), thread_([this] { Watch(); })
    {
    }
    ~NameWatcher() { Stop(); }
    NameWatcher(const NameWatcher &) = delete;
    NameWatcher &operator=(const NameWatcher &) = delete;

    // Ends the watch; what the looks saw that no reader may see, one entry a
    // look ("missing", "size N"), the first few of them.
    std::vector<std::string> Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return bad_;
    }

private:
    static constexpr size_t kKept = 8;

    void Watch()
    {
        while (!stop_) {
            const UniqueFd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
            struct stat st {};
            std::string seen;
            if (!fd)
                seen = errno == ENOENT ? "missing" : "unreadable";
            else if (fstat(fd.get(), &st) != 0 || wholeSizes_.count(st.st_size) == 0)
                seen = "size " + std::to_string(st.st_size);
            if (!seen.empty() && bad_.size() < kKept)
                bad_.push_back(seen);
        }
    }

    std::string path_;
    std::set<off_t> wholeSizes_;
    std::atomic<bool> stop_{false};
    std::vector<std::string> bad_;
    std::thread thread_;
};
