// eboxsim CONFIG: the port-multiplier chips of expansion units behind their
// hosts' "tova_pm_gpio" files, one FUSE file system per chip mounted on the
// file's path.
//
// The driver takes one "0x%x" command per write, when the file is closed,
// and answers the last read command as "gpio=0x..." when the file is read.
// A 3xxx chip takes read commands (the pin shifted left by 7) and whole
// output words; a 9705 chip takes addressed data with two active-low
// strobes, and a read is answered only inside the right strobe sequence and
// a write latches only on its strobe's edge. Every command, reply and power
// change is logged in order with the virtual clock's lead at that moment;
// anything out of order is logged as an error, which fails the test.
// Prints "ready" once mounted; unmounts on SIGTERM or SIGINT.
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/unique.h"
#include "tests/fusesim/fusesim.h"
#include "tests/sandbox/vclock.h"

namespace {

constexpr int kExitBadConfig = 2;
constexpr int kExitNoMount = 3;
constexpr int64_t kPressOnNanos = 5'000'000;
constexpr int64_t kPressOffNanos = 7'000'000'000;

struct Chip {
    int host = 0;
    bool is9705 = false;
    std::string path;
    // The unit's state.
    bool on = true;
    uint32_t supplies = 0;  // two flags
    uint32_t modeSwitch = 0;
    std::vector<uint32_t> fans = {0};      // failed fans, one entry per read of them; the last repeats
    std::vector<uint32_t> fanState = {0};  // 3xxx status bit 0, the same way
    size_t fanReads = 0;
    size_t fanStateReads = 0;
    // 3xxx: the output word and the pins holding fans and the read-back.
    uint32_t out = 0;
    int fanPin = 1;
    int readBackPin = 3;
    // 9705: the latched pins and the strobe sequence under way.
    uint32_t pin17 = 0;
    uint32_t pin20 = 0;
    enum class Phase { kIdle, kArmed, kReading, kWriting } phase = Phase::kIdle;
    uint32_t armed = 0;  // the command that armed the strobe
    // The reply the next read of the file gives, when there is one.
    bool hasReply = false;
    uint32_t reply = 0;
    bool pressed = false;
    int64_t pressedAt = 0;
    // Injections: the nth command (from 1) fails, or every one from the
    // nth on; the nth read of the file finds no reply.
    int failCommand = 0;
    int failFrom = 0;
    int noReply = 0;
    int commands = 0;
    int replies = 0;
    fusesim::MountedFile file;
};

struct Sim {
    std::string log;
    UniqueFile logFile;
    std::vector<std::unique_ptr<Chip>> chips;
    // What each open file was given so far, and what it reads.
    std::map<uint64_t, std::string> written;
    std::map<uint64_t, std::string> readable;
    uint64_t nextHandle = 1;
};

Sim *gSim = nullptr;

Chip &ChipOf(fuse_req_t req)
{
    return *static_cast<Chip *>(fuse_req_userdata(req));
}

// The virtual clock's lead, as every program on it reads it.
int64_t Ahead()
{
    UniqueFd in(open(sandbox::kVirtualClockFile, O_RDONLY | O_CLOEXEC));
    int64_t ahead = 0;
    if (!in || pread(in.get(), &ahead, sizeof ahead, 0) != sizeof ahead)
        return 0;
    return ahead;
}

void Log(const Chip &chip, const std::string &what)
{
    fprintf(gSim->logFile.get(), "%d %" PRId64 " %s\n", chip.host, Ahead(), what.c_str());
    fflush(gSim->logFile.get());
}

std::string Hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}

uint32_t Next(const std::vector<uint32_t> &values, size_t *reads)
{
    const uint32_t value = values[std::min(*reads, values.size() - 1)];
    ++*reads;
    return value;
}

