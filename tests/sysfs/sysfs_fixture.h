// Builds the parts of a machine's kernel view that the disk layer reads, in
// the sandbox's own /sys and /proc: real directories and relative links in
// the kernel's shapes, so that realpath, globbing over ".." and cutting
// components off a path behave as on the machine.
//
// Paths of devices are given below "/sys/devices" ("pci0000:00/0000:00:01.0")
// and answered the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sysfs {

// The identifiers a PCI device shows, as the kernel writes them ("0x1b21").
// An empty text leaves that file out.
struct PciIds {
    std::string vendor;
    std::string device;
    std::string subsystemVendor;
    std::string subsystemDevice;
    std::string config;  // the binary configuration space
};

// Makes the PCI device directory at path (and its parents) with its ids.
void AddPciDevice(const std::string &path, const PciIds &ids);
// A configuration space of size bytes, all 0 but the 32-bit word at offset,
// in the machine's byte order.
std::string ConfigWithWord(size_t size, size_t offset, uint32_t word);

// A PCIe switch below the root port rootPort ("pci0000:00/0000:00:01.0"):
// its upstream port, with ids, and one downstream port. Answers the
// downstream port, below which the switch's devices go; the upstream port is
// the fifth directory up from an NVMe disk there, the eighth from a SATA one
// and the second from a network interface's device.
std::string AddPciSwitch(const std::string &rootPort, const PciIds &ids);

// Where a disk hangs on a SATA or SAS controller: the controller's ATA port
// (its directory "ata<ata>" with "ata_port/ata<ata>/port_no") and the SCSI
// host under it with its driver's name.
struct AtaPort {
    int ata = 1;
    int host = 0;
    int portNo = 1;
    std::string procName = "ahci";
};

// A block device below parent (the device directory that holds its "block"
// directory), with "dev" and "size" (in 512-byte sectors), linked from
// "/sys/block" and "/sys/class/block". Answers its directory.
std::string AddBlockDevice(const std::string &name, const std::string &parent, uint64_t sectors = 0,
                           unsigned major = 8, unsigned minor = 0);
// A disk behind the ATA port of the controller at controller.
std::string AddAtaDisk(const std::string &name, const std::string &controller, const AtaPort &port,
                       unsigned major = 8, unsigned minor = 0);
// An NVMe namespace of the controller at controller ("nvme/nvme0/nvme0n1").
std::string AddNvmeDisk(const std::string &name, const std::string &controller);
// A device of no bus ("virtual/block/dm-0").
std::string AddVirtualDisk(const std::string &name, unsigned major, unsigned minor);
// Links each member's device directory into "/sys/block/<name>/slaves".
void AddSlaves(const std::string &name, const std::vector<std::string> &members);
// A network interface of the PCI device (the adapter itself) at parent, with
// "/sys/class/net" and its "device" link.
void AddNetDevice(const std::string &name, const std::string &parent);

// The text "/proc/devices" shows from now on, in this mount namespace.
void SetProcDevices(const std::string &text);
// "/proc/devices" of a machine with device-mapper at major.
std::string ProcDevicesWithDeviceMapper(int major);
// The machine's model as the kernel gives it ("/proc/sys/kernel/tova_hw_version").
void SetHardwareVersion(const std::string &text);

}  // namespace sysfs
