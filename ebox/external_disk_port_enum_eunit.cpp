// The disks of all expansion units as one text, for the disk layer's test
// of a disk's port.
#include <fcntl.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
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

// The text being built in the caller's buffer, a name only ever added whole
// with its blank and the final NUL.
class DiskText {
public:
    DiskText(char *buf, unsigned size) : buf_(buf), size_(size) {}
    bool Add(const char *name)
    {
        const size_t length = strlen(name);
        if (length_ + length + 2 > size_) {
            TLIBC_ERR_SET(TLIBC_ERR_DISK_LIST_TOO_LONG);
            return false;
        }
        memcpy(buf_ + length_, name, length);
        length_ += length;
        buf_[length_++] = ' ';
        buf_[length_] = '\0';
        added_ = true;
        return true;
    }
    bool Added() const { return added_; }

private:
    char *buf_;
    size_t size_;
    size_t length_ = 0;
    bool added_ = false;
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

}  // namespace

int TOVAEBoxPortDiskEnum(int openCheck, char *buf, unsigned size)
{
    if (buf == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    memset(buf, 0, size);
    TOVAIEBoxHostDir entries;
    if (!entries.Read())
        return -1;
    DiskText text(buf, size);
    for (int i = 0; i < entries.Count(); ++i) {
        if (!entries.IsHost(i))
            continue;
        char info[TOVA_EBOX_PATH_SIZE];
        snprintf(info, sizeof info, "%s%s/%s", TOVA_EBOX_HOST_DIR, entries.Name(i), TOVA_EBOX_INFO_FILE);
        char list[TOVA_EBOX_PORT_DISK_LIST_SIZE] = {};
        if (TLIBCFileGetKeyValue(info, TOVA_EBOX_KEY_DEVICE_LIST, list, sizeof list, 0) <= 0 || list[0] == '\0')
            continue;
        if (!AddHostDisks(list, openCheck, &text))
            return -1;
    }
    return text.Added() ? 0 : -1;
}
