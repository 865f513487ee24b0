// The pair's configuration: the input holds "ha.conf" and its read cache
// "/tmp/.ha.conf" (empty: no cache), cut by a separator line. Every type is
// read at every interesting index and size, as the tool and the other
// readers of the store read them.
#include <cstring>
#include <initializer_list>
#include <string>

#include "ha/ha.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

constexpr const char *kLive = "/usr/tova/etc/packages/HighAvailability/ha.conf";
constexpr const char *kCache = "/tmp/.ha.conf";
constexpr int kLastType = 49;  // one past the virtual types: invalid
constexpr int kRawSerialSize = 31;
constexpr std::initializer_list<int> kIndexes{-1, 0, HA_CONF_INDEX_COUNT - 1, HA_CONF_INDEX_COUNT};
constexpr std::initializer_list<int> kNoIndex{0};

void ReadTypes()
{
    for (int type = 0; type <= kLastType; ++type) {
        // The types with an interface index, themselves or behind a virtual type.
        const bool indexed = (type >= 30 && type <= 40) || type == 47 || type == 48;
        for (int index : indexed ? kIndexes : kNoIndex) {
            for (int size : {1, kRawSerialSize, 1024}) {
                char out[1025];
                memset(out, 'x', sizeof out);
                if (HAConfGet(static_cast<HAConfType>(type), index, out, size) != 0)
                    continue;
                // Only the raw serial field may fill its width without an end.
                if (type != 14 || size != kRawSerialSize)
                    FUZZ_CHECK(strnlen(out, static_cast<size_t>(size)) < static_cast<size_t>(size));
                FUZZ_CHECK(out[size] == 'x');
            }
        }
    }
}

void ReadRecord()
{
    HAConfRecord record;
    memset(&record, 0, sizeof record);
    (void)HAConfReadAll(&record);  // any answer will do; the fuzzer looks for faults
    FUZZ_CHECK(fuzz::Ended(record.host0) && fuzz::Ended(record.haSn) && fuzz::Ended(record.haSnCustom));
    FUZZ_CHECK(fuzz::Ended(record.lanNum));
    for (int i = 0; i < HA_CONF_INDEX_COUNT; ++i)
        FUZZ_CHECK(fuzz::Ended(record.haIf[i]) && fuzz::Ended(record.mac1[i]));
}

void ReadSerials()
{
    for (int custom : {0, 1}) {
        for (unsigned size : {1u, 10u, 32u, 36u}) {
            char serial[40];
            memset(serial, 'x', sizeof serial);
            if (HAGetSN(custom, serial, size) == 0)
                FUZZ_CHECK(strnlen(serial, size) < size);
            FUZZ_CHECK(serial[size] == 'x');
        }
    }
}

}  // namespace

void fuzz::Prepare() {}

void fuzz::Test(std::string_view input)
{
    const std::vector<std::string> texts = fuzz::Texts(input, 2);
    fuzz::Write(kLive, texts[0]);
    fuzz::Remove(kCache);
    if (!texts[1].empty())
        fuzz::Write(kCache, texts[1]);

    ReadTypes();
    ReadRecord();
    ReadSerials();
    const int direction = HAGetHostDirection();
    FUZZ_CHECK(direction >= -1 && direction <= 1);
    for (int node = 0; node <= 5; ++node) {
        char host[64];
        if (HANodeTypeHostGet(static_cast<HANodeType>(node), host, sizeof host) == 1)
            FUZZ_CHECK(host[0] != '\0' && strnlen(host, sizeof host) < sizeof host);
    }
    char value[1024];
    if (HAConfKeyRead(kLive, "ha_sn", value) == 1)
        FUZZ_CHECK(strnlen(value, sizeof value) < sizeof value);
}
