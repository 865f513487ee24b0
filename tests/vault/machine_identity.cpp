/*
 * Sets up a fake machine identity for the vault tests and recomputes the vault's digests, keys and
 * seals without using the code under test. Install writes the serial, the interface count and the
 * addresses into the sandbox's kernel entries, then bind-mounts a chosen cpuinfo file over
 * /proc/cpuinfo. The key functions hash the same Identity with b2sum, so a test can compare the
 * vault file against bytes that were derived separately. CurrentKey and LegacyKey both go through
 * Key and differ only in the processor digest they pass to it. Seal uses libsodium's secretbox
 * with the 32-byte key and 24-byte nonce these produce.
 */
#include "tests/vault/machine_identity.h"

#include <sodium.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "tests/sandbox/sandbox_test.h"
#include "vault/vault.h"

namespace vaultfx {

const char *const kCpuInfo =
    "processor\t: 0\n"
    "model name\t: ARMv7 Processor rev 1 (v7l)\n"
    "BogoMIPS\t: 1594.16\n"
    "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt\n"
    "CPU implementer\t: 0x41\n"
    "CPU architecture: 7\n"
    "CPU variant\t: 0x0\n"
    "CPU part\t: 0xc07\n"
    "CPU revision\t: 1\n"
    "\n"
    "processor\t: 1\n"
    "model name\t: ARMv7 Processor rev 1 (v7l)\n"
    "BogoMIPS\t: 1594.16\n"
    "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt\n"
    "CPU implementer\t: 0x41\n"
    "CPU architecture: 7\n"
    "CPU variant\t: 0x0\n"
    "CPU part\t: 0xc07\n"
    "CPU revision\t: 1\n"
    "\n"
    "Hardware\t: board of CPU part 7 and CPU revision 2\n"
    "Revision\t: 0000\n"
    "Serial\t\t: 0000000000000000\n";

const std::vector<std::string> kCpuIdLines = {
    "CPU implementer\t: 0x41\n",
    "CPU architecture: 7\n",
    "CPU variant\t: 0x0\n",
    "CPU part\t: 0xc07\n",
    "CPU revision\t: 1\n",
    "CPU implementer\t: 0x41\n",
    "CPU architecture: 7\n",
    "CPU variant\t: 0x0\n",
    "CPU part\t: 0xc07\n",
    "CPU revision\t: 1\n",
    "Hardware\t: board of CPU part 7 and CPU revision 2\n",
    "Hardware\t: board of CPU part 7 and CPU revision 2\n",
};

namespace {

// Source file of the bind mount. Each ShowCpuInfo call rewrites it, so the latest bytes are what
// /proc/cpuinfo shows.
constexpr const char *kShownCpuInfo = "/run/vault-fixture-cpuinfo";

// Reads two hex digits per byte, so "0011" gives the bytes 0x00 and 0x11. A trailing odd digit is
// dropped by the loop bound.
std::string FromHex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string Key(const Identity &identity, const std::string &cpuDigest)
{
    // Joins the 16-byte serial digest, the 16-byte address digest and the 16-byte processor digest
    // into 48 bytes. It hashes them down to the 32 bytes secretbox takes, so changing any one
    // input, such as the serial's last digit, changes the whole key.
    return Blake2b(Blake2b(identity.serial, 16) + Blake2b(MacBytes(identity.macs), 16) + cpuDigest, 32);
}

std::string CurrentCpuInput(const Identity &identity)
{
    // kCpuIdLines was picked from kCpuInfo alone, so for any other cpuinfo there is no known input
    // and the call refuses.
    if (identity.cpuinfo != kCpuInfo)
        throw std::logic_error("the current processor digest is known for kCpuInfo only");
    std::string input;
    for (const std::string &line : kCpuIdLines)
        input += line;
    // The running process's capability word goes after the lines, so the current digest also
    // depends on the machine running the test. An empty word adds nothing.
    return input + HwcapWord();
}

}  // namespace

void ShowCpuInfo(const std::string &bytes)
{
    sandbox::WriteFile(kShownCpuInfo, bytes);
    // Detaching a bind left by an earlier call stops mounts from stacking. Its failure is ignored,
    // as when nothing is mounted yet.
    umount2("/proc/cpuinfo", MNT_DETACH);  // an earlier one, if any
    if (mount(kShownCpuInfo, "/proc/cpuinfo", nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error(std::string("bind /proc/cpuinfo: ") + strerror(errno));
}

void Install(const Identity &identity)
{
    sandbox::WriteProcKernel("tova_serial", identity.serial + "\n");
    // The count comes from the address list itself, so the count entry and the address entry
    // always agree.
    sandbox::WriteProcKernel("tova_internal_netif_num", std::to_string(identity.macs.size()) + "\n");
    std::string macs;
    for (const std::string &mac : identity.macs)
        macs += mac + "\n";
    sandbox::WriteProcKernel("tova_mac_addresses", macs);
    ShowCpuInfo(identity.cpuinfo);
}

std::string Blake2b(const std::string &bytes, size_t length)
{
    sandbox::RunResult r =
        sandbox::Run("/usr/bin/b2sum", {"b2sum", "-l", std::to_string(length * 8), "-"}, bytes);
    // A nonzero status or a short output throws with b2sum's error text instead of returning a
    // truncated digest.
    if (r.status != 0 || r.out.size() < length * 2)
        throw std::runtime_error("b2sum: " + r.err);
    return FromHex(r.out.substr(0, length * 2));
}

std::string HwcapWord()
{
    // getauxval returns 0 both for a zero word and for a missing entry. Clearing errno first lets
    // ENOENT tell the two apart.
    errno = 0;
    const unsigned long hwcap = getauxval(AT_HWCAP);
    if (hwcap == 0 && errno == ENOENT)
        return "";
    // Keeps only the low 32 bits, in host byte order. For example, 0x1234 on a little-endian host
    // gives the bytes 34 12 00 00.
    const uint32_t word = static_cast<uint32_t>(hwcap);
    return std::string(reinterpret_cast<const char *>(&word), sizeof(word));
}

std::string MacBytes(const std::vector<std::string> &macs)
{
    std::string bytes;
    for (const std::string &mac : macs)
        bytes += FromHex(mac);
    return bytes;
}

std::string CurrentKey(const Identity &identity)
{
    return Key(identity, Blake2b(CurrentCpuInput(identity), 16));
}

std::string LegacyKey(const Identity &identity)
{
    // The legacy digest hashes the whole cpuinfo text, while the current one hashes only the
    // selected lines plus the capability word.
    return Key(identity, Blake2b(identity.cpuinfo, 16));
}

std::string Nonce(const Identity &identity)
{
    // The nonce depends only on the serial, so identities that differ only in their addresses
    // share it.
    return Blake2b(identity.serial, 24);
}

std::string Payload(int seed)
{
    std::string payload(TOVA_PKI_VAULT_PAYLOAD_SIZE, '\0');
    // Byte i is (7i + 31·seed + 1) mod 256. Seed 1 gives 32, 39, 46, and so on, while seed 2
    // starts at 63.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 31 + 1) & 0xff);
    return payload;
}

std::string Seal(const std::string &payload, const std::string &key, const std::string &nonce)
{
    // A key of other than 32 bytes or a nonce of other than 24 bytes throws before secretbox is
    // called.
    if (sodium_init() < 0 || key.size() != crypto_secretbox_KEYBYTES || nonce.size() != crypto_secretbox_NONCEBYTES)
        throw std::logic_error("cannot seal");
    // secretbox_easy writes its 16-byte tag before the ciphertext, so a 496-byte payload seals to
    // 512 bytes.
    std::string sealed(payload.size() + crypto_secretbox_MACBYTES, '\0');
    crypto_secretbox_easy(reinterpret_cast<unsigned char *>(sealed.data()),
                          reinterpret_cast<const unsigned char *>(payload.data()), payload.size(),
                          reinterpret_cast<const unsigned char *>(nonce.data()),
                          reinterpret_cast<const unsigned char *>(key.data()));
    return sealed;
}

void WriteVault(const std::string &bytes)
{
    // The file is written readable only by its owner and then handed to root, which matches the
    // ownership and mode the vault tests check.
    sandbox::WriteFile(TOVA_PKI_VAULT_PATH, bytes, 0400);
    if (chown(TOVA_PKI_VAULT_PATH, 0, 0) != 0)
        throw std::runtime_error("chown the vault");
}

}  // namespace vaultfx
