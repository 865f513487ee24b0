// Effective root for a privileged drive read, and the caller's ids back.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "disk/hardware_log.h"
#include "smartctl/smartctl.h"

namespace {

constexpr uid_t kKeep = static_cast<uid_t>(-1);

// One step: logged as a warning when it gives root, as an error when it
// fails. False when it failed.
bool SetEffective(bool group, unsigned id)
{
    const char *which = group ? "resgid" : "resuid";
    const int result = group ? setresgid(kKeep, id, kKeep) : setresuid(kKeep, id, kKeep);
    if (result != 0) {
        HW_LOG(LOG_AUTH | LOG_ERR, "ERROR: set%s(%d, %d, %d) [%s]", which, -1, static_cast<int>(id), -1,
               strerror(errno));
        return false;
    }
    if (id == 0)
        HW_LOG(LOG_AUTH | LOG_INFO, "WARNING: set%s(%d, %d, %d)", which, -1, 0, -1);
    return true;
}

void Failed(const char *step)
{
    HW_LOG(LOG_AUTH | LOG_ERR, "ERROR: %s", step);
    errno = EPERM;
}

}  // namespace

void ENTERCriticalSection(TOVACriticalSection *saved)
{
    saved->user = geteuid();
    saved->group = getegid();
    if ((saved->group != 0 && !SetEffective(true, 0)) || (saved->user != 0 && !SetEffective(false, 0))) {
        Failed("ENTERCriticalSection");
        return;
    }
    errno = 0;
}

void LEAVECriticalSection(const TOVACriticalSection *saved)
{
    const bool userDiffers = geteuid() != saved->user;
    const bool groupDiffers = getegid() != saved->group;
    // Root may change the group; the caller's user may not.
    if ((userDiffers && !SetEffective(false, 0)) || (groupDiffers && !SetEffective(true, saved->group)) ||
        (userDiffers && !SetEffective(false, saved->user))) {
        Failed("LEAVECriticalSection");
        return;
    }
    errno = 0;
}
