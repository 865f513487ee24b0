// The high-availability hooks of the pre-upgrade list.
//
// The upgrade of a pair starts on its active node, and the passive node must
// be ready to follow. These hooks prepare it, talking to it only through the
// pair's own tools: the management tool, the cluster's message tool crm_node
// and rsync to the package's module on the peer. One puts the peer's disk
// information in place; one per generation of the package adds handlers for
// the upgrade's messages to the cluster's event script and sends the script
// to the peer; one carries the processor-mitigation (KPTI) setting over by a
// web-API request the cluster relays, and waits for the peer's answer file.
//
// The handlers are new case branches of the event script, put in front of
// the branch of an existing message type with sed. They run on the passive
// node as root and read messages that came over the cluster's link, so they
// quote every expansion and take from a message only what they check: a
// process number of digits and one of the patch files the upgrade itself
// places at the peer's root. Users can name files in /tmp: what the handlers
// write there is made new under a random name and renamed onto the name the
// peers read, which replaces a link there instead of writing through it, and
// the answer's directory is made root's own first: made aside under a random
// name and renamed onto its name, which takes the place of an empty
// directory a user keeps making there, tried again a bounded number of times
// against one they fill or replace.
#include <unistd.h>

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "ha/ha.h"
#include "lib/shared_tmp.h"
#include "lib/temp_file.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "updater/updater.h"

