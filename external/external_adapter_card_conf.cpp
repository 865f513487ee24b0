// Which kinds of device each adapter card supports on this machine's model:
// the defaults file's sections boiled down, once, to one pair per section.
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "disk/hardware_log.h"
#include "external/external.h"
#include "lib/sz_owner.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

// Buffer sizes for the model name, a looked-up value and the card_capability key. A key of 32
// bytes or more is refused at the lookup.
constexpr int kModelSize = 32;
constexpr int kValueSize = 32;
constexpr int kKeySize = 32;
// Size handed to the scratch hash and the section list.
constexpr int kScratchSize = 1024;
// Stored for a section with no value for the model, so every section still gets a pair in the run
// file.
constexpr const char *kNoValue = "no";

// The machine's model: the kernel's hardware version up to any "-j", trimmed.
bool ModelGet(char *model)
{
    UniqueFile in(fopen(TOVA_HW_VERSION, "re"));
    char line[kModelSize] = {};
    if (!in || fgets(line, sizeof line, in.get()) == nullptr) {
        HW_LOG(LOG_ERR, "Failed to get model name");
        return false;
    }
    // A version such as "DS-j2" becomes "DS" before trimming.
    if (char *suffix = strstr(line, "-j"); suffix != nullptr)
        *suffix = '\0';
    if (TLIBCStrTrim(line, model, nullptr) < 0) {
        HW_LOG(LOG_ERR, "Failed to strip model name [%s]", line);
        return false;
    }
    return true;
}

// Writes one pair per section of the defaults file to the run file: the section's name and its
// value under model, or "no". The sections must therefore be named as the card_capability keys
// that TOVAAdapterCardConfGet builds.
bool WriteRunConf(const char *model)
{
    OwnedSzHash pairs(kScratchSize);
    if (pairs.hash == nullptr) {
        HW_LOG(LOG_ERR, "failed to alloc hash, [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return false;
    }
    OwnedSzList sections(kScratchSize);
    if (sections.list == nullptr) {
        HW_LOG(LOG_ERR, "failed to alloc list, [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return false;
    }
    // A defaults file with no sections is a failure, so no run file is written from it.
    if (TLIBCFileEnumSection(TOVA_ADAPTER_CARD_DEFAULTS, &sections.list) <= 0) {
        HW_LOG(LOG_ERR, "did not get any section, [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return false;
    }
    for (int i = 0; i < sections.list->count; ++i) {
        const char *section = TLIBCSzListGet(sections.list, i);
        char value[kValueSize] = {};
        // A missing or empty value for the model is stored as "no".
        if (TLIBCFileGetSectionValue(TOVA_ADAPTER_CARD_DEFAULTS, section, model, value, sizeof value) != 0 ||
            value[0] == '\0')
            snprintf(value, sizeof value, "%s", kNoValue);
        if (TLIBCSzHashSetValue(&pairs.hash, section, value) < 0) {
            HW_LOG(LOG_ERR, "failed to set key-value pair %s-%s", section, value);
            return false;
        }
    }
    // The run file is made only once. Later calls find it regular and skip this step, so a changed
    // defaults file is not seen while the run file exists.
    if (TLIBCFileSetPair(TOVA_ADAPTER_CARD_RUN, pairs.hash, nullptr) != 0) {
        HW_LOG(LOG_ERR, "failed to set pairs to %s", TOVA_ADAPTER_CARD_RUN);
        return false;
    }
    return true;
}

}  // namespace

int TOVAAdapterCardConfGet(const char *cardName, const char *capability)
{
    if (cardName == nullptr || capability == nullptr) {
        HW_LOG(LOG_ERR, "device path should not be NULL");
        return -1;
    }
    char model[kModelSize] = {};
    if (!ModelGet(model))
        return -1;
    // The run file is built from the defaults only when it is not yet a regular file.
    if (TLIBCFileIsRegular(TOVA_ADAPTER_CARD_RUN) != 1) {
        if (TLIBCFileIsRegular(TOVA_ADAPTER_CARD_DEFAULTS) != 1) {
            HW_LOG(LOG_ERR, "%s does not exist!", TOVA_ADAPTER_CARD_DEFAULTS);
            return -1;
        }
        if (!WriteRunConf(model)) {
            HW_LOG(LOG_ERR, "failed to generate supported list conf");
            return -1;
        }
    }
    char key[kKeySize];
    char value[kValueSize] = {};
    // For example, card "A" with "sup_nvme" gives the key "A_sup_nvme".
    const int keyLength = snprintf(key, sizeof key, "%s_%s", cardName, capability);
    // A cut-off key, a lookup result of 1 or less, or an empty value is an error (-1), not "no".
    if (keyLength < 0 || keyLength >= static_cast<int>(sizeof key) ||
        TLIBCFileGetKeyValue(TOVA_ADAPTER_CARD_RUN, key, value, sizeof value, 0) <= 1 || value[0] == '\0') {
        HW_LOG(LOG_ERR, "failed to get %s value of %s in %s", capability, cardName, TOVA_ADAPTER_CARD_RUN);
        return -1;
    }
    // Only a case-insensitive "yes" gives 1; any other stored value, including "no", gives 0.
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}
