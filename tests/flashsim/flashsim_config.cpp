/*
 * Parses the simulator's text configuration into a SimConfig. Each line that is neither blank nor
 * starting with '#' is KEY = VALUE; the key picks a handler from kHandlers, which checks the
 * whitespace-separated value tokens and fills the config. Lines are handled in order, so fault and
 * fis_device lines must come after the device they name, and the first bad line stops parsing with
 * its line number. Checks that need the whole file, such as windows lying inside the chip, run
 * once at the end in CheckWhole. KindName maps a Kind back to the names that fault lines use.
 */
#include "tests/flashsim/flashsim_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace flashsim::sim {

namespace {

// ParseKind casts an index in this array to Kind and KindName indexes the array by Kind, so the
// names must follow Kind's order.
constexpr const char *kKindNames[] = {"open", "getinfo", "erase", "lock", "unlock",
                                      "resize", "fisentry", "write", "read", "ioctl"};
// The kernel's largest errno; a reply beyond it is not an error code.
constexpr uint32_t kMaxErrno = 4095;

using Tokens = std::vector<std::string>;

bool ParseU32(const std::string &text, uint32_t *value)
{
    // strtoull would accept a leading '-' and negate the value, so it is refused here. Base 0
    // reads 0x as hex, a leading 0 as octal and the rest as decimal: "0x10000" is 65536 and "010"
    // is 8.
    if (text.empty() || text[0] == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long parsed = strtoull(text.c_str(), &end, 0);
    // Trailing text such as "12k", and values above UINT32_MAX, are refused.
    if (errno != 0 || *end != '\0' || parsed > UINT32_MAX)
        return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

bool ParseKind(const std::string &text, Kind *kind)
{
    for (size_t i = 0; i < std::size(kKindNames); ++i) {
        if (text == kKindNames[i]) {
            *kind = static_cast<Kind>(i);
            return true;
        }
    }
    return false;
}

int FindDevice(const SimConfig &config, const std::string &path)
{
    for (size_t i = 0; i < config.windows.size(); ++i) {
        if (config.windows[i].path == path)
            return static_cast<int>(i);
    }
    return -1;
}

// A reply of ENOSYS to an ioctl or an open makes the kernel stop sending that
// request to the whole mount, so it cannot stand for one failing request.
bool DisabledByEnosys(Kind kind)
{
    // Reads and writes may fail with ENOSYS; OnFault refuses it for every other kind.
    return kind != Kind::Write && kind != Kind::Read;
}

// Each handler receives the tokens after the key and answers an error text,
// empty when the line is good.
using Handler = std::string (*)(const Tokens &, SimConfig *);

std::string SetPath(const Tokens &t, std::string *path)
{
    if (t.size() != 1)
        return "expects one path";
    *path = t[0];
    return "";
}

std::string SetU32(const Tokens &t, uint32_t *value)
{
    if (t.size() != 1 || !ParseU32(t[0], value))
        return "expects one number";
    return "";
}

std::string OnChip(const Tokens &t, SimConfig *c) { return SetPath(t, &c->chipPath); }
std::string OnLog(const Tokens &t, SimConfig *c) { return SetPath(t, &c->logPath); }
std::string OnChipSize(const Tokens &t, SimConfig *c) { return SetU32(t, &c->chipSize); }
std::string OnEraseSize(const Tokens &t, SimConfig *c) { return SetU32(t, &c->eraseSize); }

std::string OnLocked(const Tokens &t, SimConfig *c)
{
    if (t.size() != 1 || (t[0] != "0" && t[0] != "1"))
        return "expects 0 or 1";
    c->startLocked = t[0] == "1";
    return "";
}

std::string OnDevice(const Tokens &t, SimConfig *c)
{
    Window w;
    // Windows are checked against the chip only in CheckWhole, because chip_size and erase_size
    // may come on later lines.
    if (t.size() != 3 || !ParseU32(t[1], &w.start) || !ParseU32(t[2], &w.size))
        return "expects PATH START SIZE";
    // A device's index is its position in windows, and faults and fis_device record that index.
    if (FindDevice(*c, t[0]) >= 0)
        return "device declared twice";
    w.path = t[0];
    c->windows.push_back(w);
    return "";
}

std::string OnFisDevice(const Tokens &t, SimConfig *c)
{
    if (t.size() != 1)
        return "expects one path";
    c->fisDevice = FindDevice(*c, t[0]);
    // FindDevice gives -1 for an unknown path, and that value is stored before the line is
    // reported.
    return c->fisDevice < 0 ? "names no device declared before it" : "";
}

std::string OnImage(const Tokens &t, SimConfig *c)
{
    Image image;
    if (t.size() != 2 || !ParseU32(t[0], &image.offset))
        return "expects OFFSET PATH";
    image.path = t[1];
    c->images.push_back(image);
    return "";
}

std::string OnFault(const Tokens &t, SimConfig *c)
{
    Fault f;
    uint32_t error = 0;
    // Ioctl is refused because Chip logs unknown requests under that kind without ever asking
    // Injected about it. Example: "fault = PATH write 2 5 1" fails the second write to PATH with
    // EIO once; TIMES 0 fails every write from the second.
    if (t.size() != 5 || !ParseKind(t[1], &f.kind) || f.kind == Kind::Ioctl ||
        !ParseU32(t[2], &f.nth) || !ParseU32(t[3], &error) || !ParseU32(t[4], &f.times))
        return "expects DEVICE|* KIND NTH ERRNO TIMES";
    // "*" leaves f.device unset here, for a fault on any device.
    if (t[0] != "*" && (f.device = FindDevice(*c, t[0])) < 0)
        return "names no device declared before it";
    if (f.nth == 0 || error == 0 || error > kMaxErrno)
        return "needs NTH from 1 and ERRNO from 1 to 4095";
    if (error == ENOSYS && DisabledByEnosys(f.kind))
        return "ENOSYS would disable that request for the whole mount";
    f.error = static_cast<int>(error);
    c->faults.push_back(f);
    return "";
}

std::string OnFlip(const Tokens &t, SimConfig *c)
{
    Flip f;
    uint32_t mask = 0;
    // OFFSET is a chip offset, checked against chip_size in CheckWhole. A mask of 0 would flip
    // nothing, and a byte has only eight bits.
    if (t.size() != 3 || !ParseU32(t[0], &f.offset) || !ParseU32(t[1], &mask) ||
        !ParseU32(t[2], &f.times) || mask == 0 || mask > 0xFF)
        return "expects OFFSET MASK(1-255) TIMES";
    f.mask = static_cast<uint8_t>(mask);
    c->flips.push_back(f);
    return "";
}

struct KeyHandler {
    const char *key;
    Handler handler;
};

constexpr KeyHandler kHandlers[] = {
    {"chip", OnChip},     {"log", OnLog},       {"chip_size", OnChipSize},
    {"erase_size", OnEraseSize}, {"locked", OnLocked}, {"device", OnDevice},
    {"fis_device", OnFisDevice}, {"image", OnImage}, {"fault", OnFault},
    {"flip", OnFlip},
};

std::string ParseLine(const std::string &line, SimConfig *config)
{
    // Splits at the first '=', so a value may itself contain '='. The key is the first word before
    // it, and any further words there are ignored.
    size_t equals = line.find('=');
    if (equals == std::string::npos)
        return "expects KEY = VALUE";
    std::istringstream keyStream(line.substr(0, equals));
    std::string key;
    keyStream >> key;
    std::istringstream valueStream(line.substr(equals + 1));
    Tokens tokens;
    // Values split on whitespace, including a trailing '\r', so a path cannot contain spaces.
    for (std::string token; valueStream >> token;)
        tokens.push_back(token);
    for (const KeyHandler &entry : kHandlers) {
        if (key == entry.key)
            return entry.handler(tokens, config);
    }
    return "unknown key '" + key + "'";
}

// What the lines cannot check one by one.
std::string CheckWhole(const SimConfig &c)
{
    if (c.chipPath.empty() || c.logPath.empty())
        return "chip and log are required";
    // chip_size 0x100000 with erase_size 0x10000 gives 16 blocks; a chip_size of 0x108000 is
    // refused.
    if (c.eraseSize == 0 || c.chipSize == 0 || c.chipSize % c.eraseSize != 0)
        return "chip_size must be a positive multiple of a positive erase_size";
    if (c.windows.empty())
        return "no device";
    for (const Window &w : c.windows) {
        // The sum is taken in 64 bits so that a window near UINT32_MAX cannot wrap past the check.
        if (w.size == 0 || w.start % c.eraseSize != 0 || w.size % c.eraseSize != 0 ||
            uint64_t{w.start} + w.size > c.chipSize)
            return "device " + w.path + " is not whole erase blocks inside the chip";
    }
    for (const Flip &f : c.flips) {
        if (f.offset >= c.chipSize)
            return "flip offset beyond the chip";
    }
    return "";
}

}  // namespace

const char *KindName(Kind kind)
{
    return kKindNames[static_cast<size_t>(kind)];
}

bool ParseConfig(const std::string &text, SimConfig *config, std::string *error)
{
    std::istringstream lines(text);
    // Blank and comment lines are counted too, so the number in an error matches the file.
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // Treating '\r' as blank lets empty lines of CRLF files be skipped.
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::string why = ParseLine(line, config);
        if (!why.empty()) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
    }
    *error = CheckWhole(*config);
    return error->empty();
}

}  // namespace flashsim::sim
