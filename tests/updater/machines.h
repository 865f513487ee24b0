// Whole machines of the three kinds for runs of the real binary: the
// installed system, the patch, the boot medium (a boot disk's partition, an
// eMMC partition or the simulated flash), and the files a run leaves behind,
// read back as trees to compare byte for byte.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/flashsim/flashsim_test_helper.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/boot_medium.h"
#include "tests/updater/scenario.h"

namespace machines {

enum class Kind { BootDisk, Emmc, Flash };

const std::string kCongratulations =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// The tool as each whole run finds it: in the patch directory, beside its patch.
const std::string kTool = std::string(bootmedium::kPatchDir) + "/updater";

const std::string kPostActionDone = "==== Finish updater post-action ====";

// Writes on rd.gz fail in each of the three attempts; the rollback's own
// writes then succeed.
const flashsim::Fault kRamdiskWriteFails{"write", 1, EIO, 3, "/dev/mtd2"};

// What a patch carries for the post-action beside its system archive.
const std::string kPackage = "a package\n";
const std::string kIndexdb = "index database\n";
const std::string kHdpack = "hdpack images\n";
const std::string kSasTool = "new firmware tool\n";

inline const char *KindName(Kind kind)
{
    switch (kind) {
    case Kind::BootDisk:
        return "boot_disk";
    case Kind::Emmc:
        return "emmc";
    case Kind::Flash:
        return "flash";
    }
    return "?";
}

// The partition that holds the boot images as files; none on a flash model.
inline std::string BootMediumDevice(Kind kind)
{
    return kind == Kind::BootDisk ? "/dev/tovaboot2" : kind == Kind::Emmc ? "/dev/sda4" : "";
}

inline std::string SfdiskLine(const std::string &device, long start, long sectors)
{
    return device + "   " + std::to_string(start) + "   " + std::to_string(start + sectors - 1) + "   " +
           std::to_string(sectors) + "  fd  Linux raid autodetect\n";
}

// An installed system of the kind (not the installer's ramdisk): a system
// partition with room for any patch, a data partition the analysis accepts,
// the boot-disk answer in the kernel's entries, and the system dump that
// every sync of the boot images runs.
inline void InstallSystem(Kind kind)
{
    sandbox::WriteFile("/initrd", "");
    sandbox::WriteFile("/etc/sandbox/sfdisk/sda.1", SfdiskLine("/dev/sda1", 2048, 4980480));
    sandbox::WriteFile("/etc/sandbox/sfdisk/sda.3", SfdiskLine("/dev/sda3", 9437184, 100000000));
    sandbox::WriteProcKernel("tova_dyn_module", kind == Kind::BootDisk ? "1" : "0");
    sandbox::WriteProcKernel("tova_install_flag", "0");
    sandbox::InstallStandin(bootmedium::kDump);
}

// The model's own flags, as "/etc.defaults/tovainfo.conf" holds them.
inline void WriteModel(Kind kind, const std::string &extraLines = "")
{
    sandbox::WriteFile("/etc.defaults/tovainfo.conf", "unique=\"hlx_model_a2\"\n" +
                                                          std::string(kind == Kind::Emmc ? "support_emmc_boot=\"yes\"\n"
                                                                                         : "") +
                                                          extraLines);
}

// Bytes that differ from one seed to the next and from one 4 KiB page to the next.
inline std::string Pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 13 + seed + i / 4096) % 251);
    return bytes;
}

