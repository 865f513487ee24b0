// A call run in a child under a cap of CPU time and address space, for the
// inputs that once cost seconds and gigabytes: the machine running the tests
// loses nothing when one still does, and the test sees the child killed.
#pragma once

#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/lib/process_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define DISK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DISK_TEST_ASAN 1
#endif
#endif

namespace boundedcall {

#ifdef DISK_TEST_ASAN
// AddressSanitizer maps its shadow and allocator regions as it goes, far
// beyond what the program uses: a cap on the address space would stop it.
inline constexpr bool kCapAddressSpace = false;
#else
inline constexpr bool kCapAddressSpace = true;
#endif

// What a bounded call may raise the peak of resident memory by.
inline constexpr long kMemoryKb = 64 * 1024;
// CPU seconds after which the child is killed: twenty times what the worst
// bounded call takes, a fraction of what the unbounded ones took.
inline constexpr rlim_t kCpuSeconds = 2;
// The address space the child may add to what it has.
inline constexpr rlim_t kAddressSpaceGrowth = 512UL << 20;

// A kilobyte figure of this process's status ("VmSize", "VmHWM").
inline long StatusKb(const std::string &key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0)
            return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// The answer of the call and how far it raised the peak of resident memory;
// answer -1 when the child did not end normally.
struct Costed {
    int answer = -1;
    long grownKb = -1;
};

inline Costed Run(const std::function<int()> &call)
{
    const std::string text = procfix::InChild([&] {
        const rlimit cpu{kCpuSeconds, kCpuSeconds};
        if (setrlimit(RLIMIT_CPU, &cpu) != 0)
            return std::string("no limit");
        if (kCapAddressSpace) {
            const rlim_t limit = static_cast<rlim_t>(StatusKb("VmSize")) * 1024 + kAddressSpaceGrowth;
            const rlimit bound{limit, limit};
            if (setrlimit(RLIMIT_AS, &bound) != 0)
                return std::string("no limit");
        }
        const long before = StatusKb("VmHWM");
        const int answer = call();
        return std::to_string(answer) + " " + std::to_string(StatusKb("VmHWM") - before);
    });
    Costed costed;
    std::istringstream(text) >> costed.answer >> costed.grownKb;
    return costed;
}

}  // namespace boundedcall
