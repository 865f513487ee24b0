// Builds the demonstration's simulated machine inside the sandbox: a boot-disk
// model whose boot partition and system partition are real ext2 images at
// their device paths, the installed system's version files, and an unpacked
// patch with everything a full upgrade moves (a real xz system archive, the
// packages, the index database, the additional images, the storage-firmware
// tool, the boot images and the tool itself) with its checksum lines and the
// pre-check's English texts. Then
// runs the demonstration script on it while the partitions stay attached.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/boot_medium.h"

namespace {

namespace fs = std::filesystem;

const std::string kPatch = bootmedium::kPatchDir;
const std::string kWork = "/tmp/demo";
const std::string kRootTree = kWork + "/root";
const std::string kSystemTree = kWork + "/system";
constexpr size_t kSystemPartitionSize = 32 << 20;
constexpr size_t kMiB = 1 << 20;

// The new system's version record, inside the archive and in the patch.
const std::string kNewVersion =
    "majorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"0\"\nproductversion=\"7.0\"\nbuildnumber=\"8000\"\n";
const std::string kModel = "unique=\"hlx_model_a2\"\n";

// Moves a file made in the work directory into the patch (another file system).
void MoveIntoPatch(const std::string &from, const std::string &name)
{
    fs::create_directories(kPatch);
    fs::copy_file(from, kPatch + "/" + name, fs::copy_options::overwrite_existing);
    fs::remove(from);
}

void Check(const sandbox::RunResult &result, const std::string &what)
{
    if (result.status != 0)
        throw std::runtime_error(what + " failed (" + std::to_string(result.status) + "): " + result.err);
}

// Deterministic bytes from 64 symbols: xz must decode each one on its own, so
// a few tens of MiB take a few seconds to unpack and the tool's once-a-second
// progress shows. Random bytes would be stored as they are and copied at once.
std::string Generated(size_t size, uint32_t seed)
{
    static const char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char &c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = kSymbols[state & 63];
    }
    return bytes;
}

// A small root file tree of the new system: its version files, a few
// configuration files, programs and libraries.
void WriteRootTree()
{
    sandbox::WriteFile(kRootTree + "/etc.defaults/VERSION", kNewVersion);
    sandbox::WriteFile(kRootTree + "/etc.defaults/tovainfo.conf", kModel);
    sandbox::WriteFile(kRootTree + "/etc/hostname", "hlx\n");
    sandbox::WriteFile(kRootTree + "/etc/fstab", "/dev/md0 / ext4 defaults 1 1\n");
    sandbox::WriteFile(kRootTree + "/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    const struct {
        const char *path;
        size_t size;
    } files[] = {
        {"/bin/busybox", 2 * kMiB},           {"/usr/bin/tovastoraged", 3 * kMiB},
        {"/usr/sbin/tovawebd", 4 * kMiB},     {"/usr/lib/libhlx_core.so.7", 14 * kMiB},
        {"/usr/lib/libhlx_storage.so.7", 16 * kMiB}, {"/usr/lib/libhlx_web.so.7", 12 * kMiB},
        {"/usr/share/hlx/webui/desktop.js", 8 * kMiB}, {"/usr/share/hlx/webui/desktop.css", 5 * kMiB},
    };
    uint32_t seed = 1;
    for (const auto &f : files)
        sandbox::WriteFile(kRootTree + f.path, Generated(f.size, seed++), 0755);
}

// Packs the root tree into the patch's "hda1.tgz" (an xz stream of a tar, as
// the platform's archive is) and answers the tar's size.
off_t WriteSystemArchive()
{
    const std::string tar = kWork + "/hda1.tar";
    Check(sandbox::Run("/usr/bin/tar", {"tar", "-C", kRootTree, "-cf", tar, "."}), "tar");
    fs::remove_all(kRootTree);
    struct stat st;
    if (stat(tar.c_str(), &st) != 0)
        throw std::runtime_error("no " + tar);
    // Blocks in parallel for a quick build; the tool's xz unpacks on one thread.
    Check(sandbox::Run("/usr/bin/xz", {"xz", "-0", "-T0", "-f", tar}), "xz");
    MoveIntoPatch(tar + ".xz", "hda1.tgz");
    return st.st_size;
}

// A small xz stream at path in the patch.
void WriteXz(const std::string &name, const std::string &content)
{
    const std::string source = kWork + "/" + name + ".src";
    sandbox::WriteFile(source, content);
    Check(sandbox::Run("/usr/bin/xz", {"xz", "-f", source}), "xz of " + name);
    MoveIntoPatch(source + ".xz", name);
}

// The checksum line of the file name in dir: what cksum -o 3 says of it, and
// its four-byte sample at offset 0.
std::string ChecksumLine(const std::string &dir, const std::string &name)
{
    const std::string path = dir + "/" + name;
    const sandbox::RunResult sum = sandbox::Run("/usr/bin/cksum", {"cksum", "-o", "3", path});
    Check(sum, "cksum of " + name);
    std::istringstream words(sum.out);
    std::string crc, size;
    words >> crc >> size;
    const std::string head = sandbox::ReadFile(path).substr(0, 4);
    unsigned sample = 0;
    for (unsigned char byte : head)
        sample += byte;
    return crc + " " + size + " " + name + " " + size + " " + std::to_string(sample) + "\n";
}

