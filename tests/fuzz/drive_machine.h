// The machine of the drive-database harnesses: one internal drive sda whose
// model and vendor each input sets, and whose drive answers SMART requests
// with the firmware "FW1" and the serial "SERIAL 1".
#pragma once

#include <string>

namespace fuzz {

inline constexpr const char *kDrive = "/dev/sda";

// Builds the machine once, from Prepare(); settings are more lines of the
// machine's "tovainfo.conf".
void MakeDriveMachine(const std::string &settings = "");
// The drive's model as the kernel shows it, and its vendor (none when
// empty); the drive answers from then on.
void SetDrive(const std::string &model, const std::string &vendor);

}  // namespace fuzz
