// The 9705 family's operations against simulated chips: every read and
// write in the strobe protocol (the simulator fails the test on a step out
// of order), what each operation answers and what it stores in TLIBC_ERR.
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/tlibc.h"
#include "tests/ebox/chip_sim.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using chipsim::Call;
using chipsim::Chip;
using chipsim::kMs;
using chipsim::kUs;
using chipsim::Machine;
using chipsim::Result;
using Commands = std::vector<uint32_t>;

// Read and Write return the strobe sequence of one pin read or one data write. The index
// arithmetic below treats each as three commands.
Commands Read(int pin)
{
    return chipsim::Read9705(pin);
}

Commands Write(uint32_t data)
{
    return chipsim::Write9705(data);
}

using chipsim::Join;

constexpr uint32_t kLeds = 0x400;      // pin 17
constexpr uint32_t kControl = 0x1000;  // pin 20

// Pins 16 to 30 encode as (pin - 16) << 10, for example 17 gives 0x400 and 30 gives 0x3800. Any
// other pin encodes as 0xFF.
TEST(EBox9705Gpio, PinsEncodeTheirAddressAndThoseWithoutOneGive0xFF)
{
    Machine machine({Chip(3, "QS5")});
    const std::pair<const char *, int> cases[] = {{"15", 0xFF}, {"16", 0}, {"17", 0x400}, {"20", 0x1000},
                                                  {"30", 0x3800}, {"31", 0xFF}, {"0", 0xFF}};
    for (const auto &[pin, address] : cases)
        EXPECT_EQ(Call(3, "chip", "GpioAddrEncode", {pin}).answer, address) << pin;
}

// Both pins start at the same values in every case, so the results differ only by model. Example:
// on QS12P, 0x1004 goes out as 0x1008, while writes to pin 17 and on QS12 are unchanged.
TEST(EBox9705Gpio, ReadsAndWritesFollowTheStrobesAndTheModelsSwapPin20Lines)
{
    struct Case {
        const char *model;
        const char *op;
        std::vector<std::string> args;
        Result result;
        Commands commands;
    } cases[] = {
        {"QS5", "ReadGpio", {"17"}, {1, 0, 1, "value=0x41"}, Read(17)},
        {"QS5", "ReadGpio", {"20"}, {1, 0, 1, "value=0x1"}, Read(20)},
        // Reads of pin 20 on QS12 exchange bits 0 and 1, not of another pin.
        {"QS12", "ReadGpio", {"20"}, {1, 0, 1, "value=0x2"}, Read(20)},
        {"QS12", "ReadGpio", {"17"}, {1, 0, 1, "value=0x41"}, Read(17)},
        {"QS5", "WriteGpio", {"0x1004"}, {1, 0, 1}, Write(0x1004)},
        // Writes to pin 20 on QS12P exchange bits 2 and 3.
        {"QS12P", "WriteGpio", {"0x1004"}, {1, 0, 1}, Write(0x1008)},
        {"QS12P", "WriteGpio", {"0x404"}, {1, 0, 1}, Write(0x404)},
        {"QS12", "WriteGpio", {"0x1004"}, {1, 0, 1}, Write(0x1004)},
    };
    for (const Case &c : cases) {
        Machine machine({Chip(3, c.model, "0", {"pin17=0x41", "pin20=0x1"})});
        EXPECT_EQ(Call(3, "chip", c.op, c.args), c.result) << c.model << " " << c.op << " " << c.args[0];
        EXPECT_EQ(machine.sim().Commands(3), c.commands) << c.model << " " << c.op << " " << c.args[0];
    }
}

TEST(EBox9705Gpio, AFailedStepOrAMissingReplyFailsTheRead)
{
    // A failed first or second command, or a missing reply, each answer 0 with 0x5a5a as the
    // value.
    for (const char *fault : {"failcmd=1", "failcmd=2", "noreply=1"}) {
        Machine machine({Chip(3, "QS5", "0", {fault})});
        EXPECT_EQ(Call(3, "chip", "ReadGpio", {"17"}), (Result{0, TLIBC_ERR_EXEC_FAILED, 1, "value=0x5a5a"}))
            << fault;
    }
    Machine machine({Chip(3, "QS5", "0", {"failcmd=2"})});
    EXPECT_EQ(Call(3, "chip", "WriteGpio", {"0x401"}), (Result{0, TLIBC_ERR_EXEC_FAILED, 1}));
    // The write stops at its failing second command, so only two commands are recorded.
    EXPECT_EQ(machine.sim().Commands(3), (Commands{0x701, 0x601}));
}

