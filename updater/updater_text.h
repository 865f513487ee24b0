// The texts of the patch the pre-check rules show, each named with the size
// of the buffer the patch's own reader gives it, so that a text too long for
// it is missing here as well.
#pragma once

#include <string>

#include "updater/updater.h"

struct UPDT_TEXT {
    const char *key;
    int size;
};

// A volume without room for the upgrade: the blocking rule of iSCSI volumes
// and the informing rule of the packages' room show the same text.
inline constexpr UPDT_TEXT kUPDTFullVolumeText{"full_volume_desc", 512};

inline std::string UPDTReadText(const std::string &textsPath, const UPDT_TEXT &text)
{
    return UPDTGetText(textsPath, text.key, text.size);
}
