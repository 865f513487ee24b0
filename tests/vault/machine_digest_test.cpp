// The digests of the machine's identity, its key and its nonce, against
// BLAKE2b computed by coreutils' b2sum from the fixture machine's entries.
#include <sodium.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox_test.h"
#include "tests/vault/machine_identity.h"
#include "vault/vault.h"

namespace {

using vaultfx::Blake2b;
using DigestFunction = int (*)(uint8_t *, size_t);

// The digest a function gives at this length, or "failed".
std::string Digest(DigestFunction function, size_t length)
{
    // A function's result of 1 means success; any other result gives "failed", six bytes, which no
    // digest of 16 or more bytes can equal.
    std::vector<uint8_t> out(length);
    if (function(out.data(), length) != 1)
        return "failed";
    return std::string(out.begin(), out.end());
}

std::string Hex(const std::string &bytes)
{
    std::string hex;
    // Two hex digits plus the terminating zero fill the three-byte buffer.
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof(two), "%02x", c);
        hex += two;
    }
    return hex;
}

class MachineDigest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // sodium_init returns 0 on first initialization and 1 when already done; only a negative
        // value is a failure.
        ASSERT_GE(sodium_init(), 0);
        // Each test starts with the fixture machine's identity installed in the sandbox, and tests
        // that change an entry do so afterwards.
        vaultfx::Install(identity);
    }
    vaultfx::Identity identity;
};

TEST_F(MachineDigest, EachDigestIsTheBlake2bOfItsInputAtEveryLength)
{
    // The processor digest's input is the identifying cpuinfo lines joined in order, followed by
    // the hardware capability word.
    const std::string cpuInput = [] {
        std::string input;
        for (const std::string &line : vaultfx::kCpuIdLines)
            input += line;
        return input + vaultfx::HwcapWord();
    }();
    // BLAKE2b takes the output length into its parameters, so each length gives a different
    // digest, not a prefix of a longer one. 16, 24, odd 33 and the largest, 64, all have to match.
    for (size_t length : {16, 24, 33, 64}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(Hex(Digest(MachineSerialDigest, length)), Hex(Blake2b(identity.serial, length)));
        // The MAC input is the addresses as raw bytes, six per address.
        EXPECT_EQ(Hex(Digest(MachineMacDigest, length)), Hex(Blake2b(vaultfx::MacBytes(identity.macs), length)));
        EXPECT_EQ(Hex(Digest(MachineCpuDigest, length)), Hex(Blake2b(cpuInput, length)));
    }
    // The same two digests by Python's hashlib.blake2b(data, digest_size=16)
    // of b"2230PDN012345" and of bytes.fromhex("001132a1b2c3001132a1b2c4"),
    // worked out once: b2sum and the library both stand checked.
    EXPECT_EQ(Hex(Digest(MachineSerialDigest, 16)), "5ace54f63933fae7c044e1b7d0a0ad5d");
    EXPECT_EQ(Hex(Digest(MachineMacDigest, 16)), "71a48a1d05a9797da274720d11be5afb");
}

TEST_F(MachineDigest, LengthsOutsideSixteenToSixtyFourAreRefused)
{
    for (DigestFunction function : {MachineSerialDigest, MachineMacDigest, MachineCpuDigest}) {
        // One below 16, one above 64 and zero are all refused.
        EXPECT_EQ(Digest(function, 15), "failed");
        EXPECT_EQ(Digest(function, 65), "failed");
        EXPECT_EQ(Digest(function, 0), "failed");
    }
}

TEST_F(MachineDigest, KeyAndNonceComeFromTheDigests)
{
    uint8_t key[TOVA_PKI_VAULT_KEY_SIZE];
    // Key and nonce derivation return 1 on success, and each output must equal the fixture's own
    // derivation from the same identity.
    ASSERT_EQ(PKIVaultKeyDerive(key), 1);
    EXPECT_EQ(Hex(std::string(key, key + sizeof(key))), Hex(vaultfx::CurrentKey(identity)));
    uint8_t nonce[TOVA_PKI_VAULT_NONCE_SIZE];
    ASSERT_EQ(PKIVaultNonceDerive(nonce, sizeof(nonce)), 1);
    EXPECT_EQ(Hex(std::string(nonce, nonce + sizeof(nonce))), Hex(vaultfx::Nonce(identity)));
    // A length of 16, unlike sizeof(nonce), is refused with 0.
    EXPECT_EQ(PKIVaultNonceDerive(nonce, 16), 0);
}

// Only the identifying lines count: the rest of "/proc/cpuinfo" may change
// (a clock rate, a core more) without changing the key.
TEST_F(MachineDigest, ProcessorDigestIgnoresOtherLines)
{
    const std::string before = Digest(MachineCpuDigest, 16);
    // Lines added before and after the identifying lines leave the digest unchanged.
    vaultfx::ShowCpuInfo(std::string("BogoMIPS\t: 12.5\n") + vaultfx::kCpuInfo + "extra\t: line\n");
    EXPECT_EQ(Digest(MachineCpuDigest, 16), before);
    // Adding a "CPU variant" line does change the digest, so that line is part of the input.
    vaultfx::ShowCpuInfo(std::string(vaultfx::kCpuInfo) + "CPU variant\t: 0x1\n");
    EXPECT_NE(Digest(MachineCpuDigest, 16), before);
}

