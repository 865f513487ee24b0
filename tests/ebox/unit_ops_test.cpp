// A unit handle's operations against simulated chips: most go to the head
// chip, some to every chip of the chain, the disk LED to the chip that holds
// the disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/tlibc.h"
#include "tests/ebox/chip_sim.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using chipsim::Call;
using chipsim::Machine;
using chipsim::Result;
using chipsim::TestChip;
using Commands = std::vector<uint32_t>;

constexpr uint32_t kLeds = 0x400;  // pin 17

using chipsim::Join;

Commands Read(uint32_t address)
{
    return chipsim::Read9705(16 + static_cast<int>(address >> 10));
}

Commands Write(uint32_t data)
{
    return chipsim::Write9705(data);
}

// A chip of a unit on SATA host "ata1" with three disks, named from first.
TestChip UnitChip(int host, const std::string &unique, const std::string &emid, char first,
                  std::vector<std::string> state = {})
{
    TestChip chip = chipsim::Chip(host, unique, emid, std::move(state));
    chip.info.devices.clear();
    for (char disk = first; disk < first + 3; ++disk)
        chip.info.devices += std::string(chip.info.devices.empty() ? "" : ",") + "/dev/sd" + disk;
    chip.info.extra[TOVA_EBOX_KEY_SATA_HOST] = "ata1";
    chip.info.extra[TOVA_EBOX_KEY_PORT_NO] = "1";
    return chip;
}

// A unit of three QS24 chips with three disks behind each: the head on
// host 3, then hosts 4 and 5.
std::vector<TestChip> ThreeChips(const std::string &unique = "QS24")
{
    return {UnitChip(3, unique, "0", 'b'), UnitChip(4, unique, "1", 'e'), UnitChip(5, unique, "2", 'h')};
}

TEST(EBoxUnitOperations, TheDiskLedGoesToTheChipThatHoldsTheDisk)
{
    struct Case {
        const char *disk;
        int answer;
        int err;
        int host;      // the chip that took it, 0 for none
        uint32_t bit;  // the disk's LED on that chip
    } cases[] = {
        {"0", 1, 0, 3, 0x1},
        {"4", 1, 0, 4, 0x2},  // the first chained chip's disk 1
        {"8", 1, 0, 5, 0x4},
        {"9", 0, 0, 0, 0},
        // Below the first disk: the head refuses it.
        {"-1", 0, TLIBC_ERR_BAD_PARAMETER, 0, 0},
    };
    for (const Case &c : cases) {
        Machine machine(ThreeChips());
        EXPECT_EQ(Call(3, "unit", "LedDiskStatusControl", {"4", c.disk}), (Result{c.answer, c.err, 1})) << c.disk;
        for (int host : {3, 4, 5}) {
            const Commands expected = host == c.host ? Join({Read(kLeds), Write(kLeds | c.bit)}) : Commands{};
            EXPECT_EQ(machine.sim().Commands(host), expected) << c.disk << " host" << host;
        }
    }
}

TEST(EBoxUnitOperations, CountsListsAndLightsGoOverEveryChip)
{
    Machine machine(ThreeChips());
    EXPECT_EQ(Call(3, "unit", "MaxDiskGet"), (Result{9, 0, 1}));
    // The lists join without anything between them, into an empty text
    // whatever the buffer held before.
    EXPECT_EQ(Call(3, "unit", "DiskPathGet", {"512", "stale text"}),
              (Result{1, 0, 1, "text=/dev/sdb,/dev/sdc,/dev/sdd/dev/sde,/dev/sdf,/dev/sdg/dev/sdh,/dev/sdi,/dev/sdj"}));
    EXPECT_EQ(Call(3, "unit", "DiskPathGet", {"511", "stale text"}), (Result{0, 0, 1, "text=stale text"}));
    EXPECT_EQ(Call(3, "unit", "LedDiskStatusAllControl", {"4"}), (Result{1, 0, 1}));
    EXPECT_EQ(Call(3, "unit", "LedDiskLight", {"1"}), (Result{1, 0, 1}));
    for (int host : {3, 4, 5})
        EXPECT_EQ(machine.sim().Commands(host),
                  Join({Read(kLeds), Write(kLeds | 0x1F), Read(kLeds), Write(kLeds | 0x1F)}))
            << host;
}

