// Commands for the board, on the second serial port or through the
// hardware-control device, and the weekly power-on schedule the device keeps
// in UTC, checked as the bytes the device received.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "external/external.h"
#include "lib/tlibc.h"
#include "tests/biossim/biossim_test_helper.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using namespace std::chrono_literals;
using biossim::BiosSim;
using biossim::BytesOf;
using biossim::Request;

// Builds the record TOVAExternalHwControl should have sent, so that it can be compared with the
// bytes the simulator logged. The {} zeroes every byte of the record first, so the unused part of
// data must also match. The data is copied by the size of the text, not by length, which lets a
// case set a length longer than its text.
std::string CommandBytes(int command, int length, const std::string &data)
{
    TOVA_BIOS_COMMAND request{};
    request.command = command;
    request.length = length;
    memcpy(request.data, data.data(), data.size());
    return BytesOf(request);
}

TEST(ExternalHwControl, GoesToTheDeviceWithoutASecondSerialPort)
{
    // No second serial port is configured, so each call goes to the device, and the call passes
    // back the 5 that each request returns.
    BiosSim sim({.eboxSupport = 0, .commandResult = 5, .time = {}, .faults = {}});
    // The text is given with length 200, but the expected record below holds only 127 of its x's,
    // so the copy into the record stops there.
    const std::string longText(200, 'x');
    EXPECT_EQ(TOVAExternalHwControl(0x5700, 0, nullptr, 3), 5);
    EXPECT_EQ(TOVAExternalHwControl(0x4002, 3, "abc", 101), 5);
    // Length 2 with the text "abc" sends only "ab".
    EXPECT_EQ(TOVAExternalHwControl(0x4003, 2, "abc", 8), 5);
    EXPECT_EQ(TOVAExternalHwControl(0x4003, 200, longText.c_str(), 104), 5);
    EXPECT_EQ(TOVAExternalHwControl(0x4003, 9, "ab", 1), 5);  // the text ends before the length
    // One logged request per call, in order. The length field goes as given even when fewer bytes
    // are copied: 200 with 127 bytes, and 9 with 2.
    EXPECT_EQ(sim.Requests("command"), (std::vector<Request>{
                                           {"command", CommandBytes(0x5700, 0, ""), 0},
                                           {"command", CommandBytes(0x4002, 3, "abc"), 0},
                                           {"command", CommandBytes(0x4003, 2, "ab"), 0},
                                           {"command", CommandBytes(0x4003, 200, std::string(127, 'x')), 0},
                                           {"command", CommandBytes(0x4003, 9, "ab"), 0},
                                       }));
}

TEST(ExternalHwControl, RefusesWhatItCannotSend)
{
    // None of the calls in this test may reach the device, as the empty list of commands below
    // checks.
    BiosSim sim;
    // Each of these types is refused, while 1, 3, 6, 7, 8, 101 and 104 are accepted in this file.
    for (int type : {0, 9, 100, 105, -1})
        EXPECT_EQ(TOVAExternalHwControl(0x5700, 0, nullptr, type), -1) << type;
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ CheckControlType failed, type=105"));
    // A length of 2 or -1 with a null text is refused. A length of -1 with a text returns 0, yet
    // still sends no command.
    EXPECT_EQ(TOVAExternalHwControl(0x5700, 2, nullptr, 3), -1);
    EXPECT_EQ(TOVAExternalHwControl(0x5700, -1, nullptr, 3), -1);
    EXPECT_EQ(TOVAExternalHwControl(0x5700, -1, "x", 3), 0);
    EXPECT_TRUE(sim.Requests("command").empty());
    // With the simulator stopped there is no device, so even a valid call fails when it opens it.
    sim.Stop();
    EXPECT_EQ(TOVAExternalHwControl(0x5700, 0, nullptr, 3), -1);  // no device
}

