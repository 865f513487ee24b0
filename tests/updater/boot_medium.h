// A machine with a boot medium for the image steps: a patch directory with
// its images and checksum lines, and partitions on real loop-backed ext2.
#pragma once

#include <sys/mount.h>
#include <sys/sem.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/sandbox/sandbox_test.h"

namespace bootmedium {

constexpr const char *kPatchDir = "/volume1/upd@te";
constexpr const char *kBootMnt = "/tmp/bootmnt";
constexpr const char *kDump = "/usr/tova/sbin/tova_system_dump";
constexpr size_t kPartitionSize = 4 << 20;

// The images of a patch and what the boot medium holds before the run.
const std::string kNewKernel = "new kernel image\n";
const std::string kNewRamdisk = "new ramdisk image\n";
const std::string kNewVendor = "new vendor data\n";
const std::string kOldKernel = "old kernel\n";
const std::string kOldRamdisk = "old ramdisk\n";
const std::string kOldVendor = "old vendor\n";
const std::string kOldChecksum = "old checksum lines\n";

// The CRC and size cksum prints for content, separated by a blank.
inline std::string CrcAndSize(const std::string &content)
{
    sandbox::WriteFile("/tmp/sumsrc", content);
    sandbox::RunResult sum = sandbox::Run("/usr/bin/cksum", {"cksum", "-o", "3", "/tmp/sumsrc"});
    unlink("/tmp/sumsrc");
    std::istringstream words(sum.out);
    std::string crc, size;
    words >> crc >> size;
    return crc + " " + size;
}

// The record of a complete backup: each copy by name, with its CRC and size,
// and each name the medium had no file of, with "- -".
inline std::string BackupRecord(const std::map<std::string, std::string> &copies,
                                const std::set<std::string> &none = {})
{
    std::map<std::string, std::string> lines;
    for (const auto &[name, bytes] : copies)
        lines[name] = CrcAndSize(bytes) + " " + name + "\n";
    for (const std::string &name : none)
        lines[name] = "- - " + name + "\n";
    std::string record;
    for (const auto &[name, line] : lines)
        record += line;
    return record;
}

// The checksum line of a file named path holding content, sampled at its start.
inline std::string ChecksumLine(const std::string &path, const std::string &content)
{
    std::istringstream words(CrcAndSize(content));
    std::string crc, size;
    words >> crc >> size;
    unsigned sample = 0;
    for (size_t i = 0; i < content.size() && i < 4; ++i)
        sample += static_cast<unsigned char>(content[i]);
    return crc + " " + size + " " + path + " " + std::to_string(content.size()) + " " + std::to_string(sample) + "\n";
}

// The lines the boot medium must receive for the standard patch: the kernel,
// the ramdisk (listed under the medium's name, which keeps its old file) and
// the vendor image.
inline std::string ImageLines(bool withVendor = true)
{
    return ChecksumLine("zImage", kNewKernel) + ChecksumLine("rd.gz", kOldRamdisk) +
           (withVendor ? ChecksumLine("vendor", kNewVendor) : "");
}

// The patch's checksum file: the image lines among lines of other files, one
// of which only contains an image's name.
inline std::string PatchChecksumFile(bool withVendor = true)
{
    return ChecksumLine("hda1.tgz", "archive") + ImageLines(withVendor) +
           ChecksumLine("packages/VendorTools.spk", "package") + ChecksumLine("zImage.old", "x");
}

// The running system and the patch's version records the install reads.
inline void WriteVersions()
{
    sandbox::WriteFile("/etc.defaults/tovainfo.conf", "unique=\"hlx_model_a2\"\n");
    sandbox::WriteFile("/etc.defaults/VERSION",
                       "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"7400\"\n");
    sandbox::WriteFile(std::string(kPatchDir) + "/VERSION",
                       "unique=\"hlx_model_a2\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"0\"\n"
                       "productversion=\"7.0\"\nbuildnumber=\"8000\"\nextractsize=\"100\"\npackageextractsize=\"1\"\n"
                       "indexdbextractsize=\"1\"\ntovahdpackimgextractsize=\"1\"\n");
}

inline void WritePatch(bool withVendor = true)
{
    WriteVersions();
    const std::string dir = kPatchDir;
    sandbox::WriteFile(dir + "/zImage", kNewKernel);
    sandbox::WriteFile(dir + "/rd.bin", kNewRamdisk);
    if (withVendor)
        sandbox::WriteFile(dir + "/vendor", kNewVendor);
    sandbox::WriteFile(dir + "/checksum.tova", PatchChecksumFile(withVendor));
}

using Files = std::map<std::string, std::string>;

// The boot medium's files before the run.
// Not inline: an inline variable's initialisation is not ordered after the
// strings above, and may read them before they are made.
const Files kOldFiles = {{"checksum.tova", kOldChecksum}, {"rd.gz", kOldRamdisk}, {"vendor", kOldVendor},
                         {"zImage", kOldKernel}};

// The record of the backup of the standard boot medium before a run that
// writes every image: the patch's "rd.bin" is a name it had no file of.
inline std::string OldMediumRecord()
{
    return BackupRecord(kOldFiles, {"rd.bin"});
}

// The boot medium after the standard patch was installed with these
// checksum lines: the ramdisk's old file stays beside the copied "rd.bin".
inline Files NewFiles(const std::string &lines = ImageLines())
{
    return {{"checksum.tova", lines}, {"rd.bin", kNewRamdisk}, {"rd.gz", kOldRamdisk}, {"vendor", kNewVendor},
            {"zImage", kNewKernel}};
}

// Checksum lines whose kernel line does not match the new kernel.
inline std::string BadLines()
{
    return ChecksumLine("zImage", "another kernel\n") + ChecksumLine("rd.gz", kOldRamdisk) +
           ChecksumLine("vendor", kNewVendor);
}

// The boot medium before the run, as a directory to populate a partition from.
inline std::string OldMedium()
{
    const std::string dir = "/tmp/oldmedium";
    sandbox::WriteFile(dir + "/zImage", kOldKernel);
    sandbox::WriteFile(dir + "/rd.gz", kOldRamdisk);
    sandbox::WriteFile(dir + "/vendor", kOldVendor);
    sandbox::WriteFile(dir + "/checksum.tova", kOldChecksum);
    return dir;
}

// Every file of a partition, by name, read through a mount of its own.
inline std::map<std::string, std::string> PartitionFiles(const std::string &device)
{
    const std::string at = "/tmp/inspect";
    std::filesystem::create_directories(at);
    std::map<std::string, std::string> files;
    if (mount(device.c_str(), at.c_str(), "ext2", MS_RDONLY, nullptr) != 0) {
        ADD_FAILURE() << "cannot mount " << device;
        return files;
    }
    for (const auto &entry : std::filesystem::directory_iterator(at))
        if (entry.is_regular_file())
            files[entry.path().filename()] = sandbox::ReadFile(entry.path());
    umount(at.c_str());
    return files;
}

// Puts a directory where the medium on device holds its vendor image, so that
// copying a new vendor image there fails.
inline void BlockVendorOnMedium(const std::string &device)
{
    const std::string at = "/tmp/inspect";
    std::filesystem::create_directories(at);
    ASSERT_EQ(mount(device.c_str(), at.c_str(), "ext2", 0, nullptr), 0) << device;
    std::filesystem::remove(at + "/vendor");
    std::filesystem::create_directory(at + "/vendor");
    umount(at.c_str());
}

// The boot semaphore's value; -1 while there is none.
inline int BootSemValue()
{
    const int id = semget(0x09335808, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

}  // namespace bootmedium
