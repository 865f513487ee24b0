// The per-drive action table: its keywords, its files read into entries,
// the build ranges, the entries matched against a disk's facts, and the SCT
// test and probe built on them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "tests/biossim/biossim_test_helper.h"
#include "tests/disk/disk_machine.h"
#include "tests/ebox/ebox_fixture.h"
#include "tests/lib/process_fixture.h"
#include "tests/lib/syslog_match.h"

namespace {

// Place appends the fixture's name to this directory as it stands, so the trailing slash is what
// separates the two.
constexpr const char *kFixtures = "/testdata/diskaction/";
// SetBuild writes the build number here, and ArgumentsAndTheCallersList writes malformed build
// numbers here; the expected log line names this path.
constexpr const char *kVersion = "/etc.defaults/VERSION";
// Probe puts a program at this path for each case and expects it run with the disk's path alone;
// its last check unlinks it to see the probe with no tool.
constexpr const char *kSgSatIdentify = "/usr/tova/bin/sg_sat_identify";

// The fixture file name at path; none removes what is there.
void Place(const char *fixture, const char *path)
{
    // The unlink comes first, so a null fixture leaves no file and no earlier case's file, link or
    // FIFO survives under the name.
    unlink(path);
    if (fixture != nullptr)
        sandbox::WriteFile(path, sandbox::ReadFile(std::string(kFixtures) + fixture));
}

// A null for either file removes it. Each case calls this, so no case sees the files of the one
// before.
void PlaceActions(const char *main, const char *custom)
{
    Place(main, TOVA_DISK_ACTION_FILE);
    Place(custom, TOVA_DISK_ACTION_CUSTOM_FILE);
}

// Entries carry build ranges, and this build is what they are checked against: versions.xml at 300
// gives the open-range entry, at 250 gives nothing.
void SetBuild(int build)
{
    sandbox::WriteFile(kVersion, "majorversion=5\nbuildnumber=" + std::to_string(build) + "\n");
}

// A copy of one list node. The defaulted == compares code and extra text, so whole lists can be
// compared with EXPECT_EQ.
struct Node {
    int code;
    std::string extra;
    bool operator==(const Node &) const = default;
};

// Lets gtest print a mismatching node as, for example, {7 ''}.
std::ostream &operator<<(std::ostream &out, const Node &node)
{
    return out << "{" << node.code << " '" << node.extra << "'}";
}

// What one call of TOVADiskConfigDiskActionGet gave: its return value, the mask, and the nodes in
// list order.
struct Actions {
    int result;
    int mask;
    std::vector<Node> nodes;
};

Actions ActionsOf(const char *path)
{
    // The -7 seeds make a field the call never wrote show as -7 rather than as a value that could
    // pass.
    Actions actions{-7, -7, {}};
    // The list starts empty; ArgumentsAndTheCallersList shows a non-empty list handed in is freed
    // and the call fails.
    DISK_ACTION_LIST *list = nullptr;
    actions.result = TOVADiskConfigDiskActionGet(path, &actions.mask, &list);
    // The nodes are copied before the list is freed, keeping their order; the mask holds one bit
    // per code, so WCACHE_OFF (code 7) gives 0x80.
    for (const DISK_ACTION_LIST *node = list; node != nullptr; node = node->next)
        actions.nodes.push_back({node->code, node->extraInfo});
    TOVADiskActionListFree(&list);
    return actions;
}

// A node as a caller would have left it in its list.
DISK_ACTION_LIST *NewNode(int code, DISK_ACTION_LIST *next)
{
    // calloc zeroes every field but the two set here; ArgumentsAndTheCallersList passes chains of
    // these and expects the call to free them and leave the pointer null.
    auto *node = static_cast<DISK_ACTION_LIST *>(calloc(1, sizeof(DISK_ACTION_LIST)));
    node->code = code;
    node->next = next;
    return node;
}

TEST(DiskActionKeyword, CodeAndSpelling)
{
    // Indexed by code: the loop runs code from 0 up to TOVA_DISK_ACTION_UNKNOWN, so there must be
    // one spelling per code in the enum's order.
    const char *spellings[] = {
        "APM_255", "APM_254", "NCQ_OFF", "NCQ_ON",
        "WD_IDLE_CHECK", "DSLEEP_WCACHE_OFF", "WD_IDLE_OFF", "WCACHE_OFF",
        "HIBERNATION_OFF", "DSLEEP_OFF", "TIMEOUT_15", "TIMEOUT_23",
        "SECERA_OFF", "EPC_OFF", "SCT_OFF", "WCACHE_OFF_DISABLE",
        "TRIM_OFF", "DZAT_OFF", "DSL_OFF", "NCQ_ADJUST",
        "DUMMY", "START_STOP",
    };
    for (int code = 0; code < TOVA_DISK_ACTION_UNKNOWN; ++code) {
        // The input is lowercased while the keyword written back must be the capitals of the
        // table, so parsing ignores case but answers in one spelling.
        std::string lower = spellings[code];
        for (char &c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        int found = -1;
        char keyword[32] = "";
        EXPECT_EQ(TOVADiskParseAction(lower.c_str(), &found, keyword, sizeof keyword), 0) << lower;
        EXPECT_EQ(found, code) << lower;
        EXPECT_STREQ(keyword, spellings[code]);
    }
    // An unknown word must set the code to TOVA_DISK_ACTION_UNKNOWN and leave the keyword buffer
    // as it was.
    int code = -1;
    char keyword[32] = "untouched";
    // "WCACHE" is only the start of WCACHE_OFF: a keyword matches only as a whole word.
    EXPECT_EQ(TOVADiskParseAction("WCACHE", &code, keyword, sizeof keyword), -1);
    EXPECT_EQ(code, TOVA_DISK_ACTION_UNKNOWN);
    EXPECT_STREQ(keyword, "untouched");
    EXPECT_TRUE(LoggedAt(LOG_DEBUG, "disk/disk_parse_action\\.cpp:[0-9]+ No such case in action\\. \\[WCACHE\\]"));
    // Four bytes hold three characters and the terminator, so "NCQ_ADJUST" comes back as "NCQ" and
    // the call still returns 0.
    char small[4] = "";
    EXPECT_EQ(TOVADiskParseAction("ncq_adjust", &code, small, sizeof small), 0);
    EXPECT_STREQ(small, "NCQ") << "cut to its room";
    // Each null argument, and a zero room, fails with -1.
    EXPECT_EQ(TOVADiskParseAction(nullptr, &code, keyword, sizeof keyword), -1);
    EXPECT_EQ(TOVADiskParseAction("DUMMY", nullptr, keyword, sizeof keyword), -1);
    EXPECT_EQ(TOVADiskParseAction("DUMMY", &code, nullptr, sizeof keyword), -1);
    EXPECT_EQ(TOVADiskParseAction("DUMMY", &code, keyword, 0), -1);
}

// A number that does not fit an int is no number, so its item never
// matches; "%d" would have cut 4294967297 to 1 and 99999999999 to
// 1215752191. Comparisons are unsigned.
TEST(DiskActionBuild, InRange)
{
    // Examples from the table: "100-200,300-$" at 999 gives 1 but "300-$,100-200" at 999 gives 0;
    // "0-10" at -1 gives 0 because -1 compared unsigned is 4294967295; "2147483648-$" at -1 gives
    // 0 because the low end does not fit an int.
    struct Case {
        const char *ranges;
        int build;
        int expected;
    } cases[] = {
        {"100-200,300-$", 150, 1},
        {"100-200,300-$", 250, 0},
        {"100-200,300-$", 300, 1},
        {"100-200,300-$", 999, 1},
        {"300-$,100-200", 999, 0},
        {"300-$,100-200", 150, 1},
        {"300-$", 299, 0},
        {"100-200,", 150, 1},
        {"300-$,", 400, 0},
        {"100-200x", 200, 1},
        {"300-$x", 300, 1},
        {"100 -200", 150, 0},
        {"300-#", 300, 0},
        {"", 1, 0},
        {"-5-10", 7, 0},
        {"0-10", -1, 0},
        {"0-2147483647", INT_MAX, 1},
        {"1-4294967297", 1, 0},
        {"1-4294967297", 5, 0},
        {"99999999999-$", 1215752191, 0},
        {"2147483648-$", -1, 0},
        {"5-99999999999999999999", 7, 0},
    };
    // The failure message names the ranges and the build, since many cases share each string.
    for (const Case &c : cases)
        EXPECT_EQ(TOVABuildInRange(c.build, c.ranges), c.expected) << c.ranges << " at " << c.build;
    EXPECT_EQ(TOVABuildInRange(5, nullptr), 0);
}

// Two disks on ports 0 and 1 with different vendor texts, the second padded with spaces; build 250
// until a test sets another.
class DiskAction : public ::testing::Test {
protected:
    void SetUp() override
    {
        sandbox::WriteFile(diskmachine::kConf, diskmachine::kPorts);
        diskmachine::AddDisk("sda", 0);
        diskmachine::AddDisk("sdi", 1);
        sandbox::WriteFile("/sys/block/sda/device/vendor", "Quorvane\n");
        sandbox::WriteFile("/sys/block/sdi/device/vendor", "ATA     \n");
        SetBuild(250);
    }
    // Only sda's IDENTIFY page carries the given firmware; sdi always answers as DRV 02 with its
    // default page.
    void SetFirmware(const std::string &firmware)
    {
        drivesim::Drive drive = diskmachine::AtaDrive("DRV 01", 40);
        drive.identify = drivesim::IdentifyBlock("DRV 01", firmware);
        sim_.Add("/dev/sda", drive);
        sim_.Add("/dev/sdi", diskmachine::AtaDrive("DRV 02", 40));
    }
    // Serves the drives' answers to the code under test; tests set failCount on a drive through
    // it.
    drivesim::Simulator sim_;
};

TEST_F(DiskAction, EntriesAgainstOneDisk)
{
    // The expected mask is the OR of one bit per code: 0x5 is bits 2 and 0, 0x20400 is bits 10 and
    // 17.
    struct Case {
        const char *name;
        const char *main;
        const char *custom;
        const char *firmware;
        int build;
        int result;
        int mask;
        std::vector<Node> nodes;
    } cases[] = {
        {"ALL with WCACHE_OFF", "all_wcache_off.xml", nullptr, "FW1", 250, 0, 0x80, {{7, ""}}},
        {"build between the ranges", "versions.xml", nullptr, "FW1", 250, 0, 0, {}},
        {"build at the open range", "versions.xml", nullptr, "FW1", 300, 0, 0x4, {{2, "closed then open"}}},
        {"build past the open range", "versions.xml", nullptr, "FW1", 999, 0, 0x4, {{2, "closed then open"}}},
        {"build in both closed ranges", "versions.xml", nullptr, "FW1", 150, 0, 0x5,
         {{2, "closed then open"}, {0, "open then closed"}}},
        {"a high end too large", "versions.xml", nullptr, "FW1", 1, 0, 0, {}},
        {"a low end too large", "versions.xml", nullptr, "FW1", 1215752191, 0, 0x4, {{2, "closed then open"}}},
        {"keywords in any case", "keywords.xml", nullptr, "FW1", 250, 0, 0x80, {{7, ""}}},
        {"firmware contained", "firmware.xml", nullptr, "CC43A", 250, 0, 0x4, {{2, ""}}},
        {"firmware too short", "firmware.xml", nullptr, "CC4", 250, 0, 0, {}},
        {"eunit never on an internal disk", "eunit.xml", nullptr, "FW1", 250, 0, 0x20400,
         {{10, ""}, {17, "internal only"}}},
        {"main file without entries", "no_entries.xml", nullptr, "FW1", 250, -1, 0, {}},
        {"no main file", nullptr, "custom_one.xml", "FW1", 250, -1, 0, {}},
        {"main file malformed", "malformed.xml", nullptr, "FW1", 250, -1, 0, {}},
        {"custom file without entries", "all_wcache_off.xml", "custom_empty.xml", "FW1", 250, 0, 0x80, {{7, ""}}},
        {"custom entries after the main ones", "main_one.xml", "custom_one.xml", "FW1", 250, 0, 0x5,
         {{2, "main"}, {0, "custom"}, {2, "custom again"}}},
        {"custom file under the main root", "main_one.xml", "custom_wrong_root.xml", "FW1", 250, 0, 0x4,
         {{2, "main"}}},
        {"custom file malformed", "main_one.xml", "malformed.xml", "FW1", 250, 0, 0x4, {{2, "main"}}},
        {"models that are no pattern", "bad_model.xml", nullptr, "FW1", 250, 0, 0x8, {{3, "next one"}}},
    };
    // Each case places its own files, firmware and build, so the cases do not depend on their
    // order; only the log checks after the loop need all of them run.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlaceActions(c.main, c.custom);
        SetFirmware(c.firmware);
        SetBuild(c.build);
        const Actions actions = ActionsOf("/dev/sda");
        EXPECT_EQ(actions.result, c.result);
        EXPECT_EQ(actions.mask, c.mask);
        EXPECT_EQ(actions.nodes, c.nodes);
        // The error code is only set on failure, so it is only checked then.
        if (c.result != 0) {
            EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_DISK_ACTION_BAD);
        }
    }
    // Checked after the loop because any case of the table may have logged these: the main file
    // without entries and the malformed main file.
    EXPECT_TRUE(
        LoggedAt(LOG_ERR, "disk/disk_parse_enum\\.cpp:[0-9]+ Error: \\[/disk_control/disk\\] result nodes is 0"));
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_parse_enum\\.cpp:[0-9]+ Error: unable to parse file "
                                  "\\[/var/lib/diskaction/diskaction\\.xml\\]"));
}

