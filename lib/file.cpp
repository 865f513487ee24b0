// Files and directories: tests, creation, directory listing, line matching
// and reading a file's lines into a string list.
#include "lib/tlibc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/alloc_guard.h"
#include "lib/config_line.h"
#include "lib/tlibc_log.h"
#include "lib/unique.h"

namespace {

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// A line of this length or longer comes back from TLIBCFileReadLines as
// several items.
constexpr int kLineChunk = 1024;

int SzListCount(const SzList *list)
{
    return list->count;
}

// The upper-case form of `text`. The form can be longer than the text
// (one letter may become two), so when it does not fit a buffer as long as
// the text it is converted again into one of the measured size.
std::optional<std::string> UpperCase(const char *text)
{
    std::string out(strlen(text) + 1, '\0');
    int length = TLIBCUnicodeUtf8StrUpper(text, out.data(), static_cast<int>(out.size()));
    if (length < 0)
        return std::nullopt;
    if (static_cast<size_t>(length) >= out.size()) {
        out.assign(static_cast<size_t>(length) + 1, '\0');
        if (TLIBCUnicodeUtf8StrUpper(text, out.data(), static_cast<int>(out.size())) != length)
            return std::nullopt;
    }
    out.resize(static_cast<size_t>(length));
    return out;
}

bool Matches(std::string_view text, std::string_view pattern, int flags)
{
    if (flags & TLIBC_MATCH_PREFIX)
        return text.starts_with(pattern);
    if (flags & TLIBC_MATCH_SUFFIX) {
        size_t lastFeed = text.rfind('\n');
        std::string_view body = lastFeed == std::string_view::npos ? text : text.substr(0, lastFeed);
        return body.ends_with(pattern);
    }
    return text.find(pattern) != std::string_view::npos;
}

bool KeepEntry(const struct stat &st, int flags)
{
    return (S_ISDIR(st.st_mode) && (flags & TLIBC_ENUM_DIRS)) ||
           (S_ISREG(st.st_mode) && (flags & TLIBC_ENUM_FILES));
}

}  // namespace

int TLIBCFileIsRegular(const char *path)
{
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0)
        return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

int TLIBCFileCheckDir(const char *path)
{
    if (path == nullptr || strlen(path) <= 1 || path[0] != '/') {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT)
            TLIBC_ERR_SET(TLIBC_ERR_STAT_FAILED);
        return 0;
    }
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int TLIBCFileTouch(const char *path)
{
    if (path == nullptr) {
        TLIBC_LOG(LOG_ERR, "Bad parameters");
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // The flags this is used for lie in shared places such as /tmp: a link
    // at the name is never followed (it would make its target) and a FIFO
    // never waited on.
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode))
        return 0;
    const UniqueFd file(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!file) {
        TLIBC_LOG(LOG_ERR, "file exist: %s, errno=%m", path);
        return -1;
    }
    return 0;
}

int TLIBCFileEnumDir(const char *dir, const char *pattern, SzList **list, int flags)
{
    if (dir == nullptr || list == nullptr || *list == nullptr || flags < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueDir handle(opendir(dir));
    if (!handle) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if ((flags & (TLIBC_ENUM_DIRS | TLIBC_ENUM_FILES)) == 0)
        flags |= TLIBC_ENUM_DIRS | TLIBC_ENUM_FILES;
    return FailOnBadAlloc([&] {
        while (const dirent *entry = readdir(handle.get())) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                continue;
            std::string path = std::string(dir) + "/" + entry->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0 || !KeepEntry(st, flags))
                continue;
            if (pattern != nullptr && TLIBCFileLineMatch(entry->d_name, pattern, flags) != 1)
                continue;
            // A listing that silently lacks names would be taken for the
            // whole directory, so a failed push fails the call.
            if (TLIBCSzListPush(list, entry->d_name) < 0)
                return -1;
        }
        return SzListCount(*list);
    });
}

int TLIBCFileLineMatch(const char *text, const char *pattern, int flags)
{
    if (text == nullptr || pattern == nullptr || flags < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (TLIBILineIsComment(text))
        return 0;
    return FailOnBadAlloc(
        [&] {
            if (!(flags & TLIBC_MATCH_NOCASE))
                return Matches(text, pattern, flags) ? 1 : 0;
            std::optional<std::string> upperText = UpperCase(text);
            std::optional<std::string> upperPattern = UpperCase(pattern);
            if (!upperText || !upperPattern)
                return 0;
            return Matches(*upperText, *upperPattern, flags) ? 1 : 0;
        },
        0);
}

int TLIBCFileReadLines(const char *path, SzList **list)
{
    if (path == nullptr || list == nullptr || *list == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile file(fopen(path, "re"));
    if (!file) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    char chunk[kLineChunk];
    while (fgets(chunk, sizeof chunk, file.get()) != nullptr) {
        if (TLIBCSzListPush(list, chunk) < 0)
            return -1;
    }
    return ferror(file.get()) ? -1 : 0;
}
