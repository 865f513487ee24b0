// Disk records one by one and by port type, the enumeration order, the
// cache that the hardware daemon keeps, and the list primitives.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "ebox/ebox.h"
#include "lib/sz_owner.h"
#include "lib/tlibc.h"
#include "tests/biossim/biossim_test_helper.h"
#include "tests/disk/disk_machine.h"
#include "tests/ebox/ebox_fixture.h"
#include "tests/external/m2_machine.h"
#include "tests/lib/syslog_match.h"

namespace {

using diskmachine::AtaDrive;

// Path of the record cache that the daemon's reader and writer use.
constexpr const char *kCache = "/tmp/enumlist_det";
// StartDaemon copies /bin/sleep to this path, so a process named zelkd is running while the cache
// is read.
constexpr const char *kDaemonPath = "/usr/sbin/zelkd";

// Internal sda, sdb and sdaa, USB sdi, eSATA sdm, cache port sdn, sysd1, and
// sdz on no configured port; every drive reads 40 degrees.
class Enumeration : public ::testing::Test {
protected:
    // The conf is the internal port mask followed by the shared port lines, so sda, sdaa and sdb
    // are the internal disks.
    void SetUp() override { Build("internalportcfg=0x400000f\n" + std::string(diskmachine::kPorts)); }

    // Host numbers and the third AddDisk argument both count up in list order. sdb, inserted
    // first, gets host 0 and 1000, which OneRecordFromEitherFormOfName checks as a size of 1000 *
    // 512.
    void Build(const std::string &conf, bool internal = true)
    {
        sandbox::WriteFile(diskmachine::kConf, conf);
        int host = 0;
        std::vector<std::string> names{"sdi", "sdm", "sdn", "sdz"};
        // The internal names are inserted in front of the others, so the enumeration must sort
        // them itself: the expected order is sda, sdaa, sdb, not host order.
        if (internal)
            names.insert(names.begin(), {"sdb", "sdaa", "sda"});
        for (const std::string &name : names) {
            diskmachine::AddDisk(name, host, 1000 + host);
            ++host;
            sim.Add("/dev/" + name, AtaDrive("S" + name, 40));
        }
        // sysd1 is a platform block device with no drive behind it in the simulator. It gets a
        // logical block size file because reading a record fails when that file is missing.
        const std::string sysd = "/sys/devices/" + sysfs::AddBlockDevice("sysd1", "platform/sysd", 64, 259, 1);
        sandbox::WriteFile(sysd + "/queue/logical_block_size", "512\n");
    }

    // Collects record names in list order, so tests can compare both membership and order.
    static std::vector<std::string> Names(const TOVADiskInfoList *list)
    {
        std::vector<std::string> names;
        for (; list != nullptr; list = list->next)
            names.push_back(list->info->name);
        return names;
    }

    // Returns the first record with that name, or null so callers can test for absence.
    static const TOVADiskInfo *Find(const TOVADiskInfoList *list, const std::string &name)
    {
        for (; list != nullptr; list = list->next) {
            if (name == list->info->name)
                return list->info;
        }
        return nullptr;
    }

