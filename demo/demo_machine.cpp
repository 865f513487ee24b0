// Builds the demonstration's simulated machine inside the sandbox: a boot-disk
// model whose boot partition is a real ext2 image at its device path, the
// installed system's version files and an unpacked patch; then runs the
// demonstration script on it while the partition stays attached.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/boot_medium.h"

int main(int argc, char **argv)
{
    sandbox::RequireInside();
    if (argc != 3) {
        fprintf(stderr, "usage: demo_machine SCRIPT UPDATER\n");
        return 2;
    }
    bootmedium::WritePatch();
    sandbox::LoopExt2 boot("/dev/tovaboot2", bootmedium::kPartitionSize, bootmedium::OldMedium());
    sandbox::WriteProcKernel("tova_dyn_module", "1");
    sandbox::WriteProcKernel("tova_install_flag", "0");
    sandbox::InstallStandin(bootmedium::kDump);
    std::string command = std::string("/bin/bash '") + argv[1] + "' '" + argv[2] + "'";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
