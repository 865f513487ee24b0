#include "tests/fuzz/drive_machine.h"

#include "tests/disk/disk_machine.h"
#include "tests/fuzz/fuzz_machine.h"

namespace fuzz {

void MakeDriveMachine()
{
    Write(diskmachine::kConf, std::string(diskmachine::kPorts) + "upnpmodelname=TS-877\n");
    diskmachine::AddDisk("sda", 0);
    // Stands in for the drive until the harness ends.
    static drivesim::Simulator simulator;
    simulator.Add(kDrive, diskmachine::AtaDrive("SERIAL 1", 40));
}

void SetDrive(const std::string &model, const std::string &vendor)
{
    Write("/sys/block/sda/device/model", model + "\n");
    Remove("/sys/block/sda/device/vendor");
    if (!vendor.empty())
        Write("/sys/block/sda/device/vendor", vendor + "\n");
}

}  // namespace fuzz
