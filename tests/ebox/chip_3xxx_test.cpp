// The 3xxx family's operations against simulated chips: the commands each
// sends, in order, what it answers and what it stores in TLIBC_ERR.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/tlibc.h"
#include "tests/ebox/chip_sim.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using chipsim::Call;
using chipsim::Chip;
using chipsim::Machine;
using chipsim::kMs;
using chipsim::kUs;
using chipsim::Result;
using Commands = std::vector<uint32_t>;

// The read commands of the 3xxx pins.
constexpr uint32_t kRead1 = 1 << 7, kRead3 = 3 << 7, kRead4 = 4 << 7, kRead5 = 5 << 7, kRead6 = 6 << 7;
// Rebuilding the output word from the head's inputs.
const Commands kRebuild = {kRead3, kRead4, kRead5};

// Each output change sends the three reads of kRebuild and then one write of the whole word, with
// only that operation's bits changed. The cases show fan bits 0x420, raid-ready bits 0x1800 and
// disk bits 0x1F. Example: FanControl 9 on 0x8420 clears 0x420 and writes 0x8000.
TEST(EBox3xxxOutputs, EachChangeRewritesTheWordReadBackWithOnlyItsOwnBits)
{
    struct Case {
        const char *op;
        std::vector<std::string> args;
        uint32_t out;  // the outputs before
        uint32_t written;
    } cases[] = {
        {"FanControl", {"1"}, 0x1800, 0x1800 | 0x420},
        {"FanControl", {"3"}, 0x420 | 0x1, 0x400 | 0x1},
        {"FanControl", {"5"}, 0x400, 0x20},
        {"FanControl", {"9"}, 0x420 | 0x8000, 0x8000},
        {"LedRaidReadyControl", {"0"}, 0x1800 | 0x3, 0x3},
        {"LedRaidReadyControl", {"1"}, 0x1000, 0x800},
        {"LedRaidReadyControl", {"2"}, 0x800 | 0x420, 0x1000 | 0x420},
        {"LedDiskStatusControl", {"4", "4"}, 0x1, 0x11},
        {"LedDiskStatusControl", {"3", "0"}, 0x1F, 0x1E},
        {"LedDiskStatusAllControl", {"4"}, 0x800, 0x81F},
        {"LedDiskStatusAllControl", {"3"}, 0x81F, 0x800},
    };
    for (const Case &c : cases) {
        // A fresh Machine per case, so the command list holds only this call's commands. "out="
        // sets the outputs the reads find.
        Machine machine({Chip(3, "QE5", "0", {"out=" + std::to_string(c.out)})});
        // The streamed op and first argument name the failing case.
        EXPECT_EQ(Call(3, "chip", c.op, c.args), (Result{1, 0, 1})) << c.op << " " << c.args[0];
        Commands expected = kRebuild;
        expected.push_back(c.written);
        EXPECT_EQ(machine.sim().Commands(3), expected) << c.op << " " << c.args[0];
    }
}

// On the 3xxx chips a refused argument answers 0 with TLIBC_ERR left at 0, unlike the 9705, which
// stores TLIBC_ERR_BAD_PARAMETER. A disk outside 0 to 4 is refused without logging anything.
TEST(EBox3xxxOutputs, BadArgumentsAreRefusedWithTheirMessageBeforeAnythingIsSent)
{
    struct Case {
        const char *op;
        std::vector<std::string> args;
        const char *message;  // after "%s:%d ", none when empty
    } cases[] = {
        {"FanControl", {"0"}, "Unsupport fan control"},
        {"FanControl", {"10"}, "Unsupport fan control"},
        {"LedRaidReadyControl", {"3"}, "Unsupport raid ready led control"},
        {"LedDiskStatusControl", {"5", "1"}, "Unsupport disk status led control"},
        {"LedDiskStatusAllControl", {"2"}, "Unsupport disk status led control"},
        // QE5 has five disks behind its chip: 0 to 4.
        {"LedDiskStatusControl", {"4", "5"}, ""},
        {"LedDiskStatusControl", {"4", "-1"}, ""},
    };
    for (const Case &c : cases) {
        Machine machine({Chip(3, "QE5")});
        // Syslog lines are counted before the call, so only the call's own line is checked.
        const size_t before = sandbox::Syslog().size();
        EXPECT_EQ(Call(3, "chip", c.op, c.args), (Result{0, 0, 1})) << c.op << " " << c.args[0];
        EXPECT_EQ(machine.sim().Commands(3), Commands{}) << c.op;
        const std::vector<sandbox::SyslogLine> log = sandbox::Syslog();
        if (*c.message == '\0') {
            EXPECT_EQ(log.size(), before) << c.op << "\n" << sandbox::SyslogText();
        } else {
            ASSERT_EQ(log.size(), before + 1) << c.op;
            // The message follows a "%s:%d " prefix, so only the tail after the space is compared.
            EXPECT_THAT(log.back().message, testing::EndsWith(std::string(" ") + c.message));
        }
    }
}

