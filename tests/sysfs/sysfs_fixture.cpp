/*
 * Builds fake kernel trees under /sys: real directories, attribute files, and symlinks made
 * relative to their own directory, plus a bind-mounted copy over /proc/devices. Device paths pass
 * between functions as strings below /sys/devices. Each Add function returns, or is given, such a
 * path, and later calls build on it; for example AddPciSwitch's downstream port becomes the
 * controller of a disk. Most functions create any missing parents themselves. AddSlaves is the
 * exception: it resolves the aggregate and its members through /sys/block, so those must already
 * be added. Every failure is thrown as std::runtime_error.
 */
#include "tests/sysfs/sysfs_fixture.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tests/sandbox/sandbox_test.h"

namespace sysfs {

namespace {

constexpr const char *kSys = "/sys";
constexpr const char *kDevices = "/sys/devices/";
constexpr const char *kProcDevicesCopy = "/run/sysfs-fixture/devices";

// The error_code overload does not throw and treats an existing directory as success; only real
// failures become a runtime_error naming the path.
void MakeDirs(const std::string &path)
{
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error)
        throw std::runtime_error("mkdir " + path + ": " + error.message());
}

// A link at link_path to the device directory target (below /sys/devices),
// relative as the kernel makes them.
void LinkTo(const std::string &link_path, const std::string &target)
{
    std::filesystem::path link(link_path);
    MakeDirs(link.parent_path());
    // The target is made relative to the link's own directory. For example, link
    // /sys/class/block/sda to X gives "../../devices/X".
    std::filesystem::path relative = std::filesystem::path(kDevices + target).lexically_relative(link.parent_path());
    // Removes an earlier link of the same name so that adding it again replaces it rather than
    // failing with EEXIST; the result of unlink is not checked.
    unlink(link_path.c_str());
    if (symlink(relative.c_str(), link_path.c_str()) != 0)
        throw std::runtime_error("symlink " + link_path + ": " + strerror(errno));
}

// An empty text writes nothing, which is how PciIds leaves a file out.
void WriteIf(const std::string &path, const std::string &text)
{
    if (!text.empty())
        sandbox::WriteFile(path, text);
}


}  // namespace

void AddPciDevice(const std::string &path, const PciIds &ids)
{
    std::string dir = kDevices + path;
    MakeDirs(dir);
    // The newline is added only to a present id, so an empty one stays empty and no file is
    // written. The binary config is written as is, with no newline.
    WriteIf(dir + "/vendor", ids.vendor.empty() ? "" : ids.vendor + "\n");
    WriteIf(dir + "/device", ids.device.empty() ? "" : ids.device + "\n");
    WriteIf(dir + "/subsystem_vendor", ids.subsystemVendor.empty() ? "" : ids.subsystemVendor + "\n");
    WriteIf(dir + "/subsystem_device", ids.subsystemDevice.empty() ? "" : ids.subsystemDevice + "\n");
    WriteIf(dir + "/config", ids.config);
}

std::string AddPciSwitch(const std::string &rootPort, const PciIds &ids)
{
    // The root port gets fixed ids and no subsystem or config files.
    AddPciDevice(rootPort, {"0x7e11", "0x0101", "", "", ""});
    // Bus numbers only need to differ between switches of one fixture.
    std::string bus = rootPort.substr(rootPort.size() - 4, 2);
    std::string upstream = rootPort + "/0000:" + bus + ":00.0";
    AddPciDevice(upstream, ids);
    std::string downstream = upstream + "/0000:" + bus + ":01.0";
    // The downstream port repeats only the vendor and device ids.
    AddPciDevice(downstream, {ids.vendor, ids.device, "", "", ""});
    return downstream;
}

std::string ConfigWithWord(size_t size, size_t offset, uint32_t word)
{
    std::string config(size, '\0');
    // A word that does not fit wholly is left out: size 64 with offset 62 gives all zeros. memcpy
    // keeps the host byte order.
    if (offset + sizeof word <= size)
        memcpy(config.data() + offset, &word, sizeof word);
    return config;
}

