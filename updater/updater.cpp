// The tool's command line, its modes and its upgrade run.
//
// An upgrade run notes the directory it was started in and enters the patch
// directory. The analysis decides whether the patch may be applied to this
// machine, and the patch's own program runs. The boot-medium step then writes
// the new boot images (boot disk, eMMC or flash) with a backup and a
// verification, unless the patch holds "noflashupdate". The post-action
// leaves the recovery copy on the system partition and the system archive and
// packages on the volume for the next boot. Every way out goes through
// EndRun: a failure after the boot-medium step is rolled back, the flash
// dumps are removed once the flash no longer needs them, and the run gives
// back what it holds, reports a failure in the system log and the update log,
// and leaves its last progress value.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/shared_tmp.h"
#include "lib/sz_owner.h"
#include "lib/tlibc.h"
#include "manutil/manutil.h"
#include "service/service.h"
#include "updater/updater.h"

int gIsNetworkInstall = 0;
int gIsEmmc = 0;
int gIsBootDisk = 0;
int gIsGroup = 0;
char gszLanguage[8] = "enu";
char gszVolume[32] = "/volume1";
char gszPatchDir[256] = "";
char gszProgramPath[1024] = "";

namespace {

constexpr const char *kOptions = "hgxspv:ir:d:a:f:b:k:l:";
constexpr const char *kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to TovaUpgrade.tar, default to mv hda1.tgz to TovaUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
};
constexpr const char *kManutil = "updater_manutil";
constexpr const char *kNoFlashUpdate = "noflashupdate";
constexpr const char *kCongratulations =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
constexpr const char *kDisableNcqScript = "/usr/tova/etc/rc.d/J30DisableNCQ.sh";

enum class Mode { Upgrade, Usage, DiskCheck, RecoveryCheck, PreCheck, PreHooks, PostHooks };

struct Options {
    Mode mode = Mode::Upgrade;
    bool small = false;     // -r
    bool recovery = false;  // -i
    bool extract = false;   // -x
    bool endWithS = false;  // -s
    bool preCheck = false;  // -p
    int hooks = -1;         // -k: 1 pre, 0 post
    bool diskCheck = false; // -d
    bool recoveryCheck = false;  // -a
    char recoveryRoot[32] = "";
};

bool FileExists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// Copies an option's value into a field of the run state. A value that does
// not fit is refused rather than cut: a cut path names another place.
bool CopyPath(char *field, size_t size, const char *value)
{
    if (strlen(value) >= size)
        return false;
    memcpy(field, value, strlen(value) + 1);
    return true;
}

// The volume: every path of the run is built on it, and a relative one would
// name places under whatever directory the run happens to be in.
bool CopyVolume(const char *value)
{
    return value[0] == '/' && CopyPath(gszVolume, sizeof(gszVolume), value);
}

void CopyCut(char *field, size_t size, const char *value)
{
    snprintf(field, size, "%s", value);
}

// The language names a directory of the patch's texts: only a plain name
// (letters and '_') keeps the path inside the patch.
void CopyLanguage(const char *value)
{
    constexpr const char *kDefaultLanguage = "enu";
    constexpr const char *kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";
    if (value[strspn(value, kNameCharacters)] != '\0') {
        UPDT_LOG("updater: invalid language [%s], use %s", value, kDefaultLanguage);
        value = kDefaultLanguage;
    }
    CopyCut(gszLanguage, sizeof(gszLanguage), value);
}

int RefuseCommandLine()
{
    (void)UPDTSetProgress('A', -UPDT_ERR_COMMAND_LINE);  // progress only informs
    return UPDT_ERR_FAILED;
}

int RefuseOption(int letter)
{
    UPDT_LOG("updater: invalid option [%c]", letter);
    return RefuseCommandLine();
}

void PrintUsage()
{
    TLIBCBannerPrint();
    for (const char *line : kUsage)
        printf("%s\n", line);
}

