// Configuration flags: what the model supports, answered from its defaults
// file and kept for the life of the process; the marker files that carry two
// of the answers from one process to the next; raw mode for the second serial
// port; and the build banner.
#include "lib/tlibc.h"

#include <syslog.h>
#include <termios.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/shared_tmp.h"
#include "lib/tlibc_log.h"
#include "lib/virtual_platform.h"

namespace {

constexpr const char *kDefaultsFile = "/etc.defaults/tovainfo.conf";
constexpr const char *kSettingsFile = "/etc/tovainfo.conf";
constexpr std::string_view kYes = "yes";

// TLIBCConfKeyIsYes reads into this many bytes, so a value of more than four
// characters is never yes.
constexpr int kYesValueSize = 5;
// The exact-value questions read into buffers of these sizes.
constexpr int kShortValueSize = 16;
constexpr int kLongValueSize = 512;
constexpr mode_t kMarkerMode = 0644;

static_assert([] {
    for (std::string_view name : kTovaVirtualPlatforms) {
        if (name.size() >= kShortValueSize)
            return false;
    }
    return true;
}(), "a platform name must fit the buffer that \"tovabios\" is read into");

// One process-wide answer, computed on the first question. Concurrent first
// questions may both compute it; they store the same value.
class CachedFlag {
public:
    constexpr CachedFlag() = default;
    int Get(int (*compute)())
    {
        int answer = answer_.load(std::memory_order_relaxed);
        if (answer < 0) {
            answer = compute();
            answer_.store(answer, std::memory_order_relaxed);
        }
        return answer;
    }

private:
    std::atomic<int> answer_{-1};
};

// The key's value in the defaults file read into `size` bytes; empty when the
// key is absent, has no value, or does not fit.
template <int size>
struct DefaultsValue {
    explicit DefaultsValue(const char *key)
    {
        if (TLIBCFileGetKeyValue(kDefaultsFile, key, text, size, 0) <= 0)
            text[0] = '\0';
    }
    std::string_view view() const { return text; }
    char text[size] = {};
};

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A question whose answer the marker files carry between processes.
struct MarkedQuestion {
    const char *yesMarker;
    const char *noMarker;
    const char *file;
    const char *key;
};

constexpr MarkedQuestion kDualHead{"/tmp/.dualhead", "/tmp/.not.dualhead", kDefaultsFile, "support_dual_head"};
constexpr MarkedQuestion kSystemdrRunning{"/tmp/.systemdr.running", "/tmp/.systemdr.not.running", kSettingsFile,
                                          "runsystemdr"};

// Only a marker that root made counts: anyone can leave a file or a link at
// these names in "/tmp".
int AskMarked(const MarkedQuestion &question)
{
    if (TLIBISharedTmpIsRootOwned(question.yesMarker))
        return 1;
    if (TLIBISharedTmpIsRootOwned(question.noMarker))
        return 0;
    const int answer = TLIBCFileCheckKeyValue(question.file, question.key, "yes", 0) == 1 ? 1 : 0;
    const char *marker = answer ? question.yesMarker : question.noMarker;
    if (!TLIBISharedTmpCreate(marker, kMarkerMode))
        TLIBC_LOG(LOG_ERR, "Failed to touch '%s'", marker);
    return answer;
}

}  // namespace

int TLIBCConfKeyIsYes(const char *key)
{
    if (key == nullptr)
        return 0;
    return EqualsIgnoringAsciiCase(DefaultsValue<kYesValueSize>(key).view(), kYes) ? 1 : 0;
}

int TLIBCConfIsVeskHlx()
{
    static CachedFlag flag;
    return flag.Get([] { return DefaultsValue<kShortValueSize>("vesk_hlx").view() == kYes ? 1 : 0; });
}

int TLIBCConfIsPortdock()
{
    static CachedFlag flag;
    return flag.Get([] { return TLIBCConfKeyIsYes("portdock"); });
}

int TLIBCConfSupportDualHead()
{
    static CachedFlag flag;
    return flag.Get([] { return AskMarked(kDualHead); });
}

int TLIBCConfSupportRaid()
{
    static CachedFlag flag;
    return flag.Get([] { return TLIBCConfKeyIsYes("supportraid"); });
}

int TLIBCConfSystemdrRunning()
{
    // Not cached: the service starts and stops while a process runs, and the
    // markers say which.
    return AskMarked(kSystemdrRunning);
}

int TLIBCConfIsBlockM2Sata()
{
    static CachedFlag flag;
    return flag.Get([] { return TLIBCConfKeyIsYes("blockm2sata"); });
}

int TLIBCConfIsVirtualPlatform()
{
    static CachedFlag flag;
    return flag.Get([] {
        const DefaultsValue<kShortValueSize> value("tovabios");
        for (std::string_view name : kTovaVirtualPlatforms) {
            if (value.view() == name)
                return 1;
        }
        return 0;
    });
}

int TLIBCConfIsRootOnIsolatedDisk()
{
    static CachedFlag flag;
    return flag.Get([] { return TLIBCConfKeyIsYes("root_on_isolated_disk"); });
}

int TLIBCConfSupportDiskCompatibility()
{
    static CachedFlag flag;
    return flag.Get([] { return TLIBCConfKeyIsYes("support_disk_compatibility"); });
}

int TLIBCConfSupportDiskStatusDebug()
{
    static CachedFlag flag;
    return flag.Get([] { return TLIBCConfKeyIsYes("support_disk_status_debug"); });
}

int TLIBCConfSupportMultipath()
{
    static CachedFlag flag;
    return flag.Get([] { return TLIBCConfKeyIsYes("support_multipath"); });
}

int TLIBCConfSupportSas()
{
    static CachedFlag flag;
    return flag.Get([] { return TLIBCConfKeyIsYes("supportsas"); });
}

int TLIBCConfSupportTovadriveAbility()
{
    static CachedFlag flag;
    return flag.Get([] { return TLIBCConfKeyIsYes("support_tovadrive_ability"); });
}

int TLIBCConfSupportUart2()
{
    static CachedFlag flag;
    return flag.Get([] { return DefaultsValue<kLongValueSize>("supportuart2").view() == kYes ? 1 : 0; });
}

int TLIBCUartSetRaw(int fd)
{
    if (fd < 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    struct termios settings;
    if (tcgetattr(fd, &settings) != 0)
        memset(&settings, 0, sizeof settings);
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    settings.c_lflag = 0;
    settings.c_cflag &= ~(CRTSCTS | PARENB | CSTOPB | CSIZE);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    tcsetattr(fd, TCSANOW, &settings);
    return 0;
}

void TLIBCBannerPrint()
{
    // The compiler's date reads "Mmm dd yyyy"; the year is what follows the
    // last blank.
    char date[16] = {};
    strncpy(date, __DATE__, sizeof(date) - 1);
    const char *blank = strrchr(date, ' ');
    if (blank == nullptr)
        return;
    printf("Copyright (c) 2000-%s HLX upgrade tool. All rights reserved.\n", blank + 1);
}
