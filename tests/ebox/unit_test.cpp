// Chip hosts merged into units: the hosts in the order of their directory
// names, each head chip a unit numbered by the unit sequence, each chained
// chip in its unit by EMID, found by its SATA host or else its port; and the
// name of the unit that holds a disk.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disk/disk.h"
#include "ebox/ebox.h"
#include "external/external.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"
#include "tests/biossim/biossim_test_helper.h"
#include "tests/ebox/ebox_fixture.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

#if defined(__SANITIZE_ADDRESS__)
#define EBOX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EBOX_TEST_ASAN 1
#endif
#endif

namespace {

using eboxfix::Chip;

#ifdef EBOX_TEST_ASAN
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

struct ListDeleter {
    void operator()(TOVAEBoxHost *list) const { TOVAEBoxHostListFree(list); }
};
using Units = std::unique_ptr<TOVAEBoxHost, ListDeleter>;

// What a test looks at in one unit.
struct UnitView {
    int host;
    int unit;
    std::vector<int> chain;  // host numbers of the chip handles
    std::vector<std::string> disks;
    bool operator==(const UnitView &) const = default;
};

std::ostream &operator<<(std::ostream &out, const UnitView &u)
{
    out << "{host" << u.host << " unit " << u.unit << " chain";
    for (int h : u.chain)
        out << " " << h;
    out << " disks";
    for (const std::string &d : u.disks)
        out << " '" << d << "'";
    return out << "}";
}

std::vector<UnitView> View(TOVAEBoxHost *list)
{
    std::vector<UnitView> views;
    for (TOVAEBoxHost *u = list; u != nullptr; u = u->next) {
        UnitView view{u->host, u->unit, {}, {}};
        for (TOVAEBoxHandle *chip = u->handle.next; chip != nullptr; chip = chip->next)
            view.chain.push_back(chip->host);
        for (int i = 0; u->disks != nullptr && i < u->disks->count; ++i)
            view.disks.push_back(TLIBCSzListGet(u->disks, i));
        views.push_back(view);
    }
    return views;
}

// A 9705 chip of a model whose chained chips are driven.
Chip Chip9705(int host, const std::string &emid, const std::string &devices, const std::string &sataHost,
              const std::string &portNo)
{
    Chip chip{.host = host, .deviceId = eboxfix::k9705, .emid = emid, .unique = "QS24", .devices = devices};
    if (!sataHost.empty())
        chip.extra[TOVA_EBOX_KEY_SATA_HOST] = sataHost;
    if (!portNo.empty())
        chip.extra[TOVA_EBOX_KEY_PORT_NO] = portNo;
    return chip;
}

class EBoxUnits : public testing::Test {
protected:
    void SetUp() override
    {
        biossim::BiosSim sim(eboxfix::Support(1));
        ASSERT_EQ(TOVAEBoxIsSupported(), 1);
    }

    // The units of the hosts now present.
    std::vector<UnitView> Enumerate(int expected)
    {
        TOVAEBoxHost *list = nullptr;
        EXPECT_EQ(TOVAEBoxHostEnum(&list), expected);
        Units units(list);
        return View(units.get());
    }
};

TEST_F(EBoxUnits, UnitsStandInTheAlphabeticalOrderOfTheirHosts)
{
    eboxfix::AddChip({.host = 2, .unique = "QE5", .devices = "/dev/sdb,/dev/sdc"});
    eboxfix::AddChip({.host = 10, .unique = "QE4", .devices = "/dev/sdg"});
    eboxfix::AddChip({.host = 1, .deviceId = "0x1111", .devices = "/dev/sda"});  // no unit chip
    eboxfix::AddChip({.host = 3, .devices = ""});                                // no disks
    sandbox::WriteFile("/sys/class/scsi_host/target4/tova_pm_info", "deviceid=0x3726\nEMID=0\nUnique=QE5\n"
                                                                    "tova_device_list=/dev/sdk\n");
    EXPECT_EQ(Enumerate(2), (std::vector<UnitView>{
                                {10, 1, {10}, {"/dev/sdg"}},
                                {2, 1, {2}, {"/dev/sdb", "/dev/sdc"}},
                            }));
}

// A machine full of units: each enumeration takes the memory the one before
// gave back, so that the heap neither hands pages back to the system nor
// faults them in again from one call to the next.
TEST_F(EBoxUnits, RepeatedEnumerationsFaultInNoPages)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the sanitizer's allocator quarantines what is freed and hands out fresh pages";
    constexpr int kUnits = 16;
    for (int u = 0; u < kUnits; ++u) {
        const std::string head = std::string("/dev/sd") + static_cast<char>('b' + u);
        std::string devices = head;
        for (char d = 'a'; d < 'a' + 12; ++d)
            devices += "," + head + d;
        eboxfix::AddChip({.host = 100 + u, .devices = devices});
    }
    auto enumerate = [] {
        TOVAEBoxHost *list = nullptr;
        const int count = TOVAEBoxHostEnum(&list);
        TOVAEBoxHostListFree(list);
        return count;
    };
    auto faults = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_minflt;
    };
    ASSERT_EQ(enumerate(), kUnits);
    // A stray fault of the heap settling may come; a call that hands its
    // pages back faults dozens in again each time.
    constexpr int kCalls = 20;
    const long before = faults();
    int counts = 0;
    for (int i = 0; i < kCalls; ++i)
        counts += enumerate();
    EXPECT_LT(faults() - before, kCalls);
    EXPECT_EQ(counts, kCalls * kUnits);
}

