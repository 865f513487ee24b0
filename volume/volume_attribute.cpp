// What the root directory of an internal volume tells about it: cluster-
// storage bricks on it, and the volume attribute.
#include <sys/xattr.h>
#include <syslog.h>

#include <cerrno>

#include "lib/sz_owner.h"
#include "volume/scan_decimal.h"
#include "volume/volume.h"
#include "volume/volume_log.h"

namespace {

// Capacity handed to the string list that receives the brick entries; only whether any entry is
// found matters.
constexpr int kBrickListSize = 1024;
constexpr const char *kBrickName = "@brick";
constexpr const char *kAttributeName = "user.tova.vol.attr";
constexpr int kAttributeSize = 1024;
// A volume without the attribute.
constexpr int kDefaultAttribute = 1;

// Roots whose attribute is read: "/volumeN" and "/volumeXN". USB, eSATA and cluster roots keep the
// default.
bool IsInternalRoot(int type)
{
    return type == VOLUME_PATH_INTERNAL || type == VOLUME_PATH_X;
}

}  // namespace

// Answers 1 when the volume root of path holds an entry named by kBrickName. Answers 0 on a
// non-storage node, on a root that is not examined, or when there is no such entry. A failure
// gives a negative value, and a negative storage-node answer is passed through as it is.
int TOVAVolumeIsUsedByGlusterfs(const char *path)
{
    if (path == nullptr) {
        VOLUME_LOG(LOG_ERR, "Bad Parameter.");
        return -1;
    }
    int storageNode = GlusterIsStorageNode();
    if (storageNode < 0) {
        VOLUME_LOG(LOG_ERR, "Failed to check storage node of glusterservice.");
        return storageNode;
    }
    if (storageNode == 0)
        return 0;
    VOLUME_ROOT_INFO root;
    if (VolumePathParseRoot(path, &root) != 0)
        return -1;
    // Only a dual-head system has "/volumeX" volumes of its own.
    const bool examined =
        root.type == VOLUME_PATH_INTERNAL || (root.type == VOLUME_PATH_X && TLIBCConfSupportDualHead());
    if (!examined)
        return 0;
    OwnedSzList bricks(kBrickListSize);
    if (bricks.list == nullptr) {
        VOLUME_LOG(LOG_ERR, "Failed to alloc list.");
        return -1;
    }
    int found = TLIBCFileEnumDir(root.root, kBrickName, &bricks.list, 0);
    if (found < 0)
        return -1;
    return found > 0 ? 1 : 0;
}

// On success *attr holds the scanned number, or kDefaultAttribute when the root is not internal or
// has no readable attribute. When the path has no root, *attr is left untouched.
int TOVAVolumeAttributeGet(const char *path, int *attr)
{
    if (path == nullptr || attr == nullptr) {
        VOLUME_LOG(LOG_ERR, "Bad Parameter.");
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VOLUME_ROOT_INFO root = {};
    if (VolumePathParseRoot(path, &root) != 0)
        return -1;
    *attr = kDefaultAttribute;
    if (!IsInternalRoot(root.type)) {
        VOLUME_LOG(LOG_INFO,
                   "Device location[%d] of path[%s] is not internal, so it wouldn't check volume attribute on it",
                   root.type, path);
        return 0;
    }
    char value[kAttributeSize] = {};
    ssize_t length = getxattr(root.root, kAttributeName, value, sizeof value);
    // A missing attribute (ENODATA) and any other read error both keep the default and answer 0;
    // only the other errors are logged.
    if (length < 0) {
        if (errno != ENODATA)
            VOLUME_LOG(LOG_INFO, "Failed to get xattr[%s] on path[%s], errno:[%d]", kAttributeName, root.root, errno);
        return 0;
    }
    // An empty value must stop here, since the next step would write before the buffer. For a
    // stored "5" with its terminator, length is 2 and value[1] is overwritten with the same zero.
    if (length == 0)
        return 0;
    // The value is the number and one terminating byte.
    value[length - 1] = '\0';
    if (ScanDecimal(value, attr) == 0) {
        VOLUME_LOG(LOG_ERR, "Failed to read formatted data from string, errno:[%d], szValue:[%s]", errno, value);
        return -1;
    }
    return 0;
}
