#include "tests/fuzz/drive_machine.h"

#include <optional>

#include "tests/disk/disk_machine.h"
#include "tests/fuzz/fuzz_machine.h"

namespace fuzz {

namespace {

// A simulator records every request it answers: each input gets a new one,
// so that a long run does not gather them all.
std::optional<drivesim::Simulator> simulator;

}  // namespace

void MakeDriveMachine(const std::string &settings)
{
    Write(diskmachine::kConf, std::string(diskmachine::kPorts) + "upnpmodelname=TS-877\n" + settings);
    diskmachine::AddDisk("sda", 0);
}

void SetDrive(const std::string &model, const std::string &vendor)
{
    simulator.reset();
    simulator.emplace();
    simulator->Add(kDrive, diskmachine::AtaDrive("SERIAL 1", 40));
    Write("/sys/block/sda/device/model", model + "\n");
    Remove("/sys/block/sda/device/vendor");
    if (!vendor.empty())
        Write("/sys/block/sda/device/vendor", vendor + "\n");
}

}  // namespace fuzz
