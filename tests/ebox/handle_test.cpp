// Chip and unit handles: the driver's files decide a chip's family, its
// place in the unit and its model, and so which operations its handle has;
// the hardware-control device decides whether there are units at all.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "ebox/ebox.h"
#include "tests/biossim/biossim_test_helper.h"
#include "tests/ebox/ebox_fixture.h"
#include "tests/lib/err_mark.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using biossim::BiosSim;
using eboxfix::Chip;

// The slots that hold an operation.
std::set<int> FilledSlots(const TOVAEBoxHandle &handle)
{
    // The handle's operation slots are read as one array of function pointers that begins at
    // GpioAddrEncode, so slot 0 is GpioAddrEncode and slot i is the i-th pointer after it. This
    // holds only while all TOVA_EBOX_SLOT_COUNT slots are adjacent function pointers of equal
    // size.
    void (*slots[TOVA_EBOX_SLOT_COUNT])();
    memcpy(slots, &handle.GpioAddrEncode, sizeof slots);
    std::set<int> filled;
    for (int i = 0; i < TOVA_EBOX_SLOT_COUNT; ++i) {
        if (slots[i] != nullptr)
            filled.insert(i);
    }
    return filled;
}

// a is taken by value and returned merged, so the constant sets below can be built from one
// another in their initializers.
std::set<int> Union(std::set<int> a, const std::set<int> &b)
{
    a.insert(b.begin(), b.end());
    return a;
}

// The slots every operable chip handle has: the GPIO primitives, power
// state, display name, disk LEDs, the host's own keys (vendor and device
// id, disk list, error handling, whether it has disks), the disk count and
// the semaphore.
const std::set<int> kChipSlots = {0, 2, 3, 4, 7, 10, 11, 13, 14, 16, 17, 18, 19, 21, 22};
// What a head adds: fan failures and speed, power, the RAID-ready LED, fan
// control and the number of fans.
const std::set<int> kHeadSlots = Union(kChipSlots, {5, 6, 8, 9, 12, 20});
// The models with two supplies: their state and the buzzer.
const std::set<int> kSupplySlots = {15, 23};
// The power button and the mode switch.
const std::set<int> kButtonSlots = {24, 25, 27};
// A 9705 head: the button, the deep-sleep LED and the locate light.
const std::set<int> k9705HeadSlots = Union(Union(kHeadSlots, kButtonSlots), {28, 29});

// Each case gets a fresh value-initialized handle, so every slot starts null and no slot from a
// previous chip can linger into the comparison.
std::unique_ptr<TOVAEBoxHandle> NewHandle()
{
    return std::make_unique<TOVAEBoxHandle>();
}

// Units are supported for the whole test: the answer is kept once given.
class EBoxHandle : public testing::Test {
protected:
    // The simulator lives only during SetUp; the tests afterwards rely on the yes being kept once
    // given, not on the device staying.
    void SetUp() override
    {
        BiosSim sim(eboxfix::Support(1));
        ASSERT_EQ(TOVAEBoxIsSupported(), 1);
    }
};

