// Matching a drive against the patterns of the drive tables: its vendor, and
// a text against an extended regular expression.
#include <regex.h>
#include <syslog.h>

#include <cstring>

#include "disk/disk.h"

namespace {

constexpr int kVendorSize = 32;

class Regex {
public:
    Regex(const char *pattern, int flags) : compiled_(regcomp(&regex_, pattern, flags) == 0) {}
    ~Regex()
    {
        if (compiled_)
            regfree(&regex_);
    }
    Regex(const Regex &) = delete;
    Regex &operator=(const Regex &) = delete;

    bool Compiled() const { return compiled_; }
    const regex_t *Get() const { return &regex_; }

private:
    regex_t regex_{};
    bool compiled_;
};

}  // namespace

int TOVARegexMatch(const char *text, const char *pattern, int compileFlags, int matchFlags, int whole)
{
    if (pattern == nullptr)
        return 0;
    const Regex regex(pattern, compileFlags);
    if (!regex.Compiled() || text == nullptr)
        return 0;
    regmatch_t match{};
    if (regexec(regex.Get(), text, 1, &match, matchFlags) != 0)
        return 0;
    if (whole != 0 && (match.rm_so != 0 || static_cast<size_t>(match.rm_eo) != strlen(text)))
        return 0;
    return 1;
}

int TOVADiskVendorMatch(const char *path, const char *pattern)
{
    if (path == nullptr || pattern == nullptr) {
        syslog(LOG_ERR, "%s:%d Invalid arguments", __FILE__, __LINE__);
        return 0;
    }
    if (pattern[0] == '\0')
        return 1;
    char vendor[kVendorSize] = {};
    if (TOVADiskVendorGet(path, vendor, sizeof vendor) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to get disk vendor name of %s", __FILE__, __LINE__, path);
        return 0;
    }
    // The kernel pads a vendor with blanks: "$" is never the end of its text.
    return TOVARegexMatch(vendor, pattern, REG_EXTENDED, REG_NOTEOL, 0);
}
