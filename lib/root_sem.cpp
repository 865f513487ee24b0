#include "lib/root_sem.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>

namespace {

// Another user's set is back after each removal only while that user keeps
// making it anew: the get gives up then.
constexpr int kMakeAttempts = 5;

union SemArg {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

bool MadeByRoot(int semid)
{
    semid_ds info{};
    SemArg arg{.buf = &info};
    return semctl(semid, 0, IPC_STAT, arg) == 0 && info.sem_perm.cuid == 0;
}

}  // namespace

int TLIBIRootSemGet(key_t key, int mode, int freeValue, int *semid)
{
    if (semid == nullptr)
        return 0;
    for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
        const int created = semget(key, 1, IPC_CREAT | IPC_EXCL | mode);
        if (created >= 0) {
            SemArg value{.val = freeValue};
            if (semctl(created, 0, SETVAL, value) != 0)
                return 0;
            *semid = created;
            return 1;
        }
        if (errno != EEXIST)
            return 0;
        const int found = semget(key, 1, mode);
        // Another user's set that a second root process removed between the
        // two looks: made afresh like any other that is gone.
        if (found < 0 && errno == ENOENT)
            continue;
        if (found < 0 || MadeByRoot(found)) {
            *semid = found;
            return 1;
        }
        // Not root's (or gone under the look): made afresh.
        semctl(found, 0, IPC_RMID);
    }
    return 0;
}