// A press of the power line switches a unit that is off on, and one that is
// on off when it lasted long enough.
void PowerLine(Chip &chip, bool pressed)
{
    if (pressed == chip.pressed)
        return;
    chip.pressed = pressed;
    const int64_t now = Ahead();
    if (pressed) {
        chip.pressedAt = now;
        return;
    }
    const int64_t held = now - chip.pressedAt;
    if (!chip.on && held >= kPressOnNanos) {
        chip.on = true;
        Log(chip, "power on");
    } else if (chip.on && held >= kPressOffNanos) {
        chip.on = false;
        Log(chip, "power off");
    }
}

uint32_t Off(const Chip &chip)
{
    return chip.on ? 0 : 0x2;
}

// ---- 3xxx

bool Read3xxx(Chip &chip, int pin, uint32_t *value)
{
    if (pin == chip.readBackPin) {
        *value = (chip.out << 2) | Off(chip);
    } else if (pin == chip.fanPin) {
        *value = (Next(chip.fans, &chip.fanReads) << 2) | Off(chip);
    } else if (pin == 4) {
        *value = (Next(chip.fanState, &chip.fanStateReads) & 1) | Off(chip) | ((chip.out >> 5) & 1) << 3 |
                 ((chip.out >> 10) & 1) << 4 | chip.supplies << 5;
    } else if (pin == 5) {
        *value = ((chip.out >> 11) & 3) << 2 | ((chip.out >> 15) & 1) << 4 | chip.modeSwitch << 5;
    } else {
        return false;
    }
    return true;
}

void Command3xxx(Chip &chip, uint32_t command)
{
    constexpr uint32_t kPinBits = 0x380;
    chip.hasReply = false;
    if ((command & kPinBits) == 0) {
        if (command > 0xFFFF) {
            Log(chip, "error output word beyond 16 bits " + Hex(command));
            return;
        }
        chip.out = command;
        PowerLine(chip, (command & 0x40) != 0);
    } else if ((command & ~kPinBits) == 0) {
        if (!Read3xxx(chip, static_cast<int>(command >> 7), &chip.reply))
            Log(chip, "error read of pin " + std::to_string(command >> 7) + ", which the chip does not have");
        else
            chip.hasReply = true;
    } else {
        Log(chip, "error neither a read nor an output word " + Hex(command));
    }
}

// ---- 9705

uint32_t Read9705(Chip &chip, int pin)
{
    switch (pin) {
    case 17:
        return chip.pin17;
    case 18:
        return (Next(chip.fans, &chip.fanReads) & 0x1F) | (chip.on ? 0x20 : 0) | chip.supplies << 6;
    case 19:
        return chip.modeSwitch;
    case 20:
        return chip.pin20;
    }
    Log(chip, "error read of pin " + std::to_string(pin) + ", which the chip does not have");
    return 0;
}

// False for a pin that is no output.
bool Latch9705(Chip &chip, int pin, uint32_t data)
{
    if (pin == 17) {
        chip.pin17 = data;
    } else if (pin == 20) {
        chip.pin20 = data;
        PowerLine(chip, (data & 0x10) != 0);
    } else {
        return false;
    }
    return true;
}

void Command9705(Chip &chip, uint32_t command)
{
    using Phase = Chip::Phase;
    constexpr uint32_t kWriteHigh = 0x100;
    constexpr uint32_t kReadHigh = 0x200;
    constexpr uint32_t kStrobes = kWriteHigh | kReadHigh;
    const int pin = 16 + static_cast<int>((command >> 10) & 0x1F);
    const uint32_t data = command & 0xFF;
    auto error = [&](const char *what) {
        Log(chip, std::string("error ") + what + " " + Hex(command));
        chip.phase = Phase::kIdle;
        chip.hasReply = false;
    };
    if (command > 0x7FFF)
        return error("command beyond the address bits");
    switch (command & kStrobes) {
    case kStrobes:
        // Both high: the end of a strobe, or the start of the next sequence.
        if ((chip.phase == Phase::kReading && (command & ~0xFFu) != (chip.armed & ~0xFFu)) ||
            (chip.phase == Phase::kWriting && command != chip.armed))
            return error("strobe released on another address or data");
        chip.phase = Phase::kArmed;
        chip.armed = command;
        chip.hasReply = false;
        return;
    case kWriteHigh:  // the read strobe low
        if (chip.phase != Phase::kArmed || (command & ~0xFFu & ~kStrobes) != (chip.armed & ~0xFFu & ~kStrobes))
            return error("read strobe without the address set before");
        chip.phase = Phase::kReading;
        chip.reply = Read9705(chip, pin);
        chip.hasReply = true;
        return;
    case kReadHigh:  // the write strobe low
        if (chip.phase != Phase::kArmed || (command | kWriteHigh) != chip.armed)
            return error("write strobe without the same address and data set before");
        if (!Latch9705(chip, pin, data))
            return error("write to a pin that is no output");
        chip.phase = Phase::kWriting;
        return;
    default:
        return error("both strobes low");
    }
}

