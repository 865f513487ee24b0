// The vault file: probing, loading and flushing the sealed payload, and
// keeping the file root's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/temp_file.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "vault/vault.h"
#include "vault/vault_secret.h"

static_assert(TOVA_PKI_VAULT_FILE_SIZE == TOVA_PKI_VAULT_PAYLOAD_SIZE + crypto_secretbox_MACBYTES);
static_assert(TOVA_PKI_VAULT_KEY_SIZE == crypto_secretbox_KEYBYTES);
static_assert(TOVA_PKI_VAULT_NONCE_SIZE == crypto_secretbox_NONCEBYTES);

namespace {

using SealedVault = uint8_t[TOVA_PKI_VAULT_FILE_SIZE];

enum class KeyForm { Current, Legacy };

// How much a reader tells about a vault it cannot read: a probe only
// answers, a load says why.
enum class Report { Quiet, Loud };

constexpr mode_t kVaultMode = 0400;

// The key of the form and the nonce; logs why they cannot be had.
bool DeriveKeyAndNonce(KeyForm form, VaultKey &key, VaultNonce &nonce)
{
    const bool keyDerived =
        form == KeyForm::Current ? PKIVaultKeyDerive(key.data()) : PKIVaultLegacyKeyDerive(key.data());
    if (!keyDerived) {
        syslog(LOG_ERR, "%s", form == KeyForm::Current ? "fail to get key" : "fail to get legacy key");
        return false;
    }
    if (!PKIVaultNonceDerive(nonce.data(), nonce.size())) {
        syslog(LOG_ERR, "fail to get nonce");
        return false;
    }
    return true;
}

// Reads the whole sealed vault; a file of another kind or size is refused
// before it is read.
bool ReadVault(SealedVault &sealed, Report report)
{
    const bool loud = report == Report::Loud;
    errno = 0;
    UniqueFd fd(open(TOVA_PKI_VAULT_PATH, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (loud)
            syslog(LOG_CRIT, "unable to load the Vault (open), %s", strerror(errno));
        return false;
    }
    struct stat st;
    errno = 0;
    if (fstat(fd.get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        if (loud)
            syslog(LOG_CRIT, "invalid Vault: !S_ISREG");
        return false;
    }
    if (st.st_size != static_cast<off_t>(TOVA_PKI_VAULT_FILE_SIZE)) {
        if (loud)
            syslog(LOG_CRIT, "invalid Vault: st_size");
        return false;
    }
    errno = 0;
    const bool complete = TLIBCProcRead(fd.get(), sealed, sizeof(SealedVault)) == sizeof(SealedVault);
    if (!complete)
        syslog(LOG_ERR, "unable to read the Vault");
    errno = 0;
    if (close(fd.release()) != 0)
        syslog(LOG_CRIT, "unable to load the Vault (close), %s", strerror(errno));
    return complete;
}

bool OpenSealed(const SealedVault &sealed, uint8_t *payload, const VaultNonce &nonce, const VaultKey &key)
{
    return crypto_secretbox_open_easy(payload, sealed, sizeof(SealedVault), nonce.data(), key.data()) == 0;
}

int Load(void *buffer, size_t size, KeyForm form)
{
    if (buffer == nullptr || size != TOVA_PKI_VAULT_PAYLOAD_SIZE)
        return 0;
    VaultKey key;
    VaultNonce nonce;
    if (!DeriveKeyAndNonce(form, key, nonce))
        return 0;
    SealedVault sealed;
    if (!ReadVault(sealed, Report::Loud))
        return 0;
    if (!OpenSealed(sealed, static_cast<uint8_t *>(buffer), nonce, key)) {
        syslog(LOG_ERR, "fail to decrypt vault");
        return 0;
    }
    return 1;
}

// False with errno when not every byte could be written.
bool WriteAll(int fd, const uint8_t *bytes, size_t length)
{
    while (length > 0) {
        errno = 0;
        const ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Writes the sealed vault to a new file beside the vault, root's own with
// mode 0400 before its first byte, and renames it over the vault once it is
// on disk. A failure removes the new file and leaves the old vault whole.
int ReplaceVault(const SealedVault &sealed)
{
    TempFileBeside file;
    errno = 0;
    if (!file.Create(TOVA_PKI_VAULT_PATH) || fchown(fileno(file.Stream()), 0, 0) != 0 ||
        fchmod(fileno(file.Stream()), kVaultMode) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (open), %s", strerror(errno));
        return 0;
    }
    // Straight to the descriptor: the stream has nothing buffered.
    if (!WriteAll(fileno(file.Stream()), sealed, sizeof(SealedVault))) {
        syslog(LOG_CRIT, "unable to flush the Vault (write), %s", strerror(errno));
        return 0;
    }
    errno = 0;
    if (fsync(fileno(file.Stream())) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (fsync), %s", strerror(errno));
        return 0;
    }
    struct stat owner = {};
    owner.st_uid = 0;
    owner.st_gid = 0;
    owner.st_mode = kVaultMode;
    errno = 0;
    if (!file.Finish(owner)) {
        syslog(LOG_CRIT, "unable to flush the Vault (close), %s", strerror(errno));
        return 0;
    }
    errno = 0;
    if (!file.MoveOver(TOVA_PKI_VAULT_PATH)) {
        syslog(LOG_CRIT, "unable to flush the Vault (rename), %s", strerror(errno));
        return 0;
    }
    // The new vault stands, whatever its directory's sync gave (logged).
    return 1;
}

}  // namespace

int TOVAPKIVaultOpen()
{
    return 1;
}

int TOVAPKIVaultProbe()
{
    VaultKey key;
    VaultNonce nonce;
    if (!DeriveKeyAndNonce(KeyForm::Current, key, nonce))
        return 0;
    SealedVault sealed;
    if (!ReadVault(sealed, Report::Quiet))
        return 0;
    WipedBytes<TOVA_PKI_VAULT_PAYLOAD_SIZE> scratch;
    return OpenSealed(sealed, scratch.data(), nonce, key) ? 1 : 0;
}

int TOVAPKIVaultLoadLegacy(void *buffer, size_t size)
{
    return Load(buffer, size, KeyForm::Legacy);
}

int TOVAPKIVaultLoad(void *buffer, size_t size)
{
    return Load(buffer, size, KeyForm::Current);
}

int TOVAPKIVaultFlush(const void *payload, size_t size)
{
    if (payload == nullptr || size != TOVA_PKI_VAULT_PAYLOAD_SIZE)
        return 0;
    VaultKey key;
    VaultNonce nonce;
    if (!DeriveKeyAndNonce(KeyForm::Current, key, nonce))
        return 0;
    SealedVault sealed;
    if (crypto_secretbox_easy(sealed, static_cast<const uint8_t *>(payload), size, nonce.data(), key.data()) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (encrypt)");
        return 0;
    }
    return ReplaceVault(sealed);
}

int TOVAPKIVaultClose()
{
    errno = 0;
    if (chown(TOVA_PKI_VAULT_PATH, 0, 0) != 0 && errno != ENOENT)
        syslog(LOG_ERR, "unable to chown the Vault");
    errno = 0;
    if (chmod(TOVA_PKI_VAULT_PATH, kVaultMode) != 0 && errno != ENOENT)
        syslog(LOG_ERR, "unable to chmod the Vault");
    return 1;
}

int TOVAPKIVaultExists()
{
    struct stat st;
    return stat(TOVA_PKI_VAULT_PATH, &st) == 0 ? 1 : 0;
}