// The texts of the pre-check in English, as the patch carries them.
const std::string kEnglishTexts =
    "not_enough_version=Please upgrade to %s first, then install this update.\n"
    "full_volume_desc=A volume that holds iSCSI LUNs has 100 MB or less of free space left: free some space on "
    "it first.\n"
    "ldap_with_qha_desc=The directory server cannot be updated on a high-availability pair.\n"
    "not_supported_pkg_for_qha=The high-availability pair does not support these packages: %s.\n"
    "block_new_hlx_dr_desc=A disaster-recovery relationship blocks the update: remove it first.\n"
    "HLX7_not_support_dhlx=The new version does not support the containerised edition of HLX: remove it first.\n"
    "update_to_new_reelhouse=Update Reelhouse to its newest version for %s before you update %s.\n"
    "must_read_description_short=Read the release notes before you update.\n";

// The patch of a full upgrade from 6.2 build 7400 to 7.0 build 8000.
void WritePatch(const std::string &tool, off_t tarBytes)
{
    bootmedium::WritePatch();  // the running system's versions and the boot images
    const off_t extractKB = (tarBytes + 1023) / 1024;
    sandbox::WriteFile(kPatch + "/VERSION", kModel + kNewVersion + "extractsize=\"" + std::to_string(extractKB) +
                                                "\"\npackageextractsize=\"1024\"\nindexdbextractsize=\"64\"\n"
                                                "tovahdpackimgextractsize=\"64\"\n");
    fs::copy_file(tool, kPatch + "/updater", fs::copy_options::overwrite_existing);
    const struct {
        const char *name;
        std::string content;
        mode_t mode;
    } files[] = {
        {"packages/MediaServer.spk", Generated(300 << 10, 101), 0644},
        {"packages/PhotoAlbum.spk", Generated(200 << 10, 102), 0644},
        {"sas_fw_upgrade_tool/sas_fw_upgrade", "#!/bin/sh\n# flashes the storage controller's firmware\n", 0755},
        {"sas_fw_upgrade_tool/firmware.bin", Generated(128 << 10, 103), 0644},
    };
    std::vector<std::string> names = {"hda1.tgz", "indexdb.txz", "tovahdpack_img.txz", "VERSION", "updater", "rd.bin"};
    for (const auto &f : files) {
        sandbox::WriteFile(kPatch + "/" + f.name, f.content, f.mode);
        names.push_back(f.name);
    }
    sandbox::WriteFile(kPatch + "/texts/enu/strings", kEnglishTexts);
    WriteXz("indexdb.txz", "index of the help and the package catalogue\n");
    WriteXz("tovahdpack_img.txz", Generated(64 << 10, 104));
    // The boot images as the boot medium must receive them, then every other file.
    std::string lines = bootmedium::ImageLines();
    for (const std::string &name : names)
        lines += ChecksumLine(kPatch, name);
    sandbox::WriteFile(kPatch + "/checksum.tova", lines);
}

// The system partition of the running system, with the recovery copy an
// earlier upgrade left.
std::string SystemTree()
{
    sandbox::WriteFile(kSystemTree + "/etc.defaults/VERSION", sandbox::ReadFile("/etc.defaults/VERSION"));
    sandbox::WriteFile(kSystemTree + "/etc.defaults/tovainfo.conf", kModel);
    const std::string copy = kSystemTree + "/.tova/patch";
    sandbox::WriteFile(copy + "/VERSION", kModel + sandbox::ReadFile("/etc.defaults/VERSION"));
    sandbox::WriteFile(copy + "/checksum.tova", ChecksumLine(copy, "VERSION"));
    return kSystemTree;
}

int Demonstrate(const std::string &script, const std::string &tool)
{
    WriteRootTree();
    const off_t tarBytes = WriteSystemArchive();
    WritePatch(tool, tarBytes);
    fs::copy_file(tool, "/volume1/other/updater", fs::copy_options::overwrite_existing);
    sandbox::LoopExt2 boot("/dev/tovaboot2", bootmedium::kPartitionSize, bootmedium::OldMedium());
    sandbox::LoopExt2 system("/dev/sda1", kSystemPartitionSize, SystemTree());
    sandbox::WriteProcKernel("tova_dyn_module", "1");
    sandbox::WriteProcKernel("tova_install_flag", "0");
    sandbox::InstallStandin(bootmedium::kDump);
    fs::remove_all(kWork);
    std::string quoted;
    for (char c : script)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string command = "/bin/bash '" + quoted + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char **)
{
    sandbox::RequireInside();
    if (argc != 1) {
        fprintf(stderr, "usage: demo_machine\n");
        return 2;
    }
    try {
        return Demonstrate(DEMO_SCRIPT, UPDATER_BIN);
    } catch (const std::exception &e) {
        fprintf(stderr, "demo_machine: %s\n", e.what());
        return 1;
    }
}
