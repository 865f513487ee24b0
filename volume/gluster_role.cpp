// The machine's role in the central management's cluster storage.
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "volume/volume.h"
#include "volume/volume_log.h"

namespace {

constexpr const char *kGlusterConf = "/var/packages/GlusterfsMgmt/etc/tovagluster.conf";
constexpr const char *kMachineConf = "/etc/tovainfo.conf";
constexpr int kRoleValueSize = 8;
constexpr int kIdValueSize = 64;
constexpr int kMinRole = 1;
constexpr int kMaxRole = 15;

// Membership in the central management, recorded in the machine's own
// configuration.
bool Joined()
{
    // Only an answer of exactly 1 counts; any other answer, errors included, reads as not joined.
    return TLIBCFileCheckKeyValue(kMachineConf, "join_hlx_rmc", "yes", 0) == 1;
}

}  // namespace

int GlusterConfGet(const char *key, char *buf, int size)
{
    if (key == nullptr) {
        VOLUME_LOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    // A missing or irregular configuration answers 0 before buf is touched.
    if (!TLIBCFileIsRegular(kGlusterConf))
        return 0;
    if (buf != nullptr && size > 0)
        memset(buf, 0, static_cast<size_t>(size));
    return TLIBCFileGetKeyValue(kGlusterConf, key, buf, size, 0);
}

int GlusterRoleGet()
{
    char value[kRoleValueSize] = {};
    int found = GlusterConfGet("role", value, sizeof value);
    if (found <= 0)
        return found;
    // Non-numeric text parses as 0, and anything outside 1 to 15 gives 0: "5" yields 5, "16"
    // yields 0.
    long role = strtol(value, nullptr, 10);
    return role >= kMinRole && role <= kMaxRole ? static_cast<int>(role) : 0;
}

int GlusterJoinedRoleGet()
{
    if (!Joined())
        return 0;
    char id[kIdValueSize] = {};
    // The id is read only to learn that it is present; its text is dropped.
    int found = GlusterConfGet("gluster_id", id, sizeof id);
    if (found <= 0)
        return found;
    return GlusterRoleGet();
}

int GlusterIdGet(char *buf, int size)
{
    if (!Joined())
        return 0;
    // The role is checked before buf, so with no role a bad buf still answers 0 rather than -1.
    int role = GlusterRoleGet();
    if (role <= 0)
        return role;
    if (buf == nullptr || size < kIdValueSize) {
        VOLUME_LOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    return GlusterConfGet("gluster_id", buf, size);
}

int GlusterRoleTest(int mask)
{
    int role = GlusterJoinedRoleGet();
    if (role < 0)
        return role;
    // Role 3 with mask 1 gives 1, role 2 gives 0; an unjoined machine has role 0, so it always
    // gives 0.
    return (mask & role) != 0 ? 1 : 0;
}

int GlusterIsStorageNode()
{
    return GlusterRoleTest(GLUSTER_ROLE_STORAGE_NODE);
}