// A list freed by a thread that never enumerated: what the thread keeps of
// it goes back to the heap when the thread ends.
TEST_F(EBoxUnits, AThreadThatOnlyFreesGivesTheMemoryBackAtItsEnd)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the sanitizer's allocator keeps its own account of the heap";
    constexpr int kUnits = 8;
    for (int u = 0; u < kUnits; ++u)
        eboxfix::AddChip({.host = 100 + u, .devices = std::string("/dev/sd") + static_cast<char>('b' + u)});
    TOVAEBoxHost *list = nullptr;
    ASSERT_EQ(TOVAEBoxHostEnum(&list), kUnits);
    const size_t held = mallinfo2().uordblks;
    std::thread([list] { TOVAEBoxHostListFree(list); }).join();
    // The records of the host and unit lists, each larger than 12 KiB.
    EXPECT_LE(mallinfo2().uordblks + kUnits * sizeof(TOVAEBoxHost), held);
}

TEST_F(EBoxUnits, ChainedChipsFollowTheirHeadByEmidWithTheirDisks)
{
    eboxfix::AddChip(Chip9705(3, "0", "/dev/sdb,/dev/sdc,/dev/sdd", "ata1", "1"));
    eboxfix::AddChip(Chip9705(4, "2", "/dev/sdh,/dev/sdi", "ata1", "1"));
    eboxfix::AddChip(Chip9705(5, "1", "/dev/sde,/dev/sdf,/dev/sdg", "ata1", "1"));
    eboxfix::AddChip(Chip9705(6, "1", "/dev/sdj", "ata1", "1"));  // after the other EMID 1
    const std::vector<UnitView> units = Enumerate(1);
    EXPECT_EQ(units, (std::vector<UnitView>{{3,
                                             1,
                                             {3, 5, 6, 4},
                                             {"/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf", "/dev/sdg",
                                              "/dev/sdj", "/dev/sdh", "/dev/sdi"}}}));
}

TEST_F(EBoxUnits, AChainedChipJoinsTheUnitOnItsSataHostElseOnItsPort)
{
    eboxfix::AddChip(Chip9705(1, "0", "/dev/sdb", "ata1", "1"));
    eboxfix::AddChip(Chip9705(2, "0", "/dev/sdc", "ata2", "2"));
    struct Case {
        const char *what;
        Chip chip;
        std::vector<UnitView> units;
    } cases[] = {
        {"same SATA host as the second, port of the first",
         Chip9705(5, "1", "/dev/sdx", "ata2", "1"),
         {{1, 1, {1}, {"/dev/sdb"}}, {2, 1, {2, 5}, {"/dev/sdc", "/dev/sdx"}}}},
        {"other SATA host, port of the second",
         Chip9705(5, "1", "/dev/sdx", "ata9", "2"),
         {{1, 1, {1}, {"/dev/sdb"}}, {2, 1, {2, 5}, {"/dev/sdc", "/dev/sdx"}}}},
        {"neither", Chip9705(5, "1", "/dev/sdx", "ata9", "9"), {{1, 1, {1}, {"/dev/sdb"}}, {2, 1, {2}, {"/dev/sdc"}}}},
        {"no SATA host", Chip9705(5, "1", "/dev/sdx", "", "1"), {{1, 1, {1}, {"/dev/sdb"}}, {2, 1, {2}, {"/dev/sdc"}}}},
        {"SATA host matching, no port", Chip9705(5, "1", "/dev/sdx", "ata1", ""),
         {{1, 1, {1, 5}, {"/dev/sdb", "/dev/sdx"}}, {2, 1, {2}, {"/dev/sdc"}}}},
        {"a model whose chained chips are not driven",
         {.host = 5, .deviceId = eboxfix::k3726, .emid = "1", .unique = "QE5", .devices = "/dev/sdx",
          .extra = {{TOVA_EBOX_KEY_SATA_HOST, "ata1"}}},
         {{1, 1, {1}, {"/dev/sdb"}}, {2, 1, {2}, {"/dev/sdc"}}}},
    };
    for (const Case &c : cases) {
        eboxfix::AddChip(c.chip);
        EXPECT_EQ(Enumerate(2), c.units) << c.what;
    }
}

