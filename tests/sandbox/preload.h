// How the sandbox's test library names a library for LD_PRELOAD.
#pragma once

#include <string>

namespace sandbox {

// The LD_PRELOAD entry that gives the programs library (built as
// "lib<name>.so"): a link of a plain name, as LD_PRELOAD splits at blanks
// and colons that the build tree's path may hold. Under an emulator
// hostLibrary is the host's build of it, which the host's own programs take
// by their dynamic loader's $LIB.
std::string PreloadName(const std::string &name, const char *library, const char *hostLibrary);

}  // namespace sandbox