// A change of power state reads pin 4, writes the press 0x40 and then the release 0. The release
// comes 7000 ms after the press when switching off and 5 ms after when switching on. Asking for
// the present state sends only the read and answers 0.
TEST(EBox3xxxPower, APressOfThePowerLineSwitchesTheUnitAndOneInTheStateAskedDoesNothing)
{
    struct Case {
        bool on;       // the unit before
        const char *ask;
        int answer;
        Commands commands;
        std::vector<int64_t> times;
    } cases[] = {
        {true, "0", 1, {kRead4, 0x40, 0}, {0, 0, 7000 * kMs}},
        {false, "1", 1, {kRead4, 0x40, 0}, {0, 0, 5 * kMs}},
        {true, "1", 0, {kRead4}, {0}},
        {false, "0", 0, {kRead4}, {0}},
    };
    for (const Case &c : cases) {
        Machine machine({Chip(3, "QE5", "0", {c.on ? "on=1" : "on=0", "out=0x820"})});
        EXPECT_EQ(Call(3, "chip", "PowerControl", {c.ask}), (Result{c.answer, 0, 1})) << c.ask;
        EXPECT_EQ(machine.sim().Commands(3), c.commands) << c.ask;
        EXPECT_EQ(chipsim::CommandTimes(machine.sim(), 3), c.times) << c.ask;
        // After a press the unit's state has flipped. After a refusal it is unchanged.
        EXPECT_EQ(Call(3, "chip", "IsPowerOn").answer, c.answer == 1 ? !c.on : c.on) << c.ask;
    }
}

// With error_handle set to "yes", every operation answers a fixed value and sends nothing.
// Example: FanSpeedGet answers 6 and FanNumGet -1.
TEST(EBox3xxxPower, ErrorHandlingLeavesTheChipAloneWithFixedAnswers)
{
    struct Case {
        const char *op;
        std::vector<std::string> args;
        int answer;
    } cases[] = {
        {"PowerControl", {"0"}, 1}, {"FanSpeedGet", {}, 6},  {"IsPowerOn", {}, 1},     {"WhichFanErr", {}, 0},
        {"FanControl", {"1"}, 1},   {"PsuBuzzerMute", {}, 1}, {"FanNumGet", {}, -1},  {"MaxDiskGet", {}, -1},
    };
    for (const Case &c : cases) {
        chipsim::TestChip chip = Chip(3, "QR4");
        // The key is set on the chip info before the Machine is built from it.
        chip.info.extra[TOVA_EBOX_KEY_ERROR_HANDLE] = "yes";
        Machine machine({chip});
        EXPECT_EQ(Call(3, "chip", c.op, c.args), (Result{c.answer, 0, 1})) << c.op;
        EXPECT_EQ(machine.sim().Commands(3), Commands{}) << c.op;
    }
}

