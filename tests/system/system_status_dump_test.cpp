// The system status dump runs its program and only a failure to run it counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/system.h"
#include "tests/boot/log_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

constexpr const char *kDump = "/usr/tova/sbin/tova_system_dump";

TEST(SystemStatusDump, AnyExitStatusOfTheDumpIsSuccess)
{
    for (int status : {0, 1, 255}) {
        sandbox::InstallStandin(kDump, status);
        EXPECT_EQ(TOVASysStatusDump(), 0) << status;
    }
    const std::vector<std::string> dump = {kDump, "DState"};
    EXPECT_EQ(sandbox::StandinCalls(), (std::vector<std::vector<std::string>>{dump, dump, dump}));
}

TEST(SystemStatusDump, RunsTheDumpDetachedInTheRootDirectory)
{
    sandbox::WriteFile(kDump, "#!/bin/sh\n{ pwd; readlink /proc/$$/fd/0; readlink /proc/$$/fd/2; } > /tmp/dump.seen\n", 0755);
    EXPECT_EQ(TOVASysStatusDump(), 0);
    EXPECT_EQ(sandbox::ReadFile("/tmp/dump.seen"), "/\n/dev/null\n/dev/null\n");
}

TEST(SystemStatusDump, ADumpThatCannotBeWaitedForIsReported)
{
    sandbox::WriteFile(kDump, "#!/bin/sh\nkill -KILL $$\n", 0755);
    EXPECT_EQ(TOVASysStatusDump(), -1);
    EXPECT_TRUE(bootlog::LoggedFileLine("system/system_status_dump.cpp", std::string("TLIBCExecl(") + kDump + ") failed"))
        << sandbox::SyslogText();
}

TEST(SystemStatusDump, AMissingDumpProgramIsNoFailure)
{
    // Its child cannot start it and ends with 255: the dump ran, as far as we can tell.
    ASSERT_FALSE(sandbox::Exists(kDump));
    EXPECT_EQ(TOVASysStatusDump(), 0);
}

}  // namespace
