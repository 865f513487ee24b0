// The flash partition interface: a thin layer of requests to the MTD
// character devices and to the board's flash driver behind them. Each
// function opens its device itself and closes it on every path; the callers
// retry whole partitions, so nothing is retried here.
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "lib/tlibc.h"
#include "lib/unique.h"
#include "mtd/mtd.h"

// Messages begin with the function's own name and the line.
#define MTD_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// The standard MTD requests, as the target's kernel numbers them.
static_assert(MEMGETINFO == 0x80204D01);
static_assert(MEMERASE == 0x40084D02);
static_assert(MEMLOCK == 0x40084D05);
static_assert(MEMUNLOCK == 0x40084D06);
static_assert(sizeof(mtd_info_user) == 32);
static_assert(offsetof(mtd_info_user, size) == 8 && offsetof(mtd_info_user, erasesize) == 12);
static_assert(sizeof(erase_info_user) == 8);

// The board's flash driver adds two requests of its own.
struct ResizeRecord {
    uint32_t start;
    uint32_t size;
};
static_assert(sizeof(ResizeRecord) == 8);
constexpr unsigned long kResizePartition = _IOW('M', 0x16, ResizeRecord);
static_assert(kResizePartition == 0x40084D16);

static_assert(offsetof(TOVAMTDFisEntry, start) == 16 && offsetof(TOVAMTDFisEntry, size) == 20 &&
              offsetof(TOVAMTDFisEntry, datalen) == 24);
constexpr unsigned long kRewriteFisEntry = _IOW('M', 0x17, TOVAMTDFisEntry);
static_assert(kRewriteFisEntry == 0x401C4D17);

// Erased flash: an entry that begins with it ends the FIS directory.
constexpr unsigned char kErased = 0xFF;
constexpr int kMtdInfoSize = sizeof(mtd_info_user);

// Opens device for a request; a failure is logged in the caller's name.
UniqueFd OpenDevice(const char *device, int flags, const char *func, int line)
{
    UniqueFd fd(open(device, flags | O_CLOEXEC));
    if (!fd)
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", func, line, device, errno);
    return fd;
}

bool GetInfo(int fd, mtd_info_user &info, const char *name, const char *func, int line)
{
    memset(&info, 0, sizeof info);
    if (ioctl(fd, MEMGETINFO, &info) == 0)
        return true;
    syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", func, line, name, errno);
    return false;
}

// Erases, locks or unlocks the whole device; failures are logged as the
// caller's. 0 or -1.
int RequestWholeDevice(const char *device, unsigned long request, const char *what, const char *func, int line)
{
    UniqueFd fd = OpenDevice(device, O_RDWR, func, line);
    mtd_info_user info;
    if (!fd || !GetInfo(fd.get(), info, device, func, line))
        return -1;
    erase_info_user whole{0, info.size};
    if (ioctl(fd.get(), request, &whole) != 0) {
        syslog(LOG_ERR, "Could not %s MTD device: %s, errno = %d\n", what, device, errno);
        return -1;
    }
    return 0;
}

}  // namespace

int TOVAMTDOpenPartition(const char *device, int flags)
{
    if (device == nullptr) {
        MTD_LOG("parameter error");
        return -1;
    }
    // A missing device node must never be replaced by a plain file.
    const int fd = open(device, (flags & ~O_CREAT) | O_CLOEXEC);
    if (fd < 0)
        MTD_LOG("fail to open mtd device %s, errno = %d", device, errno);
    return fd;
}