// ---- The file

void OnGetattr(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
    struct stat st {};
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    fuse_reply_attr(req, &st, 0.0);
}

// "w" truncates first: there is nothing to truncate.
void OnSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, fuse_file_info *fi)
{
    OnGetattr(req, ino, fi);
}

void OnOpen(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    Chip &chip = ChipOf(req);
    fi->direct_io = 1;
    fi->fh = gSim->nextHandle++;
    if ((fi->flags & O_ACCMODE) == O_RDONLY) {
        // The reply stands as the file is opened.
        ++chip.replies;
        std::string text;
        if (chip.replies == chip.noReply) {
            Log(chip, "reply none");
        } else if (!chip.hasReply) {
            Log(chip, "error reply read without a read before");
        } else {
            Log(chip, "reply " + Hex(chip.reply));
            text = "gpio=" + Hex(chip.reply) + "\n";
        }
        gSim->readable[fi->fh] = text;
    } else {
        gSim->written[fi->fh];
    }
    fuse_reply_open(req, fi);
}

void OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info *fi)
{
    const std::string &text = gSim->readable[fi->fh];
    const size_t from = std::min(static_cast<size_t>(offset), text.size());
    fuse_reply_buf(req, text.data() + from, std::min(size, text.size() - from));
}

void OnWrite(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t, fuse_file_info *fi)
{
    gSim->written[fi->fh].append(buf, size);
    fuse_reply_write(req, size);
}

// The driver takes the command when the file is closed.
void OnFlush(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    Chip &chip = ChipOf(req);
    auto text = gSim->written.find(fi->fh);
    if (text == gSim->written.end() || text->second.empty()) {
        fuse_reply_err(req, 0);
        return;
    }
    const std::string command = std::exchange(text->second, "");
    char *end = nullptr;
    const unsigned long value = strtoul(command.c_str(), &end, 16);
    if (command.rfind("0x", 0) != 0 || *end != '\0' || value > 0xFFFFFFFF) {
        Log(chip, "error unreadable command '" + command + "'");
        fuse_reply_err(req, EINVAL);
        return;
    }
    ++chip.commands;
    if (chip.commands == chip.failCommand || (chip.failFrom > 0 && chip.commands >= chip.failFrom)) {
        Log(chip, "cmd " + Hex(static_cast<uint32_t>(value)) + " failed");
        fuse_reply_err(req, EIO);
        return;
    }
    Log(chip, "cmd " + Hex(static_cast<uint32_t>(value)));
    if (chip.is9705)
        Command9705(chip, static_cast<uint32_t>(value));
    else
        Command3xxx(chip, static_cast<uint32_t>(value));
    fuse_reply_err(req, 0);
}

void OnRelease(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    gSim->written.erase(fi->fh);
    gSim->readable.erase(fi->fh);
    fuse_reply_err(req, 0);
}

// ---- Configuration

std::vector<uint32_t> Values(const std::string &text)
{
    std::vector<uint32_t> values;
    std::istringstream list(text);
    for (std::string one; std::getline(list, one, ',');)
        values.push_back(static_cast<uint32_t>(std::stoul(one, nullptr, 0)));
    return values.empty() ? std::vector<uint32_t>{0} : values;
}

