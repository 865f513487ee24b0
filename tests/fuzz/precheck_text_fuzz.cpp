// The pre-check's texts: the input is the patch's "strings" file. Each text
// the rules show is read with its buffer's size, filled in, and written to
// the verdict file, whose reason must read back as the text it was given.
#include <cstring>
#include <string>
#include <string_view>

#include "lib/tlibc.h"
#include "tests/fuzz/fuzz_machine.h"
#include "updater/updater.h"
#include "updater/updater_text.h"

namespace {

constexpr const char *kPatchDir = "/tmp/fuzz/patch";
constexpr size_t kReasonMax = 8191;

// The texts of the blocking and the informing rules, with their buffers.
constexpr UPDT_TEXT kTexts[] = {
    {"not_enough_version", 512},
    kUPDTFullVolumeText,
    {"ldap_with_qha_desc", 512},
    {"not_supported_pkg_for_qha", 512},
    {"block_new_hlx_dr_desc", 512},
    {"HLX7_not_support_dhlx", 1024},
    {"update_to_new_reelhouse", 512},
    {"incompatible_desc", 512},
    {"never_support_desc", 512},
    {"update_to_office3", 512},
    {"update_to_office3_and_replace_cloud", 512},
    {"fwupgrade_upgrade_hlx_warning", 1024},
    {"must_read_description_short", 1024},
};

// What the key=value reader makes of a value written as it stands: blanks
// trimmed, then one pair of enclosing quotes.
std::string AsRead(std::string_view value)
{
    constexpr std::string_view blanks = " \t\r\n";
    const size_t start = value.find_first_not_of(blanks);
    if (start == std::string_view::npos)
        return std::string();
    value = value.substr(start, value.find_last_not_of(blanks) - start + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

void CheckVerdict(const std::string &reason)
{
    std::string stored(kReasonMax + 2, '\0');
    const int read = TLIBCFileGetKeyValue(UPDT_VERDICT_FILE, "reason", stored.data(),
                                          static_cast<int>(stored.size()), 0);
    if (reason.empty()) {
        FUZZ_CHECK(read == 0);
        return;
    }
    FUZZ_CHECK(read > 0);
    FUZZ_CHECK(std::string(stored.c_str()) == AsRead(reason));
}

}  // namespace

void fuzz::Prepare() {}

void fuzz::Test(std::string_view input)
{
    const std::string texts = UPDTTextsPath(kPatchDir, "enu");
    fuzz::Write(texts, input);

    std::string reason;
    for (const UPDT_TEXT &text : kTexts) {
        const std::string read = UPDTReadText(texts, text);
        FUZZ_CHECK(read.size() < static_cast<size_t>(text.size) && read.find('\0') == std::string::npos);
        for (size_t limit : {size_t{0}, size_t{127}, size_t{511}, kReasonMax}) {
            const std::string filled = UPDTFillText(read, {"HLX 6.0-7321", "HLX"}, limit);
            FUZZ_CHECK(filled.size() <= limit);
            // A text without '%' is its own reason.
            if (read.find('%') == std::string::npos)
                FUZZ_CHECK(filled == read.substr(0, limit));
        }
        reason += UPDTFillText(read, {"Reelhouse"}, kReasonMax - std::min(reason.size(), kReasonMax));
    }
    FUZZ_CHECK(reason.size() <= kReasonMax);

    fuzz::Remove(UPDT_VERDICT_FILE);
    UPDTSetVerdictBlocked(reason);
    FUZZ_CHECK(TLIBCFileCheckKeyValue(UPDT_VERDICT_FILE, "can_continue", "no", 0) == 1);
    CheckVerdict(reason);
    FUZZ_CHECK(UPDTSetVerdictContinue(texts, reason) == static_cast<int>(reason.size()));
    FUZZ_CHECK(TLIBCFileCheckKeyValue(UPDT_VERDICT_FILE, "can_continue", "yes", 0) == 1);
    CheckVerdict(reason);
}
