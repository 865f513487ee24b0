// The environment the cluster programs want: the package's directories in
// PATH and its resource-agent root in OCF_ROOT.
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ha/ha.h"
#include "ha/ha_log.h"
#include "lib/alloc_guard.h"

namespace {

constexpr int kValueSize = 4096;
constexpr const char *kOcfRoot = "/var/packages/HighAvailability/target/lib/ocf/";

// The directories put in front of PATH, each when PATH lacks it, in the
// order they then stand in.
constexpr std::string_view kFront[] = {
    "/usr/bin",
    "/var/packages/HighAvailability/target/usr/bin",
    "/var/packages/HighAvailability/target/sbin",
};
constexpr std::string_view kBack = "/usr/local/bin";

// Each piece is looked for in PATH as it was, with the colon that joins it:
// "/usr/bin:" is part of the package's "usr/bin:" once that stands in front.
bool Contains(std::string_view path, std::string_view piece, bool colonAfter)
{
    std::string joined;
    joined.reserve(piece.size() + 1);
    if (!colonAfter)
        joined.push_back(':');
    joined.append(piece);
    if (colonAfter)
        joined.push_back(':');
    return path.find(joined) != std::string_view::npos;
}

// The pieces PATH lacks around it, joined by colons. An empty PATH is no
// piece: joining it would add an empty element, the working directory.
std::string CompletePath(std::string_view old)
{
    std::string path;
    const auto join = [&path](std::string_view piece) {
        if (!path.empty())
            path.append(":");
        path.append(piece);
    };
    for (std::string_view piece : kFront) {
        if (!Contains(old, piece, true))
            join(piece);
    }
    if (!old.empty())
        join(old);
    if (!Contains(old, kBack, false))
        join(kBack);
    return path;
}

int SetupEnv()
{
    char old[kValueSize] = {};
    if (HAGetEnv("PATH", old) < 0) {
        HA_ERR("Failed to get env of PATH");
        return -1;
    }
    if (setenv("PATH", CompletePath(old).c_str(), 1) != 0) {
        HA_ERR("%s", strerror(errno));
        return -1;
    }
    if (setenv("OCF_ROOT", kOcfRoot, 1) != 0) {
        HA_ERR("%s", strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

int HAGetEnv(const char *key, char *value)
{
    if (key == nullptr || *key == '\0' || value == nullptr) {
        HA_ERR("Bad parameter");
        return -1;
    }
    const char *found = getenv(key);
    if (found == nullptr) {
        value[0] = '\0';
        return 1;
    }
    char copy[kValueSize];
    if (HASnprintf(copy, sizeof copy, "%s", found) < 0) {
        HA_ERR("Failed to do HASnprintf");
        return -1;
    }
    memcpy(value, copy, strlen(copy) + 1);
    return 0;
}

int HASetupEnv()
{
    return FailOnBadAlloc(SetupEnv);
}
