// Preloaded into a root taker of a shared semaphore set, it kills the taker
// with SIGKILL at the give and take at once by which a take records its
// undo after setting the set held itself: before that operation, or with
// ROOT_SEM_KILL=after in the environment right after it.
#include <dlfcn.h>
#include <signal.h>
#include <sys/sem.h>

#include <cstdlib>
#include <cstring>

extern "C" int semop(int semid, sembuf *ops, size_t count)
{
    using Semop = int (*)(int, sembuf *, size_t);
    static const auto real = reinterpret_cast<Semop>(dlsym(RTLD_NEXT, "semop"));
    const bool recordsUndo = count == 2 && ops[0].sem_op == 1 && (ops[0].sem_flg & SEM_UNDO) == 0 &&
                             ops[1].sem_op == -1 && (ops[1].sem_flg & SEM_UNDO) != 0;
    if (!recordsUndo)
        return real(semid, ops, count);
    const char *when = getenv("ROOT_SEM_KILL");
    if (when == nullptr || strcmp(when, "after") != 0)
        raise(SIGKILL);
    const int result = real(semid, ops, count);
    raise(SIGKILL);
    return result;
}