// The simulator itself: a step out of order is an error, which would fail
// the test that made it.
TEST(EBox9705Gpio, TheSimulatedChipTakesOnlyTheStrobeSequences)
{
    Machine machine({Chip(3, "QS5")});
    // Writes go straight to the chip's gpio file, skipping the library's strobe sequences.
    const std::string gpio = eboxfix::HostPath(3) + TOVA_EBOX_GPIO_FILE;
    struct Case {
        const char *what;
        Commands commands;
        bool readsReply;
    } cases[] = {
        {"read strobe without the address first", {0x500}, false},
        {"write strobe on other data", {0x741, 0x642}, false},
        {"both strobes low", {0x400}, false},
        {"reply read outside a read strobe", {0x700}, true},
        {"release on another address", {0x700, 0x500, 0xB00}, false},
        {"a write to an input pin", {0xB01, 0xA01}, false},
    };
    for (const Case &c : cases) {
        for (uint32_t command : c.commands)
            ASSERT_EQ(TOVAEBoxGpioCmdWrite(gpio.c_str(), command), 1) << c.what;
        uint32_t reply = 0;
        if (c.readsReply) {
            EXPECT_EQ(TOVAEBoxGpioReplyGet(gpio.c_str(), &reply), 0) << c.what;
        }
        // Each case expects exactly one error, so the errors of earlier cases must not remain.
        EXPECT_EQ(machine.sim().TakeErrors().size(), 1u) << c.what;
        // Back to both strobes high for the next.
        ASSERT_EQ(TOVAEBoxGpioCmdWrite(gpio.c_str(), 0x700), 1);
    }
    // A proper read, write and read produce no error, which shows the step back to 0x700 left the
    // chip in order.
    for (uint32_t command : Join({Read(17), Write(kLeds | 0x3), Read(17)}))
        ASSERT_EQ(TOVAEBoxGpioCmdWrite(gpio.c_str(), command), 1);
    EXPECT_EQ(machine.sim().TakeErrors(), std::vector<std::string>{});
}

// Each change reads its pin once and writes it back with only its bits changed, and the press bit
// 0x10 of pin 20 is cleared along the way. Example: from 0x3F, raid-ready mode 1 writes 0x27 and
// fan mode 5 writes 0x2D. On pin 17 from 0x43, LedDiskLight 1 clears 0x40 and DeepSleepLedCtl 1
// sets 0x80.
TEST(EBox9705Outputs, EachChangeReadsItsPinAndWritesItBackWithOnlyItsOwnBits)
{
    struct Case {
        const char *op;
        std::vector<std::string> args;
        int pin;
        uint32_t written;  // the data, with the address
    } cases[] = {
        {"LedRaidReadyControl", {"0"}, 20, kControl | 0x23},
        {"LedRaidReadyControl", {"1"}, 20, kControl | 0x27},
        {"LedRaidReadyControl", {"2"}, 20, kControl | 0x2B},
        {"LedRaidReadyControl", {"5"}, 20, kControl | 0x2F},
        {"FanControl", {"1"}, 20, kControl | 0x2F},
        {"FanControl", {"2"}, 20, kControl | 0x2E},
        {"FanControl", {"4"}, 20, kControl | 0x2E},
        {"FanControl", {"5"}, 20, kControl | 0x2D},
        {"FanControl", {"6"}, 20, kControl | 0x2C},
        {"LedDiskStatusControl", {"4", "4"}, 17, kLeds | 0x53},
        {"LedDiskStatusControl", {"3", "0"}, 17, kLeds | 0x42},
        {"LedDiskStatusAllControl", {"4"}, 17, kLeds | 0x5F},
        {"LedDiskStatusAllControl", {"3"}, 17, kLeds | 0x40},
        {"DeepSleepLedCtl", {"1"}, 17, kLeds | 0xC3},
        {"DeepSleepLedCtl", {"0"}, 17, kLeds | 0x43},
        {"LedDiskLight", {"1"}, 17, kLeds | 0x03},
        {"LedDiskLight", {"0"}, 17, kLeds | 0x43},
    };
    for (const Case &c : cases) {
        // Pin 20 stands with the power line pressed: no change but the
        // press itself keeps it so.
        Machine machine({Chip(3, "QS24", "0", {"pin17=0x43", "pin20=0x3F"})});
        EXPECT_EQ(Call(3, "chip", c.op, c.args), (Result{1, 0, 1})) << c.op << " " << c.args[0];
        EXPECT_EQ(machine.sim().Commands(3), Join({Read(c.pin), Write(c.written)})) << c.op << " " << c.args[0];
    }
}

