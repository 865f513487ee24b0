// The values of "tovabios" in "/etc.defaults/tovainfo.conf" that mark the
// editions running in a virtual machine: a setting of this build.
#pragma once

#include <array>
#include <string_view>

inline constexpr std::array<std::string_view, 3> kTovaVirtualPlatforms = {
    "vtova",
    "vtova_cloud",
    "vtova_lab",
};