// Bytes that do not compress, so that sizes are what they seem.
inline std::string Noise(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char &c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A real xz stream of bytes, as the patch's "hda1.tgz" is.
inline std::string XzOf(const std::string &bytes)
{
    sandbox::WriteFile("/tmp/archive/hda1", bytes);
    const sandbox::RunResult xz = sandbox::Run("/usr/bin/xz", {"xz", "-z", "-k", "-f", "/tmp/archive/hda1"});
    EXPECT_EQ(xz.status, 0) << xz.err;
    return sandbox::ReadFile("/tmp/archive/hda1.xz");
}

// The post-action's files of a patch in dir, with archive as "hda1.tgz".
inline void WritePostActionFiles(const std::string &dir, const std::string &archive)
{
    sandbox::WriteFile(dir + "/hda1.tgz", archive);
    sandbox::WriteFile(dir + "/packages/VendorTools.spk", kPackage);
    sandbox::WriteFile(dir + "/indexdb.txz", kIndexdb);
    sandbox::WriteFile(dir + "/tovahdpack_img.txz", kHdpack);
    sandbox::WriteFile(dir + "/sas_fw_upgrade_tool/tool", kSasTool);
}

// The board's flash with every partition but the directory holding old data.
inline flashsim::Config Board(unsigned seed)
{
    flashsim::Config c = flashsim::BoardConfig();
    for (size_t i = 0; i + 1 < c.fis.size(); ++i)
        c.images.push_back({c.fis[i].start, Pattern(c.fis[i].datalen, seed + static_cast<unsigned>(i))});
    return c;
}

// The chip after the named partitions were rewritten in place with images:
// each partition erased and the image at its start, its directory entry
// telling the image's length.
inline std::string FlashWith(const std::string &chip, std::vector<flashsim::FisEntry> fis,
                             const std::map<std::string, std::string> &images)
{
    std::string expected = chip;
    const flashsim::FisEntry directory = fis.back();
    for (flashsim::FisEntry &e : fis) {
        const auto image = images.find(e.name);
        if (image == images.end())
            continue;
        std::string window = image->second;
        window.resize(e.size, '\xFF');
        expected.replace(e.start, e.size, window);
        e.datalen = static_cast<uint32_t>(image->second.size());
    }
    const std::string table = flashsim::FisDirectory(fis);
    expected.replace(directory.start, table.size(), table);
    return expected;
}

// ---- Files as trees

// Path to bytes; a directory stands as its path with a trailing '/' and no
// bytes, so that an empty one counts too.
using Tree = std::map<std::string, std::string>;

// Every directory and regular file below root, by path under prefix, less
// the paths that begin with one of skip.
inline Tree FilesUnder(const std::string &root, const std::string &prefix = "",
                       const std::vector<std::string> &skip = {})
{
    Tree tree;
    if (!std::filesystem::exists(root))
        return tree;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
        const std::string path = it->path().string();
        bool skipped = false;
        for (const std::string &s : skip)
            skipped = skipped || path.rfind(s, 0) == 0;
        if (skipped) {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        const std::string name = prefix + path.substr(root.size());
        if (it->is_symlink())
            tree[name] = "-> " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[name + "/"] = "";
        else if (it->is_regular_file())
            tree[name] = sandbox::ReadFile(path);
    }
    return tree;
}

// The tree of an ext2 partition, read through a mount of its own; its
// "lost+found" is the file system's, not the run's.
inline Tree PartitionTree(const std::string &device, const std::string &prefix)
{
    const std::string at = "/run/inspect";
    std::filesystem::create_directories(at);
    if (mount(device.c_str(), at.c_str(), "ext2", MS_RDONLY, nullptr) != 0) {
        ADD_FAILURE() << "cannot mount " << device;
        return {};
    }
    Tree tree = FilesUnder(at, prefix, {at + "/lost+found"});
    umount(at.c_str());
    return tree;
}

// Removes path and everything below it from the tree.
inline void Erase(Tree &tree, const std::string &path)
{
    tree.erase(path);
    for (auto it = tree.lower_bound(path + "/"); it != tree.end() && it->first.rfind(path + "/", 0) == 0;)
        it = tree.erase(it);
}

// Moves path and everything below it to another place in the tree, in
// place of what stood there.
inline void Move(Tree &tree, const std::string &from, const std::string &to)
{
    Erase(tree, to);
    Tree moved;
    for (const auto &[path, bytes] : tree)
        if (path == from || path.rfind(from + "/", 0) == 0)
            moved[to + path.substr(from.size())] = bytes;
    Erase(tree, from);
    tree.insert(moved.begin(), moved.end());
}

// Names only the paths that differ, so that a large file does not bury them.
inline void ExpectSameTree(const Tree &actual, const Tree &expected)
{
    std::string report;
    for (const auto &[path, bytes] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end())
            report += "  missing: " + path + "\n";
        else if (found->second != bytes)
            report += "  differs: " + path + (bytes.size() < 200 && found->second.size() < 200
                                                    ? " (\"" + found->second + "\", wanted \"" + bytes + "\")"
                                                    : std::string()) + "\n";
    }
    for (const auto &[path, bytes] : actual)
        if (expected.count(path) == 0)
            report += "  unexpected: " + path + (bytes.size() < 200 ? " (\"" + bytes + "\")" : std::string()) + "\n";
    EXPECT_TRUE(report.empty()) << "files differ:\n" << report;
}

using scenario::ExpectInOrder;

// Where two byte strings first differ, for a failure message.
inline std::string FirstDifference(const std::string &a, const std::string &b)
{
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    if (at == a.size() && at == b.size())
        return "no difference";
    char text[64];
    snprintf(text, sizeof(text), "first difference at 0x%zX", at);
    return text;
}

}  // namespace machines
