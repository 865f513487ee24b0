// The vault file on a fixture machine: what opens with which key, files of
// the wrong kind or size, and flushes that must leave the old vault whole.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "lib/unique.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/vault/machine_identity.h"
#include "vault/vault.h"

namespace {

// Directory of the vault file. The flush tests list it to check that no other entry is left
// behind.
constexpr const char *kVaultDir = "/.system_info";
const std::string kVault = TOVA_PKI_VAULT_PATH;

using Loader = int (*)(void *, size_t);

// The payload a loader gives, or "failed".
std::string Loaded(Loader load)
{
    // The buffer is exactly the payload size, so the loader is always offered the size it accepts.
    // Any answer other than 1 counts as a failure.
    std::string buffer(TOVA_PKI_VAULT_PAYLOAD_SIZE, '\0');
    if (load(buffer.data(), buffer.size()) != 1)
        return "failed";
    return buffer;
}

int Flush(const std::string &payload)
{
    return TOVAPKIVaultFlush(payload.data(), payload.size());
}

// The messages logged since `from` messages were there.
std::vector<sandbox::SyslogLine> LoggedSince(size_t from)
{
    std::vector<sandbox::SyslogLine> all = sandbox::Syslog();
    // Clamping keeps the start iterator in range when from is larger than the number of lines. For
    // example, from 10 with 4 lines gives an empty list.
    return std::vector<sandbox::SyslogLine>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
}

std::vector<std::string> Names(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    // Directory order is unspecified, so the names are sorted before being compared with the
    // expected lists.
    std::sort(names.begin(), names.end());
    return names;
}

class Vault : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        // Installing the identity before each test lets the library read this identity's serial,
        // addresses and cpuinfo.
        vaultfx::Install(identity);
        std::filesystem::create_directories(kVaultDir);
    }
    vaultfx::Identity identity;
    // Seed 1. Tests that must tell a rewrite apart from the old vault flush Payload(2) instead.
    const std::string payload = vaultfx::Payload(1);
};