namespace {

constexpr const char *kHaTmpDir = "/tmp/ha";
constexpr const char *kRemoteDiskInfo = "/tmp/ha/info_hd.remote";
constexpr const char *kRemoteDiskInfoTarget = "/var/lib/ha/info_hd.remote";
constexpr mode_t kRemoteDiskInfoMode = 0644;
constexpr const char *kWorkingScript = "/tmp/ha/handle_ais.sh";
constexpr const char *kPackageInfo = "/var/packages/HighAvailability/INFO";
constexpr const char *kSed = "/bin/sed";
constexpr const char *kRsync = "/usr/bin/rsync";
constexpr int kRsyncFlags = TLIBC_EXEC_DEFAULT_FLAGS;
constexpr const char *kWebApiTool = "/usr/tova/bin/tovawebapi";
constexpr const char *kVendorConf = "/etc.defaults/tovainfo.conf";
constexpr const char *kKptiKey = "support_spectre_meltdown_mitigation";
constexpr const char *kKptiField = "enable_spectre_meltdown_mitigation";
constexpr int kAnswerLooks = 42;
constexpr useconds_t kAnswerPause = 250000;
constexpr size_t kRequestSize = 512;

// ---- The event script's new branches ---------------------------------------

// One branch, inserted before the line of an existing case label. The text
// holds no backslash: sed reads escapes in it.
struct UPDT_HA_BRANCH {
    const char *label;  // the existing case label, as sed's address matches it
    const char *text;   // the new branch, its lines ended by newlines
};

// Answers a request of the active node to check the patch it placed here.
constexpr UPDT_HA_BRANCH kPatchCheckBranch = {"\"P_CHKREQ\")", R"sh("P_CHKREQ")
    log "[check patch_new]"
    {
        err_msg="tovaupgrade --check-pat fail"
        req_pid="$(head -c 16 "$1" | tail -c +9 | tr -d ' ')"
        patch_path="$(head -c 512 "$1" | tail -c +17)"
        case "$req_pid" in
            ""|*[!0-9]*) req_pid="" ;;
        esac
        case "$patch_path" in
            /upd@te_passv.pat|/user@example.com) ;;
            *) patch_path="" ;;
        esac
        updt_check_patch() {
            answer="$(/usr/tova/bin/tovawebapi --exec api=TOVA.Core.Upgrade method=status | jq -c .)"
            if [ "$(printf '%s' "$answer" | jq -r .data.allow_upgrade)" != "true" ]; then
                tovaha_log "$answer"
                case "$answer" in
                    *"no enough volume space"*)
                        tovaha_log "$(df -h)"
                        return 2 ;;
                esac
                return 1
            fi
            if ! output="$(/usr/tova/sbin/tovaupgrade --check-pat "$1" 2>&1)"; then
                tovaha_log "check patch failed"
                tovaha_log "$output"
                return 3
            fi
            return 0
        }
        updt_root_dir() {
            tries=0
            while [ "$tries" -lt 50 ]; do
                tries=$((tries + 1))
                if [ -d "$1" ] && [ ! -L "$1" ] && [ -O "$1" ]; then
                    case "$(/bin/stat -c %A -- "$1")" in
                        d????-??-?) return 0 ;;
                        *) return 1 ;;
                    esac
                fi
                new_dir="$(mktemp -d "$1.XXXXXX")" || return 1
                if ! { chmod 755 "$new_dir" && mv -fT -- "$new_dir" "$1" 2>/dev/null; }; then
                    rm -rf -- "$new_dir"
                    if [ -L "$1" ] || { [ -e "$1" ] && [ ! -O "$1" ]; }; then
                        rm -rf -- "$1"
                    fi
                fi
            done
            return 1
        }
        if [ -z "$req_pid" ]; then
            tovaha_log "[check patch_new] no process id in the request"
        elif ! updt_root_dir /tmp/ha || ! resp_new="$(mktemp /tmp/ha/.ha.patch.check.$$.XXXXXX)"; then
            tovaha_log "[check patch_new] no place for the answer"
        else
            resp_file="/tmp/ha/.ha.patch.check.$$"
            { echo P_CHKRES; echo "$req_pid"; } > "$resp_new"
            if [ -z "$patch_path" ]; then
                tovaha_log "[check patch_new] patch path refused"
                result=3
            else
                size="$(/bin/stat -c %s "$patch_path")" || size=0
                if [ "$(/usr/tova/bin/tovagetkeyvalue /etc.defaults/VERSION productversion)" != "6.2.2" ]; then
                    size=$((size / 2))
                fi
                if size_new="$(mktemp /tmp/server.pat.size.XXXXXX)"; then
                    echo "$size" > "$size_new"
                    chmod 644 "$size_new"
                    mv -fT "$size_new" /tmp/server.pat.size || rm -f "$size_new"
                fi
                if updt_check_patch "$patch_path"; then result=0; else result=$?; fi
                if [ "$result" -ne 0 ]; then
                    log "move patch and try again"
                    mv -f "$patch_path" "/run$patch_path"
                    patch_path="/run$patch_path"
                    if updt_check_patch "$patch_path"; then result=0; else result=$?; fi
                fi
                rm -f /tmp/server.pat.size
                if [ "$result" -ne 0 ]; then
                    tovaha_log "check-pat failed: $err_msg"
                    tovaha_log "$(df -h)"
                    rm -f "$patch_path"
                fi
            fi
            printf '%s' "$result" >> "$resp_new"
            chmod 644 "$resp_new"
            if mv -fT "$resp_new" "$resp_file"; then
                crm_node --node="$REMOTE_HOST" --mesg="-fIlE-:$resp_file"
            fi
            rm -f "$resp_new" "$resp_file"
        fi
        rm -f "$1"
    }&
    ;;
)sh"};

// Starts the upgrade of the passive node.
constexpr UPDT_HA_BRANCH kPassiveStartBranch = {"\"START   \")", R"sh("START   ")
    log "[upg start for passive_hlx]"
    {
        /sbin/initctl stop pkg-tovaha-upgrade-passive-prestart
        pkg_version="$(/usr/tova/bin/tovagetkeyvalue /var/packages/HighAvailability/INFO version)"
        pkg_build="${pkg_version#*-}"
        if [ "$pkg_build" -gt 556 ] 2>/dev/null; then
            "$HA_BIN" --upg-start-passive
        else
            log "upgrade passive by modified ais"
            rm -f /var/lib/ha/ha.upg
            /usr/tova/bin/tovasetkeyvalue /var/lib/ha/ha.upg role passive
            patch_path=/user@example.com
            if [ -f /tmp/.ha.conf ] && [ ! -L /tmp/.ha.conf ] && [ -O /tmp/.ha.conf ] &&
                [ "$(/usr/tova/bin/tovagetkeyvalue /tmp/.ha.conf is_hybrid)" = "true" ]; then
                patch_path=/upd@te_passv.pat
            fi
            if [ "$(/usr/tova/bin/tovagetkeyvalue /etc.defaults/VERSION productversion)" = "6.2" ]; then
                rm -f /var/lib/ha/upg.passive.constraint
            fi
            if [ -e "$patch_path" ]; then
                "$HA_BIN" --upg-start-passive
            elif ! /usr/tova/sbin/tovaupgrade --patch "/run$patch_path"; then
                tovaha_log "fail to tovaupgrade --patch $patch_path"
                "$HA_BIN" --unbind-local
            fi
        fi
    }&
    ;;
)sh"};

