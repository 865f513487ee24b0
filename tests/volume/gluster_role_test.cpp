// The machine's cluster-storage role, from the cluster-storage configuration
// and the membership key of the machine's own configuration.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"
#include "volume/volume.h"

namespace {

constexpr const char *kGlusterConf = "/var/packages/GlusterfsMgmt/etc/tovagluster.conf";
constexpr const char *kMachineConf = "/etc/tovainfo.conf";

TEST(GlusterConfGet, ReadsTheConfiguration)
{
    // Prefilled, so a call that never touches the buffer can be told apart from one that clears
    // it.
    char buf[32] = "untouched";
    EXPECT_EQ(GlusterConfGet("role", buf, sizeof buf), 0) << "no configuration";
    EXPECT_STREQ(buf, "untouched");

    sandbox::WriteFile(kGlusterConf, "role=3\ngluster_id=\"c0ffee\"\n");
    // The answer counts the terminating NUL: "c0ffee" has six characters and gives 7. The quotes
    // are stripped.
    EXPECT_EQ(GlusterConfGet("gluster_id", buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "c0ffee");
    EXPECT_EQ(GlusterConfGet("missing", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "") << "the buffer is cleared first";

    // A null key is refused with -1 and logged with its source location.
    EXPECT_EQ(GlusterConfGet(nullptr, buf, sizeof buf), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(volume/gluster_role\.cpp:\d+ Bad Parameter)")) << sandbox::SyslogText();
}

TEST(GlusterRoleGet, OnlyRolesOneToFifteen)
{
    struct Case {
        const char *conf;  // NULL: no configuration file
        int role;
    } cases[] = {
        {nullptr, 0},           {"role=3\n", 3},         {"role=1\n", 1},   {"role=15\n", 15},
        {"role=16\n", 0},       {"role=0\n", 0},         {"role=word\n", 0}, {"gluster_id=x\n", 0},
        {"role=\n", 0},         {"role=1234567890\n", -1},  // too long for its buffer: an error
    };
    // Only roles 1 to 15 count. 16, 0, a non-number, an empty value or a missing key give 0, while
    // a value too long for the reader is -1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf ? c.conf : "(no file)");
        // Unlinking first means the null case really has no file.
        unlink(kGlusterConf);
        if (c.conf != nullptr)
            sandbox::WriteFile(kGlusterConf, c.conf);
        EXPECT_EQ(GlusterRoleGet(), c.role);
    }
}

TEST(GlusterJoinedRole, NeedsMembershipAndAClusterId)
{
    struct Case {
        const char *machine;  // /etc/tovainfo.conf
        const char *conf;     // NULL: no configuration file
        int joinedRole;
        int storageNode;
        int anyOf6;  // GlusterRoleTest(6)
    } cases[] = {
        {"join_hlx_rmc=yes\n", "role=3\ngluster_id=abc\n", 3, 1, 1},
        {"join_hlx_rmc=YES\n", "role=3\ngluster_id=abc\n", 3, 1, 1},
        {"join_hlx_rmc=yes\n", "role=2\ngluster_id=abc\n", 2, 0, 1},
        {"join_hlx_rmc=yes\n", "role=1\ngluster_id=abc\n", 1, 1, 0},
        {"join_hlx_rmc=yes\n", "role=3\n", 0, 0, 0},
        {"join_hlx_rmc=no\n", "role=3\ngluster_id=abc\n", 0, 0, 0},
        {"other=yes\n", "role=3\ngluster_id=abc\n", 0, 0, 0},
        {"join_hlx_rmc=yes\n", nullptr, 0, 0, 0},
        {"join_hlx_rmc=yes\n", "role=1234567890\ngluster_id=abc\n", -1, -1, -1},
    };
    // The rows read as bit tests on the role. Storage node follows the low bit, and
    // GlusterRoleTest(6) is 1 when the role shares a bit with 6: 3 & 6 = 2 gives 1, but 1 & 6 = 0
    // gives 0. The membership value matches in either case, and a missing cluster id or file makes
    // all three 0.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.machine) + (c.conf ? c.conf : "(no file)"));
        // The machine file is rewritten on every case, so a membership value from one row never
        // carries into the next.
        sandbox::WriteFile(kMachineConf, c.machine);
        unlink(kGlusterConf);
        if (c.conf != nullptr)
            sandbox::WriteFile(kGlusterConf, c.conf);
        EXPECT_EQ(GlusterJoinedRoleGet(), c.joinedRole);
        EXPECT_EQ(GlusterIsStorageNode(), c.storageNode);
        EXPECT_EQ(GlusterRoleTest(6), c.anyOf6);
    }
}

TEST(GlusterIdGet, OnlyWhenJoinedWithARole)
{
    char id[64] = "untouched";
    // The role and id are present, but there is no membership file yet.
    sandbox::WriteFile(kGlusterConf, "role=2\ngluster_id=cluster-7\n");
    EXPECT_EQ(GlusterIdGet(id, sizeof id), 0) << "not joined";
    EXPECT_STREQ(id, "untouched");

    sandbox::WriteFile(kMachineConf, "join_hlx_rmc=yes\n");
    // 10 is the length of "cluster-7" plus its terminating NUL.
    EXPECT_EQ(GlusterIdGet(id, sizeof id), 10);
    EXPECT_STREQ(id, "cluster-7");

    // A 63-byte buffer is refused even though this id would fit, so the reader requires 64 bytes.
    EXPECT_EQ(GlusterIdGet(id, 63), -1);
    EXPECT_EQ(GlusterIdGet(nullptr, 64), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, R"(volume/gluster_role\.cpp:\d+ Bad Parameter)")) << sandbox::SyslogText();

    // Role 0 is no role, so the call returns before it checks its arguments.
    sandbox::WriteFile(kGlusterConf, "role=0\ngluster_id=cluster-7\n");
    EXPECT_EQ(GlusterIdGet(nullptr, 0), 0) << "no role: the buffer is not even looked at";
}

}  // namespace