TEST(EBoxIsSupported, AsksTheDeviceUntilItAnswersYesThenKeepsTheAnswer)
{
    // With the device removed the first answer is no; the zeros below hold only while no earlier
    // call in the process got a yes, because a yes is kept.
    unlink(biossim::kDevicePath);
    EXPECT_EQ(TOVAEBoxIsSupported(), 0) << "no device";
    struct Case {
        const char *what;
        biossim::Config config;
    } refusals[] = {
        {"no units", eboxfix::Support(0)},
        {"no units either", eboxfix::Support(3)},
        {"failing request", eboxfix::Support(1, {{"support", EIO}})},
    };
    // Each refusal is asked twice, and a request count of 2 proves that a no is not cached.
    for (const Case &c : refusals) {
        BiosSim sim(c.config);
        EXPECT_EQ(TOVAEBoxIsSupported(), 0) << c.what;
        EXPECT_EQ(TOVAEBoxIsSupported(), 0) << c.what;
        EXPECT_EQ(sim.Requests("support").size(), 2u) << c.what << ": a refusal is asked again";
    }
    {
        // When the open fails, no "support" request reaches the simulator at all.
        BiosSim sim(eboxfix::Support(0, {{"open", EACCES}}));
        EXPECT_EQ(TOVAEBoxIsSupported(), 0) << "device not opened";
        EXPECT_TRUE(sim.Requests("support").empty());
    }
    {
        // Support(2) counts as a yes here, and the second call is answered from the kept value, so
        // only one request is seen.
        BiosSim sim(eboxfix::Support(2));
        EXPECT_EQ(TOVAEBoxIsSupported(), 1);
        EXPECT_EQ(TOVAEBoxIsSupported(), 1);
        EXPECT_EQ(sim.Requests("support").size(), 1u);
    }
    unlink(biossim::kDevicePath);
    EXPECT_EQ(TOVAEBoxIsSupported(), 1) << "the yes is kept without the device";
}

TEST(EBoxHandleGet, NoHostHasAChipWhileUnitsAreNotSupported)
{
    BiosSim sim(eboxfix::Support(0));
    // The chip's files exist for host 2, yet both calls must refuse because the device reports no
    // units.
    eboxfix::AddChip({.host = 2});
    TOVAEBoxHandle handle{};
    EXPECT_EQ(TOVAEBoxHostHasDevices(eboxfix::HostPath(2).c_str()), 0);
    EXPECT_EQ(TOVAEBoxHandleGet(eboxfix::HostPath(2).c_str(), &handle, 2), 0);
}