// Entries with one code give one bit and a node each, in file order; the
// serial takes no part.
TEST_F(DiskAction, SeveralEntriesOfOneCode)
{
    // Both disks give mask 0x88, bits 7 and 3, though sda has three nodes of code 7: the mask has
    // one bit per code, the list one node per entry.
    SetFirmware("FW1");
    PlaceActions("same_code.xml", nullptr);
    struct Case {
        const char *path;
        int mask;
        std::vector<Node> nodes;
    } cases[] = {
        {"/dev/sda", 0x88, {{7, "by model"}, {7, "internal only"}, {7, "by vendor"}, {3, "serial not matched"}}},
        {"/dev/sdi", 0x88, {{7, "by model"}, {3, "serial not matched"}}},
    };
    // The two disks use the same table and firmware, so the difference in their nodes comes from
    // the disks' own facts.
    for (const Case &c : cases) {
        const Actions actions = ActionsOf(c.path);
        EXPECT_EQ(actions.result, 0) << c.path;
        EXPECT_EQ(actions.mask, c.mask) << c.path;
        EXPECT_EQ(actions.nodes, c.nodes) << c.path;
    }
}

// A machine with one expansion unit, whose head disk sdm is asked for.
class DiskActionUnit : public ::testing::Test {
protected:
    // The members are built before this body runs, so AddChip sees chip_ with its fields already
    // set.
    DiskActionUnit() : bios_(eboxfix::Support(1))
    {
        sandbox::WriteFile(diskmachine::kConf, diskmachine::kPorts);
        // Registers chip_, whose device list names /dev/sdm, making sdm a disk of that unit.
        eboxfix::AddChip(chip_);
        sandbox::WriteFile("/sys/block/sdm/device/model", "Model sdm\n");
        SetBuild(250);
        sim_.Add("/dev/sdm", diskmachine::AtaDrive("DRV 05", 40));
    }
    // EntriesForItsUnit rewrites devices and writes the chip's info again to take the disk out of
    // the unit.
    eboxfix::Chip chip_{.host = 5, .deviceId = eboxfix::k3826, .unique = "QR12X", .devices = "/dev/sdm"};
    const biossim::BiosSim bios_;
    drivesim::Simulator sim_;
};