// On the 9705 a refused argument answers 0, stores TLIBC_ERR_BAD_PARAMETER and sends nothing. The
// refused values include raid-ready modes 3, 4 and 6 and disk status 2.
TEST(EBox9705Outputs, BadArgumentsAreRefusedWith0x0D00BeforeAnythingIsSent)
{
    struct Case {
        const char *op;
        std::vector<std::string> args;
    } cases[] = {
        {"LedRaidReadyControl", {"3"}}, {"LedRaidReadyControl", {"4"}},     {"LedRaidReadyControl", {"6"}},
        {"FanControl", {"0"}},          {"FanControl", {"10"}},             {"LedDiskStatusAllControl", {"5"}},
        {"LedDiskStatusControl", {"4", "5"}},
        // A negative disk would shift into another line of the pin.
        {"LedDiskStatusControl", {"4", "-1"}},
        {"LedDiskStatusControl", {"3", "-2"}},
        {"LedDiskStatusControl", {"2", "0"}},
    };
    for (const Case &c : cases) {
        Machine machine({Chip(3, "QS24")});
        EXPECT_EQ(Call(3, "chip", c.op, c.args), (Result{0, TLIBC_ERR_BAD_PARAMETER, 1}))
            << c.op << " " << c.args.back();
        EXPECT_EQ(machine.sim().Commands(3), Commands{}) << c.op << " " << c.args.back();
    }
}

TEST(EBox9705Power, APressOfThePowerLineSwitchesTheUnitAndOneInTheStateAskedDoesNothing)
{
    // The power state is read from pin 18 three times.
    const Commands isPowerOn = Join({Read(18), Read(18), Read(18)});
    struct Case {
        bool on;
        const char *ask;
        int answer;
        Commands commands;
        int64_t held;
    } cases[] = {
        {true, "0", 1, Join({isPowerOn, Write(kControl | 0x10), Write(kControl)}), 7000 * kMs},
        {false, "1", 1, Join({isPowerOn, Write(kControl | 0x10), Write(kControl)}), 5 * kMs},
        {true, "1", 0, isPowerOn, 0},
        {false, "0", 0, isPowerOn, 0},
    };
    for (const Case &c : cases) {
        Machine machine({Chip(3, "QS24", "0", {c.on ? "on=1" : "on=0", "pin20=0x2"})});
        EXPECT_EQ(Call(3, "chip", "PowerControl", {c.ask}), (Result{c.answer, 0, 1})) << c.ask;
        EXPECT_EQ(machine.sim().Commands(3), c.commands) << c.ask;
        const std::vector<int64_t> times = chipsim::CommandTimes(machine.sim(), 3);
        if (c.answer == 1) {
            // Between the press's write strobe and the release's.
            EXPECT_EQ(times[13] - times[10], c.held) << c.ask;
            // Everything before the press happens at time 0, so the release's last command ends
            // exactly at the hold time.
            EXPECT_EQ(times.back(), c.held) << c.ask;
        }
        EXPECT_EQ(Call(3, "chip", "IsPowerOn").answer, c.answer == 1 ? !c.on : c.on) << c.ask;
    }
}

TEST(EBox9705Power, ErrorHandlingLeavesTheChipAloneWithFixedAnswers)
{
    struct Case {
        const char *op;
        std::vector<std::string> args;
        int answer;
        int err;
    } cases[] = {
        {"PowerControl", {"0"}, 1, 0},       {"FanSpeedGet", {}, 6, 0},          {"IsPowerOn", {}, 1, 0},
        {"WhichFanErr", {}, 0, 0},           {"FanControl", {"1"}, 1, 0},        {"PsuBuzzerMute", {}, 1, 0},
        {"LedDiskLight", {"1"}, 0, 0},       {"DeepSleepLedCtl", {"1"}, 0, 0},   {"IsPowerBtnDisabled", {}, 0, 0},
        {"RedundantPowerStatGet", {}, 255, 0}, {"SwitchModeGet", {}, -2, 0},      {"FanNumGet", {}, -1, 0},
        {"PowerBtnDisableSet", {"1"}, 1, 0}, {"LedDiskStatusControl", {"4", "1"}, 1, 0},
    };
    // With error_handle set, every operation answers a fixed value, stores 0 and sends nothing.
    for (const Case &c : cases) {
        chipsim::TestChip chip = Chip(3, "QS5P");
        chip.info.extra[TOVA_EBOX_KEY_ERROR_HANDLE] = "yes";
        Machine machine({chip});
        const Result result = Call(3, "chip", c.op, c.args);
        EXPECT_EQ(result.answer, c.answer) << c.op;
        EXPECT_EQ(result.err, c.err) << c.op;
        EXPECT_EQ(machine.sim().Commands(3), Commands{}) << c.op;
    }
    // Without "error_handle" the chip cannot say: the operations refuse.
    chipsim::TestChip chip = Chip(3, "QS5P");
    // clear() drops every extra key, error_handle among them.
    chip.info.extra.clear();
    Machine machine({chip});
    // PowerControl refuses with TLIBC_ERR_EXEC_FAILED, while LedDiskStatusControl gives
    // TLIBC_ERR_NOT_SUPPORTED.
    EXPECT_EQ(Call(3, "chip", "PowerControl", {"0"}), (Result{0, TLIBC_ERR_EXEC_FAILED, 1}));
    EXPECT_EQ(Call(3, "chip", "LedDiskStatusControl", {"4", "1"}), (Result{0, TLIBC_ERR_NOT_SUPPORTED, 1}));
    // It stores no code of its own: the reader's stands.
    EXPECT_EQ(Call(3, "chip", "FanSpeedGet"), (Result{1, TLIBC_ERR_KEY_NOT_FOUND, 1}));
    EXPECT_EQ(machine.sim().Commands(3), Commands{});
}

