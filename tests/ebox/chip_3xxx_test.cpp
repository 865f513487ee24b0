// The 3xxx family's operations against simulated chips: the commands each
// sends, in order, what it answers and what it stores in TLIBC_ERR.
#include <gtest/gtest.h>

#include "tests/ebox/chip_sim.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using chipsim::Call;
using chipsim::Chip;
using chipsim::Machine;
using chipsim::Result;
using Commands = std::vector<uint32_t>;

// The read commands of the 3xxx pins.
constexpr uint32_t kRead1 = 1 << 7, kRead3 = 3 << 7, kRead4 = 4 << 7, kRead5 = 5 << 7, kRead6 = 6 << 7;
// Rebuilding the output word from the head's inputs.
const Commands kRebuild = {kRead3, kRead4, kRead5};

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
        Machine machine({Chip(3, "QE5", "0", {"out=" + std::to_string(c.out)})});
        EXPECT_EQ(Call(3, "chip", c.op, c.args), (Result{1, 0, 1})) << c.op << " " << c.args[0];
        Commands expected = kRebuild;
        expected.push_back(c.written);
        EXPECT_EQ(machine.sim().Commands(3), expected) << c.op << " " << c.args[0];
    }
}

}  // namespace
