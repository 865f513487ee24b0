// The disk enumeration cache "/tmp/enumlist_det", read while the hardware
// daemon runs: the input's first four bytes are the filter's container mask,
// the rest the file. Every record kept must be whole and of the filter.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "disk/disk.h"
#include "lib/tlibc.h"
#include "tests/fuzz/fuzz_machine.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

constexpr const char *kCache = "/tmp/enumlist_det";
constexpr const char *kDaemon = "/usr/sbin/zelkd";

// The cache is trusted only while a process of the daemon's name runs; one
// runs for as long as the harness does.
void StartDaemon()
{
    fuzz::Write(kDaemon, sandbox::ReadFile("/bin/sleep"));
    FUZZ_CHECK(chmod(kDaemon, 0755) == 0);
    const pid_t daemon = fork();
    FUZZ_CHECK(daemon >= 0);
    if (daemon == 0) {
        execl(kDaemon, "zelkd", "infinity", static_cast<char *>(nullptr));
        _exit(127);
    }
    FUZZ_CHECK(sandbox::AwaitReady([] { return TLIBCProcIsProcAlive("zelkd") == 1; }, daemon));
}

void Enumerate(TOVADiskEnumFilter *filter, size_t records)
{
    TOVADiskInfoList *list = nullptr;
    const int32_t mask = filter != nullptr ? *filter->containers : 0;
    const int count = TOVADiskInfoEnumCached(filter, &list);
    int listed = 0;
    for (const TOVADiskInfoList *node = list; node != nullptr; node = node->next) {
        const TOVADiskInfo *info = node->info;
        FUZZ_CHECK(info != nullptr && fuzz::Ended(info->name) && fuzz::Ended(info->path) && fuzz::Ended(info->model));
        FUZZ_CHECK(info->erasing == 0 || info->erasing == 1);
        // Without a filter every record is kept, whatever its container.
        FUZZ_CHECK(filter == nullptr || (info->container & mask) != 0);
        ++listed;
    }
    // The machine has no disk of its own: what is listed came from the file.
    FUZZ_CHECK(count == -1 ? list == nullptr : count == listed);
    FUZZ_CHECK(static_cast<size_t>(listed) <= records);
    TOVADiskInfoListFree(list);
}

}  // namespace

void fuzz::Prepare()
{
    StartDaemon();
}

void fuzz::Test(std::string_view input)
{
    int32_t mask = -1;
    if (input.size() >= sizeof mask) {
        memcpy(&mask, input.data(), sizeof mask);
        input.remove_prefix(sizeof mask);
    }
    fuzz::Write(kCache, input);
    const size_t records = input.size() / sizeof(TOVADiskInfoCacheRecord);

    TOVADiskEnumFilter filter{&mask};
    Enumerate(&filter, records);
    Enumerate(nullptr, records);
}
