// Commands for the board: one or a few bytes on the second serial port of
// the machines that have one, a request of the hardware-control device on
// the others.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "disk/hardware_log.h"
#include "external/external.h"
#include "lib/shared_tmp.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

// Presence of this file makes each call log the type it was given, before the type is checked.
constexpr const char *kDebugFlag = "/tmp/hwexternalctl_dbg";

// One row of the serial-port table: the command code it answers, the bytes written for it, and the
// microseconds slept before the write.
struct UartCommand {
    int command;
    const char *bytes;
    useconds_t pause;  // before the bytes go out
};

const UartCommand kUartCommands[] = {
    {0x4002, "4", 0},      {0x4003, "5", 0},      {0x5100, "B", 0},      {0x5101, "\x40", 0},
    {0x5102, "A", 0},      {0x5200, "8", 0},      {0x5201, ":", 0},      {0x5202, ";", 0},
    {0x5203, "7", 0},      {0x5204, "9", 0},      {0x5205, "LA1", 0},    {0x5206, "LA2", 0},
    {0x5207, "LA3", 0},    {0x5301, "3", 1200000}, {0x5302, "2", 600000}, {0x5400, "1", 0},
    {0x5500, "q", 0},      {0x5600, "p", 0},      {0x5700, "s", 0},      {0x5701, "r", 0},
    {0x5800, "u", 0},      {0x5801, "t", 0},
};

bool TypeKnown(int type)
{
    // Only types 1 to 8 and 101 to 104 pass; any other type makes TOVAExternalHwControl return -1
    // before anything is sent.
    return (type >= 1 && type <= 8) || (type >= 101 && type <= 104);
}

// The bytes of a command without an entry of its own go by its high byte.
std::string UartBytes(int command, useconds_t *pause)
{
    // Linear search where the first row with an equal code wins and hands its pause back through
    // the out-parameter.
    for (const UartCommand &c : kUartCommands) {
        if (c.command == command) {
            *pause = c.pause;
            return c.bytes;
        }
    }
    // Fallback for unlisted codes: 0x0812 has high byte 0x08 and sends "8", 0x1105 has 0x11 and
    // sends ";", and any other unlisted code sends one NUL byte with the pause left at the
    // caller's 0.
    switch ((command >> 8) & 0xFF) {
    case 0x08:
    case 0x10:
        return "8";
    case 0x09:
    case 0x11:
        return ";";
    default:
        return std::string(1, '\0');
    }
}

int SendToUart(int command)
{
    useconds_t pause = 0;
    const std::string bytes = UartBytes(command, &pause);
    // The port is opened anew for each command and closed by UniqueFd on every return below.
    UniqueFd port(open(TOVA_UART2_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!port) {
        syslog(LOG_ERR, "open uart2 error, error=(%d)%s", errno, strerror(errno));
        return -1;
    }
    if (TLIBCUartSetRaw(port.get()) != 0)
        return -1;
    if (pause > 0)
        usleep(pause);
    // A short write counts as a failure, just like an error.
    if (TLIBCProcWrite(port.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", errno, strerror(errno));
        return -1;
    }
    return 0;
}

int SendToDevice(int command, int length, const char *text)
{
    TOVA_BIOS_COMMAND request{};
    request.command = command;
    request.length = length;
    if (text != nullptr) {
        // The request is zeroed and the copy stops before the last byte of data, so the text
        // always ends in a NUL; it also stops at the text's own NUL, while length goes to the
        // device unchanged.
        const size_t most = std::min<size_t>(static_cast<size_t>(length), sizeof request.data - 1);
        memcpy(request.data, text, strnlen(text, most));
    }
    UniqueFd bios(TOVABiosOpen());
    if (!bios)
        return -1;
    return ioctl(bios.get(), TOVA_BIOS_HW_CONTROL, &request);
}

}  // namespace

int TOVAExternalHwControl(int command, int length, const char *text, int type)
{
    if (TLIBISharedTmpIsRootOwned(kDebugFlag))
        HW_LOG(LOG_ERR, "CheckControlType, type=%d", type);
    if (!TypeKnown(type)) {
        HW_LOG(LOG_ERR, "CheckControlType failed, type=%d", type);
        return -1;
    }
    // This runs before the sign test, so a negative length with null text gives -1, and a negative
    // length with text gives 0 and sends nothing.
    if (length != 0 && text == nullptr)
        return -1;
    if (length < 0)
        return 0;
    // On serial-port machines only the command is used; length and text are ignored.
    if (TLIBCConfSupportUart2())
        return SendToUart(command);
    return SendToDevice(command, length, text);
}
