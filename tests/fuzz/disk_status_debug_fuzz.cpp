// The debug status file "/tmp/.disk_status_debug", through which a tester
// gives a drive fixed SMART answers: the input is the file, whose section
// "SERIAL_1" is the machine's drive. Each reader must answer within its
// room, and the drive's temperature must be the file's when it gives one.
#include <cstring>
#include <string>

#include "disk/disk.h"
#include "tests/fuzz/drive_machine.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

constexpr const char *kDebugFile = "/tmp/.disk_status_debug";
constexpr size_t kFieldMax = 31;
constexpr int kHottest = 200;  // a reading above it is taken for 0

void ReadNumbers()
{
    int temperature = 0;
    const int given = TOVADiskStatusDebugTempGet(fuzz::kDrive, &temperature);
    FUZZ_CHECK(given >= -1 && given <= 1);
    if (given == 1)
        FUZZ_CHECK(TOVADiskTemperatureGet(fuzz::kDrive) == (temperature > kHottest ? 0 : temperature));
    int value = 0;
    (void)TOVADiskStatusDebugUncGet(fuzz::kDrive, &value);  // any answer will do; the fuzzer looks for faults
    (void)TOVADiskStatusDebugLifeGet(fuzz::kDrive, &value);  // any answer will do; the fuzzer looks for faults
    int state = -1;
    const int tested = TOVADiskStatusDebugSmartTestGet(fuzz::kDrive, &state);
    if (tested == 1)
        FUZZ_CHECK(state == 1 || state == 2 || state == 3 || state == 4 || state == 6);
}

void ReadTexts()
{
    for (int size : {1, 8, TOVA_DISK_STATUS_DEBUG_VALUE_SIZE}) {
        char code[TOVA_DISK_STATUS_DEBUG_VALUE_SIZE + 1];
        memset(code, 'x', sizeof code);
        if (TOVADiskStatusDebugAdvCodeGet(fuzz::kDrive, code, size) == 1)
            FUZZ_CHECK(strnlen(code, static_cast<size_t>(size)) < static_cast<size_t>(size));
        FUZZ_CHECK(code[size] == 'x');
    }
    TOVADiskSmartInfo *list = nullptr;
    if (TOVADiskStatusDebugSmartInfoGet(fuzz::kDrive, &list) == 1) {
        for (const TOVADiskSmartInfo *node = list; node != nullptr; node = node->next) {
            FUZZ_CHECK(node->fields[0] == nullptr && node->fields[4] == nullptr);
            for (const char *field : node->fields) {
                if (field != nullptr)
                    FUZZ_CHECK(strlen(field) <= kFieldMax);
            }
        }
    }
    TOVADiskSmartInfoListFree(list);
}

}  // namespace

void fuzz::Prepare()
{
    fuzz::MakeDriveMachine("support_disk_status_debug=yes\n");
}

void fuzz::Test(std::string_view input)
{
    fuzz::SetDrive("Model sda", "ATA");
    fuzz::Write(kDebugFile, input);
    ReadNumbers();
    ReadTexts();
}
