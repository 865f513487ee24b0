// The pre-check's verdict file and the localised texts it is written from.
//
// The texts come with the patch, which a user uploaded: a text is filled in
// by plain replacement and never handed to a printf format. The verdict file
// lies in the shared "/tmp": it is only ever written as root's own regular
// file, made afresh when anything else stands at its name.
#include <cstring>
#include <string>
#include <string_view>

#include "lib/tlibc.h"
#include "updater/updater.h"

namespace {

constexpr const char *kKeyLeadingNote = "leading_note";
constexpr const char *kKeyCanContinue = "can_continue";
constexpr const char *kKeyReason = "reason";
constexpr const char *kTextLeadingNote = "must_read_description_short";
constexpr int kLeadingNoteSize = 1024;

}  // namespace

std::string UPDTTextsPath(const char *dir, const char *language)
{
    return std::string(dir) + "/texts/" + language + "/strings";
}

std::string UPDTGetText(const std::string &textsPath, const char *key, int size)
{
    std::string text(static_cast<size_t>(size), '\0');
    if (UPDTGetPatchKeyValue(textsPath.c_str(), key, text.data(), size) <= 0) {
        UPDT_LOG("Failed to find key [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return std::string();
    }
    text.resize(strlen(text.c_str()));
    return text;
}

std::string UPDTFillText(std::string_view text, std::initializer_list<std::string_view> args, size_t limit)
{
    std::string filled;
    const std::string_view *arg = args.begin();
    for (size_t at = 0; at < text.size() && filled.size() < limit; ++at) {
        const char next = at + 1 < text.size() ? text[at + 1] : '\0';
        if (text[at] == '%' && next == '%') {
            filled += '%';
            ++at;
        } else if (text[at] == '%' && next == 's' && arg != args.end()) {
            filled += *arg++;
            ++at;
        } else {
            filled += text[at];
        }
    }
    if (filled.size() > limit)
        filled.resize(limit);
    return filled;
}

int UPDTSetVerdict(const char *key, const char *value)
{
    // The key=value writer reads the file it rewrites, so it must be ours.
    if (UPDTClaimTmpFile(UPDT_VERDICT_FILE) != 0)
        TLIBC_ERR_SET(TLIBC_ERR_OPEN_FAILED);
    else if (TLIBCFileSetKeyValue(UPDT_VERDICT_FILE, key, value, nullptr) == 1)
        return 0;
    UPDT_LOG("Failed to set key value [0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
    return -1;
}

void UPDTSetVerdictBlocked(const std::string &reason)
{
    // The writes are not checked: the caller returns the block either way.
    (void)UPDTSetVerdict(kKeyCanContinue, "no");
    (void)UPDTSetVerdict(kKeyReason, reason.c_str());
}

int UPDTSetVerdictContinue(const std::string &textsPath, const std::string &reason)
{
    // The writes are not checked: the answer is the reason's length either way.
    (void)UPDTSetVerdict(kKeyLeadingNote, UPDTGetText(textsPath, kTextLeadingNote, kLeadingNoteSize).c_str());
    (void)UPDTSetVerdict(kKeyCanContinue, "yes");
    (void)UPDTSetVerdict(kKeyReason, reason.c_str());
    return static_cast<int>(reason.size());
}
