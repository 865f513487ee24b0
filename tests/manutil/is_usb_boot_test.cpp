// The boot-disk test reads the kernel's flag as one decimal integer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "manutil/manutil.h"
#include "tests/boot/log_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

constexpr const char *kSource = "manutil/manutil_is_usb_boot.cpp";
constexpr const char *kFlag = "/proc/sys/kernel/tova_dyn_module";

TEST(IsUsbBoot, ANonZeroIntegerMeansTheMachineBootsFromItsBootDisk)
{
    // The source name is followed by a colon and any line number, so the pattern stays valid if
    // the logging line moves.
    const std::string noNumber = bootlog::Escaped(kSource) + R"(:\d+ fgets failed for SZF_SYS_HAS_DYN_MODULE)";
    const std::string cannotOpen = bootlog::AtPattern(kSource, std::string("failed to open ") + kFlag);
    // Any nonzero number gives 1, including a negative one or one followed by text. Text with no
    // leading number gives 0 without logging. An empty or all-whitespace flag gives 0 and logs the
    // read failure, and a missing entry logs the open failure.
    const struct {
        std::optional<std::string> flag;  // nullopt: no such entry
        int expected;
        const std::string *logged;        // the message it logs; nullptr: none
    } cases[] = {
        {"1\n", 1, nullptr},
        {"  7", 1, nullptr},
        {"-1\n", 1, nullptr},
        {"12abc", 1, nullptr},
        {"0\n", 0, nullptr},
        {"abc\n", 0, nullptr},  // no number, and nothing to say about it
        {"", 0, &noNumber},
        {" \n\t\n", 0, &noNumber},
        {std::nullopt, 0, &cannotOpen},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flag.value_or("(missing)"));
        // Removing the entry first keeps an earlier case's flag from leaking into this one; the
        // nullopt case depends on there being no entry at all.
        unlink(kFlag);
        if (c.flag)
            sandbox::WriteProcKernel("tova_dyn_module", *c.flag);
        // Both counts are taken before the call. A silent case must leave the total unchanged, and
        // a logging case must add exactly one matching message.
        const size_t messages = bootlog::MessageCount();
        const int matching = c.logged != nullptr ? bootlog::CountPattern(*c.logged) : 0;

        EXPECT_EQ(TOVAIsUsbBoot(), c.expected);

        if (c.logged == nullptr) {
            EXPECT_EQ(bootlog::MessageCount(), messages) << sandbox::SyslogText();
        } else {
            EXPECT_EQ(bootlog::CountPattern(*c.logged), matching + 1) << sandbox::SyslogText();
        }
    }
}

}  // namespace
