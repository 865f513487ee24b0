// A machine identity for the key vault's tests: the kernel's serial and
// interface entries and a "/proc/cpuinfo" of the sandbox's choosing, and the
// vault's digests, keys and seals computed from them by other means than the
// code under test.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vaultfx {

// The processor of a two-core storage machine. Its "Hardware" line names two
// of the identifying fields, so it counts twice in the processor digest.
extern const char *const kCpuInfo;
// The lines of kCpuInfo that the processor digest takes, in the order it
// takes them (the "Hardware" line twice).
extern const std::vector<std::string> kCpuIdLines;

struct Identity {
    std::string serial = "2230PDN012345";  // without its line end
    std::vector<std::string> macs = {"001132a1b2c3", "001132a1b2c4"};
    std::string cpuinfo = kCpuInfo;
};

// Writes the identity's kernel entries ("tova_serial" with a line end,
// "tova_internal_netif_num", "tova_mac_addresses") and shows its cpuinfo at
// "/proc/cpuinfo".
void Install(const Identity &identity);
// Shows these bytes at "/proc/cpuinfo".
void ShowCpuInfo(const std::string &bytes);

// Unkeyed BLAKE2b of the bytes with a digest of `length` bytes, computed by
// coreutils' b2sum.
std::string Blake2b(const std::string &bytes, size_t length);
// The four bytes of the hardware-capability word in machine order, as this
// process sees it (empty when the kernel gives none).
std::string HwcapWord();
// The six bytes of each address.
std::string MacBytes(const std::vector<std::string> &macs);

// The key and nonce of the identity, from the digests above.
std::string CurrentKey(const Identity &identity);
std::string LegacyKey(const Identity &identity);
std::string Nonce(const Identity &identity);

// A payload of 496 bytes that no two calls with different seeds share.
std::string Payload(int seed);
// The 512 bytes of a vault holding payload under key and nonce (tag first).
std::string Seal(const std::string &payload, const std::string &key, const std::string &nonce);
// Writes a vault file (root's, mode 0400) at the vault's path.
void WriteVault(const std::string &bytes);

}  // namespace vaultfx