    // The simulator lives as long as the fixture. Opens and Requests therefore count every access
    // the test makes to a drive.
    drivesim::Simulator sim;
};

TEST_F(Enumeration, OneRecordFromEitherFormOfName)
{
    TOVADiskInfo *bare = nullptr, *full = nullptr;
    // The bare name and the /dev path must give byte-identical records, which the memcmp of the
    // whole structure checks.
    ASSERT_EQ(TOVADiskInfoGet("sdb", &bare), 1);
    ASSERT_EQ(TOVADiskInfoGet("/dev/sdb", &full), 1);
    EXPECT_EQ(memcmp(bare, full, sizeof *bare), 0);
    EXPECT_STREQ(full->name, "sdb");
    EXPECT_STREQ(full->path, "/dev/sdb");
    EXPECT_STREQ(full->model, "Model sdb");
    EXPECT_EQ(full->index, 2);
    EXPECT_EQ(full->container, 0x01);
    EXPECT_EQ(full->slot, -1);
    EXPECT_EQ(full->size, 1000u * 512);  // the first disk made
    EXPECT_EQ(full->blockSize, 4096);
    EXPECT_EQ(full->erasing, 0);
    EXPECT_EQ(full->temperature, 0);  // not asked for
    TOVADiskInfoFree(bare);
    TOVADiskInfoFree(full);
    // Plain TOVADiskInfoGet sends nothing to the drive. Only the WithTemp form reads a
    // temperature.
    EXPECT_TRUE(sim.Requests().empty());

    TOVADiskInfo *record = nullptr;
    ASSERT_EQ(TOVADiskInfoGetWithTemp("sda", &record), 1);
    EXPECT_EQ(record->temperature, 40);
    TOVADiskInfoFree(record);

    TOVADiskInfo *none = nullptr;
    // A failed lookup returns -1 and leaves the out pointer null.
    EXPECT_EQ(TOVADiskInfoGet("hda", &none), -1);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_info_get.cpp:[0-9]+ Failed to parse disk path hda"));
    // Without the logical block size file, the whole lookup fails instead of giving a record with
    // a missing field.
    unlink("/sys/block/sdb/queue/logical_block_size");
    EXPECT_EQ(TOVADiskInfoGet("sdb", &none), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_info_get.cpp:[0-9]+ Fail to fopen \\[/sys/block/sdb/queue/"
                                  "logical_block_size\\]. errno=No such file or directory"));
}

TEST_F(Enumeration, ADiskBeingErasedIsNotTouched)
{
    // The erasing list maps /dev/sdb to this test's own pid, a process that is alive, so sdb
    // counts as being erased.
    sandbox::WriteFile("/tmp/diskerasingpid", "/dev/sdb=" + std::to_string(getpid()) + "\n");
    TOVADiskInfoList *list = nullptr;
    // sdb still appears in the list, but with erasing set, block size 0 and temperature -1, and
    // the drive is never opened.
    ASSERT_EQ(TOVADiskInfoEnumType(&list, TOVA_DISK_PORT_INTERNAL, nullptr), 3);
    const TOVADiskInfo *sdb = Find(list, "sdb");
    ASSERT_NE(sdb, nullptr);
    EXPECT_EQ(sdb->erasing, 1);
    EXPECT_EQ(sdb->blockSize, 0);
    EXPECT_EQ(sdb->temperature, -1);
    EXPECT_EQ(sim.Opens("/dev/sdb"), 0);
    EXPECT_EQ(Find(list, "sda")->temperature, 40);
    TOVADiskInfoListFree(list);
}

// Both the unfiltered order and the mask cases show the same ordering: internal disks sorted, the
// cache-port disk, USB, eSATA, then sysd1. sdz, on no configured port, never appears. 0x10 selects
// nothing here.
TEST_F(Enumeration, ByContainersInTheirOrder)
{
    struct Case {
        int32_t mask;  // 0: no mask
        std::vector<std::string> names;
    } cases[] = {
        {0, {"sda", "sdaa", "sdb", "sdn", "sdi", "sdm", "sysd1"}},
        {0x01, {"sda", "sdaa", "sdb"}},
        {0x04 | 0x08, {"sdi", "sdm"}},
        {0x02 | 0x80, {"sysd1"}},  // no expansion units here
        {0x10, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        TOVADiskEnumFilter filter{&c.mask};
        // The out pointer starts non-null, so the test shows that the enumeration overwrites it,
        // with null when nothing matches.
        TOVADiskInfoList *list = reinterpret_cast<TOVADiskInfoList *>(&filter);
        // Mask 0 stands for passing no filter at all.
        EXPECT_EQ(DiskInfoEnum(c.mask == 0 ? nullptr : &filter, &list), static_cast<int>(c.names.size()));
        EXPECT_EQ(Names(list), c.names);
        if (c.names.empty()) {
            EXPECT_EQ(list, nullptr);
        }
        if (c.mask == 0) {
            EXPECT_EQ(Find(list, "sda")->temperature, 40);
            EXPECT_EQ(Find(list, "sdn")->temperature, 40);
            // Only some port types get a temperature read. The USB disk keeps 0 and is never
            // opened.
            EXPECT_EQ(Find(list, "sdi")->temperature, 0);  // USB: not asked
            EXPECT_EQ(Find(list, "sysd1")->container, 0x80);
            EXPECT_EQ(sim.Opens("/dev/sdi"), 0);
        }
        TOVADiskInfoListFree(list);
    }
    // A null out pointer is rejected with -1.
    EXPECT_EQ(DiskInfoEnum(nullptr, nullptr), -1);
}

TEST_F(Enumeration, SleepingDisksKeepTheirSleep)
{
    TOVADiskHibernationNode asleep{nullptr, "/dev/sdaa"};
    // In mode 0, only the disks named in the asleep list keep from being read. sdaa therefore has
    // temperature 0 and is never opened, while sdb reads 40.
    TOVADiskHibernationFilter filter{0, &asleep, nullptr};
    TOVADiskInfoList *list = nullptr;
    ASSERT_EQ(TOVADiskInfoEnumType(&list, TOVA_DISK_PORT_INTERNAL, &filter), 3);
    EXPECT_EQ(Find(list, "sdaa")->temperature, 0);
    EXPECT_EQ(Find(list, "sdb")->temperature, 40);
    EXPECT_EQ(sim.Opens("/dev/sdaa"), 0);
    // Mode 1 reads no temperature for any disk, which is why sdn shows 0.
    filter.mode = 1;
    // Passing a list that is already filled appends to it. The return value counts only the one
    // new record, while the names show all four.
    ASSERT_EQ(TOVADiskInfoEnumType(&list, TOVA_DISK_PORT_CACHE, &filter), 1);
    EXPECT_EQ(Find(list, "sdn")->temperature, 0);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"sda", "sdaa", "sdb", "sdn"}));
    TOVADiskInfoListFree(list);
}