// emid "0" marks a head and any other value a chained chip; "00" is not taken as a head. A chained
// chip whose model is not operable, or whose model is unknown, still yields a handle with no slots
// filled at all.
TEST_F(EBoxHandle, FamilyPlaceAndModelChooseTheSlots)
{
    struct Case {
        const char *what;
        Chip chip;
        std::set<int> slots;
        const char *name;  // slot 7's answer
    } cases[] = {
        {"3726 head", {.deviceId = eboxfix::k3726, .emid = "0", .unique = "QE5"}, kHeadSlots, "Quorvane-QE5"},
        {"3826 head, power-button model",
         {.deviceId = eboxfix::k3826, .emid = "0", .unique = "QR12X"},
         Union(kHeadSlots, kButtonSlots),
         "Quorvane-QR12X"},
        {"3xxx head, two-supply model",
         {.deviceId = eboxfix::k3726, .emid = "0", .unique = "QR4"},
         Union(kHeadSlots, kSupplySlots),
         "Quorvane-QR4"},
        {"3xxx head of an unknown model", {.deviceId = eboxfix::k3726, .emid = "0", .unique = "ZZ9"}, kHeadSlots,
         "Unknown"},
        {"3xxx head of a 9705 model", {.deviceId = eboxfix::k3726, .emid = "0", .unique = "QS5P"}, kHeadSlots,
         "Unknown"},
        {"3xxx chained, operable model", {.deviceId = eboxfix::k3826, .emid = "1", .unique = "QR12"}, kChipSlots,
         "Quorvane-QR12"},
        {"3xxx chained, model without", {.deviceId = eboxfix::k3726, .emid = "1", .unique = "QE5"}, {}, nullptr},
        {"3xxx chained, EMID 00", {.deviceId = eboxfix::k3726, .emid = "00", .unique = "QE5"}, {}, nullptr},
        {"9705 head", {.deviceId = eboxfix::k9705, .emid = "0", .unique = "QS5"}, k9705HeadSlots, "Quorvane-QS5"},
        {"9705 head, two-supply model",
         {.deviceId = eboxfix::k9705, .emid = "0", .unique = "QS5P"},
         Union(k9705HeadSlots, kSupplySlots),
         "Quorvane-QS5P"},
        {"9705 head of a 3xxx model", {.deviceId = eboxfix::k9705, .emid = "0", .unique = "QR4"}, k9705HeadSlots,
         "Unknown"},
        {"9705 chained, operable model", {.deviceId = eboxfix::k9705, .emid = "2", .unique = "QS24P"},
         Union(kChipSlots, {29}), "Quorvane-QS24P"},
        {"9705 chained, model without", {.deviceId = eboxfix::k9705, .emid = "1", .unique = "QS5P"}, {}, nullptr},
        {"9705 chained, unknown model", {.deviceId = eboxfix::k9705, .emid = "1", .unique = "QS"}, {}, nullptr},
    };
    for (const Case &c : cases) {
        Chip chip = c.chip;
        // The host is forced to 4 so the paths checked below and the files AddChip writes all
        // agree.
        chip.host = 4;
        eboxfix::AddChip(chip);
        auto handle = NewHandle();
        ASSERT_EQ(TOVAEBoxHandleGet(eboxfix::HostPath(4).c_str(), handle.get(), 4), 1) << c.what;
        EXPECT_EQ(FilledSlots(*handle), c.slots) << c.what;
        EXPECT_STREQ(handle->gpioPath, "/sys/class/scsi_host/host4/tova_pm_gpio") << c.what;
        EXPECT_STREQ(handle->infoPath, "/sys/class/scsi_host/host4/tova_pm_info") << c.what;
        EXPECT_EQ(handle->host, 4) << c.what;
        // A non-negative semId shows that a semaphore was obtained for the host.
        EXPECT_GE(handle->semId, 0) << c.what;
        EXPECT_EQ(handle->next, nullptr) << c.what;
        // A handle with no slots has no UniqueGet to call, so the remaining checks apply only to
        // cases with a name.
        if (c.name == nullptr)
            continue;
        EXPECT_STREQ(handle->UniqueGet(handle.get()), c.name) << c.what;
        // The family is chosen by device id; every case that is not 9705 here uses either 3726 or
        // 3826.
        const bool is3xxx = chip.deviceId != eboxfix::k9705;
        EXPECT_EQ(handle->UniqueGet, is3xxx ? TOVAEBox3xxxUniqueGet : TOVAEBox9705UniqueGet) << c.what;
        EXPECT_EQ(handle->VendorIdGet, TOVAEBoxHostInfoVendorIdGet) << c.what;
        EXPECT_EQ(handle->DeviceIdGet, TOVAEBoxHostInfoDeviceIdGet) << c.what;
        EXPECT_EQ(handle->DiskPathGet, TOVAEBoxHostInfoDeviceListGet) << c.what;
        EXPECT_EQ(handle->ErrorProcessGet, TOVAEBoxHostInfoErrorProcessGet) << c.what;
        EXPECT_EQ(handle->HasDeviceList, TOVAEBoxHostHasDeviceList) << c.what;
        EXPECT_EQ(handle->Wait, TOVAEBox3xxxWait) << c.what;
        EXPECT_EQ(handle->Signal, TOVAEBox3xxxSignal) << c.what;
        EXPECT_EQ(handle->MaxDiskGet, TOVAEBoxMaxDiskGet) << c.what;
        EXPECT_EQ(handle->ReadGpio, is3xxx ? TOVAEBox3xxxReadGpio : TOVAEBox9705ReadGpio) << c.what;
        // PowerBtnDisableSet is filled only on models with a power button, so it is compared only
        // when present.
        if (handle->PowerBtnDisableSet != nullptr) {
            EXPECT_EQ(handle->PowerBtnDisableSet,
                      is3xxx ? TOVAEBox3826PowerBtnDisableSet : TOVAEBox9705PowerBtnDisableSet)
                << c.what;
        }
    }
}

