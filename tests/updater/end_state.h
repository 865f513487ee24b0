// What a whole run of the standard patch leaves on a machine's boot medium
// and flash, as the tables of interrupted runs compare it: the new images,
// or the old ones back byte for byte, and the copies of the old ones kept
// on the volume.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/flashsim/flashsim_test_helper.h"
#include "tests/sandbox/sandbox_test.h"
#include "tests/updater/boot_medium.h"
#include "tests/updater/machines.h"

namespace endstate {

// The images the standard patch replaces, as the medium held them before.
inline bootmedium::Files OldImages()
{
    return {{"zImage", bootmedium::kOldKernel}, {"rd.gz", bootmedium::kOldRamdisk}, {"vendor", bootmedium::kOldVendor}};
}

// The chip once the standard patch's images are written over the chip as
// it was before, with the directory as it was before.
inline std::string NewChip(const std::string &before, const std::vector<flashsim::FisEntry> &fis)
{
    return machines::FlashWith(before, fis,
                               {{"zImage", bootmedium::kNewKernel},
                                {"rd.gz", bootmedium::kNewRamdisk},
                                {"vendor", bootmedium::kNewVendor}});
}

inline void ExpectChip(const std::string &chip, const std::string &wanted)
{
    EXPECT_TRUE(chip == wanted) << "flash: " << machines::FirstDifference(chip, wanted);
}

// Each of images has its copy in dir, with the same bytes.
inline void ExpectCopies(const std::string &dir, const bootmedium::Files &images)
{
    for (const auto &[name, bytes] : images)
        EXPECT_EQ(sandbox::Exists(dir + "/" + name) ? sandbox::ReadFile(dir + "/" + name) : "(none)", bytes)
            << name << " in " << dir;
}

}  // namespace endstate