// FanSpeedGet answers 4 for bit 0x20 and 6 for 0x400, read from pin 4. A failed fan or a unit that
// is off answers 1. A supplies mask of 3 counts 2 and a mask of 2 counts 1. The button bit 0x8000
// and the switch are read from pin 5. A missing reply stores TLIBC_ERR_EXEC_FAILED.
TEST(EBox3xxxInputs, StatusAndPanelInputsGiveSpeedSuppliesButtonAndSwitch)
{
    struct Case {
        const char *model;
        std::vector<std::string> state;
        const char *op;
        Result result;
        Commands commands;
    } cases[] = {
        {"QE5", {"fanstate=1"}, "FanSpeedGet", {1, 0, 1}, {kRead4}},
        {"QE5", {"out=0x20"}, "FanSpeedGet", {4, 0, 1}, {kRead4}},
        {"QE5", {"out=0x400"}, "FanSpeedGet", {6, 0, 1}, {kRead4}},
        {"QE5", {"on=0", "out=0x20"}, "FanSpeedGet", {1, 0, 1}, {kRead4}},
        {"QR4", {"supplies=3"}, "RedundantPowerStatGet", {2, 0, 1, "value=0x3"}, {kRead4}},
        {"QR4", {"supplies=2"}, "RedundantPowerStatGet", {1, 0, 1, "value=0x2"}, {kRead4}},
        {"QE5X", {"out=0x8000"}, "IsPowerBtnDisabled", {1, 0, 1}, {kRead5}},
        {"QE5X", {}, "IsPowerBtnDisabled", {0, 0, 1}, {kRead5}},
        {"QE5X", {"switch=1"}, "SwitchModeGet", {1, 0, 1}, {kRead5}},
        {"QE5X", {"switch=0"}, "SwitchModeGet", {0, 0, 1}, {kRead5}},
        {"QE5", {"noreply=1"}, "FanSpeedGet", {1, TLIBC_ERR_EXEC_FAILED, 1}, {kRead4}},
        {"QE5X", {"failcmd=1"}, "SwitchModeGet", {-1, TLIBC_ERR_EXEC_FAILED, 1}, {kRead5}},
    };
    for (const Case &c : cases) {
        Machine machine({Chip(3, c.model, "0", c.state)});
        EXPECT_EQ(Call(3, "chip", c.op), c.result) << c.model << " " << c.op << " " << c.state.front();
        EXPECT_EQ(machine.sim().Commands(3), c.commands) << c.model << " " << c.op;
    }
}

TEST(EBox3xxxInputs, TheReadPrimitiveSendsThePinsCommandAndTakesTheReply)
{
    // "noreply=2" removes the reply to the second read only.
    Machine machine({Chip(3, "QE5", "0", {"out=0x13", "noreply=2"})});
    // The read command for pin n is n << 7, here 5 << 7 = 0x280.
    EXPECT_EQ(Call(3, "chip", "GpioAddrEncode", {"5"}).answer, 5 << 7);
    // A reply reaches the caller through the value field.
    EXPECT_EQ(Call(3, "chip", "ReadGpio", {"3"}), (Result{1, 0, 1, "value=0x4c"}));
    EXPECT_EQ(Call(3, "chip", "ReadGpio", {"3"}), (Result{0, TLIBC_ERR_EXEC_FAILED, 1, "value=0x5a5a"}))
        << "the second reply is missing";
    // Pin 0 is refused with TLIBC_ERR_BAD_PARAMETER before sending, and it reports the same 0x5a5a
    // as the failed read. That is why the list below has only two reads.
    EXPECT_EQ(Call(3, "chip", "ReadGpio", {"0"}), (Result{0, TLIBC_ERR_BAD_PARAMETER, 1, "value=0x5a5a"}));
    // WriteGpio sends its argument unchanged as the command.
    EXPECT_EQ(Call(3, "chip", "WriteGpio", {"0x8001"}), (Result{1, 0, 1}));
    EXPECT_EQ(machine.sim().Commands(3), (Commands{kRead3, kRead3, 0x8001}));
}

