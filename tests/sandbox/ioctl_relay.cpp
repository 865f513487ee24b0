// sandbox_ioctl REQUEST: makes ioctl REQUEST on descriptor 3 with the record
// read from standard input (the request's size of bytes), and writes the
// answer to standard output: errno and result as two 32-bit numbers, then the
// record as the call left it. The emulated programs' way to the flash: see
// emulated_kernel.cpp.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/sandbox/relay_io.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    char *end = nullptr;
    const unsigned long request = strtoul(argv[1], &end, 0);
    if (*end != '\0')
        return 2;
    std::vector<char> record(_IOC_SIZE(request));
    // The caller sends nothing for a request without a record.
    size_t got = 0;
    while (got < record.size()) {
        ssize_t n = read(0, record.data() + got, record.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    const int result = ioctl(3, request, got == 0 ? nullptr : record.data());
    const int32_t answer[2] = {result < 0 ? errno : 0, result};
    if (!sandbox::relay::WriteAll(1, answer, sizeof answer) || !sandbox::relay::WriteAll(1, record.data(), got))
        return 1;
    return 0;
}
