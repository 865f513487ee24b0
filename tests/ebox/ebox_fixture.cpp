/*
 * Lays out each chip's host directory the way the driver would: its disks as ATA devices under one
 * controller, an info file of key=value lines and a GPIO file seeded with "gpio=0x0". It also
 * builds the hardware-control configuration and reads a host's semaphore.
 */
#include "tests/ebox/ebox_fixture.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <filesystem>
#include <sstream>

#include "tests/sandbox/sandbox_test.h"
#include "tests/sysfs/sysfs_fixture.h"

namespace eboxfix {

namespace {

constexpr const char *kController = "pci0000:00/0000:00:1f.2";

// The bare names of the list's "/dev/<letters>" entries.
std::vector<std::string> DiskNames(const std::string &devices)
{
    std::vector<std::string> names;
    std::istringstream list(devices);
    // Entries are comma separated: "/dev/sdb,/dev/sdc" gives sdb and sdc, while a bare "/dev/" or
    // a name without that prefix is dropped.
    for (std::string entry; std::getline(list, entry, ',');) {
        if (entry.rfind("/dev/", 0) == 0 && entry.size() > 5)
            names.push_back(entry.substr(5));
    }
    return names;
}

}  // namespace

std::string HostPath(int host)
{
    return std::string(TOVA_EBOX_HOST_DIR) + "host" + std::to_string(host) + "/";
}

void AddChip(const Chip &chip)
{
    // ATA numbers start at 1, so host 0 sits on ata1, port 1.
    const sysfs::AtaPort port{.ata = chip.host + 1, .host = chip.host, .portNo = 1, .procName = "ahci"};
    std::vector<std::string> disks = DiskNames(chip.devices);
    for (const std::string &disk : disks)
        sysfs::AddAtaDisk(disk, kController, port);
    // A chip listing no disks still needs its host directory for the files written next.
    if (disks.empty())
        std::filesystem::create_directories(HostPath(chip.host));
    WriteInfo(chip);
    sandbox::WriteFile(HostPath(chip.host) + TOVA_EBOX_GPIO_FILE, "gpio=0x0\n");
}

void WriteInfo(const Chip &chip)
{
    std::ostringstream info;
    const std::pair<const char *, std::string> keys[] = {
        {TOVA_EBOX_KEY_VENDOR_ID, chip.vendorId},
        {TOVA_EBOX_KEY_DEVICE_ID, chip.deviceId},
        {TOVA_EBOX_KEY_EMID, chip.emid},
        {TOVA_EBOX_KEY_UNIQUE, chip.unique},
        {TOVA_EBOX_KEY_DEVICE_LIST, chip.devices},
    };
    for (const auto &[key, value] : keys) {
        // An empty value leaves its key out entirely; extra keys follow unfiltered, in the map's
        // key order.
        if (!value.empty())
            info << key << "=" << value << "\n";
    }
    for (const auto &[key, value] : chip.extra)
        info << key << "=" << value << "\n";
    sandbox::WriteFile(HostPath(chip.host) + TOVA_EBOX_INFO_FILE, info.str());
}

biossim::Config Support(int value, std::map<std::string, int> faults)
{
    biossim::Config config;
    config.eboxSupport = value;
    config.faults = std::move(faults);
    return config;
}

int SemValue(int host)
{
    const int id = semget(TOVA_EBOX_SEM_KEY + host, 0, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

}  // namespace eboxfix
