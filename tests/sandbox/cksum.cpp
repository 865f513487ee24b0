// Stand-in for the platform's cksum, which takes "-o 3" (the POSIX CRC) and
// prints what GNU cksum prints without options: "CRC SIZE NAME", or
// "CRC SIZE" for standard input. Like the recording stand-ins, it records the
// descriptors it was started with beyond its standard streams.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox_util.h"

namespace {

using sandbox::UniqueFd;

constexpr uint32_t kPolynomial = 0x04C11DB7;

// Slicing by eight: table k holds what a byte adds to the CRC when k more
// bytes follow it, so that eight bytes take eight lookups and no loop over
// their bits; the run's floor measures what cksum costs, and a byte at a
// time made the stand-in the largest part of it.
constexpr int kSlices = 8;
using Tables = std::array<std::array<uint32_t, 256>, kSlices>;

Tables MakeTables()
{
    Tables tables{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t crc = byte << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ kPolynomial : crc << 1;
        tables[0][byte] = crc;
    }
    for (int k = 1; k < kSlices; ++k)
        for (uint32_t byte = 0; byte < 256; ++byte)
            tables[k][byte] = (tables[k - 1][byte] << 8) ^ tables[0][tables[k - 1][byte] >> 24];
    return tables;
}

class PosixCrc {
public:
    void Add(const unsigned char *data, size_t size)
    {
        Update(data, size);
        length_ += size;
    }
    uint64_t length() const { return length_; }
    // The length goes in after the data, low byte first, in as few bytes as it takes.
    uint32_t Finish()
    {
        for (uint64_t length = length_; length != 0; length >>= 8) {
            unsigned char byte = static_cast<unsigned char>(length & 0xff);
            Update(&byte, 1);
        }
        return ~crc_;
    }

private:
    void Update(const unsigned char *data, size_t size)
    {
        static const Tables t = MakeTables();
        uint32_t crc = crc_;
        for (; size >= kSlices; data += kSlices, size -= kSlices) {
            const uint32_t high = crc ^ (uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 |
                                         uint32_t{data[2]} << 8 | uint32_t{data[3]});
            crc = t[7][high >> 24] ^ t[6][(high >> 16) & 0xff] ^ t[5][(high >> 8) & 0xff] ^ t[4][high & 0xff] ^
                  t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
        }
        for (; size > 0; ++data, --size)
            crc = (crc << 8) ^ t[0][(crc >> 24) ^ *data];
        crc_ = crc;
    }

    uint32_t crc_ = 0;
    uint64_t length_ = 0;
};

bool Sum(int fd, const char *name)
{
    PosixCrc crc;
    unsigned char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fprintf(stderr, "cksum: %s: %s\n", name ? name : "-", strerror(errno));
            return false;
        }
        if (n == 0)
            break;
        crc.Add(buffer, static_cast<size_t>(n));
    }
    uint64_t size = crc.length();
    uint32_t sum = crc.Finish();
    if (name)
        printf("%u %llu %s\n", sum, static_cast<unsigned long long>(size), name);
    else
        printf("%u %llu\n", sum, static_cast<unsigned long long>(size));
    return true;
}

bool SumFile(const char *name)
{
    if (strcmp(name, "-") == 0)
        return Sum(STDIN_FILENO, name);
    UniqueFd in(open(name, O_RDONLY | O_CLOEXEC));
    if (!in) {
        fprintf(stderr, "cksum: %s: %s\n", name, strerror(errno));
        return false;
    }
    return Sum(in.get(), name);
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        const std::string invoked = argc > 0 && argv[0][0] == '/' ? argv[0] : "cksum";
        sandbox::AppendRecord(sandbox::kDescriptorsLog, invoked, sandbox::InheritedDescriptors());
    } catch (const std::exception &e) {
        fprintf(stderr, "cksum: %s\n", e.what());
        return 125;
    }
    std::vector<const char *> files;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg == "-" || arg[0] != '-') {
            files.push_back(argv[i]);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-o" && i + 1 < argc && strcmp(argv[i + 1], "3") == 0) {
            ++i;
        } else if (arg != "-o3") {
            fprintf(stderr, "cksum: unsupported option %s (only -o 3, the POSIX CRC)\n", arg.c_str());
            return 1;
        }
    }
    if (files.empty())
        return Sum(STDIN_FILENO, nullptr) ? 0 : 1;
    bool ok = true;
    for (const char *name : files)
        ok = SumFile(name) && ok;
    return ok ? 0 : 1;
}