int TOVAMTDGetPartitionInfo(const char *device, void *buf, int size, int *bytes)
{
    const bool countOnly = buf == nullptr && size == 0;
    if (device == nullptr || bytes == nullptr || !(countOnly || (buf != nullptr && size > 0))) {
        MTD_LOG("parameter error");
        return -1;
    }
    UniqueFd fd(open(device, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        MTD_LOG("fail to open mtd device, errno = %d", errno);
        return -1;
    }
    auto *out = static_cast<unsigned char *>(buf);
    int count = 0;
    for (;;) {
        unsigned char entry[TOVAMTD_FIS_DIR_ENTRY_SIZE] = {};
        // The retried read gives errno back as it found it: start from none.
        errno = 0;
        if (TLIBCProcRead(fd.get(), entry, sizeof entry) != static_cast<ssize_t>(sizeof entry)) {
            MTD_LOG("failed to read from %s(errno = %d)", device, errno);
            return -1;
        }
        if (entry[0] == kErased)
            break;
        const long long needed = static_cast<long long>(count + 1) * TOVAMTD_FIS_DIR_ENTRY_SIZE;
        if (!countOnly) {
            if (needed > size) {
                MTD_LOG("not enough memory");
                return -1;
            }
            memcpy(out + needed - TOVAMTD_FIS_DIR_ENTRY_SIZE, entry, sizeof entry);
        }
        ++count;
    }
    *bytes = count * TOVAMTD_FIS_DIR_ENTRY_SIZE;
    return count;
}

int TOVAMTDGetDeviceInfo(const char *device, void *buf, int length)
{
    if (device == nullptr || buf == nullptr) {
        MTD_LOG("parameter error");
        return -1;
    }
    if (length < kMtdInfoSize) {
        MTD_LOG("parameter error");
        return -1;
    }
    memset(buf, 0, static_cast<size_t>(length));
    UniqueFd fd(open(device, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        MTD_LOG("fail to open mtd device, errno = %d", errno);
        return -1;
    }
    if (ioctl(fd.get(), MEMGETINFO, buf) != 0) {
        MTD_LOG("fail to get mtd size, errno = %d", errno);
        return -1;
    }
    return 0;
}

int TOVAMTDModifyPartitionSize(const char *device, uint32_t start, uint32_t size)
{
    if (device == nullptr) {
        MTD_LOG("parameter error");
        return -1;
    }
    UniqueFd fd = OpenDevice(device, O_RDWR, __func__, __LINE__);
    if (!fd)
        return -1;
    ResizeRecord record{start, size};
    if (ioctl(fd.get(), kResizePartition, &record) != 0) {
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", device, errno);
        return -1;
    }
    return 0;
}

int TOVAMTDModifyFISEntry(const char *device, const TOVAMTDFisEntry *entry)
{
    if (device == nullptr || entry == nullptr) {
        MTD_LOG("parameter error");
        return -1;
    }
    UniqueFd fd = OpenDevice(device, O_RDWR, __func__, __LINE__);
    if (!fd)
        return -1;
    TOVAMTDFisEntry record = *entry;
    if (ioctl(fd.get(), kRewriteFisEntry, &record) != 0) {
        syslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__, device, errno);
        return -1;
    }
    return 0;
}

int TOVAMTDErasePartition(const char *device)
{
    if (device == nullptr) {
        MTD_LOG("parameter error");
        return -1;
    }
    return RequestWholeDevice(device, MEMERASE, "erase", __func__, __LINE__);
}

int TOVAMTDErasePartitionRange(int fd, const char *name, uint32_t start, uint32_t length)
{
    if (fd < 0 || name == nullptr || length == 0) {
        MTD_LOG("parameter error");
        return -1;
    }
    mtd_info_user info;
    if (!GetInfo(fd, info, name, __func__, __LINE__))
        return -1;
    // In 64 bits: a start and length that wrap past 2^32 must not pass.
    const uint64_t end = uint64_t{start} + length;
    if (start >= info.size || length > info.size || end > info.size) {
        MTD_LOG("parameter error");
        return -1;
    }
    erase_info_user range{start, length};
    if (ioctl(fd, MEMERASE, &range) != 0) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", name, errno);
        return -1;
    }
    return 0;
}

int TOVAMTDILock(const char *device, int lock)
{
    if (device == nullptr) {
        MTD_LOG("parameter error");
        return -1;
    }
    return RequestWholeDevice(device, lock == 1 ? MEMLOCK : MEMUNLOCK, "lock/unlock", __func__, __LINE__);
}

int TOVAMTDUnlock(const char *device)
{
    return TOVAMTDILock(device, 0);
}
