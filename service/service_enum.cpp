// The services: the names of the valid default files.
#include <cstring>
#include <string>

#include "lib/alloc_guard.h"
#include "lib/sz_owner.h"
#include "service/service_layer.h"

namespace {

constexpr int kPathListSize = 512;
constexpr size_t kSuffixLength = 4;  // ".cfg"

}  // namespace

int TOVAServiceEnum(SzList **names)
{
    if (names == nullptr || *names == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Names pushed before a failing push stay in *names. The scratch list of paths is never handed
    // to the caller.
    OwnedSzList paths(kPathListSize);
    if (paths.list == nullptr || ServiceCfgEnum(&paths.list) != 0)
        return -1;
    return FailOnBadAlloc([&] {
        for (int i = 0; i < paths.list->count; ++i) {
            const char *path = TLIBCSzListGet(paths.list, i);
            const char *slash = strrchr(path, '/');
            const std::string file = slash != nullptr ? slash + 1 : path;
            // ServiceCfgEnum hands out only paths ending in ".cfg", so dropping four characters
            // never underflows. For example, ".../tovaservice.d/nfs.cfg" becomes file "nfs.cfg"
            // and name "nfs".
            if (TLIBCSzListPush(names, file.substr(0, file.size() - kSuffixLength).c_str()) < 0)
                return -1;
        }
        return 0;
    });
}
