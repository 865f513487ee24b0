// Gathers lines of a patch's "checksum.tova" into a file of the shared /tmp,
// for a copy of some of the patch's files to carry their own checksum file.
#pragma once

#include <string>

#include "lib/unique.h"

class ChecksumLines {
public:
    enum Result { kFound = 0, kNoLine = 1, kTrouble = 2 };  // as a search program reports

    // Removes what stands at path.
    explicit ChecksumLines(const char *path);
    ChecksumLines(const ChecksumLines &) = delete;
    ChecksumLines &operator=(const ChecksumLines &) = delete;

    // Appends the lines of checksumFile whose path names `name` (case aside)
    // or lies inside the directory of that name; the file is made on the
    // first call.
    Result Collect(const char *checksumFile, const char *name);
    // Closes the file; false when its last writes failed.
    bool Finish();

private:
    std::string path_;
    UniqueFd out_;
};