TEST_F(EBoxUnits, WithoutAHeadNoUnitIsFormedAndTheHostsStay)
{
    eboxfix::AddChip(Chip9705(4, "1", "/dev/sdb", "ata1", "1"));
    eboxfix::AddChip(Chip9705(5, "2", "/dev/sdc", "ata1", "1"));
    TOVAEBoxHost *list = nullptr;
    EXPECT_EQ(TOVAEBoxHostEnum(&list), 0);
    Units hosts(list);
    EXPECT_EQ(View(hosts.get()), (std::vector<UnitView>{{4, 1, {}, {"/dev/sdb"}}, {5, 1, {}, {"/dev/sdc"}}}));
    EXPECT_EQ(TOVAEBoxHostEnum(nullptr), -1);
}

TEST_F(EBoxUnits, NoHostDirectoryIsAFailure)
{
    std::filesystem::remove_all(TOVA_EBOX_HOST_DIR);
    TOVAEBoxHost *list = nullptr;
    EXPECT_EQ(TOVAEBoxHostEnum(&list), -1);
    EXPECT_EQ(list, nullptr);
}

TEST_F(EBoxUnits, AChipIsAppendedWholeOrNotAtAll)
{
    eboxfix::AddChip(Chip9705(1, "0", "/dev/sdb", "ata1", "1"));
    eboxfix::AddChip(Chip9705(2, "1", "/dev/sdc,,/dev/sdd", "ata1", "1"));
    TOVAEBoxHost *list = nullptr;
    ASSERT_EQ(TOVAEBoxHostEnum(&list), 1);
    Units units(list);
    TOVAEBoxHost *unit = units.get();
    const std::vector<UnitView> before = View(unit);

    auto chip = std::make_unique<TOVAEBoxHandle>();
    ASSERT_EQ(TOVAEBoxHandleGet(eboxfix::HostPath(2).c_str(), chip.get(), 2), 1);
    eboxfix::WriteInfo({.host = 2, .deviceId = eboxfix::k9705, .emid = "1", .unique = "QS24", .devices = ""});
    EXPECT_EQ(TOVAEBoxHandleAppend(unit, chip.get()), 0) << "its disks unreadable";
    EXPECT_EQ(View(unit), before);
    EXPECT_EQ(TOVAEBoxHandleAppend(nullptr, chip.get()), 0);
    EXPECT_EQ(TOVAEBoxHandleAppend(unit, nullptr), 0);

    eboxfix::WriteInfo({.host = 2, .deviceId = eboxfix::k9705, .emid = "1", .unique = "QS24", .devices = "/dev/sde"});
    EXPECT_EQ(TOVAEBoxHandleAppend(unit, chip.release()), 1);
    EXPECT_EQ(View(unit), (std::vector<UnitView>{{1, 1, {1, 2, 2}, {"/dev/sdb", "/dev/sdc", "", "/dev/sdd", "/dev/sde"}}}));
}

