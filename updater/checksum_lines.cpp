#include "updater/checksum_lines.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "lib/line_reader.h"
#include "lib/shared_tmp.h"
#include "updater/updater.h"

namespace {

constexpr mode_t kMode = 0644;

// The path field (the third) of a checksum line; empty when it has none.
std::string_view PathField(std::string_view line)
{
    constexpr std::string_view blanks = " \t\r\n";
    size_t at = 0;
    for (int field = 0; field < 3; ++field) {
        at = line.find_first_not_of(blanks, at);
        if (at == std::string_view::npos)
            return {};
        const size_t end = std::min(line.find_first_of(blanks, at), line.size());
        if (field == 2)
            return line.substr(at, end - at);
        at = end;
    }
    return {};
}

// "updater" must not take the line of "updater_manutil", nor "a" that of "ab".
// "./name" is the same path written another way.
bool BelongsTo(std::string_view path, std::string_view name)
{
    if (path.starts_with("./"))
        path.remove_prefix(2);
    if (path.size() < name.size() || strncasecmp(path.data(), name.data(), name.size()) != 0)
        return false;
    return path.size() == name.size() || path[name.size()] == '/';
}

bool WriteWhole(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

// A file left by an earlier run must never pass for this run's lines.
ChecksumLines::ChecksumLines(const char *path) : path_(path)
{
    TLIBISharedTmpRemove(path);
}

ChecksumLines::Result ChecksumLines::Collect(const char *checksumFile, const char *name)
{
    // Whatever stands at the shared name is replaced, never written through.
    if (!out_)
        out_ = TLIBISharedTmpCreate(path_.c_str(), kMode);
    const UniqueFd in = UPDTOpenPatchFile(checksumFile);
    if (!out_ || !in)
        return kTrouble;
    LineReader reader(in.get());
    bool found = false;
    while (reader.Next()) {
        const std::string_view line = reader.Bytes();
        if (!BelongsTo(PathField(line), name))
            continue;
        found = true;
        if (!WriteWhole(out_.get(), line) || (line.back() != '\n' && !WriteWhole(out_.get(), "\n")))
            return kTrouble;
    }
    if (!reader.AtEnd())
        return kTrouble;
    return found ? kFound : kNoLine;
}

bool ChecksumLines::Finish()
{
    return !out_ || close(out_.release()) == 0;
}