// WhichFanErr and RedundantPowerStatGet first check the power state with three reads of pin 18,
// and read pin 18 once more only when the unit is on. A unit that is off answers 0. The switch is
// read from pin 19 and the button bit 0x20 from pin 20. A missing reply cuts the pin 19 read short
// after two commands.
TEST(EBox9705Inputs, InputsGivePowerFansSuppliesSpeedButtonAndSwitch)
{
    const Commands isPowerOn = Join({Read(18), Read(18), Read(18)});
    struct Case {
        const char *model;
        std::vector<std::string> state;
        const char *op;
        Result result;
        Commands commands;
    } cases[] = {
        {"QS12", {"fans=0x5"}, "WhichFanErr", {5, 0, 1}, Join({isPowerOn, Read(18)})},
        {"QS12", {"fans=0x1C"}, "WhichFanErr", {4, 0, 1}, Join({isPowerOn, Read(18)})},  // three fans
        {"QS12", {"fans=0x5", "on=0"}, "WhichFanErr", {0, 0, 1}, isPowerOn},
        {"QS5P", {"supplies=3"}, "RedundantPowerStatGet", {2, 0, 1, "value=0x3"}, Join({isPowerOn, Read(18)})},
        {"QS5P", {"supplies=1"}, "RedundantPowerStatGet", {1, 0, 1, "value=0x1"}, Join({isPowerOn, Read(18)})},
        {"QS5P", {"on=0", "supplies=3"}, "RedundantPowerStatGet", {0, 0, 1, "value=0x0"}, isPowerOn},
        {"QS5", {"switch=1"}, "SwitchModeGet", {1, 0, 1}, Read(19)},
        {"QS5", {"pin20=0x20"}, "IsPowerBtnDisabled", {1, 0, 1}, Read(20)},
        {"QS5", {"pin20=0x1F"}, "IsPowerBtnDisabled", {0, 0, 1}, Read(20)},
        {"QS5", {"noreply=1"}, "SwitchModeGet", {-1, TLIBC_ERR_EXEC_FAILED, 1}, {0xF00, 0xD00}},
    };
    for (const Case &c : cases) {
        Machine machine({Chip(3, c.model, "0", c.state)});
        EXPECT_EQ(Call(3, "chip", c.op), c.result) << c.model << " " << c.op << " " << c.state.front();
        EXPECT_EQ(machine.sim().Commands(3), c.commands) << c.model << " " << c.op << " " << c.state.front();
    }
}

// After each FanControl mode, FanSpeedGet answers 1 for mode 1, 4 for modes 2 to 4, 5 for mode 5
// and 6 for mode 7. A failing fan answers 1 even when pin 20 is 0.
TEST(EBox9705Inputs, TheSpeedReadBackFollowsTheModeAndFailingFansGiveFullSpeed)
{
    struct Case {
        const char *mode;
        int code;
    } cases[] = {{"1", 1}, {"2", 4}, {"3", 4}, {"4", 4}, {"5", 5}, {"7", 6}};
    for (const Case &c : cases) {
        Machine machine({Chip(3, "QS24")});
        ASSERT_EQ(Call(3, "chip", "FanControl", {c.mode}).answer, 1);
        EXPECT_EQ(Call(3, "chip", "FanSpeedGet"), (Result{c.code, 0, 1})) << c.mode;
    }
    Machine failing({Chip(3, "QS24", "0", {"pin20=0x0", "fans=0x2"})});
    EXPECT_EQ(Call(3, "chip", "FanSpeedGet"), (Result{1, 0, 1}));
}

