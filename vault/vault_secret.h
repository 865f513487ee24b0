// What the vault's sources share: holders that leave no key material behind
// in memory, whatever path leaves their scope, and the legacy key.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>

#include "vault/vault.h"

// Bytes on the stack that are wiped when their scope ends.
template <size_t N>
class WipedBytes {
public:
    WipedBytes() = default;
    WipedBytes(const WipedBytes &) = delete;
    WipedBytes &operator=(const WipedBytes &) = delete;
    ~WipedBytes() { sodium_memzero(bytes_, N); }

    uint8_t *data() { return bytes_; }
    const uint8_t *data() const { return bytes_; }
    static constexpr size_t size() { return N; }

private:
    uint8_t bytes_[N] = {};
};

// A streaming BLAKE2b whose state is wiped when its scope ends.
class WipedHash {
public:
    // False when the library refuses the output length.
    bool Init(size_t outLength) { return crypto_generichash_init(&state_, nullptr, 0, outLength) == 0; }
    bool Update(const void *data, size_t length)
    {
        return crypto_generichash_update(&state_, static_cast<const unsigned char *>(data), length) == 0;
    }
    bool Final(uint8_t *out, size_t length) { return crypto_generichash_final(&state_, out, length) == 0; }

    WipedHash() = default;
    WipedHash(const WipedHash &) = delete;
    WipedHash &operator=(const WipedHash &) = delete;
    ~WipedHash() { sodium_memzero(&state_, sizeof(state_)); }

private:
    crypto_generichash_state state_{};
};

// Guarded memory (sodium_malloc): released, and so wiped, with its scope.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t length) : bytes_(static_cast<uint8_t *>(sodium_malloc(length))) {}
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;
    ~GuardedBytes() { sodium_free(bytes_); }

    uint8_t *data() { return bytes_; }
    explicit operator bool() const { return bytes_ != nullptr; }

private:
    uint8_t *bytes_;
};

using VaultKey = WipedBytes<TOVA_PKI_VAULT_KEY_SIZE>;
using VaultNonce = WipedBytes<TOVA_PKI_VAULT_NONCE_SIZE>;

// The processor digest of the legacy key: every line of "/proc/cpuinfo". 1 / 0.
int MachineCpuDigestLegacy(uint8_t *out, size_t length);
// The key of vaults sealed before the processor digest kept only the lines
// that identify the processor: the same serial and MAC digests, and a
// 16-byte digest of the whole of "/proc/cpuinfo". 1 / 0.
int PKIVaultLegacyKeyDerive(uint8_t key[TOVA_PKI_VAULT_KEY_SIZE]);
