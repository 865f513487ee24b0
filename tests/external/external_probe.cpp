// Runs one call of the external library in a program of its own, so that a
// test can give it the sandbox's virtual clock:
//   external_probe dmslaves DEVICE               prints "RESULT NAME..."
//   external_probe hwcontrol COMMAND LENGTH TEXT TYPE   prints "RESULT"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "external/external.h"
#include "lib/tlibc.h"

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "dmslaves") == 0) {
        SzList *members = nullptr;
        const int result = TOVADiskDmSlavesGet(argv[2], &members);
        std::vector<std::string> names;
        for (int i = 0; members != nullptr && i < members->count; ++i)
            names.push_back(TLIBCSzListGet(members, i));
        TLIBCSzListFree(members);
        // The kernel lists members in no set order.
        std::sort(names.begin(), names.end());
        std::string text = std::to_string(result);
        for (const std::string &name : names)
            text += " " + name;
        printf("%s\n", text.c_str());
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "hwcontrol") == 0) {
        printf("%d\n", TOVAExternalHwControl(static_cast<int>(strtol(argv[2], nullptr, 0)), atoi(argv[3]), argv[4],
                                             atoi(argv[5])));
        return 0;
    }
    fprintf(stderr, "usage: external_probe dmslaves DEVICE | hwcontrol COMMAND LENGTH TEXT TYPE\n");
    return 2;
}
