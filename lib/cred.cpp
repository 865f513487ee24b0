// Switching the process to another user's identity.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "lib/tlibc.h"

namespace {

// Holds the error text that strerror_r writes.
constexpr size_t kErrorTextSize = 8192;
// When the system names no size for a user-database lookup.
constexpr long kDefaultLookupSize = 16384;
// Executables of this group make a reversible switch.
constexpr gid_t kReversibleGroup = 1;

std::string ErrorText(int err)
{
    char text[kErrorTextSize];
    // The text is copied into the returned string before `text` goes out of scope.
    return strerror_r(err, text, sizeof text);
}

// The format attribute lets the compiler check the arguments against the format. Each message goes
// to syslog under the auth facility at error level.
[[gnu::format(printf, 1, 2)]] void LogAuthError(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsyslog(LOG_AUTH | LOG_ERR, format, args);
    va_end(args);
}

// Lookup buffers come from malloc, so they must be released with free rather than delete[].
struct FreeDeleter {
    void operator()(char *block) const { free(block); }
};
using LookupBuffer = std::unique_ptr<char[], FreeDeleter>;

// A buffer for one reentrant user-database lookup; empty (logged) when memory
// ran out.
LookupBuffer AllocLookupBuffer(long *size)
{
    *size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system names no limit, and that case falls back to the default
    // size.
    if (*size <= 0)
        *size = kDefaultLookupSize;
    LookupBuffer buffer(static_cast<char *>(malloc(static_cast<size_t>(*size))));
    if (!buffer)
        LogAuthError("ERROR: malloc(%ld) [%s]", *size, ErrorText(errno).c_str());
    return buffer;
}

// The lookup's own error text, or `notFound` when it only found nothing.
std::string LookupErrorText(int err, const char *notFound)
{
    // The reentrant lookups return 0 and a null result when nothing matches; a nonzero return is
    // an errno value.
    return err != 0 ? ErrorText(err) : notFound;
}

// Root comes back only while it is still the saved id; `caller` names the
// function that asked, in the log.
bool RegainRoot(const char *caller)
{
    // This fails once a full switch has set all three ids to the user's, so every Reset function
    // refuses after such a switch.
    if (CredSetEffectiveIds(0, 0) != 0)
        return true;
    LogAuthError("ERROR: You shall not pass by %s!", caller);
    return false;
}

}  // namespace

int CredInitGroups(const char *user, gid_t group)
{
    // This replaces the supplementary groups, which needs privilege. SetCredentials calls it
    // before any id changes for that reason.
    if (initgroups(user, group) != 0) {
        LogAuthError("ERROR: initgroups(%s, %d) [%s]", user, static_cast<int>(group), ErrorText(errno).c_str());
        return 0;
    }
    return 1;
}

// A value that already matches makes no call, so asking for the current ids returns 1.
int CredSetEffectiveIds(uid_t user, gid_t group)
{
    // The group first: once the effective user is not root it could not change.
    if (getegid() != group && setresgid(-1, group, -1) != 0)
        return 0;
    // Only the effective id changes here; the real and saved ids are kept, so root can still be
    // regained.
    if (geteuid() != user && setresuid(-1, user, -1) != 0)
        return 0;
    return 1;
}

// The name pointers in `entry` point into the caller's lookup buffer, which stays alive for the
// whole call. The gid is changed before the uid, because a process that is no longer root could
// not change its gid.
int SetCredentials(struct passwd entry, bool effectiveOnly)
{
    if (CredInitGroups(entry.pw_name, entry.pw_gid) == 0)
        return 0;
    if (effectiveOnly)
        return CredSetEffectiveIds(entry.pw_uid, entry.pw_gid);
    // All three group ids and then all three user ids are set, so the switch cannot be undone.
    if (setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid) != 0)
        return 0;
    if (setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid) != 0)
        return 0;
    return 1;
}

int SetCredentialsByName(const char *name, bool effectiveOnly)
{
    if (name == nullptr) {
        LogAuthError("ERROR: getpwnam(%s) [%s]", "(null)", "Name not found");
        return 0;
    }
    long size = 0;
    const LookupBuffer buffer = AllocLookupBuffer(&size);
    if (!buffer)
        return 0;
    struct passwd entry {};
    struct passwd *found = nullptr;
    // The entry's strings are stored in `buffer`, which outlives the call to SetCredentials below.
    const int err = getpwnam_r(name, &entry, buffer.get(), static_cast<size_t>(size), &found);
    if (found == nullptr) {
        LogAuthError("ERROR: getpwnam(%s) [%s]", name, LookupErrorText(err, "Name not found").c_str());
        return 0;
    }
    return SetCredentials(entry, effectiveOnly);
}

int SetCredentialsByName(const std::string &name, bool effectiveOnly)
{
    return SetCredentialsByName(name.c_str(), effectiveOnly);
}

int SetCredentialsByExecutable(const char *path, bool followLinks)
{
    if (path == nullptr) {
        LogAuthError("ERROR: path shall NOT be NULL");
        return 0;
    }
    struct stat status {};
    // `followLinks` picks between the owner of the target and the owner of the link itself.
    if ((followLinks ? stat(path, &status) : lstat(path, &status)) != 0) {
        LogAuthError("ERROR: stat(%s) [%s]", path, ErrorText(errno).c_str());
        return 0;
    }
    long size = 0;
    const LookupBuffer buffer = AllocLookupBuffer(&size);
    if (!buffer)
        return 0;
    struct passwd entry {};
    struct passwd *found = nullptr;
    const int err = getpwuid_r(status.st_uid, &entry, buffer.get(), static_cast<size_t>(size), &found);
    if (found == nullptr) {
        LogAuthError("ERROR: getpwuid(%d) [%s]", static_cast<int>(status.st_uid),
                     LookupErrorText(err, "UID not found").c_str());
        return 0;
    }
    // Owners of executables in the reversible group get an effective-only switch; all other owners
    // get a full one.
    return SetCredentials(entry, status.st_gid == kReversibleGroup);
}

int SetCredentialsByExecutable(const std::string &path, bool followLinks)
{
    return SetCredentialsByExecutable(path.c_str(), followLinks);
}

int ResetCredentials(struct passwd entry, bool effectiveOnly)
{
    // This lets a process that already switched effective ids move on to another user.
    if (!RegainRoot("ResetCredentials"))
        return 0;
    return SetCredentials(entry, effectiveOnly);
}

int ResetCredentialsByName(const char *name, bool effectiveOnly)
{
    if (!RegainRoot("ResetCredentialsByName"))
        return 0;
    return SetCredentialsByName(name, effectiveOnly);
}

int ResetCredentialsByName(const std::string &name, bool effectiveOnly)
{
    return ResetCredentialsByName(name.c_str(), effectiveOnly);
}

int ResetCredentialsByExecutable(const char *path, bool followLinks)
{
    if (!RegainRoot("ResetCredentialsByExecutable"))
        return 0;
    return SetCredentialsByExecutable(path, followLinks);
}

int ResetCredentialsByExecutable(const std::string &path, bool followLinks)
{
    return ResetCredentialsByExecutable(path.c_str(), followLinks);
}