// Keeps the passive node ready until the upgrade has made it standby and
// brought it back online.
constexpr UPDT_HA_BRANCH kUpdtPreBranch = {"\"STRUCT  \")", R"sh("UPDT_PRE")
    log "[UPDT_PRE]"
    {
        local_name="$("$HA_PREFIX/sbin/tovaha" --local-name)"
        until { [ -e /user@example.com ] || [ -e /upd@te_passv.pat ]; } &&
            /bin/crm status | grep standby | grep -qFw -- "$local_name"; do
            sleep 1
        done
        round=0
        while :; do
            if [ -e /tmp/ha/ha_remote_busy ]; then
                rm -f /tmp/ha/ha_remote_busy
            fi
            round=$((round + 1))
            if [ $((round % 10)) -eq 0 ]; then
                if /bin/crm status | grep Online | grep -qFw -- "$local_name"; then
                    break
                fi
            else
                sleep 1
            fi
        done
    }&
    ;;
)sh"};

constexpr UPDT_HA_BRANCH kPackageBranches[] = {kPatchCheckBranch, kPassiveStartBranch};
constexpr UPDT_HA_BRANCH kBuiltInBranches[] = {kUpdtPreBranch};

// ---- The two generations of the package ----------------------------------

struct UPDT_HA_GENERATION {
    const char *tool;            // the management tool of the event-script hook
    const char *kptiTool;        // the management tool of the KPTI hook
    const char *script;          // the event script
    const char *passwordOption;  // rsync's password file on this node
    const char *messenger;       // crm_node of the event-script hook; null: none
    const char *kptiMessenger;   // crm_node of the KPTI hook
    const UPDT_HA_BRANCH *branches;
    size_t branchCount;
};

constexpr UPDT_HA_GENERATION kPackageGeneration = {
    "/var/packages/HighAvailability/target/sbin/tovaha",
    "/usr/local/bin/tovaha",
    "/var/packages/HighAvailability/target/sbin/handle_ais.sh",
    "--password-file=/var/packages/HighAvailability/etc/confsync/rsync.pw",
    nullptr,
    "/usr/local/bin/crm_node",
    kPackageBranches,
    std::size(kPackageBranches),
};

constexpr UPDT_HA_GENERATION kBuiltInGeneration = {
    "/usr/tova/tovaha/sbin/tovaha",
    "/usr/tova/tovaha/sbin/tovaha",
    "/usr/tova/tovaha/sbin/handle_ais.sh",
    "--password-file=/usr/tova/tovaha/etc/confsync/rsync.pw",
    "/bin/crm_node",
    "/usr/bin/crm_node",
    kBuiltInBranches,
    std::size(kBuiltInBranches),
};

bool PackageInstalled()
{
    return access(kPackageInfo, F_OK) == 0;
}

const UPDT_HA_GENERATION &InstalledGeneration()
{
    return PackageInstalled() ? kPackageGeneration : kBuiltInGeneration;
}

// ---- Questions to the pair's tools -----------------------------------------

struct JsonReleaser {
    void operator()(json_object *object) const { json_object_put(object); }
};
using UniqueJson = std::unique_ptr<json_object, JsonReleaser>;

struct FreeReleaser {
    void operator()(char *text) const { free(text); }
};
using UniqueText = std::unique_ptr<char, FreeReleaser>;

