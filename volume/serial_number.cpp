// The machine's serial numbers: the kernel's entries, the chassis file, the
// containerised edition's file, and the serial a running pair recorded.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ha/ha.h"
#include "lib/shared_tmp.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "volume/volume.h"
#include "volume/volume_log.h"

namespace {

constexpr const char *kKernelSerial[] = {"/proc/sys/kernel/tova_serial", "/proc/sys/kernel/tova_custom_serial"};
constexpr const char *kChassisSerial = "/tmp/tova-chassis-serial-number";
constexpr const char *kDhlxSerial = "/usr/tova/etc/tovadhlx/serial";

// The text of a serial: at most this many characters and a NUL.
constexpr size_t kSerialRead = NAS_SERIAL_MAX_LENGTH;
using SerialText = char[NAS_SERIAL_MAX_LENGTH + 1];

enum class ReadFailure { None, Open, Read };

// Reads at most kSerialRead bytes of the file into text (zeroed first) and
// cuts one line end.
ReadFailure ReadSerialFile(const char *path, SerialText &text)
{
    memset(text, 0, sizeof(SerialText));
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return ReadFailure::Open;
    if (TLIBCProcRead(fd.get(), text, kSerialRead) < 0)
        return ReadFailure::Read;
    const size_t length = strlen(text);
    if (length > 0 && text[length - 1] == '\n')
        text[length - 1] = '\0';
    return ReadFailure::None;
}

// Hands the serial to the caller when it fits; one that does not leaves the
// caller an empty serial and the code, and still answers 0.
int CopySerial(const SerialText &text, char *buf, int size)
{
    if (strlen(text) < static_cast<size_t>(size)) {
        snprintf(buf, static_cast<size_t>(size), "%s", text);
        return 0;
    }
    memset(buf, 0, static_cast<size_t>(size));
    TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
    return 0;
}

// The pair's reader takes an unsigned size: a size below 1 stays one it refuses.
unsigned PairBufferSize(int size)
{
    return size > 0 ? static_cast<unsigned>(size) : 0U;
}

}  // namespace

int NASInfoSerialNumberRead(char *buf, int size, int kind)
{
    if (buf == nullptr || size <= 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (kind != NAS_SERIAL_KERNEL && kind != NAS_SERIAL_KERNEL_CUSTOM)
        return -1;
    SerialText text;
    if (ReadSerialFile(kKernelSerial[kind], text) != ReadFailure::None)
        return -1;
    return CopySerial(text, buf, size);
}

int NASInfoProcSerialNumberGet(char *buf, int size)
{
    return NASInfoSerialNumberRead(buf, size, NAS_SERIAL_KERNEL);
}

int NASInfoProcCustomSerialNumberGet(char *buf, int size)
{
    return NASInfoSerialNumberRead(buf, size, NAS_SERIAL_KERNEL_CUSTOM);
}

int TOVANASInfoGetSerialNumber(char *buf, int size)
{
    if (HAIsRunning() == 1)
        return HAGetSN(0, buf, PairBufferSize(size));
    if (TLIBCConfSupportDualHead() == 1)
        return -1;
    if (IsDHLXSystem())
        return TOVADHLXGetSerialNumber(buf, size);
    return NASInfoSerialNumberRead(buf, size, NAS_SERIAL_KERNEL);
}

int TOVANASInfoGetCustomSerialNumber(char *buf, int size)
{
    if (HAIsRunning() == 1)
        return HAGetSN(1, buf, PairBufferSize(size));
    if (TLIBCConfSupportDualHead() == 1)
        return -1;
    return NASInfoSerialNumberRead(buf, size, NAS_SERIAL_KERNEL_CUSTOM);
}

int NASInfoChassisSerialNumberGet(char *buf, int size)
{
    if (buf == nullptr || size <= 0) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Anyone can put a file or a link at a name in /tmp: only root's own
    // regular file tells the chassis's serial.
    UniqueFd fd = TLIBISharedTmpOpen(kChassisSerial);
    UniqueFile file(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!file) {
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    fd.release();
    SerialText text = {};
    if (TLIBCProcFgets(text, sizeof(text), file.get()) == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_READ_FAILED);
        return -1;
    }
    if (TLIBCStrTrimSpace(text, nullptr) < 0)
        return -1;
    snprintf(buf, static_cast<size_t>(size), "%s", text);
    return 0;
}

int IsDHLXSystem()
{
    return 0;
}

int TOVADHLXGetSerialNumber(char *buf, int size)
{
    if (buf == nullptr) {
        VOLUME_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szSerial", 0);
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (size <= 0) {
        VOLUME_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "0 < cbSize", 0);
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    SerialText text;
    switch (ReadSerialFile(kDhlxSerial, text)) {
    case ReadFailure::Open:
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
        return -1;
    case ReadFailure::Read:
        TLIBC_ERR_SET(TLIBC_ERR_READ_FAILED);
        return -1;
    case ReadFailure::None:
        break;
    }
    return CopySerial(text, buf, size);
}
