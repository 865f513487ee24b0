// The keys of a chip's info file, each read into a buffer at least as large
// as the driver's value can be.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ebox/ebox.h"
#include "tests/ebox/ebox_fixture.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using eboxfix::Chip;

TOVAEBoxHandle HandleOf(int host)
{
    // Only host and infoPath are set and all other fields stay zero, so each reader is tested on
    // those two fields alone.
    TOVAEBoxHandle handle{};
    handle.host = host;
    snprintf(handle.infoPath, sizeof handle.infoPath, "%s%s", eboxfix::HostPath(host).c_str(), TOVA_EBOX_INFO_FILE);
    return handle;
}

TEST(EBoxHostInfo, EachReaderNeedsItsKeyAndARoomyEnoughBuffer)
{
    using Reader = int (*)(TOVAEBoxHandle *, char *, int);
    // minimum is the smallest buffer size each reader accepts.
    struct Case {
        const char *key;
        Reader reader;
        int minimum;
        const char *missingMessage;  // logged when the key is missing, or null
    } cases[] = {
        {"vendorid", TOVAEBoxHostInfoVendorIdGet, 1, nullptr},
        {"deviceid", TOVAEBoxHostInfoDeviceIdGet, 32, nullptr},
        {"tova_device_list", TOVAEBoxHostInfoDeviceListGet, 512, nullptr},
        {"Unique", TOVAEBoxHostInfoDeviceUniqueGet, 32, "ebox/ebox_host_info_device_unique_get.cpp:[0-9]+ Failed to get Unique of host 5"},
        {"EMID", TOVAEBoxHostInfoDeviceEmidGet, 32, "ebox/ebox_host_info_device_emid_get.cpp:[0-9]+ Failed to get EMID of host 5"},
        {"port_no", TOVAEBoxHostInfoPortNoGet, 32, nullptr},
        {"sata_host", TOVAEBoxHostInfoSataHostGet, 32, nullptr},
    };
    TOVAEBoxHandle handle = HandleOf(5);
    for (const Case &c : cases) {
        const std::string value = "v-" + std::string(c.key);
        // The leading "other=1" line means the reader must find its own key by name, not simply
        // take the first line of the file.
        sandbox::WriteFile(handle.infoPath, "other=1\n" + std::string(c.key) + "=" + value + "\n");
        std::string buf(600, '#');
        // The size passed is the larger of the minimum and the value's length plus one:
        // "v-vendorid" is 10 characters, so vendorid gets 11, while tova_device_list gets 512.
        EXPECT_EQ(c.reader(&handle, buf.data(), std::max<int>(c.minimum, value.size() + 1)), 1) << c.key;
        EXPECT_STREQ(buf.c_str(), value.c_str()) << c.key;

        buf.assign(600, '#');
        // A buffer one byte below the minimum is refused before anything is read, so the first
        // byte keeps its '#'; for vendorid that means a size of 0.
        EXPECT_EQ(c.reader(&handle, buf.data(), c.minimum - 1), 0) << c.key << ": buffer too small";
        EXPECT_EQ(buf[0], '#') << c.key << ": nothing read";
        EXPECT_EQ(c.reader(nullptr, buf.data(), c.minimum), 0) << c.key;
        EXPECT_EQ(c.reader(&handle, nullptr, c.minimum), 0) << c.key;

        sandbox::WriteFile(handle.infoPath, "other=1\n");
        // A missing key fails even with a large enough buffer; only the Unique and EMID readers
        // are expected to log it.
        EXPECT_EQ(c.reader(&handle, buf.data(), c.minimum), 0) << c.key << ": missing";
        if (c.missingMessage != nullptr) {
            EXPECT_TRUE(LoggedAt(LOG_ERR, c.missingMessage)) << sandbox::SyslogText();
        }
    }
}

TEST(EBoxHostInfo, ErrorHandlingIsYesOrNo)
{
    struct Case {
        const char *value;  // null: no key
        int result;
        int flag;
    } cases[] = {
        {"no", 1, 0}, {"yes", 1, 1}, {"nothing", 1, 0}, {"yesterday", 1, 1}, {"maybe", 0, 0}, {nullptr, 0, 0},
    };
    TOVAEBoxHandle handle = HandleOf(5);
    // The results show matching by beginning: "yesterday" reads as yes and "nothing" as no, while
    // "maybe" and a missing key fail. The flag starts at 7, and the expected 0 on failure shows it
    // is reset.
    for (const Case &c : cases) {
        Chip chip{.host = 5};
        if (c.value != nullptr)
            chip.extra[TOVA_EBOX_KEY_ERROR_HANDLE] = c.value;
        eboxfix::AddChip(chip);
        int flag = 7;
        EXPECT_EQ(TOVAEBoxHostInfoErrorProcessGet(&handle, &flag), c.result) << (c.value ? c.value : "none");
        EXPECT_EQ(flag, c.flag) << (c.value ? c.value : "none");
    }
    // The log check runs once after the loop, for the "maybe" case.
    EXPECT_TRUE(LoggedAt(LOG_ERR, "ebox/ebox_host_info_error_process_get.cpp:[0-9]+ value of \\[error_handle\\] is "
                                  "\\[maybe\\]. Not right"))
        << sandbox::SyslogText();
    int flag = 0;
    EXPECT_EQ(TOVAEBoxHostInfoErrorProcessGet(nullptr, &flag), 0);
    EXPECT_EQ(TOVAEBoxHostInfoErrorProcessGet(&handle, nullptr), 0);
}

TEST(EBoxHostInfo, AChipHasADeviceListOnlyWhenItNamesDisks)
{
    TOVAEBoxHandle handle = HandleOf(5);
    // A disk path counts as a list, while a quoted empty value and an empty value both count as
    // none.
    eboxfix::AddChip({.host = 5, .devices = "/dev/sdc"});
    EXPECT_EQ(TOVAEBoxHostHasDeviceList(&handle), 1);
    eboxfix::WriteInfo({.host = 5, .devices = "\"\""});
    EXPECT_EQ(TOVAEBoxHostHasDeviceList(&handle), 0);
    eboxfix::WriteInfo({.host = 5, .devices = ""});
    EXPECT_EQ(TOVAEBoxHostHasDeviceList(&handle), 0);
    EXPECT_EQ(TOVAEBoxHostHasDeviceList(nullptr), 0);
}

}  // namespace