// The plain fan test reads at 0, 100 and 200 ms and stops at the first failing sample. The
// fanstate list gives the successive samples. Example: "0,1" fails on the second read, so there
// are two reads.
TEST(EBox3xxxFans, TheDefaultTestLooksThreeTimes100MsApartUntilItSeesTheFailure)
{
    struct Case {
        const char *fanState;
        int answer;
        std::vector<int64_t> times;
    } cases[] = {
        {"fanstate=0", 0, {0, 100 * kMs, 200 * kMs}},
        {"fanstate=0,0,1", 1, {0, 100 * kMs, 200 * kMs}},
        {"fanstate=0,1", 1, {0, 100 * kMs}},
        {"fanstate=1", 1, {0}},
    };
    for (const Case &c : cases) {
        // QE2 does not tell its fans apart.
        Machine machine({Chip(3, "QE2", "0", {c.fanState})});
        EXPECT_EQ(Call(3, "chip", "WhichFanErr"), (Result{c.answer, 0, 1})) << c.fanState;
        EXPECT_EQ(chipsim::CommandTimes(machine.sim(), 3), c.times) << c.fanState;
    }
}

// The model-aware test always takes three samples 100 ms apart. It answers the OR of the fan bits
// seen failing, limited to the model's fans. Example: 0x1 then 0x2 gives 0x3, and QE5 drops 0x4.
// On QR12 a third-sample 0x1 is answered as 0x4.
TEST(EBox3xxxFans, TheModelAwareTestTakesThreeSamplesAndReportsEveryFanSeenFailing)
{
    struct Case {
        const char *model;
        std::vector<std::string> state;
        int answer;
        uint32_t pin;
    } cases[] = {
        {"QE5", {"fans=0,0x2,0"}, 0x2, kRead1},
        {"QE5", {"fans=0x1,0,0x2"}, 0x3, kRead1},
        {"QE5", {"fans=0x4"}, 0, kRead1},  // QE5 has two fans
        // QR12: fans on pin 6, fans 0 and 2 wired to each other's bits.
        {"QR12", {"fanpin=6", "readback=3", "fans=0,0,0x1"}, 0x4, kRead6},
        {"QR12", {"fanpin=6", "readback=3", "fans=0x2"}, 0x2, kRead6},
        {"QR12X", {"fanpin=6", "readback=3", "fans=0x5"}, 0x5, kRead6},
    };
    for (const Case &c : cases) {
        Machine machine({Chip(3, c.model, "0", c.state)});
        EXPECT_EQ(Call(3, "chip", "WhichFanErr"), (Result{c.answer, 0, 1})) << c.model << " " << c.state.back();
        EXPECT_EQ(machine.sim().Commands(3), (Commands{c.pin, c.pin, c.pin})) << c.model;
        EXPECT_EQ(chipsim::CommandTimes(machine.sim(), 3), (std::vector<int64_t>{0, 100 * kMs, 200 * kMs}));
    }
    // A unit that is off answers 0 even with both fan bits failing.
    Machine off({Chip(3, "QE5", "0", {"on=0", "fans=0x3"})});
    EXPECT_EQ(Call(3, "chip", "WhichFanErr"), (Result{0, 0, 1})) << "a unit powered off";
}

// For this chained chip, the pin 6 readback replaces pin 3 in the rebuild reads. Setting all disks
// writes 0x1F, with 0x2 already among those bits.
TEST(EBox3xxxOutputs, AChainedChipOfThePin6ModelsReadsItsOutputsBackOnPin6)
{
    chipsim::TestChip chained = Chip(4, "QR12", "1", {"readback=6", "fanpin=1", "out=0x2"});
    Machine machine({chained});
    EXPECT_EQ(Call(4, "chip", "LedDiskStatusAllControl", {"4"}), (Result{1, 0, 1}));
    EXPECT_EQ(machine.sim().Commands(4), (Commands{kRead6, kRead4, kRead5, 0x1F}));
}

