// One simulated NOR chip and the devices that show windows of it. Every
// request is checked the way the kernel's MTD layer and the board's flash
// driver check it, logged, and answered with 0 or an errno.
#pragma once

#include <sys/ioctl.h>
#include <mtd/mtd-abi.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/unique.h"
#include "tests/flashsim/flashsim_config.h"

namespace flashsim::sim {

// The board driver's requests: move a partition's window, and rewrite one
// entry of the FIS directory.
constexpr unsigned kResizeRequest = 0x40084D16;
constexpr unsigned kFisEntryRequest = 0x401C4D17;

struct ResizeRecord {
    uint32_t start;
    uint32_t size;
};

struct FisRecord {
    unsigned char name[16];
    uint32_t start;
    uint32_t size;
    uint32_t datalen;
};
static_assert(sizeof(ResizeRecord) == 8 && sizeof(FisRecord) == 28);
static_assert(sizeof(mtd_info_user) == 32 && MEMGETINFO == 0x80204D01 && MEMERASE == 0x40084D02 &&
              MEMLOCK == 0x40084D05 && MEMUNLOCK == 0x40084D06);

class ChipMapping;

class Chip {
public:
    // Creates the chip file with its initial contents and starts the log.
    static std::unique_ptr<Chip> Create(const SimConfig &config, std::string *error);
    ~Chip();

    size_t DeviceCount() const { return config_.windows.size(); }
    const std::string &Path(int device) const { return config_.windows[device].path; }
    uint32_t Size(int device) const { return config_.windows[device].size; }

    // flags are the open flags of the descriptor the request came through.
    int Open(int device, int flags);
    // in holds the request's argument; out receives what it answers.
    int Ioctl(int device, int flags, unsigned request, const void *in, size_t inSize, void *out,
              size_t outSize);
    // Both answer a byte count or -errno; Read fills data, length bytes long.
    ssize_t Write(int device, uint64_t offset, const uint8_t *data, size_t length);
    ssize_t Read(int device, uint64_t offset, size_t length, uint8_t *data);

private:
    explicit Chip(const SimConfig &config);
    bool Load(std::string *error);

    int GetInfo(int device, void *out);
    int Erase(int device, const erase_info_user &range);
    int SetLock(int device, Kind kind, const erase_info_user &range);
    int Resize(int device, const ResizeRecord &record);
    int RewriteFisEntry(int device, const FisRecord &record);

    bool RangeValid(int device, const erase_info_user &range) const;
    bool AnyLocked(uint64_t chipStart, uint64_t length) const;
    int Injected(int device, Kind kind);
    int Logged(int device, Kind kind, const std::string &args, int error);
    void Store(uint64_t chipOffset, const uint8_t *data, size_t length);
    // The chip's bytes as they read, and as they are set whatever they held.
    void Get(uint64_t chipOffset, uint8_t *data, size_t length) const;
    void Put(uint64_t chipOffset, const uint8_t *data, size_t length);
    void EraseBytes(uint64_t chipOffset, uint64_t length);

    SimConfig config_;
    UniqueFd file_;
    std::unique_ptr<ChipMapping> mapping_;
    // The complement of each chip byte, mapped from the chip file: an erased
    // chip is a file of zeros, which costs nothing to make or to keep.
    uint8_t *inverted_ = nullptr;
    std::vector<bool> locked_;  // one per erase block of the chip
    UniqueFd log_;
};

}  // namespace flashsim::sim