// A disk of an expansion unit takes the entries whose eunit its unit's name
// holds, in any case, or "ALL"; not those for internal disks. Each call
// sees the units as they are then.
TEST_F(DiskActionUnit, EntriesForItsUnit)
{
    PlaceActions("eunit.xml", nullptr);
    char unit[32] = "";
    // Asserting the unit's name first tells a failure to locate the disk apart from one in
    // matching; the name is the unique text plus "-1".
    ASSERT_EQ(TOVADiskLocateHostGet("/dev/sdm", unit, sizeof unit, 0), 0);
    ASSERT_STREQ(unit, "QR12X-1");
    Actions actions = ActionsOf("/dev/sdm");
    EXPECT_EQ(actions.result, 0);
    // Bits 8, 10 and 13: against eunit.xml an internal disk gives bits 10 and 17, so the
    // internal-only code 17 is dropped and the unit entries 8 and 13 are added.
    EXPECT_EQ(actions.mask, 0x2500);
    EXPECT_EQ(actions.nodes, (std::vector<Node>{{8, ""}, {10, ""}, {13, "its unit"}}));

    // With no unit listing sdm the next call gives only bit 10 (0x400), with no restart, so the
    // units are read again by each call.
    chip_.devices = "/dev/sdk";
    eboxfix::WriteInfo(chip_);
    actions = ActionsOf("/dev/sdm");
    EXPECT_EQ(actions.result, 0);
    EXPECT_EQ(actions.mask, 0x400) << "no unit lists the disk now: it is an eSATA disk";
    EXPECT_EQ(actions.nodes, (std::vector<Node>{{10, ""}}));
}

