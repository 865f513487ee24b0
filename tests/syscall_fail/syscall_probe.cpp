// syscall_probe NUMBER [ARGS...]: makes system call NUMBER with up to six
// ARGS, the missing ones 0, and prints "<result> <errno>", errno being 0 when
// the call succeeded.
#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 8) {
        fprintf(stderr, "usage: syscall_probe NUMBER [ARGS...]\n");
        return 2;
    }
    long number = strtol(argv[1], nullptr, 10);
    long args[6] = {};
    for (int i = 2; i < argc; ++i)
        args[i - 2] = strtol(argv[i], nullptr, 10);
    errno = 0;
    long result = syscall(number, args[0], args[1], args[2], args[3], args[4], args[5]);
    printf("%ld %d\n", result, result == -1 ? errno : 0);
    return 0;
}
