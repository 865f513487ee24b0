// The storage service's per-disk attribute cache: the input holds the texts
// of the drive's attribute files, in the order of kFiles, cut by separator
// lines (an empty text: no file). Texts must come back as stored, cut to the
// reader's room; numbers as the C library reads them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "drive_bundle/drive_bundle.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

constexpr const char *kDrive = "/dev/sda";
constexpr const char *kDir = "/run/tovastorage/disks/sda/";
constexpr const char *kFiles[] = {"temperature", "mask_serial", "sct_cmd_support", "vendor",
                                  "model",       "serial",      "is_bundle_ssd",   "type"};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];
constexpr size_t kStoredMax = 255;  // what the text reader takes of a file

// The text up to its first NUL, as a C string reads it.
std::string AsText(const std::string &bytes, size_t room)
{
    const std::string cut = bytes.substr(0, room);
    return cut.substr(0, cut.find('\0'));
}

void ReadNumbers(const std::vector<std::string> &texts)
{
    for (size_t i : {0, 1, 2}) {
        int value = 0;
        int expected = 0;
        const bool read = TOVADiskCacheIntGet(kDrive, kFiles[i], &value) == 0;
        const bool readable = !texts[i].empty() && sscanf(texts[i].c_str(), "%d", &expected) == 1;
        FUZZ_CHECK(read == readable);
        int64_t wide = 0;
        (void)TOVADiskCacheInt64Get(kDrive, kFiles[i], &wide);  // any answer will do; the fuzzer looks for faults
    }
    (void)TOVADiskTemperatureCacheGet("sda");  // any answer will do; the fuzzer looks for faults
    (void)TOVADiskSctCmdSupportGet(kDrive);  // any answer will do; the fuzzer looks for faults
    const int masked = TOVADiskIsMaskSerial(kDrive);
    FUZZ_CHECK(masked == 0 || masked == 1);
}

void ReadTexts(const std::vector<std::string> &texts)
{
    for (int size : {1, 8, 64, 300}) {
        std::vector<char> buf(static_cast<size_t>(size) + 1, 'x');
        if (TOVADiskCacheStrGet(kDrive, "vendor", buf.data(), size) == 0)
            FUZZ_CHECK(buf.data() == AsText(AsText(texts[3], kStoredMax), static_cast<size_t>(size) - 1));
        FUZZ_CHECK(buf[static_cast<size_t>(size)] == 'x');
        for (int kind = TOVA_DISK_CACHE_MODEL; kind <= TOVA_DISK_CACHE_TYPE; ++kind) {
            std::fill(buf.begin(), buf.end(), 'x');
            const std::string &stored = texts[4 + static_cast<size_t>(kind)];
            const int result = TOVADiskAttrStrFromCacheGet(kDrive, kind, buf.data(), size);
            FUZZ_CHECK(result == (stored.empty() ? 1 : 0));
            FUZZ_CHECK(buf.data() == (stored.empty() ? "" : AsText(stored, static_cast<size_t>(size) - 1)));
            FUZZ_CHECK(buf[static_cast<size_t>(size)] == 'x');
        }
    }
    char vendor[32];
    (void)TOVADiskVendorGet(kDrive, vendor, sizeof vendor);  // any answer will do; the fuzzer looks for faults
    const int bundle = TOVASsdBundleIsBundleSsd(kDrive);
    FUZZ_CHECK(bundle >= -1 && bundle <= 1);
}

}  // namespace

void fuzz::Prepare() {}

void fuzz::Test(std::string_view input)
{
    const std::vector<std::string> texts = fuzz::Texts(input, kFileCount);
    fuzz::Remove(kDir);
    for (size_t i = 0; i < kFileCount; ++i) {
        if (!texts[i].empty())
            fuzz::Write(std::string(kDir) + kFiles[i], texts[i]);
    }
    ReadNumbers(texts);
    ReadTexts(texts);
}