TEST(EBox9705Outputs, TheBuzzerPulseAndThePowerButtonKeepTheOtherLines)
{
    Machine machine({Chip(3, "QS5P", "0", {"pin17=0x41", "pin20=0x3"})});
    EXPECT_EQ(Call(3, "chip", "PsuBuzzerMute"), (Result{1, 0, 1}));
    EXPECT_EQ(machine.sim().Commands(3),
              Join({Read(17), Write(kLeds | 0x41), Write(kLeds | 0x61), Write(kLeds | 0x41)}));
    const std::vector<int64_t> times = chipsim::CommandTimes(machine.sim(), 3);
    // Indices 4, 7 and 10 are the middle commands of the three writes, so the writes come 10 µs
    // apart.
    EXPECT_EQ(times[7] - times[4], 10 * kUs);
    EXPECT_EQ(times[10] - times[7], 10 * kUs);

    Machine button({Chip(4, "QS5", "0", {"pin20=0x3"})});
    EXPECT_EQ(Call(4, "chip", "PowerBtnDisableSet", {"1"}), (Result{1, 0, 1}));
    EXPECT_EQ(Call(4, "chip", "PowerBtnDisableSet", {"1"}), (Result{1, 0, 1})) << "already disabled";
    // The first call reads pin 20 once to check and once more before writing 0x23, with 0x20 set.
    // The second call finds the bit set and only reads.
    EXPECT_EQ(button.sim().Commands(4), Join({Read(20), Read(20), Write(kControl | 0x23), Read(20)}));
}

TEST(EBox9705Outputs, APulseThatFailsHalfWayStillGivesTheSemaphoreBack)
{
    // The buzzer's second write: its read and first write take six commands.
    Machine machine({Chip(3, "QS5P", "0", {"pin17=0x1", "failcmd=8"})});
    EXPECT_EQ(Call(3, "chip", "PsuBuzzerMute"), (Result{0, TLIBC_ERR_EXEC_FAILED, 1}));
    // Three read commands and three write commands come first. The second write's first command
    // goes out, its second fails, and the third write never starts.
    EXPECT_EQ(machine.sim().Commands(3), Join({Read(17), Write(kLeds | 0x1), {kLeds | 0x321, kLeds | 0x221}}));
}

// The release of a press that went out is written again when it fails, under
// the same hold of the semaphore; a release that never goes out fails the
// change.
TEST(EBox9705Power, AReleaseThatFailsIsWrittenAgainAndOneThatKeepsFailingFailsTheChange)
{
    // Nine reading commands plus the three-command press, twelve in all.
    const Commands pressed = Join({Read(18), Read(18), Read(18), Write(kControl | 0x10)});
    {
        // The release's write strobe: its first command went out.
        Machine machine({Chip(4, "QS24", "0", {"on=0", "failcmd=14"})});
        const Result result = Call(4, "chip", "PowerControl", {"1"});
        EXPECT_EQ(result.answer, 1);
        EXPECT_EQ(result.sem, 1);
        // The release's second command fails once. The whole release is then written again and the
        // call answers 1.
        EXPECT_EQ(machine.sim().Commands(4), Join({pressed, {kControl | 0x300, kControl | 0x200}, Write(kControl)}));
        EXPECT_EQ(Call(4, "chip", "IsPowerOn").answer, 1) << "the release did not end the press";
    }
    {
        // From the release's first command on, every command fails, so each retry stops at that
        // first command.
        Machine machine({Chip(4, "QS24", "0", {"on=0", "failfrom=13"})});
        EXPECT_EQ(Call(4, "chip", "PowerControl", {"1"}), (Result{0, TLIBC_ERR_EXEC_FAILED, 1}));
        const Commands commands = machine.sim().Commands(4);
        ASSERT_GT(commands.size(), pressed.size() + 1) << "the release was not written again";
        EXPECT_EQ(Commands(commands.begin(), commands.begin() + static_cast<long>(pressed.size())), pressed);
        // Every command after the press must be the release's first command repeated.
        EXPECT_EQ(std::count(commands.begin() + static_cast<long>(pressed.size()), commands.end(), kControl | 0x300),
                  static_cast<long>(commands.size() - pressed.size()))
            << "something else than the release came after the press";
    }
}

}  // namespace
