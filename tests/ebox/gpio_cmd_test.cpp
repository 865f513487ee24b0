// A chip's GPIO file: the command goes in as hexadecimal text, the driver's
// reply comes back under "gpio" in the same file.
#include <gtest/gtest.h>

#include <string>

#include "ebox/ebox.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

const std::string kGpio = std::string(TOVA_EBOX_HOST_DIR) + "host3/" + TOVA_EBOX_GPIO_FILE;

TEST(EBoxGpioCmdWrite, WritesTheWordAsHexadecimalText)
{
    sandbox::WriteFile(kGpio, "gpio=0x5\n");
    struct Case {
        uint32_t command;
        const char *text;
    } cases[] = {{0, "0x0"}, {0x80, "0x80"}, {0x300 | 0x5, "0x305"}, {0xFFFFFFFF, "0xffffffff"}};
    for (const Case &c : cases) {
        EXPECT_EQ(TOVAEBoxGpioCmdWrite(kGpio.c_str(), c.command), 1) << c.text;
        EXPECT_EQ(sandbox::ReadFile(kGpio), c.text);
    }
}

TEST(EBoxGpioCmdWrite, FailsWithoutAFileOrWhenTheDriverRefusesTheText)
{
    EXPECT_EQ(TOVAEBoxGpioCmdWrite(nullptr, 1), 0);
    EXPECT_EQ(TOVAEBoxGpioCmdWrite("/sys/class/scsi_host/host9/tova_pm_gpio", 1), 0);
    // The text reaches a device at the close: one that refuses it fails the write.
    EXPECT_EQ(TOVAEBoxGpioCmdWrite("/dev/full", 1), 0);
}

TEST(EBoxGpioReplyGet, ReadsTheDriversAnswerAsHexadecimal)
{
    struct Case {
        const char *file;
        int result;
        uint32_t value;
    } cases[] = {
        {"gpio=0x1f\n", 1, 0x1f},
        {"gpio=1f\n", 1, 0x1f},
        {"other=1\ngpio = 0X200\n", 1, 0x200},
        {"gpio=\n", 0, 7},
        {"", 0, 7},
    };
    for (const Case &c : cases) {
        sandbox::WriteFile(kGpio, c.file);
        uint32_t value = 7;
        EXPECT_EQ(TOVAEBoxGpioReplyGet(kGpio.c_str(), &value), c.result) << c.file;
        EXPECT_EQ(value, c.value) << c.file;
    }
    uint32_t value = 0;
    EXPECT_EQ(TOVAEBoxGpioReplyGet(nullptr, &value), 0);
    EXPECT_EQ(TOVAEBoxGpioReplyGet(kGpio.c_str(), nullptr), 0);
}

}  // namespace
