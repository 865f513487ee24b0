// The pair's serial numbers: from "ha.conf" through its cache, else the
// machine's own from the kernel.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ha/ha.h"
#include "tests/ha/ha_fixture.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using namespace hafix;

// Used as the kernel field to mean that no kernel entry is written at all.
constexpr char kNoFile[] = "(none)";

TEST(HAGetSN, ConfigurationThenKernel)
{
    struct Case {
        const char *what;
        int custom;
        const char *conf;    // "ha.conf"
        std::function<void()> plant;
        const char *kernel;  // the kernel's entry of the kind asked for
        // The size handed to HAGetSN; buf has 40 bytes, so each case stays within it.
        unsigned size;
        int result;
        // For "cut to the buffer", size 5 gives "1930" and a terminator.
        std::string bytes;  // the buffer's first size bytes after the call
    } cases[] = {
        {"configured", 0, "ha_sn=\"1930PDN012345\"\n", [] {}, "KERNEL", 20, 0, "1930PDN012345"},
        {"configured custom", 1, "ha_sn=A\nha_sn_custom=\"CUSTOM-77\"\n", [] {}, "KERNEL", 20, 0, "CUSTOM-77"},
        {"cut to the buffer", 0, "ha_sn=1930PDN012345\n", [] {}, "KERNEL", 5, 0, "1930"},
        {"from the cache", 0, "ha_sn=LIVE\n", [] { sandbox::WriteFile(kCache, "ha_sn=\"CACHED\"\n"); }, "KERNEL", 20,
         0, "CACHED"},
        {"a cache another user planted", 0, "host0=nodeA\n", [] { PlantAsUser(kCache, "ha_sn=\"PLANTED\"\n"); },
         "KERNEL", 20, 0, "KERNEL"},
        {"a cache linked to a file", 0, "host0=nodeA\n", [] { PlantLink(kCache, "ha_sn=\"PLANTED\"\n"); }, "KERNEL",
         20, 0, "KERNEL"},
        {"kernel serial with a line end", 0, "host0=nodeA\n", [] {}, "K1234\n", 20, 0, "K1234"},
        {"kernel custom serial", 1, "ha_sn=A\n", [] {}, "KC99\n", 20, 0, "KC99"},
        {"kernel serial of 35 characters", 0, "", [] {}, "12345678901234567890123456789012345", 36, 0,
         "12345678901234567890123456789012345"},
        {"kernel serial beyond 35 characters", 0, "", [] {}, "1234567890123456789012345678901234567890\n", 36, 0,
         "12345678901234567890123456789012345"},
        {"kernel serial longer than the buffer", 0, "", [] {}, "12345678901\n", 10, -1, std::string(10, '\0')},
        {"no kernel serial", 0, "", [] {}, kNoFile, 20, -1, std::string(20, 'x')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cache is removed each round; otherwise an earlier case's cache would answer, as
        // "from the cache" shows it wins over ha.conf.
        unlink(kCache);
        sandbox::WriteFile(kLiveConf, c.conf);
        c.plant();
        const char *entry = c.custom ? "/proc/sys/kernel/tova_custom_serial" : "/proc/sys/kernel/tova_serial";
        // The entry is unlinked so a previous case's serial cannot answer this one.
        unlink(entry);
        if (c.kernel != std::string(kNoFile))
            sandbox::WriteProcKernel(c.custom ? "tova_custom_serial" : "tova_serial", c.kernel);
        char buf[40];
        // The 'x' fill tells bytes the call left alone from ones it wrote.
        memset(buf, 'x', sizeof buf);
        MarkRecord();
        EXPECT_EQ(HAGetSN(c.custom, buf, c.size), c.result);
        // Shorter answers are compared with their terminator; full-size ones are compared over
        // size bytes. For example, ten NULs at size 10 show a failed buffer cleared, and 20 'x'
        // show one left untouched.
        EXPECT_EQ(std::string(buf, c.bytes.size() < c.size ? c.bytes.size() + 1 : c.size),
                  c.bytes.size() < c.size ? c.bytes + '\0' : c.bytes);
        // The record is checked only when a kernel entry existed; the no-serial failure is not
        // checked for its code.
        if (c.result == -1 && c.kernel != std::string(kNoFile)) {
            EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
        }
    }
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/ha_get_sn\.cpp:\d+: Failed to get HA serial number from conf\.)"))
        << sandbox::SyslogText();
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/ha_get_sn\.cpp:\d+: Failed to get serial number)"));
}

TEST(HAGetSN, NeedsABuffer)
{
    char buf[4];
    // A null buffer and a zero size are each refused before anything is read.
    EXPECT_EQ(HAGetSN(0, nullptr, 36), -1);
    EXPECT_EQ(HAGetSN(0, buf, 0), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(\[HA-ERROR\] ha/ha_get_sn\.cpp:\d+: Invalid argument)")) << sandbox::SyslogText();
}

}  // namespace