// A block device at device (below /sys/devices), linked as the kernel does.
static std::string AddBlockDeviceAt(const std::string &name, const std::string &device, uint64_t sectors, unsigned major,
                             unsigned minor)
{
    std::string dir = kDevices + device;
    MakeDirs(dir);
    sandbox::WriteFile(dir + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
    sandbox::WriteFile(dir + "/size", std::to_string(sectors) + "\n");
    // Both class links point at the same device directory.
    LinkTo(std::string(kSys) + "/block/" + name, device);
    LinkTo(std::string(kSys) + "/class/block/" + name, device);
    return device;
}

std::string AddBlockDevice(const std::string &name, const std::string &parent, uint64_t sectors, unsigned major,
                           unsigned minor)
{
    return AddBlockDeviceAt(name, parent + "/block/" + name, sectors, major, minor);
}

std::string AddAtaDisk(const std::string &name, const std::string &controller, const AtaPort &port, unsigned major,
                       unsigned minor)
{
    // The ATA port directory is controller/ataN/ata_port/ataN, the SCSI host is
    // controller/ataN/hostH, and the disk sits at hostH/targetH:0:0/H:0:0:0/block/name. For host 0
    // that is target0:0:0/0:0:0:0.
    std::string ata = controller + "/ata" + std::to_string(port.ata);
    std::string ataPort = kDevices + ata + "/ata_port/ata" + std::to_string(port.ata);
    MakeDirs(ataPort);
    sandbox::WriteFile(ataPort + "/port_no", std::to_string(port.portNo) + "\n");
    std::string host = "host" + std::to_string(port.host);
    std::string hostDir = ata + "/" + host;
    std::string scsiHost = kDevices + hostDir + "/scsi_host/" + host;
    MakeDirs(scsiHost);
    sandbox::WriteFile(scsiHost + "/proc_name", port.procName + "\n");
    // This class link points at the scsi_host subdirectory, not at hostH itself.
    LinkTo(std::string(kSys) + "/class/scsi_host/" + host, hostDir + "/scsi_host/" + host);
    std::string h = std::to_string(port.host);
    std::string lun = hostDir + "/target" + h + ":0:0/" + h + ":0:0:0";
    return AddBlockDevice(name, lun, 0, major, minor);
}

std::string AddNvmeDisk(const std::string &name, const std::string &controller)
{
    // Searching from index 4 skips the "nvme" prefix: "nvme0n1" finds 'n' at 5, giving "nvme0".
    // Without a later 'n', find answers npos and the whole name is kept.
    std::string ctrl = name.substr(0, name.find('n', 4));  // nvme0n1: nvme0
    // The kernel puts namespaces straight into their controller's directory.
    return AddBlockDeviceAt(name, controller + "/nvme/" + ctrl + "/" + name, 0, 259, 0);
}

std::string AddVirtualDisk(const std::string &name, unsigned major, unsigned minor)
{
    return AddBlockDevice(name, "virtual", 0, major, minor);
}

void AddSlaves(const std::string &name, const std::vector<std::string> &members)
{
    // canonical follows the /sys/block link to the device directory, and throws if that link is
    // missing. Unlike LinkTo, nothing is unlinked first, so adding a member twice throws.
    std::string slaves = std::filesystem::canonical(std::string(kSys) + "/block/" + name).string() + "/slaves";
    MakeDirs(slaves);
    for (const std::string &member : members) {
        std::string target = std::filesystem::canonical(std::string(kSys) + "/block/" + member).string();
        std::string relative = std::filesystem::path(target).lexically_relative(slaves);
        if (symlink(relative.c_str(), (slaves + "/" + member).c_str()) != 0)
            throw std::runtime_error("symlink slave " + member + ": " + strerror(errno));
    }
}

void AddNetDevice(const std::string &name, const std::string &parent)
{
    std::string device = parent + "/net/" + name;
    MakeDirs(kDevices + device);
    LinkTo(std::string(kSys) + "/class/net/" + name, device);
    // The device sits at parent/net/name, so this link comes out as "../..".
    LinkTo(kDevices + device + "/device", parent);
}

void SetProcDevices(const std::string &text)
{
    sandbox::WriteFile(kProcDevicesCopy, text);
    // Detaches any earlier bind, so a second call replaces the text rather than stacking mounts.
    // The result is not checked, so a first call with nothing bound there still goes on to mount.
    umount2("/proc/devices", MNT_DETACH);
    if (mount(kProcDevicesCopy, "/proc/devices", nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error(std::string("bind /proc/devices: ") + strerror(errno));
}

std::string ProcDevicesWithDeviceMapper(int major)
{
    // For major 253 the block list gets the line "253 device-mapper", between md and blkext.
    return "Character devices:\n  1 mem\n  4 tty\n\nBlock devices:\n  8 sd\n  9 md\n" + std::to_string(major) +
           " device-mapper\n259 blkext\n";
}

void SetHardwareVersion(const std::string &text)
{
    sandbox::WriteProcKernel("tova_hw_version", text);
}

}  // namespace sysfs