TEST(ExternalHwControl, TheDebugFlagCountsOnlyWhenRootMadeIt)
{
    BiosSim sim;
    // The flag file exists in both halves of the test; only its owner changes.
    sandbox::WriteFile("/tmp/hwexternalctl_dbg", "");
    // While the file belongs to uid 4100, the debug line for type 7 is not logged.
    ASSERT_EQ(chown("/tmp/hwexternalctl_dbg", 4100, 4100), 0);
    (void)TOVAExternalHwControl(0x5700, 0, nullptr, 7);  // only the log line is under test
    EXPECT_FALSE(LoggedAt(LOG_ERR, ".*:[0-9]+ CheckControlType, type=7"));
    ASSERT_EQ(chown("/tmp/hwexternalctl_dbg", 0, 0), 0);
    (void)TOVAExternalHwControl(0x5700, 0, nullptr, 6);  // only the log line is under test
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ CheckControlType, type=6"));
}

// Writing supportuart2="yes" into the defaults sends the commands over the second serial port
// instead of the device. port_ gives back the bytes written to it.
class SecondSerialPort : public ::testing::Test {
protected:
    void SetUp() override { sandbox::WriteFile("/etc.defaults/tovainfo.conf", "supportuart2=\"yes\"\n"); }
    biossim::SerialPort port_;
};

TEST_F(SecondSerialPort, EachCommandAsItsBytes)
{
    BiosSim sim;
    // Commands other than the listed ones fall back on their high byte. 0x0801 and 0x10FF give the
    // byte of 0x5200, and 0x0900 and 0x1107 give that of 0x5202. 0x5208 and 0x0000 match nothing
    // and send one zero byte.
    struct Case {
        int command;
        std::string bytes;
    } cases[] = {
        {0x4002, "4"}, {0x4003, "5"}, {0x5100, "B"}, {0x5101, "@"}, {0x5102, "A"}, {0x5200, "8"}, {0x5201, ":"},
        {0x5202, ";"}, {0x5203, "7"}, {0x5204, "9"}, {0x5205, "LA1"}, {0x5206, "LA2"}, {0x5207, "LA3"},
        {0x5400, "1"}, {0x5500, "q"}, {0x5600, "p"}, {0x5700, "s"}, {0x5701, "r"}, {0x5800, "u"}, {0x5801, "t"},
        // Others by their high byte.
        {0x0801, "8"}, {0x10FF, "8"}, {0x0900, ";"}, {0x1107, ";"}, {0x5208, std::string(1, '\0')},
        {0x0000, std::string(1, '\0')},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TOVAExternalHwControl(c.command, 0, nullptr, 1), 0) << std::hex << c.command;
        // Reading just the expected count of bytes leaves the next case to start on its own bytes.
        EXPECT_EQ(port_.Received(c.bytes.size()), c.bytes) << std::hex << c.command;
    }
    EXPECT_TRUE(sim.Requests("command").empty());
}

TEST_F(SecondSerialPort, PausesBeforeTheBytesOfTheSwitchCommands)
{
    // Each command runs in external_probe under the virtual clock, so its pause can be measured:
    // 1200 ms before 0x5301, 600 ms before 0x5302 and none before 0x5400. Each run uses length 0,
    // an empty text and type 2.
    for (auto [command, byte, pause] : {std::tuple{"0x5301", "3", 1200ms}, std::tuple{"0x5302", "2", 600ms},
                                       std::tuple{"0x5400", "1", 0ms}}) {
        // The virtual clock is reset for each case, so VirtualClockAhead counts only this run's
        // pause.
        sandbox::SetVirtualClockAhead(0ns);
        sandbox::RunResult run = sandbox::Run(EXTERNAL_PROBE, {"external_probe", "hwcontrol", command, "0", "", "2"},
                                              "", sandbox::VirtualClockEnvironment());
        EXPECT_EQ(run.out, "0\n") << command << run.err;
        EXPECT_EQ(port_.Received(1), byte) << command;
        EXPECT_EQ(sandbox::VirtualClockAhead(), pause) << command;
    }
}