// The first blank-delimited word of the tool's answer to question, read
// with `format` ("%<N>s") into N + 1 bytes; empty when the tool cannot be
// started or answers none.
template <size_t N>
std::string AskWord(const char *tool, const char *question, const char *format)
{
    UniquePipe pipe(TLIBCPopen(tool, "r", question, nullptr));
    char word[N + 1] = "";
    if (!pipe || fscanf(pipe.get(), format, word) != 1)
        return std::string();
    return word;
}

// The line less its line end ("\n" or "\r\n"); a line without one is whole.
std::string WithoutLineEnd(std::string_view line)
{
    if (line.ends_with("\r\n"))
        line.remove_suffix(2);
    else if (line.ends_with('\n'))
        line.remove_suffix(1);
    return std::string(line);
}

// The first line of the tool's answer to question (at most 1023 bytes) less
// its line end; empty when the tool cannot be started or answers nothing.
std::string AskLine(const char *tool, const char *question)
{
    UniquePipe pipe(TLIBCPopen(tool, "r", question, nullptr));
    char line[1024];
    if (!pipe || fgets(line, sizeof line, pipe.get()) == nullptr)
        return std::string();
    return WithoutLineEnd(line);
}

// The JSON text as an object, or none.
UniqueJson ParseObject(const char *text)
{
    UniqueJson parsed(json_tokener_parse(text));
    if (!parsed || !json_object_is_type(parsed.get(), json_type_object))
        return UniqueJson();
    return parsed;
}

// The boolean member name of object into *value; false when there is none.
bool GetBoolean(json_object *object, const char *name, bool *value)
{
    json_object *member = nullptr;
    if (object == nullptr || !json_object_object_get_ex(object, name, &member) ||
        !json_object_is_type(member, json_type_boolean))
        return false;
    *value = json_object_get_boolean(member) != 0;
    return true;
}

// The whole of the stream, NUL-terminated; none when it cannot be read.
UniqueText ReadAll(FILE *stream)
{
    char *text = nullptr;
    if (UPDTReadAllFromStream(stream, &text) == 0)
        return UniqueText();
    return UniqueText(text);
}

// ---- The event-script hooks ----------------------------------------------

// The branch as sed's one argument: its address, the insert command and the
// text with each line end written as backslash and n.
std::string SedInsert(const UPDT_HA_BRANCH &branch)
{
    std::string text(branch.text);
    text.pop_back();  // sed ends the inserted text with its own line end
    std::string argument = std::string("/") + branch.label + "/i ";
    for (char c : text)
        argument += c == '\n' ? std::string("\\n") : std::string(1, c);
    return argument;
}

// True when the working copy holds the branch: sed also succeeds when no
// line bears the label, and inserts nothing then.
bool WorkingCopyHolds(const UPDT_HA_BRANCH &branch)
{
    UniqueFd fd = TLIBISharedTmpOpen(kWorkingScript);
    if (!fd)
        return false;
    UniqueFile stream(fdopen(fd.get(), "r"));
    if (!stream)
        return false;
    fd.release();
    UniqueText script = ReadAll(stream.get());
    return script && strstr(script.get(), branch.text) != nullptr;
}

// A fresh working copy of the event script, root's own in root's "/tmp/ha":
// cp writes through a link it finds at the name.
int CopyEventScript(const char *script)
{
    if (TLIBISharedTmpMakeDir(kHaTmpDir, 0755) != 0 || TLIBISharedTmpRemove(kWorkingScript) != 0 ||
        TLIBCExec(UPDT_PROG_CP, "-f", script, kWorkingScript, nullptr) != 0) {
        UPDT_LOG("Failed to recover file: %s", kWorkingScript);
        return -1;
    }
    return 0;
}

int InsertBranches(const UPDT_HA_GENERATION &generation)
{
    for (size_t i = 0; i < generation.branchCount; ++i) {
        const UPDT_HA_BRANCH &branch = generation.branches[i];
        const std::string argument = SedInsert(branch);
        if (TLIBCExec(kSed, "-i", argument.c_str(), kWorkingScript, nullptr) != 0 || !WorkingCopyHolds(branch)) {
            UPDT_LOG("Failed to sed file: %s", kWorkingScript);
            return -1;
        }
    }
    return 0;
}

