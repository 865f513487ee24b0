// The pre- and post-upgrade hook tables and their runner, and the small
// helpers the hooks share.
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/proc_child.h"
#include "lib/tlibc.h"
#include "updater/updater.h"

namespace {

// The installed build is read from this file's "buildnumber" key.
constexpr const char *kSysVersionFile = "/etc.defaults/VERSION";
// UPDTReadAllFromStream reads in pieces of this many bytes and grows its buffer by the same
// amount.
constexpr size_t kStreamPiece = 1024;

// The installed build: 0 when the version file tells none, so that every
// hook of a table runs.
uint32_t InstalledBuild()
{
    char value[16] = "";
    if (TLIBCFileGetKeyValue(kSysVersionFile, "buildnumber", value, sizeof(value), 0) <= 0) {
        UPDT_LOG("Failed to get buildnum from %s", kSysVersionFile);
        value[0] = '\0';
    }
    // An empty or non-numeric value parses as 0. The clamp keeps the result in range, so "-5"
    // gives 0 and a value above UINT32_MAX gives UINT32_MAX.
    const long long build = strtoll(value, nullptr, 10);
    return static_cast<uint32_t>(std::clamp<long long>(build, 0, UINT32_MAX));
}

}  // namespace

// Each entry holds a build threshold, an action and a hook type. UPDTRunHookTable stops at the
// first entry whose action is null, so every table must end with one.
const UPDT_HOOK gUPDTPreHooks[] = {
    {0, UPDTPreHookNop, UPDT_HOOK_HARD},
    {0, UPDTPreHookPatchPassiveAis, UPDT_HOOK_HARD},
    {0, UPDTPreHookPatchPassiveAisPkg, UPDT_HOOK_HARD},
    {0, UPDTPreHookCopyHARemoteDiskInfo, UPDT_HOOK_HARD},
    {23722, UpdateTovaPKIVaultKey, UPDT_HOOK_SOFT},
    {25000, UPDTPreHookSyncKPTI, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

const UPDT_HOOK gUPDTPostHooks[] = {
    {0, UPDTPostHookNop, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

int UPDTPreHookNop()
{
    return 0;
}

int UPDTPostHookNop()
{
    return 0;
}

int UPDTHookRunInChild(UPDT_HOOK_ACTION action)
{
    if (action == nullptr) {
        UPDT_LOG("bad parameter");
        return -1;
    }
    ChildWaitScope waitable;
    const pid_t pid = TLIBCProcFork();
    if (pid < 0) {
        UPDT_LOG("fork failed");
        return -1;
    }
    // The child exits with the action's return value, which _exit keeps to its low eight bits, so
    // a hook returning -1 exits with 255 and still counts as failed.
    if (pid == 0) {
        waitable.Restore();
        // Nothing of the tool's own (buffers, exit handlers) runs twice.
        _exit(action());
    }
    int status = 0;
    // A failed wait is reported as a failed hook.
    if (TLIBIProcWait(pid, &status) < 0)
        return -1;
    // A hook that a signal ended has failed, whatever it would have answered.
    return UPDTChildExitStatus(status);
}

int UPDTHookExecuteAction(const UPDT_HOOK *hook, uint32_t build)
{
    if (hook == nullptr) {
        UPDT_LOG("bad parameter");
        return -1;
    }
    // Threshold 0 runs on every build. A nonzero threshold runs only while the installed build is
    // at most that threshold, so 23722 runs on build 23722 but is skipped on 23723. A build of 0
    // runs every hook.
    if (hook->threshold != 0) {
        if (hook->threshold < build)
            return 0;
        UPDT_LOG("execute hook action for version: %d", static_cast<int>(hook->threshold));
    }
    const int status = UPDTHookRunInChild(hook->action);
    if (status != 0)
        UPDT_LOG("failed to execute action: %d", static_cast<int>(hook->threshold));
    return status;
}

int UPDTRunHookTable(const UPDT_HOOK *table, int pre, uint32_t build)
{
    for (const UPDT_HOOK *hook = table; hook->action != nullptr; ++hook) {
        const int status = UPDTHookExecuteAction(hook, build);
        if (status == 0)
            continue;
        // A failed post-hook is only logged and the loop goes on. A failed soft pre-hook is passed
        // over without a log. A failed hard pre-hook stops the table and its status is returned.
        if (!pre) {
            UPDT_LOG("post-hook of version %d failed, err=%d", static_cast<int>(hook->threshold), status);
        } else if (hook->type == UPDT_HOOK_HARD) {
            UPDT_LOG("upgrade flow is interruptted by hard type pre-hook, err=%d", status);
            return status;
        }
    }
    return 0;
}

int UPDTRunHooks(int pre)
{
    const uint32_t build = InstalledBuild();
    // Any value of pre other than 1, such as 2, runs the post table.
    return pre == 1 ? UPDTRunHookTable(gUPDTPreHooks, 1, build) : UPDTRunHookTable(gUPDTPostHooks, 0, build);
}

size_t UPDTReadAllFromStream(FILE *stream, char **out)
{
    // *out must be null on entry. Every failure returns 0, so a success returns at least 1.
    if (stream == nullptr || out == nullptr || *out != nullptr) {
        UPDT_LOG("Bad parameters");
        return 0;
    }
    char *buffer = static_cast<char *>(calloc(kStreamPiece, 1));
    if (buffer == nullptr) {
        UPDT_LOG("Can't calloc: %m");
        return 0;
    }
    size_t length = 0;
    for (;;) {
        // Before each read the buffer has kStreamPiece free bytes past length. A full first read
        // makes length 1024 and grows the buffer to 2048.
        const size_t got = fread(buffer + length, 1, kStreamPiece, stream);
        length += got;
        if (got == kStreamPiece) {
            char *grown = static_cast<char *>(realloc(buffer, length + kStreamPiece));
            if (grown == nullptr) {
                UPDT_LOG("Can't realloc: %m");
                free(buffer);
                return 0;
            }
            buffer = grown;
            continue;
        }
        // A short read means either end of stream or an error, and ferror tells them apart.
        if (ferror(stream)) {
            UPDT_LOG("Can't read from pipe: %m");
            free(buffer);
            return 0;
        }
        break;
    }
    // A short read always leaves at least one free byte, which holds the terminator.
    buffer[length] = '\0';
    char *fitted = static_cast<char *>(realloc(buffer, length + 1));
    if (fitted == nullptr) {
        UPDT_LOG("Can't realloc: %m");
        free(buffer);
        return 0;
    }
    *out = fitted;
    // The count includes the terminator, so five bytes of data return 6.
    return length + 1;
}

int UPDTSnprintfChecked(char *buf, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(buf, size, format, args);
    va_end(args);
    // Truncated output counts as failure. With size 8, "abcdefgh" gives a length of 8 and returns
    // -1, though buf holds the first seven characters.
    if (length < 0 || static_cast<size_t>(length) >= size)
        return -1;
    return length;
}