// The buzzer writes the rebuilt word, then the word with 0x2000 set 10 µs later, then the word
// again 10 µs after that. PowerBtnDisableSet first reads pin 5 and rebuilds and writes only when
// bit 0x8000 has to change, so the second "1" sends only kRead5.
TEST(EBox3xxxOutputs, TheBuzzerPulseAndThePowerButtonKeepTheOtherOutputs)
{
    Machine machine({Chip(3, "QR4", "0", {"out=0x821"}), Chip(5, "QE5X", "0", {"out=0x400"})});
    EXPECT_EQ(Call(3, "chip", "PsuBuzzerMute"), (Result{1, 0, 1}));
    EXPECT_EQ(machine.sim().Commands(3), (Commands{kRead3, kRead4, kRead5, 0x821, 0x2821, 0x821}));
    EXPECT_EQ(chipsim::CommandTimes(machine.sim(), 3), (std::vector<int64_t>{0, 0, 0, 0, 10 * kUs, 20 * kUs}));

    EXPECT_EQ(Call(5, "chip", "PowerBtnDisableSet", {"1"}), (Result{1, 0, 1}));
    EXPECT_EQ(Call(5, "chip", "PowerBtnDisableSet", {"1"}), (Result{1, 0, 1})) << "already disabled";
    EXPECT_EQ(Call(5, "chip", "PowerBtnDisableSet", {"0"}), (Result{1, 0, 1}));
    EXPECT_EQ(machine.sim().Commands(5), (Commands{kRead5, kRead3, kRead4, kRead5, 0x8400, kRead5, kRead5, kRead3,
                                                   kRead4, kRead5, 0x400}));
}

// A write that fails inside a pulse ends it there, and the semaphore is
// given back all the same: the next operation of the same process runs.
TEST(EBox3xxxOutputs, APulseThatFailsHalfWayStillGivesTheSemaphoreBack)
{
    struct Case {
        const char *model;
        const char *op;
        std::vector<std::string> args;
        const char *failcmd;
        Commands commands;
    } cases[] = {
        {"QR4", "PsuBuzzerMute", {}, "failcmd=5", {kRead3, kRead4, kRead5, 0x1, 0x2001}},
        {"QR4", "PowerControl", {"0"}, "failcmd=2", {kRead4, 0x40}},
    };
    for (const Case &c : cases) {
        Machine machine({Chip(3, c.model, "0", {"out=0x1", c.failcmd})});
        EXPECT_EQ(Call(3, "chip", c.op, c.args), (Result{0, TLIBC_ERR_EXEC_FAILED, 1})) << c.op << " " << c.failcmd;
        EXPECT_EQ(machine.sim().Commands(3), c.commands) << c.op << " " << c.failcmd;
    }
}

// The release of a press that went out is written again when it fails, under
// the same hold of the semaphore: a line left pressed stays so, like a power
// button held down, until some later change writes the pin. A release that
// never goes out fails the change.
TEST(EBox3xxxPower, AReleaseThatFailsIsWrittenAgainAndOneThatKeepsFailingFailsTheChange)
{
    {
        // The third command, the release 0, fails once. It is written again and the call answers
        // 1.
        Machine machine({Chip(3, "QR4", "0", {"on=0", "failcmd=3"})});
        const Result result = Call(3, "chip", "PowerControl", {"1"});
        EXPECT_EQ(result.answer, 1);
        EXPECT_EQ(result.sem, 1);
        EXPECT_EQ(machine.sim().Commands(3), (Commands{kRead4, 0x40, 0, 0}));
        EXPECT_EQ(Call(3, "chip", "IsPowerOn").answer, 1) << "the release did not end the press";
    }
    {
        // From the third command on every write fails, so the release is repeated until the call
        // gives up with an error logged.
        Machine machine({Chip(3, "QR4", "0", {"on=0", "failfrom=3"})});
        EXPECT_EQ(Call(3, "chip", "PowerControl", {"1"}), (Result{0, TLIBC_ERR_EXEC_FAILED, 1}));
        const Commands commands = machine.sim().Commands(3);
        ASSERT_GT(commands.size(), 3u) << "the release was not written again";
        EXPECT_EQ(Commands(commands.begin(), commands.begin() + 2), (Commands{kRead4, 0x40}));
        // Every command after the read and the press must be the release 0.
        EXPECT_EQ(std::count(commands.begin() + 2, commands.end(), 0u), static_cast<long>(commands.size()) - 2)
            << "something else than the release came after the press";
        EXPECT_TRUE(LoggedAt(LOG_ERR, "ebox/ebox_gpio_info_set.cpp:[0-9]+ Write GPIO fail")) << sandbox::SyslogText();
    }
}

}  // namespace