// How often the directory at path is opened while the count lives. The
// closes are watched too: inotify folds an event into the same one just
// before it, and a close stands between two opens.
class OpenCount {
public:
    // Nonblocking, so Opens returns once the queue is empty instead of waiting; the watch is set
    // here, so only events after construction count.
    explicit OpenCount(const char *path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(inotify_add_watch(fd_.get(), path, IN_OPEN | IN_CLOSE), 0) << path;
    }
    // Drains every queued event and counts those carrying IN_OPEN; the read of an empty
    // nonblocking queue returns -1, which ends the loop.
    int Opens() const
    {
        // Aligned so each event at the start of an entry can be read through an inotify_event
        // pointer.
        alignas(inotify_event) char buf[4096];
        int opens = 0;
        for (ssize_t n; (n = read(fd_.get(), buf, sizeof buf)) > 0;) {
            // Each event is the fixed header followed by len bytes of name, so the next one starts
            // that far on.
            for (char *at = buf; at < buf + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(at)->len)
                opens += (reinterpret_cast<inotify_event *>(at)->mask & IN_OPEN) != 0 ? 1 : 0;
        }
        return opens;
    }

private:
    UniqueFd fd_;
};

// The units are read once a call, however many entries ask for the disk's
// unit: each reading scans the hosts' directory.
TEST_F(DiskActionUnit, OneCallReadsTheUnitsOnce)
{
    // Counts from the two tables, of 2 and 7 entries that ask for the unit, must be equal and at
    // least one.
    int scans[2] = {};
    const char *tables[2] = {"eunit.xml", "eunit_many.xml"};  // 2 and 7 entries that ask
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(tables[i]);
        PlaceActions(tables[i], nullptr);
        // Built after the files are placed and inside the loop, so each count holds only this
        // call's scans.
        const OpenCount hosts(TOVA_EBOX_HOST_DIR);
        const Actions actions = ActionsOf("/dev/sdm");
        EXPECT_EQ(actions.result, 0);
        // Bit 13 shows the unit's entry was matched, so the call did read the units.
        EXPECT_EQ(actions.mask & 0x2000, 0x2000) << "the entry for its unit applies";
        scans[i] = hosts.Opens();
    }
    EXPECT_GE(scans[0], 1);
    EXPECT_EQ(scans[1], scans[0]) << "more entries for units, more readings of the units";
}