TEST_F(SecondSerialPort, APortThatCannotBeOpenedFails)
{
    // Without the port's device node, the open fails with ENOENT, which is logged with its number
    // and text.
    unlink(TOVA_UART2_DEVICE);
    EXPECT_EQ(TOVAExternalHwControl(0x5700, 0, nullptr, 1), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "open uart2 error, error=\\(2\\)No such file or directory"));
}

// The count defaults to the number of entries given. A caller can pass a smaller count, or one
// beyond the array, to test how the count is handled. Entries past those given stay zero.
TOVA_POWER_ON_SCHEDULE Schedule(int enabled, const std::vector<TOVA_POWER_ON_ENTRY> &entries, int count = -1)
{
    TOVA_POWER_ON_SCHEDULE schedule{};
    schedule.enabled = enabled;
    schedule.count = count >= 0 ? count : static_cast<int>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        schedule.entries[i] = entries[i];
    return schedule;
}

void SetZone(const char *zone)
{
    // tzset after setenv makes this process's local-time conversion use the new zone.
    setenv("TZ", zone, 1);
    tzset();
}

// One bit per weekday, Sunday at bit 0 to Saturday at bit 6; 0x10 is Thursday. kEveryDay sets all
// seven.
constexpr uint8_t kSunday = 0x01, kMonday = 0x02, kWednesday = 0x08, kTuesday = 0x04, kFriday = 0x20,
                  kSaturday = 0x40, kEveryDay = 0x7F;