// Only the models that tell their fans apart get the test that does.
TEST_F(EBoxHandle, A3xxxHeadTellsFailedFansApartOnTheModelsThatCan)
{
    // Each pair is the model word and whether that 3xxx head should get the model-aware fan check.
    const std::pair<const char *, bool> cases[] = {{"QE2", false}, {"QE4X", true}, {"QR12", true}, {"QE12", false},
                                                   {"ZZ9", false}};
    for (const auto &[unique, modelAware] : cases) {
        eboxfix::AddChip({.host = 4, .deviceId = eboxfix::k3726, .emid = "0", .unique = unique});
        auto handle = NewHandle();
        ASSERT_EQ(TOVAEBoxHandleGet(eboxfix::HostPath(4).c_str(), handle.get(), 4), 1) << unique;
        EXPECT_EQ(handle->WhichFanErr, modelAware ? TOVAEBox3xxxWhichFanErr : TOVAEBox3xxxWhichFanErrDefault)
            << unique;
    }
}

// Each case changes one field of the Chip defaults, so a single bad key is enough to make
// HandleGet refuse. The quoted empty disk list is refused just like a missing one.
TEST_F(EBoxHandle, AHostWithoutAKnownChipOrDisksHasNone)
{
    struct Case {
        const char *what;
        Chip chip;
    } cases[] = {
        {"other device id", {.deviceId = "0x1234"}},
        {"no device id", {.deviceId = ""}},
        {"no EMID", {.emid = ""}},
        {"no Unique", {.unique = ""}},
        {"Unique longer than its buffer", {.unique = std::string(32, 'Q')}},
        {"no disk list", {.devices = ""}},
        {"empty disk list", {.devices = "\"\""}},
    };
    for (Case c : cases) {
        c.chip.host = 6;
        eboxfix::AddChip(c.chip);
        auto handle = NewHandle();
        EXPECT_EQ(TOVAEBoxHandleGet(eboxfix::HostPath(6).c_str(), handle.get(), 6), 0) << c.what;
    }
    TOVAEBoxHandle handle{};
    // A null path, a null handle and a host with no files are each refused.
    EXPECT_EQ(TOVAEBoxHandleGet(nullptr, &handle, 6), 0);
    EXPECT_EQ(TOVAEBoxHandleGet(eboxfix::HostPath(6).c_str(), nullptr, 6), 0);
    EXPECT_EQ(TOVAEBoxHandleGet("/sys/class/scsi_host/host9/", &handle, 9), 0) << "no such host";
}