// The opens and reads of the file at path while the watch lives.
class AccessWatch {
public:
    // Every open or read of the file counts; Events drains the queue like OpenCount::Opens.
    explicit AccessWatch(const std::string &path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN | IN_ACCESS), 0) << path;
    }
    int Events() const
    {
        alignas(inotify_event) char buf[4096];
        int events = 0;
        for (ssize_t n; (n = read(fd_.get(), buf, sizeof buf)) > 0;) {
            for (char *at = buf; at < buf + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(at)->len)
                ++events;
        }
        return events;
    }

private:
    UniqueFd fd_;
};

// The main file must be a regular file that parses, read without following
// a link, without waiting on a FIFO and without reading what it declares.
TEST_F(DiskAction, TheMainFileIsDataOnly)
{
    SetFirmware("FW1");
    // The DTD's default extra_info, "from the dtd", differs from the expected "its own", so a DTD
    // that was read could show in the nodes as well as in the watch.
    sandbox::WriteFile("/tmp/planted.txt", "WCACHE_OFF");
    sandbox::WriteFile("/tmp/planted.dtd", "<!ATTLIST disk extra_info CDATA \"from the dtd\">\n");
    // The watches are set before the call, so any open of either planted file by the parser is
    // counted.
    const AccessWatch text("/tmp/planted.txt");
    const AccessWatch dtd("/tmp/planted.dtd");
    PlaceActions("entity.xml", nullptr);
    Actions actions = ActionsOf("/dev/sda");
    EXPECT_EQ(actions.result, 0);
    EXPECT_EQ(actions.mask, 0x4);
    EXPECT_EQ(actions.nodes, (std::vector<Node>{{2, "its own"}}));
    EXPECT_EQ(text.Events(), 0) << "the entity's target was read";
    EXPECT_EQ(dtd.Events(), 0) << "the external DTD was read";

    // Only the link case uses this path, as the link's target; the FIFO and directory makers
    // ignore it.
    const std::string fixture = std::string(kFixtures) + "all_wcache_off.xml";
    struct Case {
        const char *name;
        // Returns whether the object was made at TOVA_DISK_ACTION_FILE; an assert stops the case
        // when it was not.
        bool (*make)(const std::string &fixture);
    } cases[] = {
        {"a link", [](const std::string &target) { return symlink(target.c_str(), TOVA_DISK_ACTION_FILE) == 0; }},
        {"a FIFO", [](const std::string &) { return mkfifo(TOVA_DISK_ACTION_FILE, 0644) == 0; }},
        {"a directory", [](const std::string &) { return mkdir(TOVA_DISK_ACTION_FILE, 0755) == 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlaceActions(nullptr, nullptr);
        // PlaceActions unlinks files, links and FIFOs but not a directory, which rmdir removes
        // after the directory case.
        rmdir(TOVA_DISK_ACTION_FILE);
        ASSERT_TRUE(c.make(fixture));
        // inotify_add_watch follows a link, so in the link case the watch is on the fixture itself
        // and zero events means the target was never opened.
        const AccessWatch watch(TOVA_DISK_ACTION_FILE);
        actions = ActionsOf("/dev/sda");
        EXPECT_EQ(watch.Events(), 0) << "what stands at the name was opened";
        EXPECT_EQ(actions.result, -1);
        EXPECT_TRUE(actions.nodes.empty());
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_DISK_ACTION_BAD);
    }
    // The last case leaves a directory at the main file's name.
    rmdir(TOVA_DISK_ACTION_FILE);
    PlaceActions("main_one.xml", nullptr);
    // The custom file is a link to a file that would add entries; the result shows it counted as
    // absent, not as a failure.
    ASSERT_EQ(symlink((std::string(kFixtures) + "custom_one.xml").c_str(), TOVA_DISK_ACTION_CUSTOM_FILE), 0);
    actions = ActionsOf("/dev/sda");
    EXPECT_EQ(actions.result, 0);
    EXPECT_EQ(actions.nodes, (std::vector<Node>{{2, "main"}})) << "a custom file that is a link counts as none";
}

TEST_F(DiskAction, ArgumentsAndTheCallersList)
{
    SetFirmware("FW1");
    PlaceActions("all_wcache_off.xml", nullptr);
    int mask = -7;
    // A two-node list handed in: the call fails and frees it.
    DISK_ACTION_LIST *list = NewNode(3, NewNode(4, nullptr));
    EXPECT_EQ(TOVADiskConfigDiskActionGet("/dev/sda", &mask, &list), -1);
    EXPECT_EQ(list, nullptr) << "a list that was not empty is freed";
    list = NewNode(3, nullptr);
    EXPECT_EQ(TOVADiskConfigDiskActionGet(nullptr, &mask, &list), -1);
    EXPECT_EQ(list, nullptr);
    list = NewNode(3, nullptr);
    EXPECT_EQ(TOVADiskConfigDiskActionGet("/dev/sda", nullptr, &list), -1);
    EXPECT_EQ(list, nullptr);
    // With no place for the list the call fails before writing the mask, which keeps its seed of
    // -7.
    EXPECT_EQ(TOVADiskConfigDiskActionGet("/dev/sda", &mask, nullptr), -1);
    EXPECT_EQ(mask, -7);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_config_disk_action_get\\.cpp:[0-9]+ Invalid parameter\\."));

    // A disk without facts: no model, then no answer from the drive.
    EXPECT_EQ(ActionsOf("/dev/sdz").result, -1);
    // sdz has no model, so the call fails before reading the drive.
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_config_disk_action_get\\.cpp:[0-9]+ Get Disk Model Error /dev/sdz"));
    // With failCount -1 the firmware and serial read fails, as the log line below shows; 583 puts
    // the drive back for the build cases.
    sim_.At("/dev/sda").failCount = -1;
    EXPECT_EQ(ActionsOf("/dev/sda").result, -1);
    EXPECT_TRUE(
        LoggedAt(LOG_ERR, "disk/disk_config_disk_action_get\\.cpp:[0-9]+ SmartFirmAndSerialRead error /dev/sda"));
    sim_.At("/dev/sda").failCount = 0;
    // An empty number, one starting with a letter, and one too large for an int: each makes the
    // call fail.
    for (const char *version : {"buildnumber=\n", "buildnumber=x7321\n", "buildnumber=99999999999\n"}) {
        sandbox::WriteFile(kVersion, version);
        EXPECT_EQ(ActionsOf("/dev/sda").result, -1) << version;
    }
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_config_disk_action_get\\.cpp:[0-9]+ Failed to get value of buildnumber "
                                  "in /etc\\.defaults/VERSION"));
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_config_disk_action_get\\.cpp:[0-9]+ Failed to get HLX Version x7321"));

    // Freeing a null list pointer only logs an error.
    TOVADiskActionListFree(nullptr);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_config_disk_action_get\\.cpp:[0-9]+ ERROR: Invalid argument"));
}

