// The pre-check of -p: before the user starts an upgrade, the upgrade service
// asks whether it may go on, and shows the user the reason written with it.
//
// The blocking rules run in a fixed order; the first that finds something
// the upgrade must not meet writes "no" with its reason and ends the check.
// A step that cannot be made ends it too, leaving whatever was written. The
// verdict file is removed first, so that a run leaves only its own verdict.
#include <libgen.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fs/fs.h"
#include "ha/ha.h"
#include "lib/shared_tmp.h"
#include "lib/sz_owner.h"
#include "lib/tlibc.h"
#include "service/service.h"
#include "updater/updater.h"
#include "updater/updater_packages.h"
#include "updater/updater_text.h"
#include "volume/volume.h"

namespace {

constexpr UPDT_TEXT kNotEnoughVersion{"not_enough_version", 512};
constexpr UPDT_TEXT kDirectoryServerOnPair{"ldap_with_qha_desc", 512};
constexpr UPDT_TEXT kPackagesOnPair{"not_supported_pkg_for_qha", 512};
constexpr UPDT_TEXT kDisasterRecovery{"block_new_hlx_dr_desc", 512};
constexpr UPDT_TEXT kContainerEdition{"HLX7_not_support_dhlx", 1024};
constexpr UPDT_TEXT kNewVideoPackage{"update_to_new_reelhouse", 512};

// The longest reason each rule writes, and the release shown in one.
constexpr size_t kVersionReasonMax = 8191;
constexpr size_t kVolumeReasonMax = 511;
constexpr size_t kPackagesReasonMax = 511;
constexpr size_t kPackageListMax = 511;
constexpr size_t kVideoReasonMax = 1023;
constexpr size_t kReleaseTextMax = 127;

constexpr const char *kRunningRoot = "/";

// A volume that holds iSCSI LUNs needs more room than this for the upgrade.
constexpr uint64_t kLunVolumeFullBytes = 104857600;
// Where a volume keeps its LUNs: a file with at least one section.
constexpr const char *kLunFiles[] = {"@iSCSITrg/iscsi_lun.conf", "@iSCSI/LUN/iscsi_lun.conf"};
constexpr int kSectionListSize = 512;
constexpr size_t kMountPointShown = 31;

// A pair cannot update the directory server of builds up to this one.
constexpr int32_t kNewestPairDirectoryServerBuild = 15016;
constexpr const char *kDirectoryService = "ldap-server";
constexpr const char *kPackageTool = "/usr/tova/bin/tovapkg";
// The packages that a high-availability pair does not support.
constexpr const char *kPairUnsupportedPackages[] = {UPDT_PACKAGE_PAIR_UNSUPPORTED};

constexpr const char *kSkipDrCheck = "/tmp/.skip_dr_upgrade_check";
constexpr const char *kContainerTool = UPDT_PACKAGES_DIR UPDT_PACKAGE_CONTAINER "/target/tool/dhlxctl";
constexpr const char *kVideoInfo = UPDT_PACKAGES_DIR UPDT_PACKAGE_VIDEO "/INFO";
constexpr int kVideoVersionSize = 32;
constexpr int kVideoPieceListSize = 32;
// Video packages up to this build (the piece after the '-') do not run on the new system.
constexpr long kNewestOldVideoBuild = 1554;

struct VolumeListDeleter {
    void operator()(VOLUME_INFO *list) const { TOVAVolumeInfoListFree(list); }
};
using VolumeList = std::unique_ptr<VOLUME_INFO, VolumeListDeleter>;

struct FreeDeleter {
    void operator()(char *text) const { free(text); }
};

// A system up to the build that needs a stepping stone is told which release
// to install first. Without its text the rule has nothing to tell, and the
// check goes on.
int VersionRule(const std::string &texts)
{
    UPDT_SYS_VERSION sys;
    int err = 0;
    if (UPDTGetSysVersion(kRunningRoot, &sys, &err) != 0) {
        UPDT_LOG("Failed to get system info, errorNum = %d", err);
        UPDT_LOG("Failed to parse version to update");
        return UPDT_ERR_PRECHECK;
    }
    if (sys.buildnumber > UPDT_NEWEST_TOO_OLD_BUILD)
        return UPDT_OK;
    UPDT_LOG("orgHLXVersion=%d", sys.hlxVersion);
    const std::string release = UPDTFillText("%s %s", {sys.os_name, UPDTSteppingStone(&sys)}, kReleaseTextMax);
    const std::string reason = UPDTFillText(UPDTReadText(texts, kNotEnoughVersion), {release}, kVersionReasonMax);
    UPDTSetVerdictBlocked(reason);
    if (reason.empty())
        return UPDT_OK;
    UPDT_LOG("Version not enough");
    return UPDT_ERR_PRECHECK;
}

bool HoldsLuns(const char *mountPoint, OwnedSzList &sections)
{
    for (const char *name : kLunFiles) {
        const std::string path = UPDTJoinPath(mountPoint, name);
        TLIBCSzListReset(sections.list);
        if (TLIBCFileIsRegular(path.c_str()) == 1 && TLIBCFileEnumSection(path.c_str(), &sections.list) > 0)
            return true;
    }
    return false;
}

// The LUNs of a full volume cannot be converted by the new system.
int IscsiLunRule(const std::string &texts)
{
    const VolumeList volumes(TOVAVolumeMountVolAllEnum(0, VOLUME_LOC_INTERNAL | VOLUME_LOC_EUNIT, 0));
    OwnedSzList sections(kSectionListSize);
    if (sections.list == nullptr) {
        UPDT_LOG("Failed to allocate memory for list. [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(),
                 TLIBCErrGetLine());
        UPDT_LOG("Failed to pass free volume space hard check for iSCSI LUN updater.");
        return UPDT_ERR_PRECHECK;
    }
    for (const VOLUME_INFO *volume = volumes.get(); volume != nullptr; volume = volume->next) {
        if (TOVAFSGetFSAvailSize(volume->mountPoint) > kLunVolumeFullBytes || !HoldsLuns(volume->mountPoint, sections))
            continue;
        UPDT_LOG("Out of free space for iSCSI LUN updater. root path: %s", volume->mountPoint);
        const std::string shown(volume->mountPoint, strnlen(volume->mountPoint, kMountPointShown));
        UPDTSetVerdictBlocked(UPDTFillText("%s<br>[%s]", {UPDTReadText(texts, kUPDTFullVolumeText), shown}, kVolumeReasonMax));
        UPDT_LOG("Failed to pass free volume space hard check for iSCSI LUN updater.");
        return UPDT_ERR_PRECHECK;
    }
    return UPDT_OK;
}

int DirectoryServerRule(const std::string &texts)
{
    if (HAIsRunning() == 0)
        return UPDT_OK;
    UPDT_SYS_VERSION sys;
    int err = 0;
    if (UPDTGetSysVersion(kRunningRoot, &sys, &err) != 0) {
        UPDT_LOG("Failed to get system info, errorNum = %d", err);
        UPDT_LOG("Failed to check ldap server enable state.");
        return UPDT_ERR_PRECHECK;
    }
    if (sys.buildnumber > kNewestPairDirectoryServerBuild || TOVAServiceIsEnabled(kDirectoryService) != 1)
        return UPDT_OK;
    UPDTSetVerdictBlocked(UPDTReadText(texts, kDirectoryServerOnPair) + "<br>");
    UPDT_LOG("Failed to check ldap server enable state.");
    return UPDT_ERR_PRECHECK;
}

// The package tool tells which of them are installed. Without its text the
// rule still blocks, with an empty reason.
int PairPackageRule(const std::string &texts)
{
    if (HAIsRunning() == 0)
        return UPDT_OK;
    std::string installed;
    for (const char *id : kPairUnsupportedPackages) {
        if (TLIBCExec(kPackageTool, "version", id, nullptr, nullptr) != 0)
            continue;
        installed += installed.empty() ? id : std::string(", ") + id;
    }
    installed.resize(std::min(installed.size(), kPackageListMax));
    if (installed.empty())
        return UPDT_OK;
    UPDTSetVerdictBlocked(UPDTFillText(UPDTReadText(texts, kPackagesOnPair), {installed}, kPackagesReasonMax));
    UPDT_LOG("Failed to check if any conflict pkg exists.");
    return UPDT_ERR_PRECHECK;
}

int DisasterRecoveryRule(const std::string &texts)
{
    // Anyone can leave a file in "/tmp": only root's own marker skips the rule.
    if (TLIBCConfSystemdrRunning() == 0 || TLIBISharedTmpIsRootOwned(kSkipDrCheck))
        return UPDT_OK;
    UPDTSetVerdictBlocked(UPDTReadText(texts, kDisasterRecovery) + "<br>");
    UPDT_LOG("Failed to upgrade due to some reason in K7DR.");
    return UPDT_ERR_PRECHECK;
}

// The new system cannot carry a containerised edition of the old one; the
// container package's own tool tells whether there is one.
int ContainerEditionRule(const std::string &texts)
{
    if (TLIBCFileIsRegular(kContainerTool) != 1 ||
        TLIBCExec(kContainerTool, "--check-dhlx-exist", nullptr, nullptr, nullptr) != 0)
        return UPDT_OK;
    UPDTSetVerdictBlocked(UPDTReadText(texts, kContainerEdition));
    UPDT_LOG("Failed to upgrade because DHLX exists.");
    return UPDT_ERR_PRECHECK;
}

int VideoVersionUnparsed()
{
    UPDT_LOG("Failed to parse version to update");
    return UPDT_ERR_PRECHECK;
}

// An old video package must be updated before the system is: its version
// "<release>-<build>" tells.
int VideoPackageRule(const std::string &texts)
{
    if (access(kVideoInfo, F_OK) != 0) {
        UPDT_LOG("Reelhouse INFO access failed");
        return UPDT_OK;
    }
    char version[kVideoVersionSize] = "";
    if (TLIBCFileGetKeyValue(kVideoInfo, "version", version, sizeof(version), 0) <= 0) {
        UPDT_LOG("Failed to get Reelhouse's version [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(),
                 TLIBCErrGetLine());
        return VideoVersionUnparsed();
    }
    OwnedSzList pieces(kVideoPieceListSize);
    if (pieces.list == nullptr) {
        UPDT_LOG("Failed to allocate memory [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return VideoVersionUnparsed();
    }
    const int count = TLIBCStrTok(version, "-", &pieces.list);
    if (count < 0) {
        UPDT_LOG("Failed to get Reelhouse token from %s. [0x%04X %s:%d]", version, TLIBCErrGet(), TLIBCErrGetFile(),
                 TLIBCErrGetLine());
        return VideoVersionUnparsed();
    }
    if (count == 0) {
        UPDT_LOG("Failed to get Reelhouse version from %s", version);
        return VideoVersionUnparsed();
    }
    if (count > 1 && strtol(TLIBCSzListGet(pieces.list, 1), nullptr, 10) > kNewestOldVideoBuild)
        return UPDT_OK;
    UPDT_SYS_VERSION sys{};
    int err = 0;
    if (UPDTGetSysVersion(kRunningRoot, &sys, &err) != 0) {
        UPDT_LOG("Failed to get system info, errorNum = %d. ", err);
        sys.os_name[0] = '\0';
    }
    UPDTSetVerdictBlocked(
        UPDTFillText(UPDTReadText(texts, kNewVideoPackage), {sys.os_name, sys.os_name}, kVideoReasonMax));
    UPDT_LOG("Version not enough: Reelhouse");
    return UPDT_ERR_PRECHECK;
}

// The blocking rules in their order: 0 to go on, else the check's result.
using Rule = int (*)(const std::string &texts);
constexpr Rule kBlockingRules[] = {
    VersionRule,          IscsiLunRule,         DirectoryServerRule, PairPackageRule,
    DisasterRecoveryRule, ContainerEditionRule, VideoPackageRule,
};

}  // namespace

int UPDTPreCheck()
{
    // The passive node of a running pair leaves the check, and its verdict,
    // to the active node.
    if (HAIsRunning() != 0 && HAIsActive() == 0)
        return UPDT_OK;
    // The texts lie in the patch, beside the program.
    const std::unique_ptr<char, FreeDeleter> program(strdup(gszProgramPath));
    if (!program) {
        UPDT_LOG("Failed to strdup, err=%m");
        return UPDT_ERR_PRECHECK;
    }
    const std::string dir = dirname(program.get());
    // Every file of the patch is read below this directory, never through
    // a link a user put inside it.
    if (dir.size() >= sizeof(gszPatchDir)) {
        errno = ENAMETOOLONG;
        UPDT_LOG("Failed to strdup, err=%m");
        return UPDT_ERR_PRECHECK;
    }
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", dir.c_str());
    const std::string texts = UPDTTextsPath(dir.c_str(), gszLanguage);
    TLIBISharedTmpRemove(UPDT_VERDICT_FILE);
    if (!UPDTIsPatchFile(texts.c_str())) {
        UPDT_LOG("Failed to get strings! %s[0x%04X %s:%d]", texts.c_str(), TLIBCErrGet(), TLIBCErrGetFile(),
                 TLIBCErrGetLine());
        return UPDT_ERR_PRECHECK;
    }
    for (Rule rule : kBlockingRules) {
        if (int result = rule(texts); result != UPDT_OK)
            return result;
    }
    // Nothing blocks the upgrade; the user may still need to know something.
    return UPDTPreCheckInform(texts, dir.c_str());
}