TEST(EBoxUnitOperations, ForwardedOperationsReachOnlyTheHead)
{
    Machine machine(ThreeChips());
    EXPECT_EQ(Call(3, "unit", "FanControl", {"5"}), (Result{1, 0, 1}));
    EXPECT_EQ(Call(3, "unit", "DeepSleepLedCtl", {"1"}), (Result{1, 0, 1}));
    EXPECT_EQ(Call(3, "unit", "FanNumGet"), (Result{4, 0, 1}));
    EXPECT_EQ(Call(3, "unit", "UniqueGet"), (Result{1, 0, 1, "text=Quorvane-QS24"}));
    // QS24 has one supply: the head has neither its state nor the buzzer.
    EXPECT_EQ(Call(3, "unit", "RedundantPowerStatGet"), (Result{0, 0, 1, "value=0x5a"})) << "flags left alone";
    EXPECT_EQ(Call(3, "unit", "PsuBuzzerMute"), (Result{-1, 0, 1}));
    EXPECT_EQ(Call(3, "unit", "IsSupportPowerBtnDisable"), (Result{1, 0, 1}));
    EXPECT_EQ(machine.sim().Commands(3),
              Join({Read(0x1000), Write(0x1001), Read(kLeds), Write(kLeds | 0x80)}));
    EXPECT_EQ(machine.sim().Commands(4), Commands{});
    EXPECT_EQ(machine.sim().Commands(5), Commands{});
}

TEST(EBoxUnitOperations, AllDiskLedsChangeOnlyTheChipsThatDriveThem)
{
    // QE5's chained chips are not driven: the head's answer is the unit's.
    Machine machine({UnitChip(3, "QE5", "0", 'b', {"out=0x800"}), UnitChip(4, "QE5", "1", 'e')});
    EXPECT_EQ(Call(3, "unit", "LedDiskStatusAllControl", {"4"}), (Result{1, 0, 1}));
    EXPECT_EQ(machine.sim().Commands(3), (Commands{3 << 7, 4 << 7, 5 << 7, 0x81F}));
    EXPECT_EQ(machine.sim().Commands(4), Commands{});
}

TEST(EBoxUnitOperations, AnyChipInErrorHandlingPutsTheUnitInIt)
{
    struct Case {
        const char *what;
        const char *last;  // the last chip's "error_handle", none when empty
        Result result;
    } cases[] = {
        {"none", "no", {1, 0, 1, "value=0x0"}},
        {"only the last", "yes", {1, 0, 1, "value=0x1"}},
        // The caller's flag stays as it was.
        {"the last cannot say", "", {0, TLIBC_ERR_KEY_NOT_FOUND, 1, "value=0x7"}},
    };
    for (const Case &c : cases) {
        std::vector<TestChip> chips = ThreeChips();
        if (*c.last == '\0')
            chips[2].info.extra.erase(TOVA_EBOX_KEY_ERROR_HANDLE);
        else
            chips[2].info.extra[TOVA_EBOX_KEY_ERROR_HANDLE] = c.last;
        Machine machine(chips);
        EXPECT_EQ(Call(3, "unit", "ErrorProcessGet"), c.result) << c.what;
    }
}

TEST(EBoxUnitOperations, WaitAndSignalRefuseWithoutTouchingAnySemaphore)
{
    Machine machine(ThreeChips());
    EXPECT_EQ(Call(3, "unit", "Wait"), (Result{1, 0, 1}));
    EXPECT_THAT(sandbox::Syslog().back().message, testing::EndsWith(" This function should not be called!!!"));
    EXPECT_EQ(Call(3, "unit", "Signal"), (Result{1, 0, 1}));
    EXPECT_THAT(sandbox::Syslog().back().message, testing::EndsWith(" This function should not be called!!!."));
}

TEST(EBoxUnitOperations, TheHeadsModelDecidesWhetherThePowerButtonCanBeDisabled)
{
    const std::pair<const char *, int> cases[] = {{"QE5", 0}, {"QE5X", 1}, {"QS5", 1}, {"ZZ9", 0}};
    for (const auto &[unique, supported] : cases) {
        Machine machine({UnitChip(3, unique, "0", 'b')});
        EXPECT_EQ(Call(3, "unit", "IsSupportPowerBtnDisable"), (Result{supported, 0, 1})) << unique;
    }
}

TEST(EBoxUnitOperations, AUnitOfAnUnknownModelHasNoDiskCountAndNoLists)
{
    Machine machine({UnitChip(3, "ZZ9", "0", 'b')});
    EXPECT_EQ(Call(3, "unit", "UniqueGet"), (Result{1, 0, 1, "text=Unknown"}));
    EXPECT_EQ(Call(3, "unit", "MaxDiskGet"), (Result{-1, 0, 1}));
    EXPECT_THAT(sandbox::Syslog().back().message, testing::EndsWith(" failed to get disk number of host 3"));
    // The count of -1 sizes no buffer.
    EXPECT_EQ(Call(3, "unit", "DiskPathGet", {"512"}), (Result{0, 0, 1, "text="}));
    EXPECT_THAT(sandbox::Syslog().back().message, testing::EndsWith(" Failed to alloc Buf"));
    EXPECT_EQ(machine.sim().Commands(3), Commands{});
}

}  // namespace
