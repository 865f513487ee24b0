// A machine with M.2 adapter cards on PCIe switches, disks behind them and
// on the board, for the tests of port types, cards and slots.
#pragma once

#include <string>

#include "external/external.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/sysfs/sysfs_fixture.h"

namespace m2machine {

inline constexpr const char *kModel = "NX1621";

inline sysfs::PciIds KarnoFamily(uint32_t configWord)
{
    return {"0x111d", "0x806e", "", "", sysfs::ConfigWithWord(0x1000, 0x420, configWord)};
}

inline sysfs::PciIds MakerSwitch(const char *subsystemDevice)
{
    return {"0x1b21", "0x2824", TOVA_M2_MAKER_SUBSYSTEM_VENDOR, subsystemDevice, ""};
}

// Switches on root ports 1 to 3, numbered as slots 1 to 3 in the
// extension-ports file: a PELLORAN card (nvc1 on ATA port 3, nvme0n1 and
// eth2), a KARNO card (nvc2 on ATA port 5) and a TOSKE card (nvc3, nvme1n1).
// PELLORAN supports SATA devices on this model, KARNO does not.
inline void Build()
{
    std::string pelloran = sysfs::AddPciSwitch("pci0000:00/0000:00:01.0", MakerSwitch("0x2002"));
    sysfs::AddAtaDisk("nvc1", pelloran + "/0000:11:00.0", {.ata = 3, .host = 2, .portNo = 3, .procName = "ahci"});
    sysfs::AddNvmeDisk("nvme0n1", pelloran + "/0000:12:00.0");
    sysfs::AddPciDevice(pelloran + "/0000:13:00.0", {"0x7e11", "0x0a21", "", "", ""});
    sysfs::AddNetDevice("eth2", pelloran + "/0000:13:00.0");

    std::string karno = sysfs::AddPciSwitch("pci0000:00/0000:00:02.0", KarnoFamily(0));
    sysfs::AddAtaDisk("nvc2", karno + "/0000:21:00.0", {.ata = 5, .host = 4, .portNo = 5, .procName = "ahci"});

    std::string toske = sysfs::AddPciSwitch("pci0000:00/0000:00:03.0", MakerSwitch("0x3001"));
    sysfs::AddAtaDisk("nvc3", toske + "/0000:31:00.0", {.ata = 7, .host = 6, .portNo = 7, .procName = "ahci"});
    sysfs::AddNvmeDisk("nvme1n1", toske + "/0000:32:00.0");

    sysfs::SetHardwareVersion(std::string(kModel) + "-j\n");
    sandbox::WriteFile("/etc.defaults/extensionPorts",
                       "[pci]\npci1=0000:00:01.0\npci2=0000:00:02.0\npci3=0000:00:03.0\n");
    sandbox::WriteFile(TOVA_ADAPTER_CARD_DEFAULTS, "[PELLORAN_sup_sata]\nNX1621=yes\n"
                                                   "[PELLORAN_sup_nvme]\nNX1621=yes\n"
                                                   "[KARNO_sup_sata]\nNX1621=no\nNX2422=yes\n");
}

}  // namespace m2machine
