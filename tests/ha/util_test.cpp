// The client's log lines as they reach the system log, and its bounded
// formatting.
#include <syslog.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ha/ha.h"
#include "ha/ha_log.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

TEST(HALog, EachPriorityHasItsLevelWord)
{
    struct Case {
        int priority;
        const char *word;
    } cases[] = {
        {LOG_ERR, "ERROR"}, {LOG_WARNING, "WARN"}, {LOG_NOTICE, "NOTICE"}, {LOG_INFO, "INFO"}, {LOG_DEBUG, "DEBUG"},
    };
    // Every priority is logged once before any line is checked.
    for (const Case &c : cases)
        HA_LOG(c.priority, "level %d with %s", c.priority, "arguments");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        // The expected line carries the level word, the caller's file and line, and the formatted
        // arguments.
        const std::string expected = std::string(R"(\[HA-)") + c.word + R"(\] tests/ha/util_test\.cpp:\d+: level )" +
                                     std::to_string(c.priority) + " with arguments";
        EXPECT_TRUE(LoggedAt(c.priority, expected)) << sandbox::SyslogText();
    }
    // Whatever the priority, every line must arrive under LOG_USER.
    for (const sandbox::SyslogLine &line : sandbox::Syslog())
        EXPECT_EQ(line.facility, LOG_USER) << line.message;
}

TEST(HALog, KeepsTheIdentityTheProgramOpenedTheLogWith)
{
    // Even after the program's own openlog under LOG_DAEMON, the line keeps the tag hatool but is
    // logged under LOG_USER.
    openlog("hatool", 0, LOG_DAEMON);
    HA_ERR("after %s", "openlog");
    closelog();
    bool found = false;
    for (const sandbox::SyslogLine &line : sandbox::Syslog()) {
        if (line.message.ends_with("after openlog")) {
            found = true;
            EXPECT_EQ(line.tag, "hatool");
            EXPECT_EQ(line.facility, LOG_USER);
        }
    }
    EXPECT_TRUE(found) << sandbox::SyslogText();
}

TEST(HASnprintf, AnswersTheLengthOnlyWhenTheTextFits)
{
    // HASnprintf returns the length only when the text and its terminator fit in size bytes.
    // Otherwise it returns -1 with the text cut to size - 1 characters, so size 1 leaves just the
    // terminator.
    struct Case {
        size_t size;
        const char *text;
        int result;
        const char *written;
    } cases[] = {
        {6, "hello", 5, "hello"},   // exactly size - 1 characters
        {6, "hello!", -1, "hello"},  // size characters: cut, still terminated
        {6, "", 0, ""},
        {1, "a", -1, ""},
        {32, "a longer text", 13, "a longer text"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[40];
        // Filling with x lets buf[size] show that nothing past size bytes was written.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(HASnprintf(buf, c.size, "%s", c.text), c.result);
        EXPECT_STREQ(buf, c.written);
        EXPECT_EQ(buf[c.size], 'x') << "nothing written beyond size";
    }
    // A null buffer of size 0 answers -1 rather than the length 5.
    EXPECT_EQ(HASnprintf(nullptr, 0, "%d", 12345), -1);
}

TEST(HAStringFormat, CutsAtItsBuffer)
{
    EXPECT_STREQ(HAStringFormat("%s-%d", "node", 7).str, "node-7");
    const std::string longText(5000, 'q');
    // The result holds a 4096-byte buffer, so 5000 characters come back as 4095 plus the
    // terminator.
    const HAFixedText<4096> cut = HAStringFormat("%s", longText.c_str());
    EXPECT_EQ(std::string(cut.str), longText.substr(0, 4095));
}

}  // namespace
