// The vault's key and nonce, derived from the machine's identity each time
// they are needed.
#include "vault/vault.h"
#include "vault/vault_secret.h"

namespace {

// The part digests that make a key.
constexpr size_t kPartDigest = 16;
using PartDigest = WipedBytes<kPartDigest>;

using CpuDigestFunction = int (*)(uint8_t *out, size_t length);

// One 32-byte digest of the serial, MAC and processor digests, in that order.
int KeyDerive(uint8_t key[TOVA_PKI_VAULT_KEY_SIZE], CpuDigestFunction cpuDigest)
{
    if (key == nullptr)
        return 0;
    PartDigest serial, mac, cpu;
    if (!MachineSerialDigest(serial.data(), serial.size()) || !MachineMacDigest(mac.data(), mac.size()) ||
        !cpuDigest(cpu.data(), cpu.size()))
        return 0;
    WipedHash hash;
    if (!hash.Init(TOVA_PKI_VAULT_KEY_SIZE) || !hash.Update(serial.data(), serial.size()) ||
        !hash.Update(mac.data(), mac.size()) || !hash.Update(cpu.data(), cpu.size()))
        return 0;
    return hash.Final(key, TOVA_PKI_VAULT_KEY_SIZE) ? 1 : 0;
}

}  // namespace

int PKIVaultKeyDerive(uint8_t key[TOVA_PKI_VAULT_KEY_SIZE])
{
    return KeyDerive(key, MachineCpuDigest);
}

int PKIVaultLegacyKeyDerive(uint8_t key[TOVA_PKI_VAULT_KEY_SIZE])
{
    return KeyDerive(key, MachineCpuDigestLegacy);
}

int PKIVaultNonceDerive(uint8_t *out, size_t length)
{
    if (length != TOVA_PKI_VAULT_NONCE_SIZE)
        return 0;
    return MachineSerialDigest(out, length);
}