// The event-script hook of one generation, on the active node of a running
// pair with that generation installed.
int PatchPassiveAis(const UPDT_HA_GENERATION &generation)
{
    const std::string status = AskWord<63>(generation.tool, "--status", "%63s");
    if (status.empty()) {
        UPDT_LOG("Failed to get HA status");
        return -1;
    }
    if (status != "healthy") {
        UPDT_LOG("HA is not healthy(%s), skip run pre hook", status.c_str());
        return 0;
    }
    const std::string remoteName = AskWord<1023>(generation.tool, "--remote-name", "%1023s");
    if (remoteName.empty()) {
        UPDT_LOG("Failed to get remote host name");
        return -1;
    }
    const std::string drbdIp = AskLine(generation.tool, "--remote-drbdip");
    if (drbdIp.empty()) {
        UPDT_LOG("Failed to get remote drbd ip");
        return -1;
    }
    if (CopyEventScript(generation.script) != 0)
        return -1;
    // The package generation has the peer's web API told the upgrade's status.
    if (&generation == &kPackageGeneration &&
        TLIBCExec(generation.tool, "--send-webapi-to-remote", "TOVA.Core.Upgrade", "status", "1") < 0)
        UPDT_LOG("Failed to send remote webapi, continue");
    if (InsertBranches(generation) != 0)
        return -1;
    const std::string destination = "root@" + drbdIp + "::tovaha_root";
    // -R keeps the script's whole path below the module, the peer's root.
    if (TLIBCExecl(kRsync, kRsyncFlags, "--port=874", "-ltsRcp", generation.passwordOption, kWorkingScript,
                   destination.c_str(), nullptr) != 0) {
        UPDT_LOG("Failed to sync the updated handle ais file to remote");
        return -1;
    }
    if (generation.messenger != nullptr) {
        const std::string node = "--node=" + remoteName;
        if (TLIBCExec(generation.messenger, node.c_str(), "--mesg=UPDT_PRE", nullptr, nullptr) < 0) {
            UPDT_LOG("Failed to send ais to remote");
            return -1;
        }
    }
    return 0;
}

int PatchPassiveAisIfInstalled(const UPDT_HA_GENERATION &generation)
{
    if (HAIsRunning() != 1 || HAIsActive() != 1 || &InstalledGeneration() != &generation)
        return 0;
    return PatchPassiveAis(generation);
}

// ---- The KPTI hook -----------------------------------------------------------

// This node's KPTI setting from the web API into *enabled; false when it
// cannot be had.
bool LocalKptiSetting(bool *enabled)
{
    UniquePipe pipe(TLIBCPopen(kWebApiTool, "r", "--exec", "api=TOVA.Core.Hardware.SpectreMeltdown", "method=get",
                               "version=1", nullptr));
    if (!pipe) {
        UPDT_LOG("Failed to get KPTI setting");
        return false;
    }
    UniqueText output = ReadAll(pipe.get());
    if (!output) {
        UPDT_LOG("Failed to read process output");
        return false;
    }
    UniqueJson answer = ParseObject(output.get());
    json_object *data = nullptr;
    if (!answer || !json_object_object_get_ex(answer.get(), "data", &data) ||
        !json_object_is_type(data, json_type_object) || !GetBoolean(data, kKptiField, enabled)) {
        UPDT_LOG("Failed to check KPTI resposne");
        return false;
    }
    return true;
}

// Looks for the peer's answer as the cluster relays it back; true once it is
// a regular file.
bool AwaitAnswer(const char *path)
{
    for (int look = 1; look <= kAnswerLooks; ++look) {
        if (TLIBCFileIsRegular(path) == 1)
            return true;
        if (look < kAnswerLooks)
            usleep(kAnswerPause);
    }
    return false;
}

// 1 when the answer file is root's and says the request succeeded, else 0.
int ReadAnswer(const char *path)
{
    UniqueFd fd = TLIBISharedTmpOpen(path);
    UniqueFile stream(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!stream) {
        UPDT_LOG("Can't open remote response file: %s", path);
        return 0;
    }
    fd.release();
    UniqueText text = ReadAll(stream.get());
    if (!text) {
        UPDT_LOG("Can't read remote response: %s", path);
        return 0;
    }
    UniqueJson answer = ParseObject(text.get());
    bool success = false;
    if (!GetBoolean(answer.get(), "success", &success) || !success) {
        UPDT_LOG("WebAPI failure: %s", path);
        return 0;
    }
    return 1;
}

}  // namespace

