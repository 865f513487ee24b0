// The disks of all expansion units as one text, for the disk layer's test
// of a disk's port.
#include <fcntl.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/alloc_guard.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

namespace {

// A device name of at most 15 letters, and where it ended.
constexpr const char *kEntryFormat = "/dev/%15[a-zA-Z]%n";
constexpr int kDeviceNameSize = 16;

// "/dev/" and a name of at most 15 letters: the whole name, never cut.
constexpr int kDevicePathSize = 32;

bool Opens(const char *name)
{
    char path[kDevicePathSize];
    snprintf(path, sizeof path, "/dev/%s", name);
    return UniqueFd(open(path, O_RDWR | O_CLOEXEC)).get() >= 0;
}

// The text being built: a name only ever added whole with its blank, and,
// within a limit, with room for the final NUL too.
class DiskText {
public:
    static constexpr size_t kNoLimit = SIZE_MAX;
    explicit DiskText(size_t limit) : limit_(limit) {}
    bool Add(const char *name)
    {
        const size_t length = strlen(name);
        if (limit_ != kNoLimit && text_.size() + length + 2 > limit_) {
            TLIBC_ERR_SET(TLIBC_ERR_DISK_LIST_TOO_LONG);
            return false;
        }
        text_.append(name, length);
        text_ += ' ';
        return true;
    }
    // Names were added; the text is never empty then.
    bool Added() const { return !text_.empty(); }
    const std::string &Text() const { return text_; }

private:
    std::string text_;
    size_t limit_;
};

// Adds the names of one host's list ("/dev/sdb,/dev/sdc"); false when one
// did not fit.
bool AddHostDisks(const char *list, int openCheck, DiskText *text)
{
    const char *cursor = list;
    for (;;) {
        char name[kDeviceNameSize] = {};
        int consumed = 0;
        if (sscanf(cursor, kEntryFormat, name, &consumed) != 1)
            return true;
        cursor += consumed;
        // A longer name is another disk than its first 15 letters name.
        if (isalpha(static_cast<unsigned char>(*cursor)))
            return true;
        if ((openCheck == 0 || Opens(name)) && !text->Add(name))
            return false;
        if (*cursor != ',')
            return true;
        ++cursor;
    }
}

// The names of every host's disks; false when the host directory cannot be
// read or a name did not fit.
bool ListDisks(int openCheck, DiskText *text)
{
    TOVAIEBoxHostDir entries;
    if (!entries.Read())
        return false;
    for (int i = 0; i < entries.Count(); ++i) {
        if (!entries.IsHost(i))
            continue;
        char info[TOVA_EBOX_PATH_SIZE];
        snprintf(info, sizeof info, "%s%s/%s", TOVA_EBOX_HOST_DIR, entries.Name(i), TOVA_EBOX_INFO_FILE);
        char list[TOVA_EBOX_PORT_DISK_LIST_SIZE] = {};
        if (TLIBCFileGetKeyValue(info, TOVA_EBOX_KEY_DEVICE_LIST, list, sizeof list, 0) <= 0 || list[0] == '\0')
            continue;
        if (!AddHostDisks(list, openCheck, text))
            return false;
    }
    return true;
}

}  // namespace

int TOVAEBoxPortDiskEnum(int openCheck, char *buf, unsigned size)
{
    if (buf == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    memset(buf, 0, size);
    return FailOnBadAlloc([&] {
        DiskText text(size);
        const bool whole = ListDisks(openCheck, &text);
        // What was listed always fits with its NUL, also when the next name did not.
        memcpy(buf, text.Text().data(), text.Text().size());
        return whole && text.Added() ? 0 : -1;
    });
}

int TOVAEBoxPortDiskHas(const char *name)
{
    if (name == nullptr)
        return 0;
    // Outside a hold the disks are listed for this question alone.
    TOVAIEBoxUnitsHeld own;
    TOVAIEBoxUnitsHeld *held = TOVAIEBoxUnitsHeldGet();
    if (held == nullptr)
        held = &own;
    return FailOnBadAlloc([&] {
        if (!held->disksRead) {
            DiskText text(DiskText::kNoLimit);
            held->disksListed = ListDisks(0, &text) && text.Added();
            held->disks = text.Text();
            held->disksRead = true;
        }
        if (!held->disksListed)
            return -1;
        return held->disks.find(name) != std::string::npos ? 1 : 0;
    });
}
