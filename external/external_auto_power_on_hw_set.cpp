// The weekly power-on schedule: the user's times are local, the device keeps
// UTC, so each entry moves by the zone's offset, and across midnight its days
// move with it.
#include <sys/ioctl.h>

#include <algorithm>
#include <ctime>

#include "external/external.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr int kSecondsPerHour = 3600;
constexpr int kDays = 7;
constexpr int kScheduleEnabled = 0x5700;
constexpr int kScheduleDisabled = 0x5701;
constexpr int kScheduleType = 3;

// Seconds west of UTC now: the zone's standard offset, less the shift of
// daylight-saving time while it is in force.
long OffsetWest()
{
    tzset();
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    struct tm standard = local;
    standard.tm_isdst = 0;
    return timezone - static_cast<long>(mktime(&standard) - now);
}

TOVA_POWER_ON_ENTRY ToUtc(const TOVA_POWER_ON_ENTRY &entry, long offset)
{
    const int minute = entry.minute + static_cast<int>(offset % kSecondsPerHour) / 60;
    const int carry = minute < 0 ? -1 : minute > 59 ? 1 : 0;
    const int hour = entry.hour + carry + static_cast<int>(offset / kSecondsPerHour) + 24;
    // 0: the day before, 1: the same day, 2: the day after.
    const int dayShift = hour / 24;
    TOVA_POWER_ON_ENTRY utc{};
    utc.minute = static_cast<uint8_t>((minute + 60) % 60);
    utc.hour = static_cast<uint8_t>(hour % 24);
    for (int day = 0; day < kDays; ++day) {
        if ((entry.weekdays >> day) & 1) {
            // Sunday's evening before is Saturday's: the week wraps round.
            const int moved = ((day + dayShift - 1) % kDays + kDays) % kDays;
            utc.weekdays = static_cast<uint8_t>(utc.weekdays | (1u << moved));
        }
    }
    return utc;
}

}  // namespace

int TOVAExternalAutoPowerOnSet(const TOVA_POWER_ON_SCHEDULE *schedule)
{
    if (schedule == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFd bios(TOVABiosOpen());
    if (!bios)
        return -1;
    TOVA_POWER_ON_SCHEDULE request = *schedule;
    if (schedule->enabled != 0) {
        request = TOVA_POWER_ON_SCHEDULE{};
        request.count = schedule->count;
        request.enabled = schedule->enabled;
        const long offset = OffsetWest();
        // The entries past the count are not the schedule's: they stay zero.
        const int used = std::clamp(schedule->count, 0, TOVA_POWER_ON_MAX_ENTRIES);
        for (int i = 0; i < used; ++i)
            request.entries[i] = ToUtc(schedule->entries[i], offset);
    }
    if (ioctl(bios.get(), TOVA_BIOS_POWER_ON_SET, &request) < 0)
        return -1;
    // The schedule is set; the board command only mirrors it.
    const int command = schedule->enabled != 0 ? kScheduleEnabled : kScheduleDisabled;
    (void)TOVAExternalHwControl(command, 0, nullptr, kScheduleType);
    return 0;
}
