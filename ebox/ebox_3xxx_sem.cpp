// One System V semaphore per chip host keeps the GPIO exchanges of all
// processes on that host apart. The sets are never removed: a process that
// dies holding one has its hold undone by the kernel.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <syslog.h>

#include <cerrno>
#include <ctime>

#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/root_sem.h"

namespace {

// Peers that do not run as root use the sets too.
constexpr int kPermissions = 0666;
constexpr int kFree = 1;
// How long a taker waits for a live holder. The longest hold of a change is
// the seven-second power press, and a few changes may queue for one host; a
// hold longer than this is one that will not end. A root taker's (root's
// own lock held) fails the change then; any other hold of the set is taken
// over (any user may take a semaphore of that mode), and a hold whose
// process has ended is recovered at once.
constexpr timespec kWaitLimit{60, 0};

}  // namespace

int TOVAEBox3xxxSemGet(TOVAEBoxHandle *handle, int *semId)
{
    if (handle == nullptr || semId == nullptr)
        return 0;
    const key_t key = static_cast<key_t>(TOVA_EBOX_SEM_KEY + handle->host);
    int id = -1;
    if (TLIBIRootSemGet(key, kPermissions, kFree, &id) == 0)
        return 0;
    // An existing set that cannot be opened leaves -1: the next Wait or
    // Signal asks again.
    *semId = id;
    return id >= 0 ? 1 : 0;
}

int TOVAIEBoxSemOp(TOVAEBoxHandle *handle, short delta, const char *file, int line)
{
    if (handle == nullptr)
        return 0;
    // A set that cannot be had (a user may have filled the system with
    // sets) is logged, and the id stays negative: root's own lock keeps
    // root's takers apart all the same.
    const bool noSet = handle->semId < 0 && TOVAEBox3xxxSemGet(handle, &handle->semId) == 0;
    if (noSet)
        syslog(LOG_ERR, "%s:%d TOVAEBox3xxxSemGet fail\n", file, line);
    const key_t key = static_cast<key_t>(TOVA_EBOX_SEM_KEY + handle->host);
    // A give never waits; a take gives up after the limit (EAGAIN). A take
    // that holds root's own lock holds even when the set failed it or there
    // is none.
    int setError = 0;
    const int done = delta < 0 ? TLIBIRootSemTake(key, handle->semId, kWaitLimit, &setError)
                               : TLIBIRootSemGive(key, handle->semId);
    // Root's own lock is let go; there was no set to give.
    if (noSet && delta > 0)
        return 0;
    if (done == 0 || (!noSet && setError != 0))
        syslog(LOG_ERR, "%s:%d semop fail semid %d errno %d\n", file, line, handle->semId, done == 0 ? errno : setError);
    return done;
}
