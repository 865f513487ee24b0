// The hardware-control device: its requests carry the records their numbers
// encode, and the device's answers come back in them.
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "external/external.h"
#include "lib/unique.h"
#include "tests/biossim/biossim_test_helper.h"

namespace {

using biossim::BiosSim;
using biossim::BytesOf;
using biossim::Request;

TEST(BiosOpen, FailsWithoutTheDevice)
{
    unlink(TOVA_BIOS_DEVICE);
    EXPECT_EQ(TOVABiosOpen(), -1);
}

TEST(BiosOpen, OpensTheDeviceForReadingAndWriting)
{
    BiosSim sim;
    UniqueFd bios(TOVABiosOpen());
    ASSERT_TRUE(bios);
    EXPECT_EQ(sim.Requests(), (std::vector<Request>{{"open", "rw", 0}}));
}

TEST(BiosOpen, FailsWhenTheDeviceRefusesToOpen)
{
    BiosSim sim({.faults = {{"open", EACCES}}});
    EXPECT_EQ(TOVABiosOpen(), -1);
}

// Every request reaches the device with its whole record, and what the device
// fills in comes back: the kernel copies as many bytes as the number encodes.
TEST(BiosRequests, CarryTheirRecordsBothWays)
{
    BiosSim sim({.eboxSupport = 2, .commandResult = 5, .time = {58, 59, 23}, .faults = {}});
    UniqueFd bios(TOVABiosOpen());
    ASSERT_TRUE(bios);

    int32_t support = 0;
    ASSERT_EQ(ioctl(bios.get(), TOVA_BIOS_EBOX_SUPPORT, &support), 0);
    EXPECT_EQ(support, 2);

    TOVA_BIOS_COMMAND command{};
    command.command = 0x5700;
    command.length = 3;
    memcpy(command.data, "abc", 3);
    EXPECT_EQ(ioctl(bios.get(), TOVA_BIOS_HW_CONTROL, &command), 5);

    TOVA_POWER_ON_SCHEDULE schedule{};
    schedule.count = 2;
    schedule.enabled = 1;
    schedule.entries[0] = {10, 0, 0x01};
    schedule.entries[99] = {59, 23, 0x40};
    ASSERT_EQ(ioctl(bios.get(), TOVA_BIOS_POWER_ON_SET, &schedule), 0);

    TOVA_BIOS_TIME time{};
    ASSERT_EQ(ioctl(bios.get(), TOVA_BIOS_TIME_GET, &time), 0);
    EXPECT_EQ(time.seconds, 58);
    EXPECT_EQ(time.minutes, 59);
    EXPECT_EQ(time.hours, 23);

    EXPECT_EQ(sim.Requests(), (std::vector<Request>{
                                  {"open", "rw", 0},
                                  {"support", "", 0},
                                  {"command", BytesOf(command), 0},
                                  {"poweron", BytesOf(schedule), 0},
                                  {"time", std::string(7, '\0'), 0},
                              }));
}

TEST(BiosRequests, AFaultOfTheDeviceFailsTheRequest)
{
    BiosSim sim({.faults = {{"poweron", EIO}}});
    UniqueFd bios(TOVABiosOpen());
    ASSERT_TRUE(bios);
    TOVA_POWER_ON_SCHEDULE schedule{};
    errno = 0;
    EXPECT_EQ(ioctl(bios.get(), TOVA_BIOS_POWER_ON_SET, &schedule), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sim.Requests("poweron"), (std::vector<Request>{{"poweron", BytesOf(schedule), EIO}}));
    // A request the device does not have, even one with a record, is refused.
    int32_t value = 0;
    errno = 0;
    EXPECT_EQ(ioctl(bios.get(), _IOR('K', 0x30, int32_t), &value), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(sim.Requests("ioctl"), (std::vector<Request>{{"ioctl", "80044b30", ENOTTY}}));
}

}  // namespace
