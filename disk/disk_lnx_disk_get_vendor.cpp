// A drive's vendor: the kernel knows it for SCSI drives; an ATA drive only
// shows "ATA" there, and its maker is told from its model.
#include <regex.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

constexpr int kPathSize = 256;
constexpr int kModelSize = 128;
constexpr const char *kAtaVendor = "ATA";

// A regular expression for an ATA model and the vendor name it stands for.
struct VendorPattern {
    const char *pattern;
    const char *vendor;
};
// Tried in this order against an ATA drive's model.
constexpr VendorPattern kVendorPatterns[] = {
    {"^ST.+", "Seagate"},       {"^D...-.+", "IBM"},        {"^IBM.+", "IBM"},
    {"^HITACHI.+", "Hitachi"},  {"^IC.+", "Hitachi"},       {"^HTS.+", "Hitachi"},
    {"^FUJITSU.+", "Fujitsu"},  {"^MP.+", "Fujitsu"},       {"^TOSHIBA.+", "Toshiba"},
    {"^MK.+", "Toshiba"},       {"^MAXTOR.+", "Maxtor"},    {"^Pioneer.+", "Pioneer"},
    {"^PHILIPS.+", "Philips"},  {"^QUANTUM.+", "Quantum"},  {"FIREBALL.+", "Quantum"},
    {"^WDC.+", "Western Digital"}, {"WD.+", "Western Digital"},
};

// The vendor of the first pattern that the model matches, or null.
const char *VendorOfModel(const char *model)
{
    // Compiles each pattern on every call and ignores case. "WDC WD40EFRX" matches "^WDC.+" and
    // gives Western Digital. "FIREBALL.+" and "WD.+" have no '^', so they match anywhere in the
    // model.
    for (const VendorPattern &row : kVendorPatterns) {
        regex_t compiled;
        // A pattern that fails to compile sets the error and is skipped, so later patterns are
        // still tried.
        if (regcomp(&compiled, row.pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) {
            TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
            continue;
        }
        const bool matched = regexec(&compiled, model, 0, nullptr, 0) == 0;
        regfree(&compiled);
        if (matched)
            return row.vendor;
    }
    return nullptr;
}

}  // namespace

// Fills buf with the sysfs vendor text. When that text starts with "ATA", it is replaced by the
// maker found from the model, if any. Returns -1 with an error code only when the arguments or the
// sysfs read fail.
int TOVADiskVendorGetLnx(const char *path, char *buf, int size)
{
    if (path == nullptr || buf == nullptr || size < 1) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *slash = strrchr(path, '/');
    char vendorPath[kPathSize];
    snprintf(vendorPath, sizeof vendorPath, "/sys/block/%s/device/vendor", slash != nullptr ? slash + 1 : path);
    UniqueFile stream(fopen(vendorPath, "re"));
    if (!stream) {
        TLIBC_ERR_SET(TLIBC_ERR_FILE_MISSING);
        return -1;
    }
    memset(buf, 0, static_cast<size_t>(size));
    if (TLIBCProcFgets(buf, size, stream.get()) == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_READ_FAILED);
        return -1;
    }
    // The kernel pads the text with blanks; they stay.
    buf[strcspn(buf, "\n")] = '\0';
    // A prefix compare, so the padded "ATA     " counts as ATA as well.
    if (strncmp(buf, kAtaVendor, strlen(kAtaVendor)) != 0)
        return 0;
    char model[kModelSize];
    // When the model cannot be read, buf keeps the "ATA" text and 0 is still returned.
    if (TOVADiskModelGet(path, model, sizeof model) != 0)
        return 0;
    if (const char *vendor = VendorOfModel(model); vendor != nullptr)
        snprintf(buf, static_cast<size_t>(size), "%s", vendor);
    return 0;
}

// The drive's cached "vendor" value is tried first, then sysfs. -1 is returned only when both
// fail.
int TOVADiskVendorGet(const char *path, char *buf, int size)
{
    if (path == nullptr || buf == nullptr) {
        HW_LOG(LOG_ERR, "Invalid input parameters");
        return -1;
    }
    if (TOVADiskCacheStrGet(path, "vendor", buf, size) == 0 || TOVADiskVendorGetLnx(path, buf, size) == 0)
        return 0;
    HW_LOG(LOG_DEBUG, "Failed to get vendor of %s [0x%04X]", path, TLIBCErrGet());
    return -1;
}