TEST_F(Vault, LegacyVaultIsSealedAgainWithTheCurrentKey)
{
    // Sealed with the legacy key, so only the legacy loader should open it at first.
    vaultfx::WriteVault(vaultfx::Seal(payload, vaultfx::LegacyKey(identity), vaultfx::Nonce(identity)));
    // The log size is taken here so that whatever Open or Probe logs afterwards can be checked on
    // its own.
    size_t before = sandbox::Syslog().size();
    EXPECT_EQ(TOVAPKIVaultOpen(), 1);
    EXPECT_EQ(TOVAPKIVaultProbe(), 0);
    EXPECT_TRUE(LoggedSince(before).empty()) << "a probe says nothing: " << sandbox::SyslogText();
    EXPECT_EQ(Loaded(TOVAPKIVaultLoad), "failed");
    EXPECT_TRUE(LoggedAt(LOG_ERR, "fail to decrypt vault")) << sandbox::SyslogText();
    ASSERT_EQ(Loaded(TOVAPKIVaultLoadLegacy), payload);

    // The flush reseals under the current key with the same serial-based nonce, so the file must
    // match an independent seal byte for byte.
    ASSERT_EQ(Flush(payload), 1);
    EXPECT_EQ(sandbox::ReadFile(kVault), vaultfx::Seal(payload, vaultfx::CurrentKey(identity), vaultfx::Nonce(identity)));
    struct stat st;
    // lstat rather than stat, so a symbolic link left at the vault's path would fail the S_ISREG
    // check.
    ASSERT_EQ(lstat(kVault.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // 512 bytes is the 496-byte payload plus the 16-byte tag.
    EXPECT_EQ(st.st_size, 512);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(Names(kVaultDir), std::vector<std::string>{"Sone.9"}) << "no temporary file stays";

    EXPECT_EQ(TOVAPKIVaultProbe(), 1);
    EXPECT_EQ(Loaded(TOVAPKIVaultLoad), payload);
    // After the reseal the legacy key no longer opens the file.
    EXPECT_EQ(Loaded(TOVAPKIVaultLoadLegacy), "failed");
    EXPECT_EQ(TOVAPKIVaultClose(), 1);
}

TEST_F(Vault, FlushCreatesTheFirstVault)
{
    ASSERT_EQ(Flush(payload), 1);
    EXPECT_EQ(sandbox::ReadFile(kVault), vaultfx::Seal(payload, vaultfx::CurrentKey(identity), vaultfx::Nonce(identity)));
    EXPECT_EQ(Loaded(TOVAPKIVaultLoad), payload);
}

TEST_F(Vault, OpensOnlyOnTheMachineThatSealedIt)
{
    vaultfx::Identity other;
    other.serial = "2230PDN012346";
    // This identity differs only in the serial's last digit, yet both its key and its nonce
    // differ.
    vaultfx::WriteVault(vaultfx::Seal(payload, vaultfx::CurrentKey(other), vaultfx::Nonce(other)));
    EXPECT_EQ(TOVAPKIVaultProbe(), 0);
    EXPECT_EQ(Loaded(TOVAPKIVaultLoad), "failed");
    EXPECT_EQ(Loaded(TOVAPKIVaultLoadLegacy), "failed");
    EXPECT_TRUE(LoggedAt(LOG_ERR, "fail to decrypt vault")) << sandbox::SyslogText();

    // One byte changed anywhere fails the whole payload.
    std::string sealed = vaultfx::Seal(payload, vaultfx::CurrentKey(identity), vaultfx::Nonce(identity));
    // Byte 300 lies in the ciphertext, after the 16-byte tag. Flipping one bit there makes the tag
    // check fail.
    sealed[300] ^= 1;
    vaultfx::WriteVault(sealed);
    EXPECT_EQ(TOVAPKIVaultProbe(), 0);
    EXPECT_EQ(Loaded(TOVAPKIVaultLoad), "failed");
}

TEST_F(Vault, FileOfTheWrongKindOrSizeIsRefusedBeforeReading)
{
    struct Case {
        const char *name;
        void (*make)(const std::string &sealed);
        int priority;
        const char *message;  // of Load and LoadLegacy; the probe says nothing
    } cases[] = {
        {"511_bytes", [](const std::string &s) { vaultfx::WriteVault(s.substr(0, 511)); }, LOG_CRIT,
         "invalid Vault: st_size"},
        {"513_bytes", [](const std::string &s) { vaultfx::WriteVault(s + "x"); }, LOG_CRIT, "invalid Vault: st_size"},
        {"directory", [](const std::string &) { std::filesystem::create_directory(kVault); }, LOG_CRIT,
         "invalid Vault: !S_ISREG"},
        {"missing", [](const std::string &) {}, LOG_CRIT, "unable to load the Vault \\(open\\), No such file or directory"},
    };
    // One correctly sealed vault is the source for every malformed file in the cases.
    const std::string sealed = vaultfx::Seal(payload, vaultfx::CurrentKey(identity), vaultfx::Nonce(identity));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all clears both a leftover file and the directory left by the previous case.
        std::filesystem::remove_all(kVault);
        c.make(sealed);
        size_t before = sandbox::Syslog().size();
        // The probe must fail silently, while each loader must log exactly one line with the given
        // priority.
        EXPECT_EQ(TOVAPKIVaultProbe(), 0);
        EXPECT_TRUE(LoggedSince(before).empty()) << sandbox::SyslogText();
        for (Loader load : {TOVAPKIVaultLoad, TOVAPKIVaultLoadLegacy}) {
            before = sandbox::Syslog().size();
            EXPECT_EQ(Loaded(load), "failed");
            std::vector<sandbox::SyslogLine> logged = LoggedSince(before);
            ASSERT_EQ(logged.size(), 1u) << sandbox::SyslogText();
            EXPECT_EQ(logged[0].priority, c.priority);
            // regex_match requires the whole message to match, which is why the parentheses in the
            // open message are escaped.
            EXPECT_TRUE(std::regex_match(logged[0].message, std::regex(c.message))) << logged[0].message;
        }
    }
}

TEST_F(Vault, PayloadSizeOtherThan496IsRefusedAtOnce)
{
    const std::string sealed = vaultfx::Seal(payload, vaultfx::CurrentKey(identity), vaultfx::Nonce(identity));
    vaultfx::WriteVault(sealed);
    size_t before = sandbox::Syslog().size();
    // 495 and 497 sit on either side of the only accepted size, and 0 gives an empty buffer. None
    // of these may log, touch the buffer or change the vault.
    for (size_t size : {495, 497, 0}) {
        SCOPED_TRACE(size);
        // 600 bytes of 'u', so a write anywhere in the buffer, even past 496, shows up in the
        // comparison.
        std::string buffer(600, 'u');
        EXPECT_EQ(TOVAPKIVaultLoad(buffer.data(), size), 0);
        EXPECT_EQ(TOVAPKIVaultLoadLegacy(buffer.data(), size), 0);
        EXPECT_EQ(buffer, std::string(600, 'u'));
        EXPECT_EQ(TOVAPKIVaultFlush(vaultfx::Payload(2).data(), size), 0);
    }
    // A null buffer with the right size is refused the same way, without logging.
    EXPECT_EQ(TOVAPKIVaultLoad(nullptr, 496), 0);
    EXPECT_EQ(TOVAPKIVaultFlush(nullptr, 496), 0);
    EXPECT_TRUE(LoggedSince(before).empty()) << sandbox::SyslogText();
    // None of the refused flushes, including those of Payload(2), replaced the original file.
    EXPECT_EQ(sandbox::ReadFile(kVault), sealed);
}

TEST_F(Vault, WithoutTheMachinesIdentityNothingOpensOrChanges)
{
    const std::string sealed = vaultfx::Seal(payload, vaultfx::CurrentKey(identity), vaultfx::Nonce(identity));
    vaultfx::WriteVault(sealed);
    // With the interface count set to 0, neither the current key nor the legacy key can be
    // derived.
    sandbox::WriteProcKernel("tova_internal_netif_num", "0\n");
    EXPECT_EQ(TOVAPKIVaultProbe(), 0);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "fail to get key")) << sandbox::SyslogText();
    EXPECT_EQ(Loaded(TOVAPKIVaultLoadLegacy), "failed");
    EXPECT_TRUE(LoggedAt(LOG_ERR, "fail to get legacy key")) << sandbox::SyslogText();
    EXPECT_EQ(Flush(vaultfx::Payload(2)), 0);
    // The failed flush left the sealed file exactly as it was written.
    EXPECT_EQ(sandbox::ReadFile(kVault), sealed);

    // Without a serial there is no nonce either; the key fails first.
    vaultfx::Install(identity);
    // Install restored every entry, so only the serial is missing now.
    unlink("/proc/sys/kernel/tova_serial");
    EXPECT_EQ(TOVAPKIVaultProbe(), 0);
    EXPECT_EQ(sandbox::ReadFile(kVault), sealed);
}