TEST_F(Enumeration, NamesOfAPortType)
{
    OwnedSzList names(1024);
    // Names come back sorted, not in host order.
    ASSERT_EQ(TOVADiskEnumByPortType(TOVA_DISK_PORT_INTERNAL, &names.list), 0);
    ASSERT_EQ(names.list->count, 3);
    EXPECT_STREQ(TLIBCSzListGet(names.list, 0), "sda");
    EXPECT_STREQ(TLIBCSzListGet(names.list, 1), "sdaa");
    EXPECT_STREQ(TLIBCSzListGet(names.list, 2), "sdb");
    // Port type 0 and the blocked type are both refused with -1, and the missing type is logged.
    EXPECT_EQ(TOVADiskEnumByPortType(0, &names.list), -1);
    EXPECT_EQ(TOVADiskEnumByPortType(TOVA_DISK_PORT_BLOCKED, &names.list), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ disk port type doesn't exist"));

    OwnedSzList patterns(1024);
    OwnedSzList all(1024);
    ASSERT_GE(TLIBCSzListPush(&patterns.list, "/sys/block/sd*"), 0);
    // A pattern that matches nothing is not an error.
    ASSERT_GE(TLIBCSzListPush(&patterns.list, "/sys/block/nothing*"), 0);
    // With no type filter, every sd* disk is listed: seven names. sysd1 does not match the
    // pattern.
    ASSERT_EQ(TOVADiskPathGlobAndPortCheck(patterns.list, nullptr, 0, &all.list), 0);
    EXPECT_EQ(all.list->count, 7);
    int types[] = {TOVA_DISK_PORT_USB, TOVA_DISK_PORT_OTHER};
    OwnedSzList some(1024);
    // Only USB and other-port disks pass, in name order.
    ASSERT_EQ(TOVADiskPathGlobAndPortCheck(patterns.list, types, 2, &some.list), 0);
    ASSERT_EQ(some.list->count, 2);
    EXPECT_STREQ(TLIBCSzListGet(some.list, 0), "sdi");
    EXPECT_STREQ(TLIBCSzListGet(some.list, 1), "sdz");
    // A type list with count 0, a null type list with a nonzero count, and a null pattern list are
    // each refused with -1.
    EXPECT_EQ(TOVADiskPathGlobAndPortCheck(patterns.list, types, 0, &some.list), -1);
    EXPECT_EQ(TOVADiskPathGlobAndPortCheck(patterns.list, nullptr, 1, &some.list), -1);
    EXPECT_EQ(TOVADiskPathGlobAndPortCheck(nullptr, nullptr, 0, &some.list), -1);

    OwnedSzList internal(1024);
    ASSERT_EQ(TOVADiskEnumInternal(&internal.list), 0);
    EXPECT_EQ(internal.list->count, 3);

    // In order of their number, after what the caller listed already.
    OwnedSzList installable(1024);
    // The caller's sdb stays first. The other internal disks are appended in number order, and sdb
    // is not added a second time, so the count is 3.
    ASSERT_GE(TLIBCSzListPush(&installable.list, "sdb"), 0);
    ASSERT_EQ(TOVADiskEnumSystemInstallable(&installable.list), 0);
    ASSERT_EQ(installable.list->count, 3);
    EXPECT_STREQ(TLIBCSzListGet(installable.list, 1), "sda");
    EXPECT_STREQ(TLIBCSzListGet(installable.list, 2), "sdaa");
    EXPECT_EQ(TOVADiskEnumSystemInstallable(nullptr), -1);

    // No pattern: the disks stay unlisted, the caller's names are sorted.
    OwnedSzList none(1024);
    ASSERT_GE(TLIBCSzListPush(&none.list, "sdz"), 0);
    ASSERT_GE(TLIBCSzListPush(&none.list, "sda"), 0);
    // With no pattern, no disk is added, and the caller's own names are sorted.
    ASSERT_EQ(TOVADiskEnumNone(&none.list), 0);
    ASSERT_EQ(none.list->count, 2);
    EXPECT_STREQ(TLIBCSzListGet(none.list, 0), "sda");
    EXPECT_STREQ(TLIBCSzListGet(none.list, 1), "sdz");
    SzList *absent = nullptr;
    // Both a pointer to a null list and a null pointer are refused, and the null list is logged.
    EXPECT_EQ(TOVADiskEnumNone(&absent), -1);
    EXPECT_EQ(TOVADiskEnumNone(nullptr), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_port_enum.cpp:[0-9]+ device name list can not be NULL"));
}

// The M.2 adapter devices but the blocked one (nvc2, whose card may not
// carry SATA devices on this model), sorted with what the caller listed;
// none on a machine that blocks M.2 SATA devices.
TEST(EnumerationOfM2Adapters, AllButTheBlockedInByteOrder)
{
    struct Case {
        const char *extra;
        std::vector<std::string> names;
    } cases[] = {
        {"", {"nvc1", "nvc3", "sdz"}},
        {"blockm2sata=\"yes\"\n", {"sdz"}},
    };
    // The M.2 machine is built once in the parent, and each forked child inherits it.
    m2machine::Build();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        pid_t pid = fork();  // the machine's flags are read once per process
        if (pid == 0) {
            // The conf is written inside the child, so each case's flags are read fresh by a new
            // process.
            sandbox::WriteFile(diskmachine::kConf, std::string(diskmachine::kPorts) + c.extra);
            OwnedSzList names(1024);
            // Exit code 2 marks a failed push or enumeration, and 1 marks wrong names. The
            // parent's check of status 0 catches both.
            if (TLIBCSzListPush(&names.list, "sdz") < 0 || TOVADiskEnumM2Adapter(&names.list) != 0)
                _exit(2);
            std::vector<std::string> got;
            for (int i = 0; i < names.list->count; ++i)
                got.push_back(TLIBCSzListGet(names.list, i));
            _exit(got == c.names ? 0 : 1);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        // A raw wait status of 0 means the child exited normally with code 0.
        EXPECT_EQ(status, 0);
    }
    SzList *absent = nullptr;
    // The null-list checks run in the parent, after the forked cases.
    EXPECT_EQ(TOVADiskEnumM2Adapter(&absent), -1);
    EXPECT_EQ(TOVADiskEnumM2Adapter(nullptr), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_port_enum.cpp:[0-9]+ device name list can not be NULL"));
}

// On a dual-head machine the system goes on the disks of the expansion
// units, ordered by unit and by place in the unit; a disk that no unit holds
// has no place (0), and of two disks that cannot be told apart the earlier
// name stays first.
TEST(EnumerationOfUnits, InstallableDisksByUnitAndPlace)
{
    {
        // The unit support check runs while the BIOS simulator is alive, and the test stops at
        // once if it fails.
        biossim::BiosSim sim(eboxfix::Support(1));
        ASSERT_EQ(TOVAEBoxIsSupported(), 1);
    }
    // Dual head is switched on, so installable disks are those of the expansion units, not
    // internal ones.
    sandbox::WriteFile(diskmachine::kConf, "usbportcfg=0x1\nesataportcfg=0x6\nsupport_dual_head=\"yes\"\n");
    eboxfix::AddChip({.host = 1, .devices = "/dev/sdc,/dev/sdca,/dev/sdcb"});
    eboxfix::AddChip({.host = 2, .devices = "/dev/sdb,/dev/sdbb,/dev/sdba"});
    // sdbc and sdbd are on hosts that no chip lists, so no unit holds them.
    diskmachine::AddDisk("sdbc", 3);
    diskmachine::AddDisk("sdbd", 4);
    // (unit, place): sdb 2 2, sdba 2 3, sdbb 2 2, sdbc and sdbd 2 0,
    // sdc 3 3, sdca 3 2, sdcb 3 3.
    OwnedSzList installable(1024);
    // sdca is listed by the caller in advance. It stays first and is not added again, even though
    // its unit and place would put it later.
    ASSERT_GE(TLIBCSzListPush(&installable.list, "sdca"), 0);
    const size_t mark = sandbox::Syslog().size();
    ASSERT_EQ(TOVADiskEnumSystemInstallable(&installable.list), 0);
    std::vector<std::string> names;
    for (int i = 0; i < installable.list->count; ++i)
        names.push_back(TLIBCSzListGet(installable.list, i));
    // Each unit's disks are ordered by place. sdbc and sdbd (place 0) come first, then sdb and
    // sdbb, tied at place 2 and kept in name order, then sdba. Unit 3's sdc and sdcb follow.
    EXPECT_EQ(names, (std::vector<std::string>{"sdca", "sdbc", "sdbd", "sdb", "sdbb", "sdba", "sdc", "sdcb"}));
    // Once for each pair that could not be told apart, each round.
    EXPECT_EQ(diskmachine::LoggedSince(mark, "disk/disk_port_enum.cpp:[0-9]+ Failed to compare system disks."), 5);
}

// The internal bays must hold a disk, unless the machine may run without.
TEST(EnumerationAllOrNothing, NoInternalDisk)
{
    struct Case {
        const char *extra;
        int result;
    } cases[] = {
        {"", -1},
        {"portdock=\"yes\"\n", 1},
    };
    // The only disk is sdi on host 0, and it is not internal under the shared port lines.
    diskmachine::AddDisk("sdi", 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        pid_t pid = fork();  // the machine's flags are read once per process
        if (pid == 0) {
            sandbox::WriteFile(diskmachine::kConf, std::string(diskmachine::kPorts) + c.extra);
            TOVADiskInfoList *list = nullptr;
            const int count = DiskInfoEnum(nullptr, &list);
            // A failed enumeration must return -1 with no list. A successful one must give exactly
            // one record.
            const bool listRight = c.result < 0 ? list == nullptr : list != nullptr && list->next == nullptr;
            TOVADiskInfoListFree(list);
            _exit(count == c.result && listRight ? 0 : 1);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
    }
}

// Disks of expansion units are looked for only on a machine that supports
// the units or SAS.
TEST(EnumerationOfUnits, OnlyWhereSupported)
{
    struct Case {
        const char *extra;
        int count;
    } cases[] = {
        {"", 0},
        {"supportsas=\"yes\"\n", 1},
    };
    // sdma is the one disk the cases expect an expansion-unit mask to find, and only when SAS is
    // supported.
    diskmachine::AddDisk("sdma", 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        pid_t pid = fork();  // the machine's flags are read once per process
        if (pid == 0) {
            sandbox::WriteFile(diskmachine::kConf, std::string(diskmachine::kPorts) + c.extra);
            int32_t mask = TOVA_DISK_CONTAINER_EBOX;
            TOVADiskEnumFilter filter{&mask};
            TOVADiskInfoList *list = nullptr;
            const int count = DiskInfoEnum(&filter, &list);
            // When found, the record must carry the expansion-unit container bit and unit 13 as
            // the enumeration reports them.
            const bool listRight = c.count == 0 ? list == nullptr
                                                : list != nullptr && list->info->container == 0x02 &&
                                                      list->info->unit == 13 && list->next == nullptr;
            TOVADiskInfoListFree(list);
            _exit(count == c.count && listRight ? 0 : 1);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
    }
}

// The cache is the daemon's: its records are read only while a process of
// that name runs, from root's regular file, with every field ended inside
// its width.
class Cached : public Enumeration {
protected:
    // The daemon is stopped even when an assertion ends the test early, so no sleeping process is
    // left behind.
    void TearDown() override { StopDaemon(); }

    void StartDaemon()
    {
        // The copy is executable, so the running process is named zelkd and TLIBCProcIsProcAlive
        // can see it.
        sandbox::WriteFile(kDaemonPath, sandbox::ReadFile("/bin/sleep"), 0755);
        daemon_ = fork();
        if (daemon_ == 0) {
            execl(kDaemonPath, "zelkd", "3600", static_cast<char *>(nullptr));
            // A failed exec ends the child at once, so it never runs the rest of the test.
            _exit(127);
        }
        // The test waits until the process is visible, since the reader only trusts the cache
        // while it runs.
        ASSERT_TRUE(sandbox::AwaitReady([] { return TLIBCProcIsProcAlive("zelkd") == 1; }));
    }

    void StopDaemon()
    {
        // Killing the process and then waiting for it leaves no zombie. Resetting the pid to 0
        // makes a second call do nothing.
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
            daemon_ = 0;
        }
    }

    static TOVADiskInfoCacheRecord Record(const char *name, int32_t container)
    {
        // The record is zero-initialised and the text fields are written with snprintf, so every
        // string ends inside its field.
        TOVADiskInfoCacheRecord r{};
        r.index = 7;
        r.slot = -1;
        r.container = container;
        r.unit = 2;
        r.partition = 0;
        snprintf(r.name, sizeof r.name, "%s", name);
        snprintf(r.path, sizeof r.path, "/dev/%s", name);
        snprintf(r.model, sizeof r.model, "Cached model");
        r.size = 4000787030016;
        r.temperature = 33;
        r.blockSize = 512;
        return r;
    }

    static std::string Bytes(const std::vector<TOVADiskInfoCacheRecord> &records)
    {
        // Raw record memory laid end to end, the same layout that TheWriterReplacesTheFileWhole
        // reads back from the writer's file.
        return std::string(reinterpret_cast<const char *>(records.data()), records.size() * sizeof records[0]);
    }

    pid_t daemon_ = 0;
};

TEST_F(Cached, RecordsOfTheFileWhileTheDaemonRuns)
{
    const std::string two = Bytes({Record("sdx", 0x01), Record("sdy", 0x04)});
    // Only sdy is marked as being erased, so the erasing flag can tell a recomputed value apart
    // from one read out of the file.
    sandbox::WriteFile("/tmp/diskerasingpid", "/dev/sdy=" + std::to_string(getpid()) + "\n");
    const std::vector<std::string> fresh{"sda", "sdaa", "sdb", "sdn", "sdi", "sdm", "sysd1"};
    struct Case {
        const char *name;
        bool daemon;
        std::string content;  // empty: no file
        uid_t owner;
        int32_t mask;
        std::vector<std::string> expected;
    } cases[] = {
        {"no daemon", false, two, 0, 0, fresh},
        {"the daemon's file", true, two, 0, 0, {"sdx", "sdy"}},
        {"filtered", true, two, 0, 0x04, {"sdy"}},
        {"a partial record", true, two.substr(0, 311), 0, 0, fresh},
        {"a record and a part", true, two.substr(0, 400), 0, 0, {"sdx"}},
        {"no record of the mask", true, two, 0, 0x08, {"sdm"}},
        {"no file", true, "", 0, 0, fresh},
        {"another user's file", true, two, 4100, 0, fresh},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts its own daemon, and each case stops it at the end, whether or not the
        // case started one.
        if (c.daemon)
            StartDaemon();
        // Any file from the previous case is removed. The new content is then owned by the case's
        // owner, so a file owned by another user must fall back.
        unlink(kCache);
        if (!c.content.empty()) {
            sandbox::WriteFile(kCache, c.content);
            ASSERT_EQ(chown(kCache, c.owner, c.owner), 0);
        }
        TOVADiskEnumFilter filter{&c.mask};
        TOVADiskInfoList *list = nullptr;
        // When no cached record matches the mask, a fresh enumeration answers instead, which is
        // why mask 0x08 gives sdm.
        EXPECT_EQ(TOVADiskInfoEnumCached(c.mask == 0 ? nullptr : &filter, &list),
                  static_cast<int>(c.expected.size()));
        EXPECT_EQ(Names(list), c.expected);
        if (const TOVADiskInfo *sdy = Find(list, "sdy")) {
            EXPECT_STREQ(sdy->path, "/dev/sdy");
            EXPECT_STREQ(sdy->model, "Cached model");
            EXPECT_EQ(sdy->index, 7);
            EXPECT_EQ(sdy->unit, 2);
            EXPECT_EQ(sdy->container, 0x04);
            EXPECT_EQ(sdy->size, 4000787030016u);
            EXPECT_EQ(sdy->temperature, 33);
            EXPECT_EQ(sdy->blockSize, 512);
            EXPECT_EQ(sdy->erasing, 1);  // computed afresh
        }
        if (const TOVADiskInfo *sdx = Find(list, "sdx")) {
            EXPECT_EQ(sdx->erasing, 0);
        }
        TOVADiskInfoListFree(list);
        StopDaemon();
    }
}

TEST_F(Cached, FieldsEndInsideTheirWidths)
{
    TOVADiskInfoCacheRecord r = Record("sdx", 0x01);
    // The text fields are filled with no terminator, and the reader is expected to cut each one to
    // its width minus one.
    memset(r.name, 'n', sizeof r.name);
    memset(r.path, 'p', sizeof r.path);
    memset(r.model, 'm', sizeof r.model);
    sandbox::WriteFile(kCache, Bytes({r}));
    StartDaemon();
    TOVADiskInfoList *list = nullptr;
    ASSERT_EQ(TOVADiskInfoEnumCached(nullptr, &list), 1);
    EXPECT_EQ(std::string(list->info->name), std::string(15, 'n'));
    EXPECT_EQ(std::string(list->info->path), std::string(127, 'p'));
    EXPECT_EQ(std::string(list->info->model), std::string(127, 'm'));
    TOVADiskInfoListFree(list);

    // With the daemon still running, a link at the cache path to a root-owned file is not
    // followed. The fresh seven records come back instead.
    ASSERT_EQ(unlink(kCache), 0);
    sandbox::WriteFile("/etc/enumlist", Bytes({Record("sdx", 0x01)}));
    ASSERT_EQ(symlink("/etc/enumlist", kCache), 0);
    ASSERT_EQ(TOVADiskInfoEnumCached(nullptr, &list), 7);  // not through a link
    TOVADiskInfoListFree(list);
}

TEST_F(Cached, TheWriterReplacesTheFileWhole)
{
    sandbox::WriteFile("/etc/victim", "keep\n");
    // A link waits at the temporary name. The rebuild must not write through it, must leave its
    // target untouched, and must not leave the temporary name behind.
    ASSERT_EQ(symlink("/etc/victim", "/tmp/enumlist_det.tmp"), 0);
    TOVADiskHibernationFilter filter{1, nullptr, nullptr};
    EXPECT_EQ(TOVADiskInfoCacheRebuild(&filter), 0);
    EXPECT_EQ(sandbox::ReadFile("/etc/victim"), "keep\n");
    EXPECT_FALSE(sandbox::Exists("/tmp/enumlist_det.tmp"));
    struct stat st;
    ASSERT_EQ(lstat(kCache, &st), 0);
    // The finished cache must be a regular root-owned file, which is exactly what the reader
    // requires.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);

    const std::string bytes = sandbox::ReadFile(kCache);
    // The file holds exactly seven whole records and nothing more.
    ASSERT_EQ(bytes.size(), 7 * sizeof(TOVADiskInfoCacheRecord));
    std::vector<TOVADiskInfoCacheRecord> records(7);
    memcpy(records.data(), bytes.data(), bytes.size());
    std::vector<std::string> names;
    for (const TOVADiskInfoCacheRecord &r : records)
        names.push_back(r.name);
    // Sysd comes before USB and eSATA here.
    EXPECT_EQ(names, (std::vector<std::string>{"sda", "sdaa", "sdb", "sdn", "sysd1", "sdi", "sdm"}));
    const TOVADiskInfoCacheRecord &sdb = records[2];
    EXPECT_EQ(sdb.index, 2);
    EXPECT_EQ(sdb.slot, -1);
    EXPECT_EQ(sdb.container, 0x01);
    EXPECT_STREQ(sdb.path, "/dev/sdb");
    EXPECT_STREQ(sdb.model, "Model sdb");
    EXPECT_EQ(sdb.size, 1000u * 512);
    EXPECT_EQ(sdb.temperature, 0);  // mode 1: no temperature read
    EXPECT_EQ(sdb.blockSize, 4096);
    // Mode 1 also means the rebuild sends no request to any drive.
    EXPECT_TRUE(sim.Requests().empty());

    // What it wrote reads back as the same records.
    StartDaemon();
    TOVADiskInfoList *list = nullptr;
    ASSERT_EQ(TOVADiskInfoEnumCached(nullptr, &list), 7);
    EXPECT_EQ(Names(list), names);
    TOVADiskInfoListFree(list);
}

// The filter callback returns nonzero for every record to drop. This one drops every name starting
// with "sd".
int DropSd(TOVADiskInfoList *node)
{
    return strncmp(node->info->name, "sd", 2) == 0;
}

int DropAll(TOVADiskInfoList *)
{
    return 1;
}

TEST_F(Enumeration, ListPrimitives)
{
    TOVADiskInfoList *list = nullptr;
    ASSERT_EQ(DiskInfoEnum(nullptr, &list), 7);
    // The filter's return value is the number of records kept: only sysd1 remains.
    EXPECT_EQ(TOVADiskListFilter(&list, DropSd), 1);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"sysd1"}));
    TOVADiskInfo *extra = nullptr;
    ASSERT_EQ(TOVADiskInfoGet("sda", &extra), 1);
    // Pushing appends at the tail. A null record or a null list pointer is ignored, so the names
    // stay sysd1 then sda.
    TOVADiskListPush(&list, extra);
    TOVADiskListPush(&list, nullptr);
    TOVADiskListPush(nullptr, extra);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"sysd1", "sda"}));
    // The cases expect 0 from a null callback. DropAll then empties the list and sets the head to
    // null.
    EXPECT_EQ(TOVADiskListFilter(&list, nullptr), 0);
    EXPECT_EQ(TOVADiskListFilter(&list, DropAll), 0);
    EXPECT_EQ(list, nullptr);
    // Filtering a list that is already empty gives 0 again.
    EXPECT_EQ(TOVADiskListFilter(&list, DropAll), 0);
    // Freeing null, as a list or as one record, is accepted without effect.
    TOVADiskInfoListFree(nullptr);
    TOVADiskInfoFree(nullptr);
}

}  // namespace