// Parses the command line into `options` and the run state. Returns 0 to go
// on, or the result that ends the run.
int ParseOptions(int argc, char **argv, Options &options)
{
    int letter;
    while ((letter = getopt(argc, argv, kOptions)) != -1) {
        switch (letter) {
        case 'h':
            options.mode = Mode::Usage;
            return 0;
        case 'g':
            gIsGroup = 1;
            if (gIsEmmc)
                CopyCut(gszVolume, sizeof(gszVolume), "/tmp");
            break;
        case 'x':
            options.extract = true;
            break;
        case 's':
            options.endWithS = true;
            break;
        case 'p':
            options.preCheck = true;
            CopyCut(gszProgramPath, sizeof(gszProgramPath), argv[0]);
            break;
        case 'v':
            if (!CopyVolume(optarg))
                return RefuseOption(letter);
            break;
        case 'i':
            options.recovery = true;
            break;
        case 'r':
            options.small = true;
            if (!CopyVolume(optarg))
                return RefuseOption(letter);
            break;
        case 'd':
            options.diskCheck = true;
            if (!CopyPath(gszVolume, sizeof(gszVolume), optarg))
                return RefuseOption(letter);
            break;
        case 'a':
            options.recoveryCheck = true;
            if (!CopyPath(options.recoveryRoot, sizeof(options.recoveryRoot), optarg))
                return RefuseOption(letter);
            break;
        case 'k':
            if (std::string_view(optarg) == "pre") {
                options.hooks = 1;
            } else if (std::string_view(optarg) == "post") {
                options.hooks = 0;
            } else {
                UPDT_LOG("updater: invalid option for -k [pre/post]");
                return RefuseCommandLine();
            }
            break;
        case 'l':
            if (optarg[0] != '\0')
                CopyLanguage(optarg);
            break;
        default:  // '?', and -f and -b, which the option string accepts
            return RefuseOption(letter);
        }
    }
    return 0;
}

Mode Dispatch(const Options &options)
{
    if (options.diskCheck)
        return Mode::DiskCheck;
    if (options.recoveryCheck)
        return Mode::RecoveryCheck;
    if (!gIsNetworkInstall) {
        if (options.preCheck)
            return Mode::PreCheck;
        if (options.hooks == 1)
            return Mode::PreHooks;
        if (options.hooks == 0)
            return Mode::PostHooks;
    }
    return Mode::Upgrade;
}


void DisableNcqOnNetworkInstall()
{
    if (!FileExists(kDisableNcqScript))
        return;
    if (UPDTExecute(kDisableNcqScript) == 0)
        UPDT_LOG("Disable NCQ done");
}

// The patch directory is where the program lies, or "upd@te" on the volume
// when it was started by name alone.
int EnterPatchDirectory(const char *programPath)
{
    std::string dir;
    const char *slash = strrchr(programPath, '/');
    if (slash == nullptr) {
        dir = UPDTJoinPath(gszVolume, "upd@te");
    } else {
        size_t length = static_cast<size_t>(slash - programPath);
        if (length >= sizeof(gszPatchDir)) {
            errno = ENAMETOOLONG;
            UPDT_LOG("fail to chdir, errno = %d, %s", errno, strerror(errno));
            return UPDT_ERR_PATCH_DIR;
        }
        dir.assign(programPath, length);
    }
    if (chdir(dir.c_str()) != 0 || getcwd(gszPatchDir, sizeof(gszPatchDir)) == nullptr) {
        UPDT_LOG("fail to chdir, errno = %d, %s", errno, strerror(errno));
        return UPDT_ERR_PATCH_DIR;
    }
    return UPDT_OK;
}

// How an upgrade run ends, which decides what its end puts back.
enum class Ending {
    kSuccess,
    // Nothing is left for the rollback: the run failed before the boot
    // medium was written, or the boot-medium step put back what it wrote.
    kFailedBeforeBootMedium,
    // The boot medium holds the new images, and the volume what the
    // post-action placed: the rollback takes both back (unless the patch
    // asked to leave the boot medium alone).
    kFailedAfterBootMedium,
};

struct Run {
    explicit Run(const Options &o) : options(o) {}
    const Options &options;
    int result = UPDT_OK;
    char stage = 'A';
    UniqueFd savedDir;            // the directory the run was started in
    bool bootMediumKept = false;  // "noflashupdate": the boot medium stays as it is
    UPDT_PATCH_VERSION patch{};   // the analysis's record, for the post-action
};

constexpr int kReasonListSize = 1024;
constexpr const char *kUpgradeReason = "hlx-upgrade";

