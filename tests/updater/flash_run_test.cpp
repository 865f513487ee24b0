// Whole runs of the tool on a flash model against the simulated flash: the
// flash step after the analysis, and the rollback stage after a failed write.
#include <sys/mount.h>
#include <sys/statfs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/flashsim/flashsim_test_helper.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/machines.h"
#include "tests/updater/scenario.h"

namespace {

using flashsim::Config;
using flashsim::FisEntry;
using flashsim::FlashSim;

const std::string kDir = scenario::kPatchDir;
const std::string kBackup = kDir + "/b@ckup";

using machines::kRamdiskWriteFails;
using machines::Pattern;

// The versions of an installed system that the patch may upgrade.
std::map<std::string, std::string> Machine()
{
    return {
        {"/etc.defaults/tovainfo.conf", "unique=\"hlx_model_a2\"\n"},
        {"/etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\nproductversion=\"6.2\"\n"
                                  "buildnumber=\"7400\"\n"},
    };
}

const std::string kPatchVersion =
    "unique=\"hlx_model_a2\"\nmajorversion=\"6\"\nminorversion=\"3\"\nbuildphase=\"1\"\nproductversion=\"6.3\"\n"
    "buildnumber=\"7500\"\nextractsize=\"400000\"\npackageextractsize=\"1024\"\nindexdbextractsize=\"2000\"\n"
    "tovahdpackimgextractsize=\"3000\"\n";

// The kernel no longer fits its partition.
using machines::GrownKernel;
using machines::ShrunkRamdisk;

// One block more than the whole chip. Made when a test asks for it: the
// table's rows are copied in every start of the test program.
const std::string &TooLargeKernel()
{
    static const std::string kernel = Pattern(129 * 0x10000, 3);
    return kernel;
}

enum class Flash { Written, Unchanged, KernelOnly };

struct FlashCase {
    const char *name;
    std::vector<flashsim::Fault> faults;
    std::vector<std::string> args;
    const std::string &(*kernel)() = GrownKernel;
    int status;
    const char *progress;  // the start of the last progress text
    Flash flash;
    bool backupKept;
    std::vector<std::string> syslog;
    std::vector<std::string> absent;
};

void PrintTo(const FlashCase &r, std::ostream *out)
{
    *out << r.name;
}

class FlashRun : public ::testing::TestWithParam<FlashCase> {};

// zImage's write erases seven 512 KB ranges; the rollback's erase is the eighth.
const flashsim::Fault kKernelRollbackEraseFails{"erase", 8, EIO, 1, "/dev/mtd1"};

TEST_P(FlashRun, Run)
{
    const FlashCase &r = GetParam();
    Config config = machines::Board(100);
    config.faults = r.faults;
    machines::InstallSystem(machines::Kind::Flash);
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    const std::string before = sim.Chip();

    scenario::Scenario s;
    s.name = r.name;
    s.machine = Machine();
    s.patch = {{"VERSION", kPatchVersion}, {"zImage", r.kernel()}, {"rd.bin", ShrunkRamdisk()}};
    s.args = r.args;
    s.status = r.status;
    s.syslog = r.syslog;
    s.absentSyslog = r.absent;
    scenario::Run(s);

    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress").rfind(r.progress, 0), 0u)
        << sandbox::ReadFile("/tmp/update.progress");
    const std::string chip = sim.Chip();
    const std::vector<FisEntry> fis = machines::FisOnChip(chip);
    switch (r.flash) {
    case Flash::Unchanged:
        EXPECT_EQ(chip, before);
        break;
    case Flash::Written:
        EXPECT_EQ(chip.substr(0x40000, 0x380000), GrownKernel());
        EXPECT_EQ(chip.substr(0x3C0000, ShrunkRamdisk().size()), ShrunkRamdisk());
        EXPECT_EQ(chip.substr(0, 0x40000), before.substr(0, 0x40000));
        ASSERT_EQ(fis.size(), 6u);
        EXPECT_EQ(fis[1], machines::kGrownKernelEntry);
        EXPECT_EQ(fis[2], machines::kShrunkRamdiskEntry);
        break;
    case Flash::KernelOnly:
        EXPECT_EQ(chip.substr(0x40000, 0x380000), GrownKernel());
        ASSERT_EQ(fis.size(), 6u);
        EXPECT_EQ(fis[1], machines::kGrownKernelEntry);
        EXPECT_EQ(fis[2], config.fis[2]);
        break;
    }
    EXPECT_EQ(sandbox::Exists(kBackup), r.backupKept);
    if (r.backupKept) {
        for (const FisEntry &e : config.fis)
            EXPECT_EQ(sandbox::ReadFile(kBackup + "/mtd_" + e.name), before.substr(e.start, e.size)) << e.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    FlashModel, FlashRun,
    ::testing::Values(
        // A patch without a system archive: the run ends well and the dumps go.
        FlashCase{"upgrade", {}, {}, GrownKernel, 0, "R:0:", Flash::Written, false,
            {"==== Start flash update ====", "This is junior, gszDevMtdPartition=[/dev/mtd5]",
             "number of partitions = [6]",
             "==== Finish flash update ====", "==== Finish updater post-action ===="},
            {"fail to patch new binaries!!"}},
        FlashCase{"write_fails_and_is_rolled_back", {kRamdiskWriteFails}, {}, GrownKernel, 20, "P:-20:", Flash::Unchanged,
            false, {"fail to patch new binaries!!", "Failed to accomplish the update! (errno = 20)"},
            {"UPDTRollBack() fail", "==== Finish flash update ===="}},
        FlashCase{"rollback_fails_and_keeps_the_dumps", {kRamdiskWriteFails, kKernelRollbackEraseFails}, {}, GrownKernel, 20,
            "P:-20:", Flash::KernelOnly, true,
            {"fail to patch new binaries!!", "UPDTRollBack() fail",
             "keep b@ckup: the flash partitions were not put back"},
            {}},
        FlashCase{"group_update_neither_dumps_nor_rolls_back", {kRamdiskWriteFails}, {"-g"}, GrownKernel, 20, "P:-20:",
            Flash::KernelOnly, false, {"fail to patch new binaries!!"}, {"UPDTRollBack() fail"}},
        FlashCase{"image_too_large_for_the_flash", {}, {}, TooLargeKernel, 19, "P:-19:", Flash::Unchanged,
            false, {"fail to initialize patch info "}, {"fail to patch new binaries!!"}}),
    [](const ::testing::TestParamInfo<FlashCase> &info) { return std::string(info.param.name); });

// The first run writes the grown kernel and its directory entry, fails on
// the ramdisk and cannot put the kernel back: the flash holds the new kernel
// in its new place, as after a run killed in the middle of the write, and
// the dumps of the old flash stay on record. The next run fails on the
// ramdisk again; its rollback puts back the flash as it was before the
// first run, from the first run's dumps and its directory.
TEST(FlashRetry, RollsBackFromTheDumpsOfRecord)
{
    Config config = machines::Board(100);
    // Each run's three attempts at the ramdisk fail; the first run's
    // rollback then fails at the kernel's erase, the second's does not.
    config.faults = {kRamdiskWriteFails, kKernelRollbackEraseFails, {"write", 4, EIO, 3, "/dev/mtd2"}};
    machines::InstallSystem(machines::Kind::Flash);
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    const std::string before = sim.Chip();

    scenario::Scenario first;
    first.name = "first";
    first.machine = Machine();
    first.patch = {{"VERSION", kPatchVersion}, {"zImage", GrownKernel()}, {"rd.bin", ShrunkRamdisk()}};
    first.status = 20;
    first.syslog = {"UPDTRollBack() fail", "keep b@ckup: the flash partitions were not put back"};
    scenario::Run(first);
    ASSERT_EQ(machines::FisOnChip(sim.Chip())[1], machines::kGrownKernelEntry);
    ASSERT_TRUE(sandbox::Exists(kBackup + "/.tova_backup_done"));

    scenario::Scenario retry = first;
    retry.name = "retry";
    retry.syslog = {"keep the partitions dumped in " + kBackup + " by an earlier run", "fail to patch new binaries!!",
                    "Failed to accomplish the update! (errno = 20)"};
    retry.absentSyslog = {"UPDTRollBack() fail"};
    scenario::Run(retry);

    const std::string chip = sim.Chip();
    EXPECT_TRUE(chip == before) << "flash: " << machines::FirstDifference(chip, before);
    EXPECT_EQ(machines::FisOnChip(chip), config.fis);
    EXPECT_FALSE(sandbox::Exists(kBackup));
}

// The volume has room for every dump but not for their record: the backup
// fails before the flash is written, and no part of a record stays for a
// later run to take as the dumps of record.
TEST(FlashDumps, DumpsWhoseRecordCannotBeWrittenFailTheBackup)
{
    sandbox::TmpfsVolume volume("/volume1", 64 << 20);
    const Config config = machines::Board(100);
    machines::InstallSystem(machines::Kind::Flash);
    FlashSim sim(config);
    ASSERT_TRUE(sim.Started());
    const std::string before = sim.Chip();
    for (const auto &[path, bytes] : Machine())
        sandbox::WriteFile(path, bytes);
    sandbox::WriteFile(kDir + "/VERSION", kPatchVersion);
    sandbox::WriteFile(kDir + "/zImage", GrownKernel());
    sandbox::WriteFile(kDir + "/rd.bin", ShrunkRamdisk());
    const std::string tool = kDir + "/updater";
    sandbox::WriteFile(tool, sandbox::ReadFile(UPDATER_BIN), 0755);
    uint64_t dumps = 0;
    for (const FisEntry &e : config.fis)
        dumps += (e.size + 4095) / 4096 * 4096;
    struct statfs fs {};
    ASSERT_EQ(statfs("/volume1", &fs), 0);
    const uint64_t used = (fs.f_blocks - fs.f_bfree) * fs.f_bsize;
    const std::string room = "size=" + std::to_string(used + dumps);
    ASSERT_EQ(mount("tmpfs", "/volume1", "tmpfs", MS_REMOUNT, room.c_str()), 0);
    const size_t first = scenario::ToolMessages().size();
    const sandbox::RunResult result = scenario::RunUpdater(tool, {});

    EXPECT_EQ(result.status, 15) << result.err;
    EXPECT_TRUE(sim.Chip() == before) << "flash: " << machines::FirstDifference(sim.Chip(), before);
    std::vector<std::string> messages = scenario::ToolMessages();
    messages.erase(messages.begin(), messages.begin() + static_cast<long>(first));
    scenario::ExpectInOrder(messages, {"fail to record the backup in " + kBackup, "fail to backup old patch info "});
    EXPECT_THAT(messages, ::testing::Not(::testing::Contains("fail to patch new binaries!!")));
    for (const FisEntry &e : config.fis)
        EXPECT_TRUE(sandbox::ReadFile(kBackup + "/mtd_" + e.name) == before.substr(e.start, e.size)) << e.name;
    for (const auto &entry : std::filesystem::directory_iterator(kBackup))
        EXPECT_NE(entry.path().filename().string().rfind(".tova_backup_done", 0), 0u) << entry.path();
}

}  // namespace