// The name of the disk's M.2 card against the pattern: a device of the
// machine's own slots is "ON-BOARD", a disk of no M.2 kind has no card.
TEST(DiskActionAdapter, CardNameAgainstPattern)
{
    // Worked cases: an empty pattern matches even sda, which has no card, while ".*" does not;
    // "^on-board" fails where "ON-BOARD" matches, so the match is case sensitive; "(" is no valid
    // pattern and gives 0.
    struct Case {
        const char *path;
        const char *pattern;
        int expected;
    } cases[] = {
        {"/dev/nvc9", "ON-BOARD", 1},
        {"/dev/nvc9", "^on-board", 0},
        {"/dev/nvc9", "^ON-BOARD$", 0},  // '$' is never the end of the name
        {"/dev/nvc9", "KARNO|ON", 1},
        {"/dev/nvc9", "(", 0},
        {"/dev/nvc9", "", 1},
        {"/dev/sda", ".*", 0},
        {"/dev/sda", "", 1},
        {nullptr, ".*", 0},
        {"/dev/sda", nullptr, 0},
    };
    // The message prints "(null)" for null arguments, since streaming a null char pointer is
    // undefined.
    for (const Case &c : cases) {
        EXPECT_EQ(TOVADiskAdapterMatch(c.path, c.pattern), c.expected)
            << (c.path ? c.path : "(null)") << " " << (c.pattern ? c.pattern : "(null)");
    }
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_config_disk_action_get\\.cpp:[0-9]+ Invalid arguments"));
}

