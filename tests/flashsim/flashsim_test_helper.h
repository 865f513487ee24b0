// Runs the flash simulator for one test: writes its configuration, starts it
// inside the sandbox, and gives the test the chip's bytes and the requests
// the devices received.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fusesim/fusesim_test_helper.h"

namespace flashsim {

constexpr const char *kRunDir = "/run/flashsim";
constexpr const char *kConfigPath = "/run/flashsim/config";
constexpr const char *kChipPath = "/run/flashsim/chip";
constexpr const char *kLogPath = "/run/flashsim/requests.log";

// The board driver's requests, beside the standard MTD ones of <mtd/mtd-abi.h>.
constexpr unsigned long kResizeRequest = 0x40084D16;
constexpr unsigned long kFisEntryRequest = 0x401C4D17;

// The records those requests carry.
struct ResizeRecord {
    uint32_t start;
    uint32_t size;
};

struct FisRecord {
    char name[16];  // NUL-padded
    uint32_t start;
    uint32_t size;
    uint32_t datalen;
};

// A window of the chip shown as a device file.
struct Device {
    std::string path;
    uint32_t start = 0;
    uint32_t size = 0;
};

// One entry of a FIS directory. A name of 16 characters fills the field
// without a terminating NUL.
struct FisEntry {
    std::string name;
    uint32_t start = 0;
    uint32_t size = 0;
    uint32_t datalen = 0;
    bool operator==(const FisEntry &) const = default;
};

struct Image {
    uint32_t offset = 0;  // on the chip
    std::string bytes;
};

// The nth request of kind ("open", "getinfo", "erase", "lock", "unlock",
// "resize", "fisentry", "write" or "read"), counted from 1 on device (empty:
// on all devices), and the times - 1 after it fail with error; times 0: every
// one from the nth on.
struct Fault {
    std::string kind;
    uint32_t nth = 1;
    int error = EIO;
    uint32_t times = 1;
    std::string device;
};

// The first times writes (0: all) that store the chip byte at offset store
// it XORed with mask.
struct Flip {
    uint32_t offset = 0;
    uint8_t mask = 0xFF;
    uint32_t times = 1;
};

struct Config {
    uint32_t chipSize = 8u << 20;
    uint32_t eraseSize = 64u << 10;
    bool startLocked = false;
    std::vector<Device> devices;
    std::string fisDevice;       // the device that takes FIS-entry rewrites; empty: none
    std::vector<FisEntry> fis;   // placed at the start of fisDevice's window
    std::vector<Image> images;   // placed after the FIS directory, in order
    std::vector<Fault> faults;
    std::vector<Flip> flips;
};

// The board: "/dev/mtd0" to "/dev/mtd5" hold "RedBoot", "zImage", "rd.gz",
// "vendor", "RedBoot Config" and "FIS directory" on an 8 MiB chip of 64 KiB
// erase blocks, with a FIS directory that lists them (fis, in that order).
Config BoardConfig();

// Directory bytes: one 256-byte entry each, then an entry beginning with 0xFF.
std::string FisDirectory(const std::vector<FisEntry> &entries);
// The entries up to the first that begins with 0xFF.
std::vector<FisEntry> ParseFisDirectory(const std::string &bytes);

// One line of the request log.
struct Request {
    std::string device;
    std::string kind;  // a Fault kind, or "ioctl" for an unknown request
    std::vector<std::string> args;
    int error = 0;     // what the request answered; 0 for success
    // args[index] as a number; they are written in hex.
    uint64_t Number(size_t index) const;
    bool operator==(const Request &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Request &request);

// The kinds of the requests to device, in order, a run of the same kind
// counted once ("unlock", "erase", "write", "read").
std::vector<std::string> KindsOf(const std::vector<Request> &requests, const std::string &device);

// The simulator program, for tests that run it themselves.
const char *SimulatorProgram();

class FlashSim {
public:
    // Starts the simulator and waits until every device answers; records a
    // test failure when it does not.
    explicit FlashSim(Config config);
    FlashSim(const FlashSim &) = delete;
    FlashSim &operator=(const FlashSim &) = delete;
    ~FlashSim();

    bool Started() const { return started_; }
    const Config &config() const { return config_; }
    // Unmounts the devices and ends the simulator; records a test failure
    // when it does not end cleanly.
    void Stop();

    std::string Chip() const;
    std::string Chip(uint32_t offset, uint32_t length) const;
    std::vector<Request> Requests() const;

private:
    bool Start();
    bool WaitReady(int pipe);
    void DetachMounts() const;

    Config config_;
    fusesim::Process process_;
    bool started_ = false;
};

}  // namespace flashsim
