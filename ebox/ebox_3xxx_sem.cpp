// One System V semaphore per chip host keeps the GPIO exchanges of all
// processes on that host apart. The sets are never removed: a process that
// dies holding one has its hold undone by the kernel.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <syslog.h>

#include <cerrno>

#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

namespace {

constexpr int kPermissions = 0666;

}  // namespace

int TOVAEBox3xxxSemGet(TOVAEBoxHandle *handle, int *semId)
{
    if (handle == nullptr || semId == nullptr)
        return 0;
    const key_t key = static_cast<key_t>(TOVA_EBOX_SEM_KEY + handle->host);
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kPermissions);
    if (id >= 0) {
        if (semctl(id, 0, SETVAL, 1) != 0)
            return 0;
        *semId = id;
        return 1;
    }
    if (errno != EEXIST)
        return 0;
    // Another process made it and set its value; it may hold it right now.
    id = semget(key, 1, kPermissions);
    *semId = id;
    return id >= 0 ? 1 : 0;
}

int TOVAIEBoxSemOp(TOVAEBoxHandle *handle, short delta, const char *file, int line)
{
    if (handle == nullptr)
        return 0;
    if (handle->semId < 0 && TOVAEBox3xxxSemGet(handle, &handle->semId) == 0) {
        syslog(LOG_ERR, "%s:%d TOVAEBox3xxxSemGet fail\n", file, line);
        return 0;
    }
    sembuf operation{};
    operation.sem_num = 0;
    operation.sem_op = delta;
    operation.sem_flg = SEM_UNDO;
    if (semop(handle->semId, &operation, 1) != 0) {
        syslog(LOG_ERR, "%s:%d semop fail semid %d errno %d\n", file, line, handle->semId, errno);
        return 0;
    }
    return 1;
}
