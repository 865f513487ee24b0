// The key vault: one file holding a 496-byte payload that other components
// keep there, sealed (XSalsa20-Poly1305, libsodium's combined layout: the
// 16-byte tag, then the ciphertext) under a key and a nonce derived from the
// machine's identity each time they are needed and never stored. A vault
// therefore opens only on the machine that sealed it.
//
// Every function answers 1 for success and 0 for failure and logs plain
// texts to the system log. The caller initialises libsodium (sodium_init)
// first.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char *TOVA_PKI_VAULT_PATH = "/.system_info/Sone.9";
constexpr size_t TOVA_PKI_VAULT_PAYLOAD_SIZE = 496;
constexpr size_t TOVA_PKI_VAULT_FILE_SIZE = 512;  // tag and ciphertext
constexpr size_t TOVA_PKI_VAULT_KEY_SIZE = 32;
constexpr size_t TOVA_PKI_VAULT_NONCE_SIZE = 24;
// What a machine digest may be asked to give, in bytes.
constexpr size_t TOVA_MACHINE_DIGEST_MIN = 16;
constexpr size_t TOVA_MACHINE_DIGEST_MAX = 64;

// The names of the "/proc/cpuinfo" fields that identify the processor; a
// line holding one of them goes into the processor digest once per name it
// holds. A vault sealed with one set opens only with the same set.
constexpr int TOVA_CPU_ID_FIELD_COUNT = 5;
extern const char *const kTovaCpuIdFields[TOVA_CPU_ID_FIELD_COUNT];

// Nothing to prepare: 1.
[[nodiscard]] int TOVAPKIVaultOpen();
// 1 when the vault file opens with the current key, else 0.
[[nodiscard]] int TOVAPKIVaultProbe();
// The payload, opened with the legacy key (LoadLegacy) or the current key
// (Load), into buffer; size must be TOVA_PKI_VAULT_PAYLOAD_SIZE. On 0 the
// buffer holds nothing to be used.
[[nodiscard]] int TOVAPKIVaultLoadLegacy(void *buffer, size_t size);
[[nodiscard]] int TOVAPKIVaultLoad(void *buffer, size_t size);
// Seals the payload (size TOVA_PKI_VAULT_PAYLOAD_SIZE) with the current key
// and puts it in place of the vault: a new file beside it takes the vault's
// name only once it is written and on disk, so a failure leaves the old
// vault whole.
[[nodiscard]] int TOVAPKIVaultFlush(const void *payload, size_t size);
// Gives the vault root's ownership and mode 0400: always 1.
[[nodiscard]] int TOVAPKIVaultClose();
// 1 when something stands at the vault's path, else 0.
[[nodiscard]] int TOVAPKIVaultExists();

// The current key: a 32-byte digest of the serial, MAC and processor digests
// of 16 bytes each.
[[nodiscard]] int PKIVaultKeyDerive(uint8_t key[TOVA_PKI_VAULT_KEY_SIZE]);
// The nonce: the serial digest of length TOVA_PKI_VAULT_NONCE_SIZE.
[[nodiscard]] int PKIVaultNonceDerive(uint8_t *out, size_t length);
// Unkeyed BLAKE2b digests, of TOVA_MACHINE_DIGEST_MIN to _MAX bytes, of the
// machine's serial number, of the MAC addresses of its internal interfaces,
// and of its processor's identifying lines and hardware capabilities.
[[nodiscard]] int MachineSerialDigest(uint8_t *out, size_t length);
[[nodiscard]] int MachineMacDigest(uint8_t *out, size_t length);
[[nodiscard]] int MachineCpuDigest(uint8_t *out, size_t length);
