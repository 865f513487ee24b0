// The writes of one change of a chip's outputs, under the host's semaphore:
// every change of both families, pulses included, goes through here, so
// that the semaphore is given back however the writes end.
#include <syslog.h>
#include <unistd.h>

#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

namespace {

// A pulse's release that fails is written again this many times, this many
// microseconds apart: its press went out, and a line left pressed stays so
// (like a power button held down) until some later change writes the pin.
constexpr int kReleaseRetries = 3;
constexpr unsigned kReleaseRetryPause = 10000;

}  // namespace

int TOVAIEBoxLockedWrites(TOVAEBoxHandle *handle, const std::function<bool(uint32_t *)> &current,
                          const TOVAIEBoxChange &change, bool codes, const char *file, int line)
{
    auto failed = [&](const char *what) {
        if (codes)
            TLIBC_ERR_SET(TLIBC_ERR_EXEC_FAILED);
        else
            syslog(LOG_ERR, "%s:%d %s fail", file, line, what);
    };
    if (handle->Wait != nullptr && handle->Wait(handle) == 0) {
        failed("Wait");
        return 0;
    }
    int result = 0;
    uint32_t word = 0;
    if (current(&word)) {
        word &= ~change.clear;
        result = 1;
        for (int i = 0; i < change.count && result == 1; ++i) {
            if (i > 0)
                usleep(change.pause);
            result = TOVAEBoxGpioInfoSet(0, handle, word | change.sets[i], 0);
            const bool release = i > 0 && i == change.count - 1;
            for (int retry = 0; release && result == 0 && retry < kReleaseRetries; ++retry) {
                usleep(kReleaseRetryPause);
                result = TOVAEBoxGpioInfoSet(0, handle, word | change.sets[i], 0);
            }
        }
    }
    if (result == 0 && codes)
        TLIBC_ERR_SET(TLIBC_ERR_EXEC_FAILED);
    if (handle->Signal != nullptr && handle->Signal(handle) == 0)
        failed("Signal");
    return result;
}