// "chip HOST FAMILY PATH key=value...".
bool ParseChip(std::istringstream &words, Chip *chip, std::string *error)
{
    std::string family;
    if (!(words >> chip->host >> family >> chip->path) || (family != "3xxx" && family != "9705")) {
        *error = "chip needs a host, 3xxx or 9705, and a path";
        return false;
    }
    chip->is9705 = family == "9705";
    for (std::string pair; words >> pair;) {
        const size_t equal = pair.find('=');
        const std::string key = pair.substr(0, equal);
        const std::string value = equal == std::string::npos ? "" : pair.substr(equal + 1);
        const uint32_t number = static_cast<uint32_t>(std::stoul(value.empty() ? "0" : value, nullptr, 0));
        const std::map<std::string, std::function<void()>> setters = {
            {"on", [&] { chip->on = number != 0; }},
            {"supplies", [&] { chip->supplies = number; }},
            {"switch", [&] { chip->modeSwitch = number; }},
            {"fans", [&] { chip->fans = Values(value); }},
            {"fanstate", [&] { chip->fanState = Values(value); }},
            {"out", [&] { chip->out = number; }},
            {"fanpin", [&] { chip->fanPin = static_cast<int>(number); }},
            {"readback", [&] { chip->readBackPin = static_cast<int>(number); }},
            {"pin17", [&] { chip->pin17 = number; }},
            {"pin20", [&] { chip->pin20 = number; }},
            {"failcmd", [&] { chip->failCommand = static_cast<int>(number); }},
            {"failfrom", [&] { chip->failFrom = static_cast<int>(number); }},
            {"noreply", [&] { chip->noReply = static_cast<int>(number); }},
        };
        auto setter = setters.find(key);
        if (setter == setters.end()) {
            *error = "unknown chip key " + key;
            return false;
        }
        setter->second();
    }
    return true;
}

bool ParseConfig(const std::string &text, Sim *sim, std::string *error)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        if (!(words >> kind))
            continue;
        if (kind == "log") {
            words >> sim->log;
        } else if (kind == "chip") {
            auto chip = std::make_unique<Chip>();
            if (!ParseChip(words, chip.get(), error))
                return false;
            sim->chips.push_back(std::move(chip));
        } else {
            *error = "unknown line " + line;
            return false;
        }
    }
    if (sim->log.empty() || sim->chips.empty()) {
        *error = "no log or no chip";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: eboxsim CONFIG\n");
        return kExitBadConfig;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    Sim sim;
    gSim = &sim;
    std::string error;
    try {
        if (!in || !ParseConfig(text.str(), &sim, &error)) {
            fprintf(stderr, "eboxsim: %s: %s\n", argv[1], in ? error.c_str() : "cannot read");
            return kExitBadConfig;
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "eboxsim: %s: bad number: %s\n", argv[1], e.what());
        return kExitBadConfig;
    }
    sim.logFile.reset(fopen(sim.log.c_str(), "we"));
    UniqueFd signals = fusesim::StopSignals();
    if (!sim.logFile || !signals) {
        fprintf(stderr, "eboxsim: cannot open %s or signalfd\n", sim.log.c_str());
        return kExitBadConfig;
    }
    fuse_lowlevel_ops ops{};
    ops.getattr = OnGetattr;
    ops.setattr = OnSetattr;
    ops.open = OnOpen;
    ops.read = OnRead;
    ops.write = OnWrite;
    ops.flush = OnFlush;
    ops.release = OnRelease;
    std::vector<fusesim::MountedFile *> files;
    for (const auto &chip : sim.chips) {
        if (!chip->file.Mount("eboxsim", chip->path, ops, chip.get()))
            return kExitNoMount;
        files.push_back(&chip->file);
    }
    fusesim::Serve("eboxsim", files, signals.get());
    return 0;
}