TEST(ExternalAutoPowerOnSet, EntriesMoveToUtcWithTheirDays)
{
    // Entries are {minute, hour, days}. Each one moves by the zone's offset, and when it crosses
    // midnight every day bit shifts with it. In CST-8, 00:10 Sunday minus eight hours is 16:10
    // Saturday. In XST1, 23:00 Sunday|Wednesday plus an hour is 00:00 Monday|Thursday. In
    // IST-5:30, 05:20 Wednesday is 23:50 Tuesday.
    struct Case {
        const char *zone;
        std::vector<TOVA_POWER_ON_ENTRY> local;
        std::vector<TOVA_POWER_ON_ENTRY> utc;
    } cases[] = {
        {"UTC0", {{30, 7, kEveryDay}, {0, 0, kSunday}}, {{30, 7, kEveryDay}, {0, 0, kSunday}}},
        // Eight hours east: Sunday just after midnight is Saturday afternoon.
        {"CST-8", {{10, 0, kSunday}, {0, 8, kSunday}, {59, 23, kSaturday}, {0, 3, kEveryDay}},
         {{10, 16, kSaturday}, {0, 0, kSunday}, {59, 15, kSaturday}, {0, 19, kEveryDay}}},
        // An hour west: Saturday night is Sunday morning.
        {"XST1", {{50, 23, kSaturday}, {0, 12, kEveryDay}, {0, 23, kSunday | kWednesday}},
         {{50, 0, kSunday}, {0, 13, kEveryDay}, {0, 0, kMonday | 0x10}}},
        // Zones of half and three quarters of an hour, the minutes carrying.
        {"IST-5:30", {{20, 5, kWednesday}, {40, 5, kSunday}}, {{50, 23, kTuesday}, {10, 0, kSunday}}},
        {"NPT-5:45", {{0, 0, kSunday}}, {{15, 18, kSaturday}}},
        {"NST3:30", {{45, 22, kSaturday}, {0, 1, kFriday}}, {{15, 2, kSunday}, {30, 4, kFriday}}},
        // Daylight-saving time all year: an hour less west.
        {"XST5XDT,J1/0,J365/25", {{0, 21, kSunday | kFriday}}, {{0, 1, kMonday | kSaturday}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zone);
        // A fresh simulator for each case keeps the request log to this call.
        BiosSim sim;
        SetZone(c.zone);
        const TOVA_POWER_ON_SCHEDULE local = Schedule(1, c.local);
        EXPECT_EQ(TOVAExternalAutoPowerOnSet(&local), 0);
        const TOVA_POWER_ON_SCHEDULE expected = Schedule(1, c.utc);
        // The device is opened twice: once to write the converted schedule, then again to send
        // command 0x5700 with no data.
        EXPECT_EQ(sim.Requests(), (std::vector<Request>{{"open", "rw", 0},
                                                        {"poweron", BytesOf(expected), 0},
                                                        {"open", "rw", 0},
                                                        {"command", CommandBytes(0x5700, 0, ""), 0}}));
    }
}

TEST(ExternalAutoPowerOnSet, ADisabledScheduleGoesAsGiven)
{
    BiosSim sim;
    SetZone("CST-8");
    // Entries past the count are not converted, nor are a disabled schedule's.
    const TOVA_POWER_ON_SCHEDULE disabled = Schedule(0, {{10, 0, kSunday}, {0, 8, kSunday}}, 1);
    EXPECT_EQ(TOVAExternalAutoPowerOnSet(&disabled), 0);
    // With count 1 only the first entry is converted. The second arrives zeroed in the record that
    // is sent, as the expected schedule shows.
    const TOVA_POWER_ON_SCHEDULE partly = Schedule(1, {{10, 0, kSunday}, {0, 8, kSunday}}, 1);
    EXPECT_EQ(TOVAExternalAutoPowerOnSet(&partly), 0);
    // Enabled 2 is treated as on. With a count of 1000 every entry of the array is converted, and
    // the count field goes unchanged.
    const TOVA_POWER_ON_SCHEDULE oversized = Schedule(2, {{10, 0, kSunday}}, 1000);
    EXPECT_EQ(TOVAExternalAutoPowerOnSet(&oversized), 0);
    TOVA_POWER_ON_SCHEDULE oversizedUtc = Schedule(2, {{10, 16, kSaturday}}, 1000);
    // Each zero entry after the first is midnight local time, which becomes 16:00 UTC with no day
    // bits.
    for (TOVA_POWER_ON_ENTRY &e : oversizedUtc.entries)
        if (&e != &oversizedUtc.entries[0])
            e = {0, 16, 0};
    EXPECT_EQ(sim.Requests("poweron"), (std::vector<Request>{
                                           {"poweron", BytesOf(disabled), 0},
                                           {"poweron", BytesOf(Schedule(1, {{10, 16, kSaturday}}, 1)), 0},
                                           {"poweron", BytesOf(oversizedUtc), 0},
                                       }));
    // The disabled schedule is followed by 0x5701, and each enabled one by 0x5700.
    EXPECT_EQ(sim.Requests("command"), (std::vector<Request>{
                                           {"command", CommandBytes(0x5701, 0, ""), 0},
                                           {"command", CommandBytes(0x5700, 0, ""), 0},
                                           {"command", CommandBytes(0x5700, 0, ""), 0},
                                       }));
}

TEST(ExternalAutoPowerOnSet, FailsWhenTheDeviceDoes)
{
    MarkRecord();
    // A null schedule fails and sets the bad-parameter error.
    EXPECT_EQ(TOVAExternalAutoPowerOnSet(nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    const TOVA_POWER_ON_SCHEDULE schedule = Schedule(1, {{0, 6, kMonday}});
    // No simulator is running yet, so the device cannot be opened.
    EXPECT_EQ(TOVAExternalAutoPowerOnSet(&schedule), -1);  // no device
    BiosSim sim({.eboxSupport = 0, .commandResult = 0, .time = {}, .faults = {{"poweron", EIO}}});
    // When writing the schedule fails with EIO, no command is sent after it.
    EXPECT_EQ(TOVAExternalAutoPowerOnSet(&schedule), -1);
    EXPECT_TRUE(sim.Requests("command").empty());
}

}  // namespace