int UPDTPreHookCopyHARemoteDiskInfo()
{
    if (HAIsRunning() != 1)
        return 0;
    // The package's own file: anything else at the name in /tmp is not
    // copied. The peer's information replaces the one in place only whole,
    // so that a full disk or a cut leaves the old one rather than a part.
    UniqueFd info;
    if (TLIBISharedTmpMakeDir(kHaTmpDir, 0755) == 0)
        info = TLIBISharedTmpOpen(kRemoteDiskInfo);
    if (!info || TLIBIReplaceWithCopy(info.get(), kRemoteDiskInfoTarget,
                                      TLIBIOwnerAndModeOf(kRemoteDiskInfoTarget, kRemoteDiskInfoMode)) != 0)
        UPDT_LOG("Failed to copy %s", kRemoteDiskInfo);
    return 0;
}

int UPDTPreHookPatchPassiveAisPkg()
{
    return PatchPassiveAisIfInstalled(kPackageGeneration);
}

int UPDTPreHookPatchPassiveAis()
{
    return PatchPassiveAisIfInstalled(kBuiltInGeneration);
}

int UPDTPreHookSyncKPTI()
{
    if (HAIsRunning() == 0 || HAIsActive() == 0)
        return 0;
    UPDT_LOG("Start synchronizing KPTI setting");
    if (HAIsPaired() == 0) {
        UPDT_LOG("Cluster without passive server, skip synchronizing KPTI setting");
        return 0;
    }
    if (TLIBCFileCheckKeyValue(kVendorConf, kKptiKey, "yes", 0) != 1) {
        UPDT_LOG("Do not support KPTI");
        return 0;
    }
    UPDT_LOG("Retrieving KPTI setting");
    bool enabled = false;
    if (!LocalKptiSetting(&enabled)) {
        UPDT_LOG("Failed to get local KPTI setting");
        return -1;
    }
    UPDT_LOG("KPTI setting: %s", enabled ? "enabled" : "disabled");
    UPDT_LOG("Setting remote KPTI");
    if (UPDTSetRemoteKPTI(enabled) != 1) {
        UPDT_LOG("Failed to set remote KPTI");
        return -1;
    }
    UPDT_LOG("Succeeded in synchronizing KPTI setting");
    return 0;
}

int UPDTSetRemoteKPTI(bool enable)
{
    const UPDT_HA_GENERATION &generation = InstalledGeneration();
    const std::string remoteName = AskLine(generation.kptiTool, "--remote-name");
    if (remoteName.empty()) {
        UPDT_LOG("Failed to get remote host name");
        UPDT_LOG("Failed to get remote hostname");
        return 0;
    }
    char request[kRequestSize];
    if (UPDTSnprintfChecked(request, sizeof request,
                            "API_REQ %8d--exec api=TOVA.Core.Hardware.SpectreMeltdown method=set version=1 "
                            "enable_spectre_meltdown_mitigation=%s",
                            static_cast<int>(getpid()), enable ? "true" : "false") < 0) {
        UPDT_LOG("Buffer too small");
        return 0;
    }
    char answerPath[kRequestSize];
    if (UPDTSnprintfChecked(answerPath, sizeof answerPath, "/tmp/ha/ha.webapi.return.%d",
                            static_cast<int>(getpid())) < 0) {
        UPDT_LOG("Buffer too small");
        return 0;
    }
    // An answer an earlier process of the same number left is not the peer's.
    TLIBISharedTmpRemove(answerPath);
    if (TLIBCExec(generation.kptiMessenger, "--node", remoteName.c_str(), "--mesg", request) < 0) {
        UPDT_LOG("Command failure");
        return 0;
    }
    if (!AwaitAnswer(answerPath)) {
        UPDT_LOG("No response: %s", answerPath);
        return 0;
    }
    return ReadAnswer(answerPath);
}