TEST_F(EBoxUnits, TheSequenceNumbersEachUnitByItsFirstDisk)
{
    eboxfix::AddChip({.host = 1, .devices = "/dev/sdb,/dev/sdc"});
    eboxfix::AddChip({.host = 2, .devices = "/dev/sdqa"});
    eboxfix::AddChip({.host = 3, .devices = "/dev/sdx"});
    eboxfix::AddChip({.host = 4, .devices = "/dev"});
    eboxfix::AddChip({.host = 5, .devices = ",/dev/sdy"});
    struct Case {
        const char *sequence;  // null: no file
        std::vector<int> numbers;
    } cases[] = {
        {nullptr, {1, 1, 1, 1, 1}},
        {"eunitseq=sdq,sdb\n", {2, 1, 0, 0, 0}},
        {"eunitseq=\"sdb,sdqa\"\n", {1, 2, 0, 0, 0}},
        {"eunitseq=sd,sdb\n", {1, 1, 1, 0, 0}},
        // An empty entry is no unit's, and the entries keep their places.
        {"eunitseq=,sdx,,sdb\n", {4, 0, 2, 0, 0}},
        {"eunitseq=,\n", {0, 0, 0, 0, 0}},
        {"other=sdb\n", {1, 1, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        unlink(TOVA_EBOX_UNIT_SEQ_FILE);
        if (c.sequence != nullptr)
            sandbox::WriteFile(TOVA_EBOX_UNIT_SEQ_FILE, c.sequence);
        std::vector<int> numbers;
        for (const UnitView &unit : Enumerate(5))
            numbers.push_back(unit.unit);
        EXPECT_EQ(numbers, c.numbers) << (c.sequence ? c.sequence : "no file");
    }
}

TEST_F(EBoxUnits, OnlyASequenceFileOfRootsIsTrusted)
{
    eboxfix::AddChip({.host = 1, .devices = "/dev/sdb"});
    sandbox::WriteFile("/tmp/planted", "eunitseq=sdx,sdb\n");
    ASSERT_EQ(chown("/tmp/planted", 1000, 1000), 0);
    ASSERT_EQ(symlink("/tmp/planted", TOVA_EBOX_UNIT_SEQ_FILE), 0);
    EXPECT_EQ(Enumerate(1)[0].unit, 1) << "a link to another user's file";
    unlink(TOVA_EBOX_UNIT_SEQ_FILE);
    sandbox::WriteFile("/tmp/roots", "eunitseq=sdx,sdb\n");
    ASSERT_EQ(symlink("/tmp/roots", TOVA_EBOX_UNIT_SEQ_FILE), 0);
    EXPECT_EQ(Enumerate(1)[0].unit, 1) << "a link to root's file";
    unlink(TOVA_EBOX_UNIT_SEQ_FILE);
    ASSERT_EQ(rename("/tmp/planted", TOVA_EBOX_UNIT_SEQ_FILE), 0);
    EXPECT_EQ(Enumerate(1)[0].unit, 1) << "another user's file";
    ASSERT_EQ(chown(TOVA_EBOX_UNIT_SEQ_FILE, 0, 0), 0);
    EXPECT_EQ(Enumerate(1)[0].unit, 2) << "root's file";
}

TEST_F(EBoxUnits, ADiskIsNamedByItsUnitsModelAndNumber)
{
    eboxfix::AddChip({.host = 1, .deviceId = eboxfix::k3826, .unique = "QR12X", .devices = "/dev/sdb,/dev/sdc"});
    eboxfix::AddChip({.host = 2, .deviceId = eboxfix::k9705, .unique = "QS99", .devices = "/dev/sdf"});
    eboxfix::AddChip({.host = 3, .deviceId = eboxfix::k9705, .unique = "QS5P", .devices = "/dev/sdq"});
    sandbox::WriteFile(TOVA_EBOX_UNIT_SEQ_FILE, "eunitseq=sdf,sdb\n");
    struct Case {
        const char *disk;
        int position;
        const char *name;
    } cases[] = {
        {"/dev/sdb", 0, "QR12X-2"},
        {"/dev/sdc", 1, "QR12X-2"},
        {"/dev/sdf", 0, "Unknown-1"},
        {"/dev/sdq", 0, "QS5P-0"},
        {"/dev/sdd", -1, "untouched"},
        {"sdb", -1, "untouched"},
    };
    for (const Case &c : cases) {
        char name[32] = "untouched";
        EXPECT_EQ(TOVAEBoxNameOfDisk(c.disk, name, sizeof name), c.position) << c.disk;
        EXPECT_STREQ(name, c.name) << c.disk;
        char again[32] = "untouched";
        EXPECT_EQ(TOVAEBoxNameOfDisk2(c.disk, again, sizeof again), c.position) << c.disk;
        EXPECT_STREQ(again, c.name) << c.disk;
    }
    char small[4] = "";
    EXPECT_EQ(TOVAEBoxNameOfDisk("/dev/sdb", small, sizeof small), 0);
    EXPECT_STREQ(small, "QR1") << "cut to the buffer";
    char name[32] = "untouched";
    EXPECT_EQ(TOVAEBoxNameOfDisk(nullptr, name, sizeof name), -1);
    EXPECT_EQ(TOVAEBoxNameOfDisk("/dev/sdb", nullptr, sizeof name), -1);
    EXPECT_EQ(TOVAEBoxNameGet("/dev/sdb", name, sizeof name, nullptr), -1);
    EXPECT_STREQ(name, "untouched");
}

TEST(EBoxNames, NoDiskHasAUnitWhileUnitsAreNotSupported)
{
    biossim::BiosSim sim(eboxfix::Support(0));
    eboxfix::AddChip({.host = 1, .devices = "/dev/sdb"});
    char name[32] = "untouched";
    EXPECT_EQ(TOVAEBoxNameOfDisk("/dev/sdb", name, sizeof name), -1);
    EXPECT_EQ(TOVAEBoxNameOfDisk2("/dev/sdb", name, sizeof name), -1);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(sim.Requests("support").size(), 2u) << "the second asks through the handles";
}

// Within a hold the units are read once, at the first question, and every
// question of the hold is answered from that reading; once the outermost
// hold ends, each question reads the machine as it is.
TEST_F(EBoxUnits, AHoldAnswersFromItsFirstReadingOfTheUnits)
{
    eboxfix::AddChip({.host = 1, .devices = "/dev/sdb,/dev/sdc"});
    auto position = [](const char *disk) {
        char name[32] = "";
        return TOVAEBoxNameOfDisk(disk, name, sizeof name);
    };
    TOVAEBoxUnitsHold();
    TOVAEBoxUnitsHold();  // nested: only the outer release ends the hold
    EXPECT_EQ(position("/dev/sdc"), 1);
    EXPECT_EQ(TOVAEBoxPortDiskHas("sdb"), 1);
    EXPECT_EQ(TOVAEBoxPortDiskHas("sdd"), 0);
    eboxfix::WriteInfo({.host = 1, .devices = "/dev/sdc,/dev/sdd"});
    EXPECT_EQ(position("/dev/sdc"), 1);
    EXPECT_EQ(TOVAEBoxPortDiskHas("sdd"), 0);
    TOVAEBoxUnitsRelease();
    EXPECT_EQ(position("/dev/sdc"), 1);
    TOVAEBoxUnitsRelease();
    EXPECT_EQ(position("/dev/sdc"), 0);
    EXPECT_EQ(TOVAEBoxPortDiskHas("sdd"), 1);
    EXPECT_EQ(TOVAEBoxPortDiskHas("sdb"), 0);
    TOVAEBoxUnitsRelease();  // one release too many changes nothing
    EXPECT_EQ(position("/dev/sdd"), 1);

    eboxfix::WriteInfo({.host = 1, .devices = ""});
    EXPECT_EQ(TOVAEBoxPortDiskHas("sdd"), -1) << "no unit lists a disk";
}

// The disk layer asks the units which disks are theirs: a one-letter disk
// on an eSATA port is a unit's when the units list it, and a unit's other
// disks are numbered by their place in its list.
TEST_F(EBoxUnits, TheDiskLayerTellsTheUnitsDisksByTheUnitsLists)
{
    sandbox::WriteFile("/etc.defaults/tovainfo.conf", "esataportcfg=0x6\nusbportcfg=0x1\n");  // sdb, sdc
    eboxfix::AddChip({.host = 1, .unique = "QE5", .devices = "/dev/sdb,/dev/sdba,/dev/sdbb"});
    EXPECT_EQ(TOVADiskSdPortTypeGet("sdb"), TOVA_DISK_PORT_EBOX) << "listed by its unit";
    EXPECT_EQ(TOVADiskSdPortTypeGet("sdc"), TOVA_DISK_PORT_ESATA) << "listed by no unit";
    struct Case {
        const char *path;
        int index;
    } cases[] = {
        {"/dev/sdb", 2},   // a unit's own disk: its letter
        {"sdbb", 3},       // the third of its unit's list
        {"/dev/sdba2", 0}, // the list holds disks, not partitions
        {"sdbz", 0},       // in no unit's list
    };
    for (const Case &c : cases) {
        TOVADiskInfo record{};
        ASSERT_EQ(TOVADiskPathParse(c.path, &record), 0) << c.path;
        EXPECT_EQ(record.container, TOVA_DISK_CONTAINER_EBOX) << c.path;
        EXPECT_EQ(record.unit, 2) << c.path;
        EXPECT_EQ(record.index, c.index) << c.path;
    }
}

}  // namespace
