// Stand-in for sfdisk's partition listing: "sfdisk -l -uS -N<n> DEVICE"
// prints the fixture /etc/sandbox/sfdisk/<basename of DEVICE>.<n> (without
// -N, .../<basename of DEVICE>) and fails with no output when there is none.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/sandbox/sandbox_util.h"

int main(int argc, char **argv)
{
    std::string device, partition;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("-N", 0) == 0)
            partition = arg.size() > 2 ? arg.substr(2) : (i + 1 < argc ? argv[++i] : "");
        else if (arg[0] != '-')
            device = arg;
    }
    if (device.empty()) {
        fprintf(stderr, "sfdisk: no device given\n");
        return 1;
    }
    std::string fixture = "/etc/sandbox/sfdisk/" + device.substr(device.rfind('/') + 1);
    if (!partition.empty())
        fixture += "." + partition;
    sandbox::UniqueFd in(open(fixture.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        fprintf(stderr, "sfdisk: cannot open %s: no fixture %s\n", device.c_str(), fixture.c_str());
        return 1;
    }
    try {
        sandbox::WriteAll(STDOUT_FILENO, sandbox::ReadAll(in.get()));
    } catch (const std::exception &e) {
        fprintf(stderr, "sfdisk: %s: %s\n", fixture.c_str(), e.what());
        return 1;
    }
    return 0;
}