TEST_F(MachineDigest, SerialComesFromTheMachinesOwnSourceOnZqModels)
{
    // A dual-head machine tells its serial only through its running pair.
    sandbox::WriteFile("/etc.defaults/tovainfo.conf", "support_zq=\"yes\"\nsupport_dual_head=\"yes\"\n");
    // With support_zq and support_dual_head both yes and no running pair recorded there is no
    // serial, so the digest and the key both fail.
    EXPECT_EQ(Digest(MachineSerialDigest, 16), "failed");
    uint8_t key[TOVA_PKI_VAULT_KEY_SIZE];
    EXPECT_EQ(PKIVaultKeyDerive(key), 0);
    // "support_zq" must be exactly "yes": otherwise the kernel's entry counts.
    sandbox::WriteFile("/etc.defaults/tovainfo.conf", "support_zq=\"YES\"\nsupport_dual_head=\"yes\"\n");
    // With "YES" the kernel's serial is used again.
    EXPECT_EQ(Hex(Digest(MachineSerialDigest, 16)), Hex(Blake2b(identity.serial, 16)));
}

// Only on machines that say "support_zq" does a running pair's recorded
// serial make the key.
TEST_F(MachineDigest, RunningPairsSerialOnZqModels)
{
    sandbox::WriteFile("/usr/tova/etc/packages/HighAvailability/ha.conf", "ha_sn=\"PAIRSN0001\"\n");
    // The running flag file and the pair's recorded serial are both present, yet without
    // support_zq the kernel's serial is still used.
    sandbox::WriteFile("/tmp/.ha.running", "");
    EXPECT_EQ(Hex(Digest(MachineSerialDigest, 16)), Hex(Blake2b(identity.serial, 16)));
    sandbox::WriteFile("/etc.defaults/tovainfo.conf", "support_zq=\"yes\"\n");
    // With support_zq the pair's serial replaces the kernel's, at every length.
    EXPECT_EQ(Hex(Digest(MachineSerialDigest, 16)), Hex(Blake2b("PAIRSN0001", 16)));
    EXPECT_EQ(Hex(Digest(MachineSerialDigest, 24)), Hex(Blake2b("PAIRSN0001", 24)));
}

TEST_F(MachineDigest, SerialWithoutKernelEntryGivesNoDigest)
{
    // Without the kernel's serial entry there is no input, so the digest fails and so does the key
    // built from it.
    unlink("/proc/sys/kernel/tova_serial");
    EXPECT_EQ(Digest(MachineSerialDigest, 16), "failed");
    uint8_t key[TOVA_PKI_VAULT_KEY_SIZE];
    EXPECT_EQ(PKIVaultKeyDerive(key), 0);
}

TEST_F(MachineDigest, MacAddressesMustBeWhatTheCountPromises)
{
    const std::string twoMacs = vaultfx::MacBytes(identity.macs);
    // Each case gives the count entry's text, the addresses entry's text and the bytes expected to
    // be digested. The count must be a number from 1 to 65535, and that many lines must follow.
    // Each line is exactly twelve hex digits in either case, ending in a newline. Lines beyond the
    // count are not read, and fewer lines give no digest.
    struct Case {
        const char *name;
        const char *count;  // NULL: no entry
        const char *addresses;
        std::string digestOf;  // empty: no digest
    } cases[] = {
        {"both", "2\n", "001132a1b2c3\n001132a1b2c4\n", twoMacs},
        {"first_of_two", "1", "001132a1b2c3\n001132a1b2c4\n", twoMacs.substr(0, 6)},
        {"lines_after_the_count_unread", "2\n", "001132a1b2c3\n001132a1b2c4\nnot an address\n", twoMacs},
        {"upper_case_digits", "1\n", "001132A1B2C3\n", twoMacs.substr(0, 6)},
        {"count_zero", "0\n", "001132a1b2c3\n", ""},
        {"count_not_a_number", "two\n", "001132a1b2c3\n", ""},
        {"count_above_65535", "65536\n", "001132a1b2c3\n", ""},
        {"no_count_entry", nullptr, "001132a1b2c3\n", ""},
        {"fewer_lines_than_count", "3\n", "001132a1b2c3\n001132a1b2c4\n", ""},
        {"last_line_without_line_end", "2\n", "001132a1b2c3\n001132a1b2c4", ""},
        {"line_too_long", "1\n", "001132a1b2c3d\n", ""},
        {"not_hexadecimal", "1\n", "001132a1b2cg\n", ""},
        {"blank_inside", "1\n", "001132a1b2 3\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The count entry is removed each time so that the no_count_entry case really lacks it.
        unlink("/proc/sys/kernel/tova_internal_netif_num");
        if (c.count != nullptr)
            sandbox::WriteProcKernel("tova_internal_netif_num", c.count);
        sandbox::WriteProcKernel("tova_mac_addresses", c.addresses);
        // An empty expected input means the digest must fail.
        EXPECT_EQ(Hex(Digest(MachineMacDigest, 16)), c.digestOf.empty() ? Hex("failed") : Hex(Blake2b(c.digestOf, 16)));
    }
    // Without the addresses entry even a valid count of 1 gives no digest.
    unlink("/proc/sys/kernel/tova_mac_addresses");
    sandbox::WriteProcKernel("tova_internal_netif_num", "1\n");
    EXPECT_EQ(Digest(MachineMacDigest, 16), "failed");
}

}  // namespace
