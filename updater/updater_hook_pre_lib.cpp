// The pre-upgrade hook that moves the key vault to the current key, after
// which the packages' copies of the old vault library are no longer needed.
#include <sodium.h>
#include <unistd.h>

#include <string>

#include "lib/unique.h"
#include "updater/updater.h"
#include "updater/updater_packages.h"
#include "vault/vault.h"

namespace {

// The packages that carried their own copy of the vault library.
constexpr const char *kVaultLibraryPackages[] = {UPDT_PACKAGE_CONTAINER, UPDT_PACKAGE_VIRTUALIZATION, UPDT_PACKAGE_MAIL_SERVER,
                                                 UPDT_PACKAGE_FILE_TRANSFER};
constexpr const char *kVaultLibraryFiles[] = {"libtovapki.so", "libtovapki.so.6"};

void RemoveOldVaultLibraries()
{
    for (const char *package : kVaultLibraryPackages) {
        for (const char *file : kVaultLibraryFiles) {
            const std::string path = std::string(UPDT_PACKAGES_DIR) + package + "/target/lib/" + file;
            unlink(path.c_str());  // one that cannot be removed is passed over
        }
    }
}

// The legacy vault's payload sealed again with the current key. 0, or -1.
int Reseal()
{
    if (TOVAPKIVaultProbe() == 1) {
        UPDT_LOG("new vault, skip update");
        // A run stopped between the flush and the removal left them behind.
        RemoveOldVaultLibraries();
        return 0;
    }
    void *payload = sodium_malloc(TOVA_PKI_VAULT_PAYLOAD_SIZE);
    if (payload == nullptr) {
        UPDT_LOG("UpdateTovaPKIVaultKey fail (load)");
        return -1;
    }
    ScopeExit release([payload] { sodium_free(payload); });
    if (!TOVAPKIVaultLoadLegacy(payload, TOVA_PKI_VAULT_PAYLOAD_SIZE)) {
        UPDT_LOG("UpdateTovaPKIVaultKey fail (load)");
        return -1;
    }
    // The old libraries are the only readers of a legacy vault: they go only
    // once the new vault is on disk and opens.
    if (!TOVAPKIVaultFlush(payload, TOVA_PKI_VAULT_PAYLOAD_SIZE) || TOVAPKIVaultProbe() != 1) {
        UPDT_LOG("UpdateTovaPKIVaultKey fail (flush)");
        return -1;
    }
    RemoveOldVaultLibraries();
    return 0;
}

}  // namespace

int UpdateTovaPKIVaultKey()
{
    if (sodium_init() < 0)
        return -1;
    int result = -1;
    if (TOVAPKIVaultOpen())
        result = Reseal();
    else
        UPDT_LOG("UpdateTovaPKIVaultKey fail (open)");
    if (!TOVAPKIVaultClose())
        UPDT_LOG("UpdateTovaPKIVaultKey fail (close)");
    return result;
}
