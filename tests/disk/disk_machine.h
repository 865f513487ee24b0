// A small machine for the disk layer's tests: internal "sd" disks behind an
// AHCI controller as sysfs shows them, and the simulated drives behind them.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/drivesim/drive_sim.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/sysfs/sysfs_fixture.h"

namespace diskmachine {

constexpr const char *kController = "pci0000:00/0000:00:11.0";
constexpr const char *kConf = "/etc.defaults/tovainfo.conf";
// sda to sdd internal, sdi to sdl on USB ports, sdm eSATA, sdn a cache port.
constexpr const char *kPorts =
    "internalportcfg=0xf\nusbportcfg=0xf00\nesataportcfg=0x1000\ncacheportcfg=0x2000\n";

// An "sd" disk of `sectors` sectors with its unit's state, queue and
// "device" link, on its own SCSI host.
inline void AddDisk(const std::string &name, int host, uint64_t sectors = 2048, const std::string &state = "running")
{
    const std::string dir = "/sys/devices/" + sysfs::AddAtaDisk(name, kController, {host + 1, host, host + 1, "ahci"});
    ASSERT_EQ(symlink("../..", (dir + "/device").c_str()), 0) << dir;
    sandbox::WriteFile(dir + "/../../model", "Model " + name + "      \n");
    sandbox::WriteFile(dir + "/size", std::to_string(sectors) + "\n");
    sandbox::WriteFile(dir + "/../../state", state + "\n");
    sandbox::WriteFile(dir + "/queue/logical_block_size", "4096\n");
}

// An ATA drive whose identify block carries serial; values with the given
// temperature attributes (a negative one is left out).
inline drivesim::Drive AtaDrive(const std::string &serial, int temp194, int temp190 = -1)
{
    std::vector<drivesim::Attribute> attributes{{9, 100, {0x10, 0x27, 0, 0, 0, 0}}};
    if (temp194 >= 0)
        attributes.push_back({194, 60, {static_cast<uint8_t>(temp194), 0, 15, 0, 50, 0}});
    if (temp190 >= 0)
        attributes.push_back({190, 60, {static_cast<uint8_t>(temp190), 0, 15, 0, 50, 0}});
    drivesim::Drive drive;
    drive.identify = drivesim::IdentifyBlock(serial, "FW1");
    drive.values = drivesim::SmartBlock(attributes);
    drive.thresholds = drivesim::SmartBlock({});
    return drive;
}

// Requests of SMART READ DATA that reached the drive.
inline int ValuesReads(const drivesim::Simulator &sim, const std::string &path)
{
    int count = 0;
    for (const drivesim::Request &r : sim.RequestsTo(path)) {
        if (r.command.size() >= 3 && r.command[0] == 0xB0 && r.command[2] == 0xD0)
            ++count;
    }
    return count;
}

// The number of error lines matching pattern since mark lines were logged.
inline int LoggedSince(size_t mark, const std::string &pattern)
{
    const std::regex expected(pattern);
    const std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
    int count = 0;
    for (size_t i = mark; i < lines.size(); ++i)
        count += lines[i].priority == LOG_ERR && std::regex_match(lines[i].message, expected) ? 1 : 0;
    return count;
}

}  // namespace diskmachine