// The fields of each entry kept, and a second file appended to the table.
TEST_F(DiskAction, EntriesOfTheFiles)
{
    PlaceActions("fields.xml", "custom_one.xml");
    // Zeroed, so the first parse starts from no entries and a count of 0.
    TOVADiskActionTable table{};
    // The last argument 0 parses a main file: the tests below show one without entries fails and
    // frees the table, where 1 lets a missing or empty file change nothing.
    ASSERT_EQ(TOVADiskParseEnum(TOVA_DISK_ACTION_FILE, &table, TOVA_DISK_ACTION_XPATH, 0), 0);
    ASSERT_EQ(table.count, 2) << "the unknown keyword is not counted";
    const TOVADiskActionEntry &first = table.entries[0];
    EXPECT_STREQ(first.model, "ST4000");
    EXPECT_STREQ(first.firmware, "SC60");
    EXPECT_STREQ(first.serial, "Z1");
    EXPECT_STREQ(first.action, "NCQ_OFF");
    EXPECT_EQ(first.code, TOVA_DISK_ACTION_NCQ_OFF);
    EXPECT_STREQ(first.eunit, "QR");
    EXPECT_EQ(first.internal, 1);
    EXPECT_STREQ(first.version, "100-200");
    EXPECT_STREQ(first.vendor, "Seagate");
    EXPECT_STREQ(first.adapterCard, "ON-BOARD");
    // All 31 characters of the extra text are kept.
    EXPECT_STREQ(first.extraInfo, "0123456789012345678901234567890");
    EXPECT_STREQ(table.entries[1].action, "START_STOP");
    EXPECT_EQ(table.entries[1].internal, 0);
    EXPECT_STREQ(table.entries[1].extraInfo, "");

    // The second file is appended: the count goes from 2 to 4 and the first entry is still the
    // main file's.
    ASSERT_EQ(TOVADiskParseEnum(TOVA_DISK_ACTION_CUSTOM_FILE, &table, TOVA_DISK_ACTION_CUSTOM_XPATH, 1), 0);
    ASSERT_EQ(table.count, 4);
    EXPECT_STREQ(table.entries[0].model, "ST4000");
    EXPECT_STREQ(table.entries[2].extraInfo, "custom");
    EXPECT_STREQ(table.entries[3].extraInfo, "custom again");
    EXPECT_EQ(TOVADiskParseEnum("/var/lib/diskaction/none.xml", &table, TOVA_DISK_ACTION_CUSTOM_XPATH, 1), 0);
    EXPECT_EQ(table.count, 4) << "a missing optional file changes nothing";
    EXPECT_EQ(TOVADiskParseEnum(TOVA_DISK_ACTION_CUSTOM_FILE, &table, TOVA_DISK_ACTION_XPATH, 1), 0);
    EXPECT_EQ(table.count, 4) << "an optional file without entries changes nothing";

    // Parsed as a main file, the custom file's root holds no entries under the main path, so the
    // call fails and frees the entries.
    EXPECT_EQ(TOVADiskParseEnum(TOVA_DISK_ACTION_CUSTOM_FILE, &table, TOVA_DISK_ACTION_XPATH, 0), -1);
    EXPECT_EQ(table.entries, nullptr) << "a main file without entries frees the table";
    ASSERT_EQ(TOVADiskParseEnum(TOVA_DISK_ACTION_FILE, &table, TOVA_DISK_ACTION_XPATH, 0), 0);
    EXPECT_EQ(table.count, 2);
    // A null path also fails and frees the table, which the free below then accepts.
    EXPECT_EQ(TOVADiskParseEnum(nullptr, &table, TOVA_DISK_ACTION_XPATH, 0), -1);
    EXPECT_EQ(table.entries, nullptr);
    EXPECT_EQ(TOVADiskParseEnum(TOVA_DISK_ACTION_FILE, nullptr, TOVA_DISK_ACTION_XPATH, 0), -1);
    // Freeing an emptied table succeeds; a null table fails with -1 and logs.
    EXPECT_EQ(TOVADiskParseEnumFree(&table), 0);
    EXPECT_EQ(TOVADiskParseEnumFree(nullptr), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_parse_enum_free\\.cpp:[0-9]+ argument fail"));
}

// ---- SCT ---------------------------------------------------------------------------------

constexpr int kSctWord = 206;

// A fixture IDENTIFY page whose word 206 says SCT is supported or not; its
// neighbours say the opposite, so that only that word can decide.
drivesim::Bytes IdentifyPage(bool sct)
{
    // Words 200 to 207 are then overwritten, so only their bit 0 differs between the two pages.
    drivesim::Bytes page = drivesim::IdentifyBlock("SCT 01", "FW1");
    // Bit 0 is set where (word == 206) equals sct: with sct, word 206 is 0x003D and the others
    // 0x003C; without, 206 is 0x003C and the others 0x003D.
    for (int word = 200; word < 208; ++word) {
        const bool set = (word == kSctWord) == sct;
        page[2 * word] = static_cast<uint8_t>(0x3C | (set ? 1 : 0));
        page[2 * word + 1] = 0;
    }
    return page;
}

// The tool's dump of the page: a response line, then eight words a line
// after their word offset, all in hexadecimal, up to word `words`.
std::string IdentifyDump(const drivesim::Bytes &page, bool response = true, int words = 256)
{
    // The descriptor line comes first; the response line can be left out to check the probe needs
    // it.
    std::string dump = "ATA Return Descriptor: 09 0c 00 00 01 00 00 00 00 00 00 50\n";
    if (response)
        dump += "Response for IDENTIFY DEVICE ATA command:\n";
    // A words of 200 ends after the row at offset 192 (words 192 to 199); 208 adds the row at
    // offset 200, hex c8, which holds word 206.
    for (int row = 0; row < words; row += 8) {
        char line[64];
        // The offset takes two hex digits and seven characters, each word five, so a row of 47
        // characters fits in 64.
        int at = snprintf(line, sizeof line, " %02x    ", row);
        for (int word = row; word < row + 8; ++word)
            at += snprintf(line + at, sizeof line - static_cast<size_t>(at), " %04x",
                           page[2 * word] | page[2 * word + 1] << 8);
        dump += std::string(line) + "\n";
    }
    return dump;
}

TEST(DiskSct, Probe)
{
    constexpr const char *kSctOn = "support_sct_cmd=yes\n";
    // runs tells whether the tool must be run once or not at all; settings are appended to the
    // port list in the configuration.
    struct Case {
        const char *name;
        const char *settings;
        const char *actions;
        std::string dump;
        int expected;
        bool runs;
    } cases[] = {
        {"supported", kSctOn, "all_wcache_off.xml", IdentifyDump(IdentifyPage(true)), 1, true},
        {"not supported", kSctOn, "all_wcache_off.xml", IdentifyDump(IdentifyPage(false)), 0, true},
        {"without an action file", kSctOn, nullptr, IdentifyDump(IdentifyPage(true)), 1, true},
        {"key in capitals", "support_sct_cmd=YES\n", "all_wcache_off.xml", IdentifyDump(IdentifyPage(true)), 1,
         true},
        {"key says no", "support_sct_cmd=no\n", "all_wcache_off.xml", IdentifyDump(IdentifyPage(true)), 0, false},
        {"no key", "", "all_wcache_off.xml", IdentifyDump(IdentifyPage(true)), 0, false},
        {"not a SATA disk", "support_sct_cmd=yes\nsupportsas=yes\n", "all_wcache_off.xml",
         IdentifyDump(IdentifyPage(true)), 0, false},
        {"SCT switched off", kSctOn, "sct_off.xml", IdentifyDump(IdentifyPage(true)), 0, false},
        {"no response line", kSctOn, "all_wcache_off.xml", IdentifyDump(IdentifyPage(true), false), 0, true},
        {"ends before offset 200", kSctOn, "all_wcache_off.xml", IdentifyDump(IdentifyPage(true), true, 200), 0,
         true},
        {"ends at offset 200", kSctOn, "all_wcache_off.xml", IdentifyDump(IdentifyPage(true), true, 208), 1, true},
    };
    // A single ATA disk for all cases; only the configuration, the action file and the tool's
    // output change per case.
    diskmachine::AddDisk("sda", 0);
    SetBuild(250);
    drivesim::Simulator sim;
    sim.Add("/dev/sda", diskmachine::AtaDrive("SCT 01", 40));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::WriteFile(diskmachine::kConf, std::string(diskmachine::kPorts) + c.settings);
        PlaceActions(c.actions, nullptr);
        // Each case gets a tool whose output is the case's dump, so the probe reads that page.
        sandbox::InstallStandin(kSgSatIdentify, 0, c.dump);
        unlink("/run/sandbox/calls.log");
        // Each in a process of its own: the machine's SAS support is read once a process.
        const std::string answer = procfix::InChild([] {
            return std::to_string(TOVADiskSctCmdSupportCheck("/dev/sda")) + " " +
                   std::to_string(TOVADiskIsSctCmdOff("/dev/sda"));
        });
        // Only sct_off.xml switches SCT off, so only that case expects the second figure 1; its
        // probe gives 0 without running the tool.
        const bool off = c.actions != nullptr && std::string(c.actions) == "sct_off.xml";
        EXPECT_EQ(answer, std::to_string(c.expected) + (off ? " 1" : " 0")) << "probe, then the SCT-off test";
        const auto calls = sandbox::StandinCalls();
        // An assert, so calls[0] is only read when there is exactly one recorded run.
        ASSERT_EQ(calls.size(), c.runs ? 1u : 0u);
        if (c.runs) {
            EXPECT_EQ(calls[0], (std::vector<std::string>{kSgSatIdentify, "/dev/sda"}));
        }
    }
    // Null paths give 0 and a bad-parameter error; the error is cleared between so the second
    // check cannot pass on the first's code.
    EXPECT_EQ(TOVADiskSctCmdSupportCheck(nullptr), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    TLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(TOVADiskIsSctCmdOff(nullptr), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    // Without action files the SCT-off test answers 0 and logs that it found no action.
    PlaceActions(nullptr, nullptr);
    EXPECT_EQ(TOVADiskIsSctCmdOff("/dev/sda"), 0);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_sct_cmd_support\\.cpp:[0-9]+ Failed to get disk configure action\\."));
    // The configuration still says SCT is supported, so the 0 comes only from the tool being gone.
    unlink(kSgSatIdentify);
    sandbox::WriteFile(diskmachine::kConf, std::string(diskmachine::kPorts) + "support_sct_cmd=yes\n");
    EXPECT_EQ(TOVADiskSctCmdSupportCheck("/dev/sda"), 0) << "no tool";
}

}  // namespace
