// The simulator's configuration: one NOR chip, the windows that the kernel
// would show as MTD devices, what the chip holds at start, and the faults to
// inject. The file format is described in README.md beside this file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flashsim::sim {

// The requests a device answers; each is logged and can be made to fail.
enum class Kind { Open, GetInfo, Erase, Lock, Unlock, Resize, FisEntry, Write, Read, Ioctl };

const char *KindName(Kind kind);

struct Window {
    std::string path;  // where the device appears, e.g. "/dev/mtd1"
    uint32_t start = 0;
    uint32_t size = 0;
};

struct Image {
    uint32_t offset = 0;  // on the chip
    std::string path;     // file whose bytes are placed there
};

// The nth request of a kind (counted from 1, on one device or on all) and the
// times - 1 after it fail with error; times 0 means every one from the nth on.
struct Fault {
    int device = -1;  // index into windows; -1: any
    Kind kind = Kind::Write;
    uint32_t nth = 1;
    int error = 0;
    uint32_t times = 1;
    uint32_t seen = 0;  // matching requests so far
};

// Writes that store the byte at offset store it XORed with mask, the first
// times such writes (0: all of them).
struct Flip {
    uint32_t offset = 0;  // on the chip
    uint8_t mask = 0xFF;
    uint32_t times = 1;
    uint32_t done = 0;
};

struct SimConfig {
    std::string chipPath;  // the complements of the chip's bytes live in this file
    std::string logPath;   // one line per request is appended here
    uint32_t chipSize = 0;
    uint32_t eraseSize = 0;
    bool startLocked = false;
    std::vector<Window> windows;
    int fisDevice = -1;  // index into windows; -1: none
    std::vector<Image> images;
    std::vector<Fault> faults;
    std::vector<Flip> flips;
};

// Parses the configuration text; on failure error names the line and why.
bool ParseConfig(const std::string &text, SimConfig *config, std::string *error);

}  // namespace flashsim::sim
