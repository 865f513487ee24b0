// ha_hook_call HOOK [ANSWER]: calls one high-availability hook of the tool in
// this process and exits with its result (-1 as 255), so that a test runs it
// as the hook's child would run, on the virtual clock.
//
// HOOK: copy-disk-info, patch-ais, patch-ais-pkg, sync-kpti, remote-kpti-on,
// remote-kpti-off. ANSWER, when given, is left first at this process's
// web-API answer file as root's own, as an earlier process of the same
// number would have left it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "updater/updater.h"

namespace {

int Call(const std::string &hook)
{
    if (hook == "copy-disk-info")
        return UPDTPreHookCopyHARemoteDiskInfo();
    if (hook == "patch-ais")
        return UPDTPreHookPatchPassiveAis();
    if (hook == "patch-ais-pkg")
        return UPDTPreHookPatchPassiveAisPkg();
    if (hook == "sync-kpti")
        return UPDTPreHookSyncKPTI();
    if (hook == "remote-kpti-on")
        return UPDTSetRemoteKPTI(true);
    if (hook == "remote-kpti-off")
        return UPDTSetRemoteKPTI(false);
    fprintf(stderr, "ha_hook_call: no hook %s\n", hook.c_str());
    return 125;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: ha_hook_call HOOK [ANSWER]\n");
        return 125;
    }
    if (argc == 3) {
        const std::string path = "/tmp/ha/ha.webapi.return." + std::to_string(getpid());
        FILE *answer = fopen(path.c_str(), "w");
        if (answer == nullptr || fputs(argv[2], answer) < 0 || fclose(answer) != 0) {
            perror(path.c_str());
            return 125;
        }
    }
    return Call(argv[1]) & 0xFF;
}
