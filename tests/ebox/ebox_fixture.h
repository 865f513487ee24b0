// Chip hosts of expansion units as the port-multiplier driver shows them:
// "/sys/class/scsi_host/host<N>" in the kernel's shape, with the driver's
// "tova_pm_info" and "tova_pm_gpio".
#pragma once

#include <map>
#include <string>

#include "ebox/ebox.h"
#include "tests/biossim/biossim_test_helper.h"

namespace eboxfix {

// Device ids of each family, as the driver writes them.
inline constexpr const char *k3726 = "0x3726";
inline constexpr const char *k3826 = "0x3826";
inline constexpr const char *k9705 = "0x9705";

// One chip. An empty text leaves that key out of the info file; extra keys
// ("sata_host", "error_handle"...) are written after the others.
struct Chip {
    int host = 0;
    std::string vendorId = "0x7e30";
    std::string deviceId = k3726;
    std::string emid = "0";
    std::string unique = "QE5";
    std::string devices = "/dev/sdb";  // "tova_device_list"
    std::map<std::string, std::string> extra = {};
};

// "/sys/class/scsi_host/host<N>/".
std::string HostPath(int host);
// Makes the chip's host with the disks of its list below it, and its files.
void AddChip(const Chip &chip);
// Rewrites the chip's info file.
void WriteInfo(const Chip &chip);

// The simulated hardware-control device answering the support request with
// value, and failing the requests of the kinds in faults with their errno.
biossim::Config Support(int value, std::map<std::string, int> faults = {});

// The semaphore value of the host's set, or -1 when the set does not exist.
int SemValue(int host);

}  // namespace eboxfix