TEST_F(EBoxHandle, AUnitHandleTakesItsNameFromItsFirstChip)
{
    eboxfix::AddChip({.host = 3, .deviceId = eboxfix::k9705, .unique = "QS12P"});
    TOVAEBoxHandle unit{};
    ASSERT_EQ(TOVAEBoxUnitHandleGet(eboxfix::HostPath(3).c_str(), &unit, 3), 1);
    // The chain is owned through TOVAEBoxHandleChainFree, so it is freed even when an ASSERT below
    // returns early; unit itself lives on the stack.
    std::unique_ptr<TOVAEBoxHandle, decltype(&TOVAEBoxHandleChainFree)> chain(unit.next, TOVAEBoxHandleChainFree);
    // A unit handle fills every slot except slot 1.
    std::set<int> allButOne;
    for (int slot = 0; slot < TOVA_EBOX_SLOT_COUNT; ++slot)
        if (slot != 1)
            allButOne.insert(slot);
    EXPECT_EQ(FilledSlots(unit), allButOne);
    EXPECT_EQ(unit.MaxDiskGet, TOVAEBoxUnitDiskCountGet);
    EXPECT_EQ(unit.Wait, TOVAEBoxUnitWait);
    EXPECT_EQ(unit.UniqueGet, TOVAEBoxUnitUniqueGet);
    EXPECT_EQ(unit.HasDeviceList, TOVAEBoxHostHasDeviceList);
    EXPECT_EQ(unit.host, 3);
    EXPECT_GE(unit.semId, 0);
    ASSERT_NE(unit.next, nullptr);
    // The first chip is only allocated, with nothing filled, so the unit's name reads as unknown
    // until HandleGet fills it.
    EXPECT_TRUE(FilledSlots(*unit.next).empty()) << "the first chip comes zeroed";
    EXPECT_STREQ(unit.UniqueGet(&unit), "Unknown") << "before the first chip is filled";

    // Filling unit.next with HandleGet changes the unit's answer, so the unit's UniqueGet reads
    // its name through the first chip.
    ASSERT_EQ(TOVAEBoxHandleGet(eboxfix::HostPath(3).c_str(), unit.next, 3), 1);
    EXPECT_STREQ(unit.UniqueGet(&unit), "Quorvane-QS12P");
    EXPECT_EQ(unit.semId, unit.next->semId) << "both stand for the head's host";
    // DeviceIdGet on the unit returns the chip's id.
    char id[TOVA_EBOX_DEVICE_ID_SIZE] = {};
    EXPECT_EQ(unit.DeviceIdGet(&unit, id, sizeof id), 1);
    EXPECT_STREQ(id, "0x9705");

    EXPECT_STREQ(TOVAEBoxUnitUniqueGet(nullptr), "Unknown");
    // With an unrecognized device id the unit is refused and next stays null, leaving nothing to
    // free.
    eboxfix::WriteInfo({.host = 3, .deviceId = "0x5555"});
    TOVAEBoxHandle other{};
    EXPECT_EQ(TOVAEBoxUnitHandleGet(eboxfix::HostPath(3).c_str(), &other, 3), 0);
    EXPECT_EQ(other.next, nullptr);
    EXPECT_EQ(TOVAEBoxUnitHandleGet(nullptr, &other, 3), 0);
}

TEST(EBoxUniqueGet, OnlyTheFamilysOwnModelsHaveNames)
{
    eboxfix::AddChip({.host = 1});
    // Only infoPath is set; the readers below need nothing else from the handle.
    TOVAEBoxHandle handle{};
    snprintf(handle.infoPath, sizeof handle.infoPath, "%s%s", eboxfix::HostPath(1).c_str(), TOVA_EBOX_INFO_FILE);
    struct Case {
        std::string unique;
        const char *name3xxx;
        const char *name9705;
    } cases[] = {
        {"QE12", "Quorvane-QE12", "Unknown"},
        {"QS12", "Unknown", "Quorvane-QS12"},
        {"QE1", "Unknown", "Unknown"},
        {"QE12X", "Unknown", "Unknown"},
        {"qe12", "Unknown", "Unknown"},
    };
    // Only a family's own model matched by the whole word is named: "QE1" is shorter and "QE12X"
    // longer than a known word, and "qe12" differs in case.
    for (const Case &c : cases) {
        eboxfix::WriteInfo({.host = 1, .unique = c.unique});
        EXPECT_STREQ(TOVAEBox3xxxUniqueGet(&handle), c.name3xxx) << c.unique;
        EXPECT_STREQ(TOVAEBox9705UniqueGet(&handle), c.name9705) << c.unique;
    }
    eboxfix::WriteInfo({.host = 1, .unique = ""});
    EXPECT_STREQ(TOVAEBox3xxxUniqueGet(&handle), "Unknown");
    // For an empty Unique both readers return Unknown, and the error code of the 9705 reader is
    // also checked to be TLIBC_ERR_EXEC_FAILED.
    MarkRecord();
    EXPECT_STREQ(TOVAEBox9705UniqueGet(&handle), "Unknown");
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_EXEC_FAILED);
    EXPECT_STREQ(TOVAEBox3xxxUniqueGet(nullptr), "Unknown");
    // A null handle makes the 9705 reader record TLIBC_ERR_BAD_PARAMETER.
    MarkRecord();
    EXPECT_STREQ(TOVAEBox9705UniqueGet(nullptr), "Unknown");
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

}  // namespace
