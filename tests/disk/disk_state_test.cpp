// A drive's temperature, running and secure-erase state, the per-disk
// attribute cache and the debug status file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "disk/disk.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "tests/disk/disk_machine.h"
#include "tests/lib/syslog_match.h"
#include "tests/sandbox/sandbox_test.h"

namespace {

using namespace std::chrono_literals;
using diskmachine::AtaDrive;
using diskmachine::LoggedSince;
using diskmachine::ValuesReads;

// Each Temperature case installs a script here that exits with the case's sctStatus and prints
// SctDump; the sandbox records every call to it, and those records are checked against the
// expected argument list.
constexpr const char *kSgRaw = "/usr/tova/bin/sg_raw";
// The registry of erasers holds one "device=pid" line per drive. A drive counts as being erased
// only while that pid is alive and root owns the file.
constexpr const char *kErasing = "/tmp/diskerasingpid";
// Sections here are named after the name given to AtaDrive, with its blank written as an
// underscore: "DRV 01" is read from "[DRV_01]".
constexpr const char *kDebug = "/tmp/.disk_status_debug";

// The tool's dump of a 512-byte SCT status whose byte 200 is celsius; a
// garbled dump starts with a row whose offset is too long for any number.
std::string SctDump(int celsius, bool garbled = false)
{
    // The header lines come before the hex rows, so the parser has to skip them before it reaches
    // offset 00.
    std::string dump = "SCSI Status: Good \n\nReceived 512 bytes of data:\n";
    // The offset here is 25 hex digits long. Because the garbled case still expects c.sctCelsius,
    // the parser has to drop this row rather than take its bytes.
    if (garbled)
        dump += " 1" + std::string(24, 'f') + "    37 37 37 37 37 37 37 37 37 37 37 37 37 37 37 37\n";
    // There are 32 rows of 16 bytes each, 512 bytes in all. Byte 200 falls in the row at offset
    // 192 ("c0"), in its ninth column.
    for (int row = 0; row < 512; row += 16) {
        // The longest line is one blank, three offset digits and four blanks, plus 16 times "
        // %02x". That is 8 + 48 = 56 characters, so 96 leaves room.
        char line[96];
        // Offsets of 256 and up print three digits: row 496 prints as "1f0".
        int at = snprintf(line, sizeof line, " %02x    ", row);
        for (int i = 0; i < 16; ++i)
            at += snprintf(line + at, sizeof line - static_cast<size_t>(at), " %02x",
                           row + i == 200 ? celsius : (row + i) & 0x7f);
        // The character column is always dots, so only the hex part carries data.
        dump += std::string(line) + "  ................\n";
    }
    return dump;
}

// A process number that no process has any more.
pid_t EndedPid()
{
    // The child exits at once.
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    // Reaping the child makes its number free. An unreaped child would remain as a zombie, and a
    // zombie still counts as an existing process.
    waitpid(pid, nullptr, 0);
    return pid;
}

class Temperature : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This configuration flag turns the debug file on as a temperature source;
        // TheDriveIsNotAsked shows that without it the file is ignored.
        sandbox::WriteFile(diskmachine::kConf, std::string(diskmachine::kPorts) + "support_disk_status_debug=yes\n");
        diskmachine::AddDisk("sda", 0);
    }
};