// Fills the file system of dir: a file takes every block left.
void FillUp(const std::string &dir)
{
    UniqueFd fd(open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const std::string block(4096, 'f');
    // Writes 4 KiB blocks until write returns 0 or -1.
    while (write(fd.get(), block.data(), block.size()) > 0) {
    }
    // The loop must have ended for lack of space and not for some other error.
    ASSERT_EQ(errno, ENOSPC);
}

// A flush that cannot finish leaves the vault as it was, whole, and no
// temporary file beside it: a vault that opens with neither key is never left.
TEST_F(Vault, FlushThatCannotFinishLeavesTheOldVaultWhole)
{
    const std::string legacy = vaultfx::Seal(payload, vaultfx::LegacyKey(identity), vaultfx::Nonce(identity));
    {
        SCOPED_TRACE("volume full");
        // A 12 KiB tmpfs scoped to this block. The next block's listing shows the filler gone
        // along with it.
        sandbox::TmpfsVolume volume(kVaultDir, 3 * 4096);
        // The legacy vault is written before the fill so it survives, and the flush then has no
        // block left for its new copy.
        vaultfx::WriteVault(legacy);
        FillUp(kVaultDir);
        EXPECT_EQ(Flush(payload), 0);
        EXPECT_TRUE(LoggedAt(LOG_CRIT, "unable to flush the Vault \\(write\\), No space left on device"))
            << sandbox::SyslogText();
        EXPECT_EQ(sandbox::ReadFile(kVault), legacy);
        EXPECT_EQ(Names(kVaultDir), (std::vector<std::string>{"Sone.9", "filler"}));
        // The old vault still opens with the legacy key, so the payload is not lost.
        EXPECT_EQ(Loaded(TOVAPKIVaultLoadLegacy), payload);
    }
    {
        SCOPED_TRACE("a directory holds the vault's name");
        // A non-empty directory at the vault's path makes the final rename fail with EISDIR.
        std::filesystem::create_directories(kVault + "/inside");
        EXPECT_EQ(Flush(payload), 0);
        EXPECT_TRUE(LoggedAt(LOG_CRIT, "unable to flush the Vault \\(rename\\), Is a directory")) << sandbox::SyslogText();
        EXPECT_TRUE(std::filesystem::is_directory(kVault + "/inside"));
        // Even after the rename fails, only the blocking directory remains.
        EXPECT_EQ(Names(kVaultDir), std::vector<std::string>{"Sone.9"});
        std::filesystem::remove_all(kVault);
    }
    {
        SCOPED_TRACE("no directory for the vault");
        std::filesystem::remove_all(kVaultDir);
        // Without its directory the flush cannot open its output, and it must not create the
        // directory.
        EXPECT_EQ(Flush(payload), 0);
        EXPECT_TRUE(LoggedAt(LOG_CRIT, "unable to flush the Vault \\(open\\), No such file or directory"))
            << sandbox::SyslogText();
        EXPECT_FALSE(sandbox::Exists(kVaultDir));
    }
}

TEST_F(Vault, CloseMakesTheVaultRootsOwnAndExistsLooksForIt)
{
    size_t before = sandbox::Syslog().size();
    // A missing vault makes Exists answer 0, and Close still answers 1 without logging anything.
    EXPECT_EQ(TOVAPKIVaultExists(), 0);
    EXPECT_EQ(TOVAPKIVaultClose(), 1);
    EXPECT_TRUE(LoggedSince(before).empty()) << "a missing vault is no failure: " << sandbox::SyslogText();

    // A 512-byte file owned by uid 1 with mode 0644. Close must give it to root with mode 0400 and
    // leave its bytes unchanged.
    sandbox::WriteFile(kVault, std::string(512, 'v'), 0644);
    ASSERT_EQ(chown(kVault.c_str(), 1, 1), 0);
    EXPECT_EQ(TOVAPKIVaultExists(), 1);
    EXPECT_EQ(TOVAPKIVaultClose(), 1);
    struct stat st;
    ASSERT_EQ(stat(kVault.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(sandbox::ReadFile(kVault), std::string(512, 'v'));
}

}  // namespace
