// What the cluster-manager commands share: the package's programs, the ways
// they are run, the bounded texts pasted into them and the host names that
// may be pasted there.
#pragma once

#include <cstddef>

#include "ha/ha.h"
#include "lib/unique.h"

inline constexpr const char *kHACibadmin = "/var/packages/HighAvailability/target/usr/bin/cibadmin";
inline constexpr const char *kHACrm = "/var/packages/HighAvailability/target/usr/bin/crm";
inline constexpr const char *kHACrmResource = "/var/packages/HighAvailability/target/usr/bin/crm_resource";
inline constexpr const char *kHACrmNode = "/var/packages/HighAvailability/target/usr/bin/crm_node";
inline constexpr const char *kHACorosyncObjctl = "/var/packages/HighAvailability/target/usr/bin/corosync-objctl";
inline constexpr const char *kHAIPaddr2 =
    "/var/packages/HighAvailability/target/lib/ocf/resource.d/quorvane/IPaddr2";

// Every text filled from a template: an XPath, an XML text, an id.
inline constexpr int kHACrmTextSize = 1024;
using HACrmText = char[kHACrmTextSize];
// A location constraint by its id.
inline constexpr const char *kHACrmLocationXPath = "//rsc_location[@id='%s']";
inline constexpr int kHAHostNameSize = 64;
using HAHostName = char[kHAHostNameSize];

// Runs command (program path first, NULL last) with its standard streams on
// "/dev/null" and the caller's environment, and waits: its exit status, or -1.
int HACrmRunWaited(const char *const command[]);

// True when text can stand for a host in an XPath, an XML text, a command
// argument or a file name: a letter or digit, then up to 62 letters, digits
// or hyphens. Anything else, a name from "ha.conf" with quotes or blanks in
// it, could change what the query, the document or the command says.
bool HAIsHostName(const char *text);
// The node's configured host name when it is one HAIsHostName accepts;
// false (host empty) otherwise, as for a node without one.
bool HACrmHostGet(HANodeType type, HAHostName &host);

// Makes "/tmp/ha" root's own directory where it is not, waiting out a user
// who keeps taking the name: the directory open, for what root makes in it
// to go there by this descriptor, or none (logged).
UniqueFd HAResourceDirMake();

// Holds a resource lock for a scope; what could not be taken is logged by
// the caller, which goes on without it.
class HAResourceLockHold {
public:
    HAResourceLockHold(HAResourceLockType type, int retries) { held_ = HAResourceLock(&lock_, type, retries) == 0; }
    ~HAResourceLockHold() { (void)HAResourceUnlock(&lock_); }  // one never taken has nothing to let go
    HAResourceLockHold(const HAResourceLockHold &) = delete;
    HAResourceLockHold &operator=(const HAResourceLockHold &) = delete;

    bool held() const { return held_; }

private:
    FILE *lock_ = nullptr;
    bool held_ = false;
};

// The retries of the lock around every change of the cluster configuration.
inline constexpr int kHACrmLockRetries = 10;