// Each source in turn, and what the drive was asked.
TEST_F(Temperature, FirstSourceThatAnswers)
{
    // Each case sets one source so that it answers or stays silent. From the rows, the order is:
    // unit state, registered eraser, debug file, SCT status (only when support is "1"), then
    // attribute 194 or 190. Debug values above 200 and attribute values above 200 give 0. An SCT
    // value above 100 falls through to the attributes.
    struct Case {
        const char *name;
        const char *state;      // of the unit
        bool erasing;           // a live eraser is registered
        const char *debug;      // the drive's section of the debug file, or null
        const char *sct;        // "sct_cmd_support", or null
        int sctCelsius, sctStatus;
        int temp194, temp190;
        int expected;
        bool sgRawRuns;
        // This is the number of times the drive's attribute values were read. It is 1 only in
        // cases where the attributes end up being the source.
        int valuesReads;
        bool garbledDump = false;
    } cases[] = {
        {"not running", "offline", false, nullptr, "1", 42, 0, 40, -1, -1, false, 0},
        {"being erased", "running", true, "temp=45\n", "1", 42, 0, 40, -1, -1, false, 0},
        {"debug value", "running", false, "temp=45\n", "1", 42, 0, 40, -1, 45, false, 0},
        {"debug value above 200", "running", false, "temp=250\n", "1", 42, 0, 40, -1, 0, false, 0},
        {"SCT status", "running", false, "unc=3\n", "1", 42, 0, 40, -1, 42, true, 0},
        {"SCT above 100", "running", false, nullptr, "1", 101, 0, 40, -1, 40, true, 1},
        {"SCT row of an offset too long", "running", false, nullptr, "1", 42, 0, 40, -1, 42, true, 0, true},
        {"SCT tool fails", "running", false, nullptr, "1", 42, 1, 40, -1, 40, true, 1},
        {"no SCT support", "running", false, nullptr, "0", 42, 0, 40, -1, 40, false, 1},
        {"no SCT support file", "running", false, nullptr, nullptr, 42, 0, 40, -1, 40, false, 1},
        {"attribute 190 alone", "running", false, nullptr, nullptr, 42, 0, -1, 33, 33, false, 1},
        {"no temperature attribute", "running", false, nullptr, nullptr, 42, 0, -1, -1, -1, false, 1},
        {"attribute above 200", "running", false, nullptr, nullptr, 42, 0, 210, -1, 0, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new simulator for each case starts the request and open counts at zero.
        drivesim::Simulator sim;
        sim.Add("/dev/sda", AtaDrive("DRV 01", c.temp194, c.temp190));
        sandbox::WriteFile("/sys/block/sda/device/state", std::string(c.state) + "\n");
        // Removing the file keeps a registration from the previous case from carrying over.
        unlink(kErasing);
        if (c.erasing)
            sandbox::WriteFile(kErasing, "/dev/sda=" + std::to_string(getpid()) + "\n");
        // With no section, the file is empty rather than missing.
        sandbox::WriteFile(kDebug, c.debug == nullptr ? "" : std::string("[DRV_01]\n") + c.debug);
        // Without this removal, a null sct would still find the "1" left by an earlier case.
        unlink("/run/tovastorage/disks/sda/sct_cmd_support");
        if (c.sct != nullptr)
            sandbox::WriteFile("/run/tovastorage/disks/sda/sct_cmd_support", std::string(c.sct) + "\n");
        sandbox::InstallStandin(kSgRaw, c.sctStatus, SctDump(c.sctCelsius, c.garbledDump));
        // Clearing the call log limits StandinCalls to this case's run of the tool.
        unlink("/run/sandbox/calls.log");

        EXPECT_EQ(TOVADiskTemperatureGet("/dev/sda"), c.expected);
        const size_t sent = sim.Requests().size();
        // Both the offline and the erasing rows have to return before the drive is opened at all.
        if (std::string(c.state) != "running" || c.erasing) {
            EXPECT_EQ(sent, 0u);  // not a byte to a drive that sleeps or is erased
            EXPECT_EQ(sim.Opens("/dev/sda"), 0);
        }
        EXPECT_EQ(ValuesReads(sim, "/dev/sda"), c.valuesReads);
        const auto calls = sandbox::StandinCalls();
        // The tool runs only when support is "1" and neither the state, an eraser nor the debug
        // file has already answered. A failing or out-of-range dump still counts as one run.
        EXPECT_EQ(calls.size(), c.sgRawRuns ? 1u : 0u);
        if (c.sgRawRuns && !calls.empty()) {
            // The tool is asked for 512 bytes from /dev/sda. The command is passed as these fixed
            // hex bytes, one argument each.
            const std::vector<std::string> expected{kSgRaw, "-r", "512", "/dev/sda", "85", "08", "0e", "00", "00",
                                                    "00", "01", "00", "e0", "00", "00", "00", "00", "00", "2f",
                                                    "00"};
            EXPECT_EQ(calls[0], expected);
        }
        // This holds even in cases that read the attributes, so OpenCount does not count the opens
        // that Opens counts. The checks expect every handle to be closed by the time the call
        // returns.
        EXPECT_EQ(sim.OpenCount(), 0);
    }
    // A null path returns -1 before any source is tried.
    EXPECT_EQ(TOVADiskTemperatureGet(nullptr), -1);
}

TEST_F(Temperature, AnUnreadableDriveHasNone)
{
    drivesim::Simulator sim;
    drivesim::Drive drive = AtaDrive("DRV 02", 40);
    // With no values to read, the attribute read fails. The result is -1 rather than 0, and the
    // failure is logged with the source file and line.
    drive.values.clear();
    sim.Add("/dev/sda", drive);
    EXPECT_EQ(TOVADiskTemperatureGet("/dev/sda"), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_temperature_get.cpp:[0-9]+ read value /dev/sda fail"));
}

TEST(TemperatureScsi, FromTheTemperaturePage)
{
    // With this configuration the temperature comes from the drive's log page, and the debug file
    // and SCT tool are not used.
    sandbox::WriteFile(diskmachine::kConf, std::string(diskmachine::kPorts) + "tovabios=\"vtova\"\n");
    diskmachine::AddDisk("sda", 0);
    struct Case {
        drivesim::Bytes page;
        int expected;
    } cases[] = {
        {drivesim::TemperaturePage(37), 37},
        {drivesim::TemperaturePage(0), 0},
        {drivesim::TemperaturePage(0, 0x0E), -1},
        {drivesim::TemperaturePage(230), 0},
    };
    for (const Case &c : cases) {
        drivesim::Simulator sim;
        drivesim::Drive drive;
        drive.temperaturePage = c.page;
        sim.Add("/dev/sda", drive);
        EXPECT_EQ(TOVADiskTemperatureGet("/dev/sda"), c.expected);
        // Each call sends exactly one command, with the bytes checked on the next line.
        ASSERT_EQ(sim.Requests().size(), 1u);
        EXPECT_EQ(drivesim::Hex(sim.Requests()[0].command), "4d 00 4d 00 00 00 00 00 10 00");
    }
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_temperature_get.cpp:[0-9]+ Invaild SMART log page: e"));
    // This simulator has no drive, so opening /dev/sda fails. The result is -1 and the failure is
    // logged.
    drivesim::Simulator none;
    EXPECT_EQ(TOVADiskTemperatureGet("/dev/sda"), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, "disk/disk_temperature_get.cpp:[0-9]+ open /dev/sda failed."));
}

TEST(SecureErase, OnlyALiveRegisteredEraser)
{
    // This test process is alive for the whole test, so its pid stands for a live eraser.
    const std::string live = std::to_string(getpid());
    struct Case {
        const char *name;
        std::string content;
        uid_t owner;
        int expected;
    } cases[] = {
        {"a live eraser", "/dev/sdb=1\n/dev/sda=" + live + "\n", 0, 1},
        {"quoted", "/dev/sda=\"" + live + "\"\n", 0, 1},
        {"an ended eraser", "/dev/sda=" + std::to_string(EndedPid()) + "\n", 0, 0},
        {"another drive", "/dev/sdb=" + live + "\n", 0, 0},
        {"empty value", "/dev/sda=\n", 0, 0},
        {"zero", "/dev/sda=0\n", 0, 0},
        {"negative", "/dev/sda=-1\n", 0, 0},
        {"not a number", "/dev/sda=abc\n", 0, 0},
        {"a number and more", "/dev/sda=" + live + "x\n", 0, 0},
        {"too large", "/dev/sda=99999999999999999999\n", 0, 0},
        {"a file of another user", "/dev/sda=" + live + "\n", 4100, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::WriteFile(kErasing, c.content);
        // Owner 0 is root; the last case gives the file to uid 4100. Changing the owner to another
        // uid needs the test to run as root.
        ASSERT_EQ(chown(kErasing, c.owner, c.owner), 0);
        EXPECT_EQ(TOVADiskIsSecureErasing("/dev/sda"), c.expected);
    }
    // When the registry is missing, no drive is being erased.
    unlink(kErasing);
    EXPECT_EQ(TOVADiskIsSecureErasing("/dev/sda"), 0);
    // The file this link names holds a valid live entry, yet the answer is 0, so the registry is
    // not read through a link.
    ASSERT_EQ(symlink("/etc/erasers", kErasing), 0);
    sandbox::WriteFile("/etc/erasers", "/dev/sda=" + live + "\n");
    EXPECT_EQ(TOVADiskIsSecureErasing("/dev/sda"), 0);
    EXPECT_EQ(TOVADiskIsSecureErasing(nullptr), 0);
    // Unlike a missing registry, a null path also sets the error code.
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
}

TEST(Running, TheUnitsStateSays)
{
    sandbox::WriteFile(diskmachine::kConf, diskmachine::kPorts);
    // The fourth argument becomes the unit's state file, so sda reads "running" and sdb reads
    // "offline".
    diskmachine::AddDisk("sda", 0, 2048, "running");
    diskmachine::AddDisk("sdb", 1, 2048, "offline");
    diskmachine::AddDisk("sdc", 2, 2048, "running");
    // With no state file, sdc counts as not running even though it was added as "running".
    unlink("/sys/block/sdc/device/state");
    EXPECT_EQ(TOVADiskIsRunning("/dev/sda"), 1);
    // A partition is answered from its disk's state: sda1 reads sda's state.
    EXPECT_EQ(TOVADiskIsRunning("/dev/sda1"), 1);
    EXPECT_EQ(TOVADiskIsRunning("/dev/sdb"), 0);
    EXPECT_EQ(TOVADiskIsRunning("/dev/sdc"), 0);
    EXPECT_EQ(TOVADiskIsRunning(nullptr), 0);
}

class Cache : public ::testing::Test {
protected:
    static void Put(const char *file, const std::string &text)
    {
        // All the cache readers below look in this directory for sda. The absence of an sdb
        // directory is what the sdb failures rely on.
        sandbox::WriteFile(std::string("/run/tovastorage/disks/sda/") + file, text);
    }
};

TEST_F(Cache, NumbersAndTheirFailures)
{
    Put("mask_serial", "1\n");
    Put("capacity", "8001563222016\n");
    Put("garbled", "n/a\n");
    Put("temperature", "38\n");
    Put("sct_cmd_support", "1\n");
    int value = -7;
    int64_t large = -7;
    EXPECT_EQ(TOVADiskCacheIntGet("/dev/sda", "mask_serial", &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(TOVADiskCacheInt64Get("/dev/sda", "capacity", &large), 0);
    // The value is above 2^31, so the 64-bit reader is needed to get it back whole.
    EXPECT_EQ(large, 8001563222016);
    EXPECT_EQ(TOVADiskCacheIntGet("sda", "temperature", &value), 0);
    EXPECT_EQ(value, 38);

    // Each failure has to give the same code from both integer readers. The code names this source
    // file as the place where it was set.
    struct Failure {
        const char *path, *file;
        int code;
    } failures[] = {
        {"/dev/sda", "missing", TLIBC_ERR_FILE_MISSING},
        {"/dev/sda", "garbled", TLIBC_ERR_READ_FAILED},
        {"/dev/sdb", "mask_serial", TLIBC_ERR_FILE_MISSING},
        {nullptr, "mask_serial", TLIBC_ERR_BAD_PARAMETER},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.file);
        EXPECT_EQ(TOVADiskCacheIntGet(f.path, f.file, &value), -1);
        EXPECT_EQ(TLIBCErrGet(), f.code);
        EXPECT_STREQ(TLIBCErrGetFile(), "disk/disk_get_cache_file.cpp");
        EXPECT_EQ(TOVADiskCacheInt64Get(f.path, f.file, &large), -1);
        EXPECT_EQ(TLIBCErrGet(), f.code);
    }
    EXPECT_EQ(TOVADiskCacheFileOpen("/dev/sda", "missing"), nullptr);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_FILE_MISSING);

    // This reads the "temperature" cache file. Each failure gives -1, and a null name is also
    // logged.
    EXPECT_EQ(TOVADiskTemperatureCacheGet("sda"), 38);
    EXPECT_EQ(TOVADiskTemperatureCacheGet("sdb"), -1);
    EXPECT_EQ(TOVADiskTemperatureCacheGet(nullptr), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Device Path shouldn't be NULL"));

    EXPECT_EQ(TOVADiskSctCmdSupportGet("/dev/sda"), 1);
    // A missing support file gives 0 rather than -1, with OPEN_FAILED, where the integer readers
    // report FILE_MISSING.
    EXPECT_EQ(TOVADiskSctCmdSupportGet("/dev/sdb"), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_OPEN_FAILED);
    Put("sct_cmd_support", "yes\n");
    // Only a number counts as support; "yes" is unreadable and gives 0.
    EXPECT_EQ(TOVADiskSctCmdSupportGet("/dev/sda"), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_READ_FAILED);
}

// The readers give back the bytes the file holds, up to 255 of them, and
// nothing that was in the caller's buffer before.
TEST_F(Cache, TextsOfUpTo255Bytes)
{
    const std::string longest(255, 'v');
    struct Case {
        const char *file;
        std::string content;
        int size;
        std::string expected;
    } cases[] = {
        {"vendor", "Quorvane\n", 64, "Quorvane\n"},
        {"vendor", longest, 300, longest},
        {"vendor", longest + "tail", 300, longest},
        {"vendor", longest, 256, longest},
        {"vendor", longest, 16, std::string(15, 'v')},
        {"vendor", "", 64, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content.size());
        Put(c.file, c.content);
        // Prefilling the buffer with 'X' shows whether anything the reader did not write is still
        // present after the call.
        std::string buf(static_cast<size_t>(c.size), 'X');
        ASSERT_EQ(TOVADiskCacheStrGet("/dev/sda", c.file, buf.data(), c.size), 0);
        EXPECT_EQ(std::string(buf.c_str()), c.expected);
    }
    char buf[8];
    EXPECT_EQ(TOVADiskCacheStrGet("/dev/sda", "model", buf, sizeof buf), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_FILE_MISSING);
    // The second argument is the cache file name; when it is null, the call is rejected.
    EXPECT_EQ(TOVADiskCacheStrGet("/dev/sda", nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);
    // A size below one would be a bound of almost 4 GiB for the copy.
    std::string guarded(64, 'X');
    for (int size : {0, -1}) {
        EXPECT_EQ(TOVADiskCacheStrGet("/dev/sda", "vendor", guarded.data(), size), -1) << size;
        EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER) << size;
    }
    // A rejected size leaves every byte of the buffer unchanged.
    EXPECT_EQ(guarded, std::string(64, 'X'));
}

TEST_F(Cache, AttributeTexts)
{
    const std::string model(255, 'm');
    Put("model", model);
    Put("serial", "ZA1B2C3\n");
    Put("is_bundle_ssd", "yes");
    Put("type", "SATA");
    // By the files put above, kind 0 reads model, 1 serial, 2 is_bundle_ssd and 3 type.
    struct Case {
        const char *path;
        int kind;
        int size;
        int result;
        std::string expected;
    } cases[] = {
        {"/dev/sda", 0, 256, 0, model},
        {"/dev/sda", 0, 100, 0, std::string(99, 'm')},
        {"/dev/sda", 1, 64, 0, "ZA1B2C3\n"},
        {"/dev/sda", 2, 64, 0, "yes"},
        {"/dev/sda", 3, 64, 0, "SATA"},
        {"/dev/sdb", 0, 64, 1, ""},  // no cache: cleared, and the caller asks the kernel
        {"/dev/sda", 4, 64, -1, ""},
        {"sda", 0, 64, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.kind));
        std::string buf(static_cast<size_t>(c.size), 'X');
        EXPECT_EQ(TOVADiskAttrStrFromCacheGet(c.path, c.kind, buf.data(), c.size), c.result);
        EXPECT_EQ(std::string(buf.c_str()), c.expected);
    }
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Unknown cache file type: 4"));
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Failed ot parse device name from sda"));
    char buf[4];
    EXPECT_EQ(TOVADiskAttrStrFromCacheGet(nullptr, 0, buf, sizeof buf), -1);
    // A null path and a size of 0 are both rejected, and the rejection is logged.
    EXPECT_EQ(TOVADiskAttrStrFromCacheGet("/dev/sda", 0, buf, 0), -1);
    EXPECT_TRUE(LoggedAt(LOG_ERR, ".*:[0-9]+ Invalid input argument"));
}

class MaskSerial : public ::testing::Test {
protected:
    // The repair runs this tool, and the script written by InstallTool replaces it.
    static constexpr const char *kTool = "/usr/tova/sbin/tovastorage";
    static constexpr const char *kState = "/run/tovastorage/disks/sda/mask_serial";
    // The lock file lives in the drive's cache directory, next to the state it guards.
    static constexpr const char *kLock = "/run/tovastorage/disks/sda/.lock.mask_serial";
    static constexpr const char *kToolCalls = "/run/tool.calls";
    // The tool is called with "--reset-disk-attr sda serial-mask", so $2 is "sda" and this writes
    // 1 to kState.
    static constexpr const char *kWritesOne = "echo 1 > /run/tovastorage/disks/$2/mask_serial\n";

    void SetUp() override
    {
        sandbox::WriteFile(diskmachine::kConf, diskmachine::kPorts);
        diskmachine::AddDisk("sda", 0);
        // The storage service keeps the drive's directory, where the lock goes.
        sandbox::WriteFile("/run/tovastorage/disks/sda/temperature", "38\n");
        // By default the drive is the maker's and rotating, which are the drives a repair runs
        // for.
        SetDrive("Quorvane", "1");
        InstallTool(kWritesOne);
    }
    static void SetDrive(const char *vendor, const char *rotational)
    {
        sandbox::WriteFile("/sys/block/sda/device/vendor", std::string(vendor) + "\n");
        sandbox::WriteFile("/sys/block/sda/queue/rotational", std::string(rotational) + "\n");
    }
    // The storage tool notes its arguments, then runs body.
    static void InstallTool(const std::string &body)
    {
        // Every call appends its arguments to kToolCalls before running body. Mode 0755 makes the
        // script executable.
        sandbox::WriteFile(kTool, std::string("#!/bin/sh\necho \"$*\" >> ") + kToolCalls + "\n" + body, 0755);
        // Removing the record ties ToolCalls to calls made after this install.
        unlink(kToolCalls);
    }
    // When the record is missing, the tool never ran.
    static std::string ToolCalls() { return sandbox::Exists(kToolCalls) ? sandbox::ReadFile(kToolCalls) : ""; }
};

TEST_F(MaskSerial, TheCacheAnswersFirst)
{
    struct Case {
        const char *state;
        int expected;
    } cases[] = {{"1\n", 1}, {"0\n", 0}, {"2\n", 0}, {"-1\n", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        sandbox::WriteFile(kState, c.state);
        EXPECT_EQ(TOVADiskIsMaskSerial("/dev/sda"), c.expected);
    }
    EXPECT_EQ(TOVADiskIsMaskSerial(nullptr), 0);
    // While a state is cached, the tool is never run and no lock file is made.
    EXPECT_EQ(ToolCalls(), "");
    EXPECT_FALSE(sandbox::Exists(kLock));
}

// Without a state in the cache only the maker's own rotating drives have it
// written again, by the storage tool under the drive's lock.
TEST_F(MaskSerial, AMissingStateIsRepairedForTheMakersRotatingDrives)
{
    struct Case {
        const char *name;
        const char *vendor, *rotational;
        std::string tool;
        int expected;
        bool repaired;
        const char *logged;  // after the repair, or null
    } cases[] = {
        {"the tool writes 1", "Quorvane", "1", kWritesOne, 1, true, nullptr},
        {"the tool writes 2", "Quorvane", "1", "echo 2 > /run/tovastorage/disks/$2/mask_serial\n", 0, true, nullptr},
        {"the tool writes nothing", "Quorvane", "1", "", 0, true, "Failed to re-get mask_serial status of /dev/sda"},
        {"the tool is killed", "Quorvane", "1", "kill -KILL $$\n", 0, true,
         "Failed to re-set mask_serial status of /dev/sda"},
        {"an SSD", "Quorvane", "0", kWritesOne, 0, false, nullptr},
        {"another maker's drive", "Seagate", "1", kWritesOne, 0, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetDrive(c.vendor, c.rotational);
        InstallTool(c.tool);
        unlink(kState);
        unlink(kLock);
        // The log length before the call lets LoggedSince count only this case's messages.
        const size_t mark = sandbox::Syslog().size();
        EXPECT_EQ(TOVADiskIsMaskSerial("/dev/sda"), c.expected);
        // A repair runs the tool exactly once, for the drive's bare name.
        EXPECT_EQ(ToolCalls(), c.repaired ? "--reset-disk-attr sda serial-mask\n" : "");
        // The lock file is created only when a repair is tried, and it stays in place after the
        // repair.
        EXPECT_EQ(sandbox::Exists(kLock), c.repaired);
        EXPECT_EQ(LoggedSince(mark, "disk/disk_is_mask_serial.cpp:[0-9]+ Failed to get mask_serial status of "
                                    "/dev/sda, retry it"),
                  c.repaired ? 1 : 0);
        if (c.logged != nullptr) {
            EXPECT_EQ(LoggedSince(mark, std::string("disk/disk_is_mask_serial.cpp:[0-9]+ ") + c.logged), 1);
        }
    }
}

// A process that waited for another's repair takes its answer; one that
// never gets the lock does not run the tool, and reads the cache once more.
// The asking process runs on the virtual clock, and the holder repairs and
// lets go at a moment a second into its tries that the clock is held at, so
// that its waiting never runs out first, however slow the machine.
TEST_F(MaskSerial, OneRepairAtATime)
{
    // This tool writes 0. An answer of 1 can therefore only come from the holder's write, and
    // ToolCalls must stay empty.
    InstallTool("echo 0 > /run/tovastorage/disks/$2/mask_serial\n");
    struct Case {
        const char *name;
        bool repairedMeanwhile;
        int expected;
    } cases[] = {
        {"repaired by the lock's holder", true, 1},
        {"the lock is never free", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kState);
        sandbox::WriteFile(kLock, "");
        // The lock is taken through the same file the asker will try, so the asker cannot get it
        // until `held` closes.
        UniqueFd held(open(kLock, O_RDWR | O_CLOEXEC));
        ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
        sandbox::SetVirtualClockAhead(0ns);
        std::optional<sandbox::VirtualClockHold> hold;
        if (c.repairedMeanwhile)
            hold.emplace(1s);
        sandbox::RunResult asked{};
        std::atomic<bool> ended{false};
        // The asker runs as its own process, in a thread, so that the test can repair and release
        // the lock while the asker waits.
        std::thread asker([&] {
            asked = sandbox::Run(DISK_PROBE, {"disk_probe", "maskserial", "/dev/sda"}, "",
                                 sandbox::VirtualClockEnvironment());
            ended = true;
        });
        if (c.repairedMeanwhile) {
            // The asker should reach the held second while it is still trying. If it ended
            // instead, it gave up before the holder let go.
            EXPECT_TRUE(sandbox::AwaitReady([&] { return hold->Reached() || ended; }));
            EXPECT_FALSE(ended) << "the tries ended before the holder let go";
            // The state is written before the lock is released, so once the asker takes the lock
            // its read finds 1.
            sandbox::WriteFile(kState, "1\n");
            // Closing the descriptor releases the flock; then the clock is allowed to run again.
            held.reset();
            hold.reset();
        }
        asker.join();
        EXPECT_EQ(asked.status, 0) << asked.err;
        EXPECT_EQ(asked.out, std::to_string(c.expected) + "\n");
        // In neither case does the asker run the tool: one takes the holder's answer, the other
        // gives up.
        EXPECT_EQ(ToolCalls(), "");
        if (!c.repairedMeanwhile) {
            // An asker that never got the lock waited at least three seconds of virtual time
            // before giving up.
            EXPECT_GE(sandbox::VirtualClockAhead(), 3s);
        }
    }
    // This message is logged by the case whose lock was never free.
    EXPECT_TRUE(
        LoggedAt(LOG_ERR, "disk/disk_is_mask_serial.cpp:[0-9]+ Failed to re-get mask_serial status of /dev/sda"));
}

class DebugStatus : public ::testing::Test {
protected:
    void SetUp() override
    {
        sandbox::WriteFile(diskmachine::kConf, std::string(diskmachine::kPorts) + "support_disk_status_debug=yes\n");
        diskmachine::AddDisk("sda", 0);
        sim.Add("/dev/sda", AtaDrive("DBG 7", 40));
        // The [OTHER] section comes first, so each reader has to find the drive's own section
        // rather than take the first temp.
        sandbox::WriteFile(kDebug, "[OTHER]\ntemp=1\n[DBG_7]\ntemp=45\nunc=12\nlife=x\nadv_code=ADV-3\n"
                                   "smart_test=interrupted\n"
                                   "smart_info=;;#5, Reallocated, 100, 0x33;;#197, Pending, 99, 0x12;\n");
    }
    drivesim::Simulator sim;
};

TEST_F(DebugStatus, EachReader)
{
    int value = -1;
    EXPECT_EQ(TOVADiskStatusDebugTempGet("/dev/sda", &value), 1);
    EXPECT_EQ(value, 45);
    EXPECT_EQ(TOVADiskStatusDebugUncGet("/dev/sda", &value), 1);
    EXPECT_EQ(value, 12);
    EXPECT_EQ(TOVADiskStatusDebugLifeGet("/dev/sda", &value), 1);  // no digits read as 0
    EXPECT_EQ(value, 0);
    char code[4];
    EXPECT_EQ(TOVADiskStatusDebugAdvCodeGet("/dev/sda", code, sizeof code), 1);
    // The code is cut to the buffer: 4 bytes hold "ADV" and the NUL.
    EXPECT_STREQ(code, "ADV");
    int state = -1;
    EXPECT_EQ(TOVADiskStatusDebugSmartTestGet("/dev/sda", &state), 1);
    // "interrupted" maps to 3; the other texts are mapped in SmartTestTextsAndMissingSections.
    EXPECT_EQ(state, 3);
    char raw[TOVA_DISK_STATUS_DEBUG_VALUE_SIZE];
    EXPECT_EQ(TOVADiskStatusDebugGet("/dev/sda", "missing", raw), 0);

    TOVADiskSmartInfo *list = nullptr;
    // Entries are separated by ";;". The empty leading and trailing pieces add no nodes, so "#5,
    // ..." and "#197, ..." give exactly two nodes, in file order.
    ASSERT_EQ(TOVADiskStatusDebugSmartInfoGet("/dev/sda", &list), 1);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->next, nullptr);
    // From "#5, Reallocated, 100, 0x33", fields 1, 2, 3 and 5 take the id without its "#", the
    // name, the value and the flag. Fields 0 and 4 stay null.
    const char *first[6] = {nullptr, "5", "Reallocated", "100", nullptr, "0x33"};
    const char *second[6] = {nullptr, "197", "Pending", "99", nullptr, "0x12"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(list->fields[i], first[i]) << i;
        EXPECT_STREQ(list->next->fields[i], second[i]) << i;
    }
    // The list is allocated by the reader and freed here, with its second node, by the matching
    // free call.
    TOVADiskSmartInfoListFree(list);
}

TEST_F(DebugStatus, SmartTestTextsAndMissingSections)
{
    struct Case {
        const char *text;
        int answer, state;
    } cases[] = {
        {"completed", 1, 1}, {"aborted", 1, 2}, {"damage", 1, 4}, {"none", 1, 6}, {"Completed", 0, 0}, {"", 0, 0},
    };
    int state = -1;
    for (const Case &c : cases) {
        sandbox::WriteFile(kDebug, std::string("[DBG_7]\nsmart_test=") + c.text + "\n");
        state = -1;
        EXPECT_EQ(TOVADiskStatusDebugSmartTestGet("/dev/sda", &state), c.answer) << c.text;
        if (c.answer == 1 || c.text[0] != '\0') {
            EXPECT_EQ(state, c.state) << c.text;
        }
    }
    sandbox::WriteFile(kDebug, "[DBG_7]\nsmart_info=;;\n");
    // The list starts as a non-null pointer, which shows that the reader itself stores null for a
    // value with no entries.
    TOVADiskSmartInfo *list = reinterpret_cast<TOVADiskSmartInfo *>(&state);
    EXPECT_EQ(TOVADiskStatusDebugSmartInfoGet("/dev/sda", &list), 1);
    EXPECT_EQ(list, nullptr);  // a value without entries

    // Without the drive's own section the answer is 0, even though [OTHER] has temp.
    sandbox::WriteFile(kDebug, "[OTHER]\ntemp=45\n");
    int value = -1;
    EXPECT_EQ(TOVADiskStatusDebugTempGet("/dev/sda", &value), 0);
    // A file that root did not write speaks for no drive.
    sandbox::WriteFile(kDebug, "[DBG_7]\ntemp=45\n");
    // This is the same content, now owned by uid 4100, so it is ignored.
    ASSERT_EQ(chown(kDebug, 4100, 4100), 0);
    EXPECT_EQ(TOVADiskStatusDebugTempGet("/dev/sda", &value), 0);
    EXPECT_EQ(TOVADiskStatusDebugTempGet("/dev/sda", nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_BAD_PARAMETER);

    // The section name comes from asking the drive. When the drive fails, the reader returns -1
    // with EXEC_FAILED instead of 0.
    sim.At("/dev/sda").failCount = -1;
    char raw[TOVA_DISK_STATUS_DEBUG_VALUE_SIZE];
    EXPECT_EQ(TOVADiskStatusDebugGet("/dev/sda", "temp", raw), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_ERR_EXEC_FAILED);
}

TEST(DebugStatusOff, TheDriveIsNotAsked)
{
    // This configuration lacks support_disk_status_debug, so the debug readers answer 0 without
    // opening the drive.
    sandbox::WriteFile(diskmachine::kConf, diskmachine::kPorts);
    drivesim::Simulator sim;
    sim.Add("/dev/sda", AtaDrive("DBG 7", 40));
    sandbox::WriteFile(kDebug, "[DBG_7]\ntemp=45\n");
    int value = -1;
    EXPECT_EQ(TOVADiskStatusDebugTempGet("/dev/sda", &value), 0);
    EXPECT_EQ(sim.Opens("/dev/sda"), 0);
}

}  // namespace