// Takes "hlx-upgrade" out of the reasons of every package service. Listing
// the services moves invalid default files aside.
void ResetUpgradeReason(const char *build)
{
    UPDT_LOG("Start reset reason for v.%s ", build);
    OwnedSzList services(kReasonListSize);
    OwnedSzList reasons(kReasonListSize);
    if (services.list == nullptr || reasons.list == nullptr) {
        UPDT_LOG("Failed to alloc list [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return;
    }
    if (TOVAServiceEnum(&services.list) != 0) {
        UPDT_LOG("Failed to enum service [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return;
    }
    for (int i = 0; i < services.list->count; ++i) {
        const char *service = TLIBCSzListGet(services.list, i);
        if (TOVAServiceIsPackage(service) != 1)
            continue;
        TLIBCSzListReset(reasons.list);
        if (TOVAServiceCfgConfigInfoGet(service, SERVICECFG_INFO_CUSTOM, &reasons.list) != 0) {
            UPDT_LOG("Failed to get info of %s [0x%04X %s:%d]", service, TLIBCErrGet(), TLIBCErrGetFile(),
                     TLIBCErrGetLine());
            continue;
        }
        const int at = TLIBCSzListFind(reasons.list, kUpgradeReason);
        if (at < 0)
            continue;
        if (TLIBCSzListRemove(reasons.list, at) == nullptr ||
            TOVAServiceCfgConfigInfoSet(service, SERVICECFG_INFO_CUSTOM, reasons.list) != 0)
            UPDT_LOG("Failed to reset %s [0x%04X %s:%d]", service, TLIBCErrGet(), TLIBCErrGetFile(),
                     TLIBCErrGetLine());
    }
}

// Build 7135 leaves "hlx-upgrade" among the reasons of package services after
// a failed upgrade; that build alone needs it cleared.
void ResetUpgradeReasonOn7135()
{
    char build[16] = "";
    if (TLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", build, sizeof(build), 0) <= 0) {
        UPDT_LOG("Failed to get build number [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return;
    }
    if (strcmp(build, "7135") != 0) {
        UPDT_LOG("No need to reset reason for v.%s ", build);
        return;
    }
    ResetUpgradeReason(build);
}

// What a failure after the boot-medium step puts back.
struct RolledBack {
    bool ran = false;           // the rollback ran
    bool flashNotBack = false;  // the flash partitions could not be put back
};

RolledBack RollBack(const Run &run)
{
    if (gIsGroup || run.bootMediumKept)
        return {};
    if (gIsEmmc)
        UPDTRollBackEmmcImages();
    RolledBack done{true, false};
    if (UPDTFlashRollBack() < 0) {
        UPDT_LOG("UPDTRollBack() fail");
        done.flashNotBack = UPDTFlashEntriesRead();
    }
    UPDTRemoveUpgradeFiles();
    return done;
}

// The dumps an earlier run recorded and did not finish with stay until a
// run writes the flash and ends well, or puts the flash back from them.
bool FlashBackupOnRecord()
{
    const std::string record = UPDTJoinPath(UPDTJoinPath(gszPatchDir, UPDT_FLASH_BACKUP_DIR).c_str(),
                                            UPDT_BACKUP_RECORD);
    return TLIBISharedTmpIsRootOwned(record.c_str());
}

void RemoveFlashBackup()
{
    // By its full name, whatever directory the run is in by now. rm goes by
    // that name: where another user may rename entries of root's beside it,
    // one of root's directories could be put there meanwhile, and only the
    // removal that checks what it empties (and sets such a one aside) runs.
    const std::string backup = UPDTJoinPath(gszPatchDir, UPDT_FLASH_BACKUP_DIR);
    const int status = TLIBISharedTmpOnlyRootRenames(backup.c_str())
                           ? TLIBCExecl(UPDT_PROG_RM, 0xAB, "-rf", backup.c_str(), nullptr)
                           : TLIBISharedTmpRemove(backup.c_str());
    if (status != 0)
        UPDT_LOG("fail to remove %s [%d]", UPDT_FLASH_BACKUP_DIR, status);
}

// The volume (the archive, its checksum line, the packages, the backups of
// the boot images and their record) and the patch directory (the flash
// dumps): the run's files outside "/", which the end syncs as well.
// One that is not there got nothing. A failure is logged and changes
// nothing more, as the root's flush.
void SyncRunFileSystems()
{
    for (const char *dir : {static_cast<const char *>(gszVolume), static_cast<const char *>(gszPatchDir)}) {
        if (dir[0] != '\0' && FileExists(dir) && UPDTSyncFsOf(dir) != 0)
            UPDT_LOG("Failed to flush %s", dir);
    }
}

// Gives back the flash driver's buffer and the FIS directory, and returns to
// the directory the run was started in. A run that could not note that
// directory has taken nothing yet.
void ReleaseRun(Run &run)
{
    if (!run.savedDir)
        return;
    if (UPDTMtdBufferCall(0) != 0) {
        int error = errno;
        UPDT_LOG("fail to malloc mtd driver buffer, error = %d, %s", error, strerror(error));
        if (error != ENOSYS) {
            run.result = UPDT_ERR_DRIVER_BUFFER;
            (void)UPDTSetMessage(UPDT_MSG_REBOOT_NOW);  // the result code carries the failure
        }
    }
    UPDTFlashRelease();
    if (fchdir(run.savedDir.get()) != 0)
        run.result = UPDT_ERR_RETURN_DIR;
    run.savedDir.reset();
}

// The end of every upgrade run: the rollback after a late failure, the
// flash dumps, what the run holds, a failure reported in both logs, and the
// last progress text.
int EndRun(Run &run, Ending ending)
{
    // A run finished once it wrote the boot medium and ended well.
    const bool finished = ending == Ending::kSuccess && !run.bootMediumKept;
    const RolledBack rolledBack =
        ending == Ending::kFailedAfterBootMedium ? RollBack(run) : RolledBack{};
    // The backup's record and the flash dumps vouch for the old medium until
    // what the run placed, saved and put back is on the device: a power cut
    // before then must find them still there.
    SyncRunFileSystems();
    if (ending != Ending::kFailedBeforeBootMedium) {
        // After a failed rollback the dumps are the only copy of the old flash.
        if (rolledBack.flashNotBack)
            UPDT_LOG("keep %s: the flash partitions were not put back", UPDT_FLASH_BACKUP_DIR);
        else if (finished || rolledBack.ran || !FlashBackupOnRecord())
            RemoveFlashBackup();
    }
    UPDTEndBootBackup(finished ? 1 : 0);
    // A record that a cut brought back would make the next run keep these
    // images as the old ones.
    SyncRunFileSystems();
    ReleaseRun(run);
    if (run.result != 0) {
        ResetUpgradeReasonOn7135();
        char text[256];
        snprintf(text, sizeof(text), "Failed to accomplish the update! (errno = %d)", run.result);
        UPDT_LOG("%s", text);
        UPDTLogUpdate(text);
    }
    if (UPDTSyncRootFs() != 0)
        UPDT_LOG("Failed to flush root fs");
    (void)UPDTSetProgress(run.stage, -run.result);  // progress only informs
    return run.result;
}

// May this patch be applied here? A small update only checks that
// the patch is built for this model; a group update is checked by whoever
// started it.
int AnalyzeRun(Run &run)
{
    if (run.options.small)
        return UPDTCheckSmallUpdateUnique();
    if (gIsGroup)
        return 0;
    int result = UPDTAnalyzePatch(gIsNetworkInstall, &run.patch);
    if (result != 0) {
        int error = errno;
        UPDT_LOG("fail to analyze, error = %d, %s", result, strerror(error));
    }
    return result;
}

// The patch's own program, told where the patch and the volume are.
void RunManutil()
{
    if (!UPDTIsPatchFile(kManutil))
        return;
    UPDT_LOG("%s exist, execute %s", kManutil, kManutil);
    const std::string path = UPDTJoinPath(gszPatchDir, kManutil);
    if (TLIBCExec(path.c_str(), gszPatchDir, gszVolume, nullptr, nullptr) != 0)
        UPDT_LOG("Fail to execute %s", path.c_str());
}

// What the next boot needs is left on the volume. A group update and a plain
// small update only refresh the storage-firmware tool.
int PostAction(const Run &run)
{
    const Options &options = run.options;
    if (gIsGroup || (options.small && !options.recovery)) {
        if (options.small)
            UPDTPlaceSasTool();
        return 0;
    }
    if (TLIBCConfIsPortdock() != 1 && UPDTRecoveryCopy() != 0 && TLIBCConfSupportDualHead() == 1) {
        UPDT_LOG("Failed to backup image");
        return UPDT_ERR_RECOVERY_COPY;
    }
    if (options.small) {
        UPDTPlaceSasTool();
        return 0;
    }
    if (UPDTMoveExtractPatch(&run.patch, options.extract ? 1 : 0) != 0) {
        UPDT_LOG("Fail to move/extract hda1 and packages!!");
        return UPDT_ERR_PLACE_ARCHIVE;
    }
    return 0;
}

int UpgradeRun(const Options &options, const char *programPath)
{
    Run run(options);
    run.savedDir.reset(open(".", O_RDONLY | O_CLOEXEC));
    if (!run.savedDir) {
        UPDT_LOG("fail to open current directory. errno=%d, %s", errno, strerror(errno));
        run.result = UPDT_ERR_SAVE_DIR;
        return EndRun(run, Ending::kFailedBeforeBootMedium);
    }
    run.result = EnterPatchDirectory(programPath);
    if (run.result != UPDT_OK)
        return EndRun(run, Ending::kFailedBeforeBootMedium);
    run.result = AnalyzeRun(run);
    if (run.result != UPDT_OK)
        return EndRun(run, Ending::kFailedBeforeBootMedium);
    RunManutil();
    run.bootMediumKept = FileExists(kNoFlashUpdate);
    if (run.bootMediumKept) {
        UPDT_LOG("==== Skip flash update ====");
    } else {
        UPDT_LOG("==== Start flash update ====");
        int rollback = 0;
        run.result = UPDTBootMediumStep(options.small, &run.stage, &rollback);
        if (run.result != UPDT_OK)
            return EndRun(run, rollback ? Ending::kFailedAfterBootMedium : Ending::kFailedBeforeBootMedium);
        UPDT_LOG("==== Finish flash update ====");
    }
    run.stage = 'C';
    (void)UPDTSetProgress('C', 0);  // progress only informs
    run.result = PostAction(run);
    if (run.result != UPDT_OK)
        return EndRun(run, Ending::kFailedAfterBootMedium);
    (void)UPDTSetProgress('C', 100);  // progress only informs
    UPDT_LOG("==== Finish updater post-action ====");
    run.stage = options.endWithS ? 'S' : 'R';
    (void)UPDTSetProgress(run.stage, 0);  // progress only informs
    UPDT_LOG("%s", kCongratulations);
    UPDTLogUpdate(kCongratulations);
    return EndRun(run, Ending::kSuccess);
}

}  // namespace

int UPDTMain(int argc, char **argv)
{
    // A caller that ignores SIGCHLD would make every child's failure read as
    // success: waits would find no child to report.
    signal(SIGCHLD, SIG_DFL);

    gIsBootDisk = TOVAIsUsbBoot();
    // The model decides what -g does with the volume, so ask before the options.
    gIsEmmc = TLIBCConfKeyIsYes("support_emmc_boot");

    UPDT_LOG("Start of the updater...");
    UPDTLogUpdate("Start of the update...");

    Options options;
    if (int result = ParseOptions(argc, argv, options); result != 0)
        return result;
    if (options.mode == Mode::Usage) {
        PrintUsage();
        return 0;
    }

    if (UPDTIsNetworkInstall()) {
        gIsNetworkInstall = 1;
        DisableNcqOnNetworkInstall();
    }

    switch (Dispatch(options)) {
    case Mode::DiskCheck:
        if (!gIsNetworkInstall) {
            UPDT_LOG("Bad parameters: is network install: %d", gIsNetworkInstall);
            return UPDT_ERR_FAILED;
        }
        return UPDTCheckDiskVersion(gszVolume);
    case Mode::RecoveryCheck:
        return UPDTCheckRecoveryCopy(options.recoveryRoot);
    case Mode::PreCheck:
        return UPDTPreCheck();
    case Mode::PreHooks:
        return UPDTRunHooks(1);
    case Mode::PostHooks:
        return UPDTRunHooks(0);
    default:
        return UpgradeRun(options, argv[0]);
    }
}
