// syscall_probe NUMBER [ARG]: makes system call NUMBER with ARG (default 0)
// and prints "<result> <errno>", errno being 0 when the call succeeded.
#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: syscall_probe NUMBER [ARG]\n");
        return 2;
    }
    long number = strtol(argv[1], nullptr, 10);
    long arg = argc == 3 ? strtol(argv[2], nullptr, 10) : 0;
    errno = 0;
    long result = syscall(number, arg);
    printf("%ld %d\n", result, result == -1 ? errno : 0);
    return 0;
}
