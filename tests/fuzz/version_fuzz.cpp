// Version records: the input holds the patch's "VERSION", the installed
// system's "VERSION" and its "tovainfo.conf", cut by separator lines. Records
// read must be whole, and the version rules must run on whatever was read.
#include <cstring>
#include <string>

#include "disk/disk.h"
#include "lib/tlibc.h"
#include "tests/fuzz/fuzz_machine.h"
#include "updater/updater.h"

namespace {

constexpr const char *kPatchDir = "/tmp/fuzz/patch";
constexpr const char *kPatchVersion = "/tmp/fuzz/patch/VERSION";
constexpr const char *kSysVersion = "/etc.defaults/VERSION";
constexpr const char *kSysConf = "/etc.defaults/tovainfo.conf";

int32_t HlxVersion(int32_t major, int32_t minor)
{
    return static_cast<int32_t>(static_cast<uint32_t>(major) * 100u + static_cast<uint32_t>(minor % 100));
}

void CheckRecords()
{
    UPDT_PATCH_VERSION patch{};
    int patchErr = 0;
    const bool patchRead = UPDTGetPatchVersion(kPatchDir, &patch, &patchErr) == 0;
    if (patchRead) {
        FUZZ_CHECK(fuzz::Ended(patch.unique) && fuzz::Ended(patch.productversion));
        FUZZ_CHECK(patch.hlxVersion == HlxVersion(patch.major, patch.minor) && patch.hlxVersion > 99);
    } else {
        FUZZ_CHECK(patchErr == 7 || patchErr == 9);
    }
    UPDT_SYS_VERSION sys{};
    int sysErr = 0;
    const bool sysRead = UPDTGetSysVersion("/", &sys, &sysErr) == 0;
    if (sysRead) {
        FUZZ_CHECK(fuzz::Ended(sys.unique) && fuzz::Ended(sys.productversion) && fuzz::Ended(sys.os_name));
        FUZZ_CHECK(sys.hlxVersion == HlxVersion(sys.major, sys.minor) && sys.buildnumber != 0);
        const std::string stone = UPDTSteppingStone(&sys);
        FUZZ_CHECK(stone == "2.1" || stone == "4.3" || stone == "5.0" || stone == "5.2-5565" || stone == "6.0-7321");
    } else {
        FUZZ_CHECK(sysErr == 6 || sysErr == 8);
    }
    if (patchRead && sysRead) {
        for (int relaxed : {0, 1}) {
            int err = 0;
            const int result = UPDTCheckVersion(&sys, &patch, relaxed, relaxed, &err);
            FUZZ_CHECK(result == 0 || (result == -1 && (err == 10 || err == 13 || err == 20)));
        }
    }
}

// Dotted versions compare as an order: one way round answers the opposite
// of the other, and a text equals itself.
void CheckCompare(const std::string &a, const std::string &b)
{
    const int forward = UPDTVersionCompare(a.c_str(), b.c_str());
    FUZZ_CHECK(forward == 1 || forward == 0 || forward == -1);
    FUZZ_CHECK(UPDTVersionCompare(b.c_str(), a.c_str()) == -forward);
    FUZZ_CHECK(UPDTVersionCompare(a.c_str(), a.c_str()) == 0);
}

}  // namespace

void fuzz::Prepare() {}

void fuzz::Test(std::string_view input)
{
    const std::vector<std::string> texts = fuzz::Texts(input, 3);
    fuzz::Write(kPatchVersion, texts[0]);
    fuzz::Write(kSysVersion, texts[1]);
    fuzz::Write(kSysConf, texts[2]);
    fuzz::Remove(UPDT_MESSAGE_FILE);
    fuzz::Remove(UPDT_UPDATE_LOG);

    CheckRecords();
    CheckCompare(fuzz::FirstLine(texts[0], nullptr), fuzz::FirstLine(texts[1], nullptr));
    // The installed version of the drive rating needs both numbers, each
    // within its 16 bytes.
    char number[16];
    const bool both = TLIBCFileGetKeyValue(kSysVersion, "base", number, sizeof number, 0) > 1 &&
                      TLIBCFileGetKeyValue(kSysVersion, "nano", number, sizeof number, 0) > 1;
    int build = -1;
    int nano = -1;
    FUZZ_CHECK(TOVAHlxVersionGet(&build, &nano) == (both ? 0 : -1));
}
